/*
 * Decodes a message by taking bytes off the front of the view rest_. Next reads a tag, splits it
 * into field number and wire type, then reads the value that type calls for. A failure sets
 * malformed_, which makes later calls to Next fail too. The static helpers each run a fresh
 * decoder over the message they are given.
 */
#include "base/trace_event/tracing/proto_decoder.h"

#include <cstring>

namespace base::tracing {

double ProtoField::as_double() const {
  double value;
  // Copies the bit pattern; a cast would convert the integer's numeric value instead.
  std::memcpy(&value, &int_value, sizeof(value));
  return value;
}

// Gathers seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300. Bytes are
// consumed and *value is set only on success.
bool ProtoDecoder::ReadVarInt(uint64_t* value) {
  uint64_t result = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= rest_.size()) return false;
    const uint8_t byte = static_cast<uint8_t>(rest_[i]);
    // The tenth byte holds bit 63 only.
    if (i == 9 && (byte & 0x7E)) return false;
    result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) {
      rest_.remove_prefix(i + 1);
      *value = result;
      return true;
    }
  }
  return false;
}

bool ProtoDecoder::Next(ProtoField* field) {
  if (malformed_ || rest_.empty()) return false;
  uint64_t tag;
  if (!ReadVarInt(&tag)) {
    malformed_ = true;
    return false;
  }
  // Kept in 64 bits so that an oversized number is rejected below rather than narrowed into a
  // valid one.
  const uint64_t number = tag >> 3;
  const uint8_t type = tag & 7;
  if (number == 0 || number > kMaxFieldNumber) {
    malformed_ = true;
    return false;
  }
  ProtoField result;
  result.number = static_cast<uint32_t>(number);
  switch (type) {
    case static_cast<uint8_t>(WireType::kVarInt):
      if (!ReadVarInt(&result.int_value)) {
        malformed_ = true;
        return false;
      }
      break;
    case static_cast<uint8_t>(WireType::kFixed64):
    case static_cast<uint8_t>(WireType::kFixed32): {
      const size_t width = type == static_cast<uint8_t>(WireType::kFixed64) ? 8 : 4;
      if (rest_.size() < width) {
        malformed_ = true;
        return false;
      }
      for (size_t i = 0; i < width; ++i) {
        // Assembles little-endian bytes by shifting, so the host's byte order does not matter.
        result.int_value |= static_cast<uint64_t>(static_cast<uint8_t>(rest_[i]))
                            << (8 * i);
      }
      rest_.remove_prefix(width);
      break;
    }
    case static_cast<uint8_t>(WireType::kLengthDelimited): {
      uint64_t length;
      // Compared as 64 bits before the cast to size_t, so a huge length cannot be truncated into
      // one that fits.
      if (!ReadVarInt(&length) || length > rest_.size()) {
        malformed_ = true;
        return false;
      }
      result.bytes = rest_.substr(0, static_cast<size_t>(length));
      rest_.remove_prefix(static_cast<size_t>(length));
      break;
    }
    default:
      malformed_ = true;
      return false;
  }
  result.type = static_cast<WireType>(type);
  *field = result;
  return true;
}

std::optional<ProtoField> ProtoDecoder::FindField(std::string_view message,
                                                  uint32_t number) {
  ProtoDecoder decoder(message);
  ProtoField field;
  while (decoder.Next(&field)) {
    if (field.number == number) return field;
  }
  return std::nullopt;
}

std::vector<ProtoField> ProtoDecoder::FindAll(std::string_view message,
                                              uint32_t number) {
  std::vector<ProtoField> fields;
  ProtoDecoder decoder(message);
  ProtoField field;
  while (decoder.Next(&field)) {
    if (field.number == number) fields.push_back(field);
  }
  return fields;
}

bool ProtoDecoder::IsWellFormed(std::string_view message) {
  ProtoDecoder decoder(message);
  ProtoField field;
  while (decoder.Next(&field)) {
  }
  // Next returns false both at the end and on an error; only the flag tells them apart.
  return !decoder.malformed();
}

}  // namespace base::tracing
