// ProtoWriter: appends protobuf wire-format fields to a byte buffer.
//
//   ProtoWriter packet;
//   packet.AppendVarInt(8, timestamp);
//   size_t event = packet.BeginNested(11);
//   packet.AppendString(23, "name");
//   packet.EndNested(event);
//
// Field numbers are 1 to 2^29 - 1. Varints are written in their shortest
// form; signed values are written as their 64-bit two's complement (the
// encoding of an int64 field), so a negative number takes ten bytes. A
// nested message is opened with BeginNested, whose token EndNested takes to
// insert the message's length in front of it; nested messages close in the
// reverse order of opening. The bytes are canonical: a decoder reads back
// exactly what was appended.
//
// Not synchronised: one writer is used by one thread at a time.
#ifndef BASE_TRACE_EVENT_TRACING_PROTO_WRITER_H_
#define BASE_TRACE_EVENT_TRACING_PROTO_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::tracing {

// The wire types this writer and ProtoDecoder know.
enum class WireType : uint8_t {
  kVarInt = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kFixed32 = 5,
};

inline constexpr uint32_t kMaxFieldNumber = (1u << 29) - 1;

class ProtoWriter {
 public:
  ProtoWriter() = default;
  ProtoWriter(const ProtoWriter&) = delete;
  ProtoWriter& operator=(const ProtoWriter&) = delete;

  void AppendVarInt(uint32_t field, uint64_t value);
  void AppendSignedVarInt(uint32_t field, int64_t value) {
    AppendVarInt(field, static_cast<uint64_t>(value));
  }
  void AppendBool(uint32_t field, bool value) { AppendVarInt(field, value ? 1 : 0); }
  void AppendFixed64(uint32_t field, uint64_t value);
  void AppendFixed32(uint32_t field, uint32_t value);
  void AppendDouble(uint32_t field, double value);
  void AppendBytes(uint32_t field, const void* data, size_t size);
  void AppendString(uint32_t field, std::string_view text) {
    AppendBytes(field, text.data(), text.size());
  }
  // A length-delimited field whose content is already encoded.
  void AppendMessageBytes(uint32_t field, std::string_view encoded) {
    AppendBytes(field, encoded.data(), encoded.size());
  }

  // Opens a nested message in `field`; the token closes it.
  size_t BeginNested(uint32_t field);
  void EndNested(size_t token);

  // Number of nested messages open.
  int open_nested() const { return open_nested_; }

  const std::string& data() const { return buffer_; }
  size_t size() const { return buffer_.size(); }
  bool empty() const { return buffer_.empty(); }
  // Hands out the bytes and leaves the writer empty.
  std::string Take();
  void Clear();

  // Appends the shortest varint form of `value` to `out`; returns the number
  // of bytes written (1 to 10).
  static size_t AppendVarIntTo(std::string* out, uint64_t value);

 private:
  void AppendTag(uint32_t field, WireType type);

  std::string buffer_;
  int open_nested_ = 0;
};

}  // namespace base::tracing

#endif  // BASE_TRACE_EVENT_TRACING_PROTO_WRITER_H_
