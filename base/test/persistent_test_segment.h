// PersistentTestSegment: process memory laid out as a usable, empty
// persistent memory segment, as the creator of a real segment would lay it
// out, for tests of the persistent memory allocator and its users.
//
//   test::PersistentTestSegment segment(16384);
//   PersistentMemoryAllocator allocator(segment.data(), segment.size(), 4096, false);
//
// ReadWord and WriteWord read and damage the segment's little-endian words
// directly, as another process could. Not thread-safe itself.
#ifndef BASE_TEST_PERSISTENT_TEST_SEGMENT_H_
#define BASE_TEST_PERSISTENT_TEST_SEGMENT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace base::test {

// The cookie tests write into the segments they make.
inline constexpr uint32_t kTestSegmentCookie = 0x5E67E575;

// Lays out the `size` bytes at `base` as a usable segment with `cookie`:
// freeptr 64, tail 48, the queue head's next 48, flags 0, every other byte
// zero.
void FormatPersistentSegment(void* base, size_t size, uint32_t cookie);

class PersistentTestSegment {
 public:
  // `size` is a multiple of 8.
  explicit PersistentTestSegment(size_t size, uint32_t cookie = kTestSegmentCookie);
  PersistentTestSegment(const PersistentTestSegment&) = delete;
  PersistentTestSegment& operator=(const PersistentTestSegment&) = delete;
  ~PersistentTestSegment();

  uint8_t* data() { return reinterpret_cast<uint8_t*>(storage_.data()); }
  size_t size() const { return size_; }

  uint32_t ReadWord(uint32_t offset) const;
  void WriteWord(uint32_t offset, uint32_t value);

 private:
  // 8-byte aligned storage.
  std::vector<uint64_t> storage_;
  size_t size_;
};

}  // namespace base::test

#endif  // BASE_TEST_PERSISTENT_TEST_SEGMENT_H_
