/*
 * Encodes each field as a tag followed by its value, all appended to one buffer. Nested messages
 * are written in place, and their length is inserted once it is known.
 */
#include "base/trace_event/tracing/proto_writer.h"

#include <cstring>

#include "base/check.h"

namespace base::tracing {

size_t ProtoWriter::AppendVarIntTo(std::string* out, uint64_t value) {
  size_t written = 0;
  // The loop body runs before the test so that 0 still yields one byte. 300 becomes 0xAC 0x02.
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value) byte |= 0x80;
    out->push_back(static_cast<char>(byte));
    ++written;
  } while (value);
  return written;
}

void ProtoWriter::AppendTag(uint32_t field, WireType type) {
  CHECK(field >= 1 && field <= kMaxFieldNumber);
  AppendVarIntTo(&buffer_, (static_cast<uint64_t>(field) << 3) |
                               static_cast<uint64_t>(type));
}

void ProtoWriter::AppendVarInt(uint32_t field, uint64_t value) {
  AppendTag(field, WireType::kVarInt);
  AppendVarIntTo(&buffer_, value);
}

void ProtoWriter::AppendFixed64(uint32_t field, uint64_t value) {
  AppendTag(field, WireType::kFixed64);
  for (int i = 0; i < 8; ++i) {
    buffer_.push_back(static_cast<char>(value >> (8 * i)));
  }
}

void ProtoWriter::AppendFixed32(uint32_t field, uint32_t value) {
  AppendTag(field, WireType::kFixed32);
  for (int i = 0; i < 4; ++i) {
    buffer_.push_back(static_cast<char>(value >> (8 * i)));
  }
}

void ProtoWriter::AppendDouble(uint32_t field, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  AppendFixed64(field, bits);
}

void ProtoWriter::AppendBytes(uint32_t field, const void* data, size_t size) {
  AppendTag(field, WireType::kLengthDelimited);
  AppendVarIntTo(&buffer_, size);
  if (size) buffer_.append(static_cast<const char*>(data), size);
}

size_t ProtoWriter::BeginNested(uint32_t field) {
  AppendTag(field, WireType::kLengthDelimited);
  ++open_nested_;
  // The token is the offset where the content starts, and so where the length will go.
  return buffer_.size();
}

void ProtoWriter::EndNested(size_t token) {
  CHECK(open_nested_ > 0);
  CHECK(token <= buffer_.size());
  --open_nested_;
  std::string length;
  AppendVarIntTo(&length, buffer_.size() - token);
  // Inserting shifts everything after the token. Enclosing messages have smaller tokens, which
  // stay valid; closing an outer message first would leave the inner token pointing at the wrong
  // byte.
  buffer_.insert(token, length);
}

std::string ProtoWriter::Take() {
  CHECK(open_nested_ == 0);
  std::string out = std::move(buffer_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buffer_.clear();
  return out;
}

void ProtoWriter::Clear() {
  buffer_.clear();
  // Messages still open are abandoned; their tokens must not be used afterwards.
  open_nested_ = 0;
}

}  // namespace base::tracing
