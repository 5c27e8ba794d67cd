/*
 * Appends values to a length-prefixed byte block and reads them back with bounds checks. Each
 * write goes through BeginWrite, which makes room, advances the payload size and rewrites the
 * header word before the caller fills in the item's bytes. Each read goes through Take, which
 * either hands out a pointer and advances or parks the reader at its end. A reader copies the
 * payload pointer and size when it is made, so it follows neither a moved block nor a longer
 * payload.
 */
#include "base/payload_buffer.h"

#include <cstring>
#include <limits>
#include <utility>

#include "base/allocator/allocator_shim.h"
#include "base/check.h"

namespace base {

namespace {

constexpr size_t kPageSize = 4096;
constexpr size_t kCapacityGranule = 64;

// Adds multiple - 1 before dividing, so 0 and exact multiples stay put: RoundUp(5, 4) is 8 / 4 * 4
// = 8.
constexpr size_t RoundUp(size_t value, size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

void StoreUint32(uint8_t* at, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 24)};
  std::memcpy(at, bytes, sizeof(bytes));
}

uint32_t LoadUint32(const uint8_t* at) {
  // Each byte is widened before shifting; as a promoted int, a high byte shifted by 24 would reach
  // the sign bit.
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

PayloadBuffer::PayloadBuffer()
    : header_(allocator::ShimMalloc(kHeaderSize + kInitialCapacity)),
      capacity_(kInitialCapacity) {
  CHECK(header_);
  StoreUint32(static_cast<uint8_t*>(header_), 0);
}

PayloadBuffer::PayloadBuffer(void* data, size_t size) : header_(data), capacity_(kViewCapacity) {
  CHECK(data && size >= kHeaderSize);
  view_limit_ = (size - kHeaderSize) / 4 * 4;
  // The header bytes keep their own claim, even one that is cut here, until the first write
  // replaces them.
  const size_t claimed = LoadUint32(static_cast<const uint8_t*>(data)) / 4 * 4;
  payload_size_ = claimed < view_limit_ ? claimed : view_limit_;
}

PayloadBuffer::~PayloadBuffer() {
  if (!is_view()) allocator::ShimFree(header_);
}

// static
size_t PayloadBuffer::GrownCapacity(size_t capacity, size_t needed) {
  size_t candidate = capacity * 2;
  // Doubling 4096 gives 8192, already whole pages, so the result is 8128; doubling that gives
  // 16256, which becomes 16384 - 64 = 16320.
  if (candidate > kPageSize) candidate = RoundUp(candidate, kPageSize) - kCapacityGranule;
  if (candidate < needed) candidate = needed;
  return RoundUp(candidate, kCapacityGranule);
}

uint8_t* PayloadBuffer::BeginWrite(size_t length) {
  // Keeps the sum within 32 bits, so the header cast below loses nothing; subtracting instead of
  // adding avoids wraparound in the test itself.
  CHECK(length <= std::numeric_limits<uint32_t>::max() - payload_size_);
  const size_t needed = payload_size_ + length;
  // A view's capacity_ is the size_t maximum, so comparing against it could never stop a write;
  // view_limit_ is the bound that counts.
  if (is_view()) {
    // Someone else's bytes: never grow them, never write past them.
    CHECK(needed <= view_limit_) << "write past the end of a viewed payload";
  } else if (needed > capacity_) {
    const size_t capacity = GrownCapacity(capacity_, needed);
    void* grown = allocator::ShimRealloc(header_, kHeaderSize + capacity);
    CHECK(grown);
    header_ = grown;
    capacity_ = capacity;
  }
  // Taken after any growth, because the reallocation may have moved the block.
  uint8_t* item = payload_start() + payload_size_;
  payload_size_ = needed;
  StoreUint32(static_cast<uint8_t*>(header_), static_cast<uint32_t>(needed));
  return item;
}

void PayloadBuffer::WriteInt(int32_t value) { WriteUInt32(static_cast<uint32_t>(value)); }

void PayloadBuffer::WriteUInt32(uint32_t value) { StoreUint32(BeginWrite(4), value); }

void PayloadBuffer::WriteInt64(int64_t value) {
  const uint64_t bits = static_cast<uint64_t>(value);
  uint8_t* item = BeginWrite(8);
  StoreUint32(item, static_cast<uint32_t>(bits));
  StoreUint32(item + 4, static_cast<uint32_t>(bits >> 32));
}

void PayloadBuffer::WriteString(std::string_view text) {
  // ReadString takes the length as signed and rejects negatives, so a longer string could not be
  // read back.
  CHECK(text.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  const size_t padded = RoundUp(text.size(), 4);
  uint8_t* item = BeginWrite(4 + padded);
  StoreUint32(item, static_cast<uint32_t>(text.size()));
  // An empty string_view may hold a null pointer, which memcpy does not accept even for zero
  // bytes.
  if (!text.empty()) std::memcpy(item + 4, text.data(), text.size());
  std::memset(item + 4 + text.size(), 0, padded - text.size());
}

bool PayloadBuffer::WriteAttachment(RefPtr<PayloadAttachment> attachment) {
  attachment.reset();
  return false;
}

bool PayloadBuffer::ReadAttachment(PayloadReader* /*reader*/,
                                   RefPtr<PayloadAttachment>* /*attachment*/) const {
  return false;
}

bool PayloadBuffer::HasAttachments() const { return false; }

PayloadReader::PayloadReader(const PayloadBuffer& buffer)
    : payload_(buffer.payload()), end_index_(buffer.payload_size()) {}

PayloadReader::PayloadReader(const void* payload, size_t size)
    : payload_(static_cast<const uint8_t*>(payload)), end_index_(payload ? size : 0) {}

const uint8_t* PayloadReader::Take(size_t length) {
  // Compared by subtraction: read_index_ never exceeds end_index_, while read_index_ + length
  // could wrap.
  if (length > end_index_ - read_index_) {
    read_index_ = end_index_;
    return nullptr;
  }
  const uint8_t* at = payload_ + read_index_;
  read_index_ += length;
  return at;
}

bool PayloadReader::ReadInt(int32_t* out) {
  uint32_t value;
  if (!ReadUInt32(&value)) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

bool PayloadReader::ReadUInt32(uint32_t* out) {
  const uint8_t* at = Take(4);
  if (!at) return false;
  *out = LoadUint32(at);
  return true;
}

bool PayloadReader::ReadInt64(int64_t* out) {
  const uint8_t* at = Take(8);
  if (!at) return false;
  *out = static_cast<int64_t>(static_cast<uint64_t>(LoadUint32(at)) |
                              static_cast<uint64_t>(LoadUint32(at + 4)) << 32);
  return true;
}

bool PayloadReader::ReadString(std::string* out) {
  int32_t length;
  if (!ReadInt(&length)) return false;
  if (length < 0) {
    // ReadInt has moved past the length word only, so the reader is sent to its end here to make
    // later reads fail too.
    read_index_ = end_index_;
    return false;
  }
  const size_t size = static_cast<size_t>(length);
  const uint8_t* at = Take(RoundUp(size, 4));
  if (!at) return false;
  out->assign(reinterpret_cast<const char*>(at), size);
  return true;
}

}  // namespace base
