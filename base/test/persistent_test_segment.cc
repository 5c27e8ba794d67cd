/*
 * Lays out an empty persistent segment in process memory and gives tests raw access to its words
 * by byte offset, with no range check.
 */
#include "base/test/persistent_test_segment.h"

#include <cstring>

namespace base::test {

namespace {

void StoreWord(void* base, uint32_t offset, uint32_t value) {
  std::memcpy(static_cast<uint8_t*>(base) + offset, &value, sizeof(value));
}

}  // namespace

void FormatPersistentSegment(void* base, size_t size, uint32_t cookie) {
  // Clearing comes first, as it would wipe the words stored below.
  std::memset(base, 0, size);
  StoreWord(base, 0, cookie);
  StoreWord(base, 40, 64);  // freeptr
  StoreWord(base, 44, 48);  // tail: the queue head
  StoreWord(base, 60, 48);  // the queue head's next: the empty queue
}

// A size of 20 would give 16 bytes of storage while formatting clears 20, hence the multiple of 8.
PersistentTestSegment::PersistentTestSegment(size_t size, uint32_t cookie)
    : storage_(size / 8), size_(size) {
  FormatPersistentSegment(storage_.data(), size_, cookie);
}

PersistentTestSegment::~PersistentTestSegment() = default;

uint32_t PersistentTestSegment::ReadWord(uint32_t offset) const {
  uint32_t value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(storage_.data()) + offset, sizeof(value));
  return value;
}

void PersistentTestSegment::WriteWord(uint32_t offset, uint32_t value) {
  StoreWord(storage_.data(), offset, value);
}

}  // namespace base::test
