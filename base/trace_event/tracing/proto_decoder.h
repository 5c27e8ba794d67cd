// ProtoDecoder: reads the fields of one protobuf wire-format message.
//
//   ProtoDecoder decoder(packet_bytes);
//   ProtoField field;
//   while (decoder.Next(&field)) {
//     if (field.number == 11) ReadTrackEvent(field.bytes);
//   }
//   if (decoder.malformed()) ...
//
// Understands varints (up to ten bytes), fixed 64-bit and 32-bit values and
// length-delimited fields; group wire types (3 and 4) and the unused types 6
// and 7 are malformed. Varints may carry redundant continuation bytes as
// long as they end within ten bytes. A truncated value, a length past the
// end of the message, field number 0 or a field number above 2^29 - 1 stop
// the decoder with malformed() set; nothing is read past the input. The
// decoder holds a view: the bytes must outlive it and the fields read from
// it. Not synchronised.
#ifndef BASE_TRACE_EVENT_TRACING_PROTO_DECODER_H_
#define BASE_TRACE_EVENT_TRACING_PROTO_DECODER_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/trace_event/tracing/proto_writer.h"

namespace base::tracing {

struct ProtoField {
  uint32_t number = 0;
  WireType type = WireType::kVarInt;
  // The value of a varint or fixed field (a fixed32 in the low half).
  uint64_t int_value = 0;
  // The content of a length-delimited field.
  std::string_view bytes;

  int64_t as_int64() const { return static_cast<int64_t>(int_value); }
  bool as_bool() const { return int_value != 0; }
  double as_double() const;
};

class ProtoDecoder {
 public:
  explicit ProtoDecoder(std::string_view message) : rest_(message) {}

  // Reads the next field; false at the end of the message or when the
  // message is malformed.
  bool Next(ProtoField* field);

  bool malformed() const { return malformed_; }

  // The first (or every) field numbered `number` of a message; fields that
  // follow a malformed point are not seen.
  static std::optional<ProtoField> FindField(std::string_view message,
                                             uint32_t number);
  static std::vector<ProtoField> FindAll(std::string_view message,
                                         uint32_t number);

  // True when the whole message decodes without error.
  static bool IsWellFormed(std::string_view message);

 private:
  bool ReadVarInt(uint64_t* value);

  std::string_view rest_;
  bool malformed_ = false;
};

}  // namespace base::tracing

#endif  // BASE_TRACE_EVENT_TRACING_PROTO_DECODER_H_
