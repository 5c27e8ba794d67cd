// Opens the named section a test made, walks the records the test linked
// there and adds records of its own, as a second process sharing the
// segment would.
//
//   persistent_memory_allocator_fixture.exe <section name> <segment size>
//
// Prints "parent records: <count> sum: <sum of their payload words>" and
// "child linked: <count>"; exits 0, or 1 when the section cannot be mapped.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/metrics/persistent_memory_allocator.h"

namespace {

constexpr uint32_t kParentType = 0xA1;
constexpr uint32_t kChildType = 0xC1;
constexpr uint32_t kChildRecords = 10;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  const size_t size = std::strtoul(argv[2], nullptr, 10);
  HANDLE section = ::OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, argv[1]);
  if (!section) return 1;
  void* view = ::MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  if (!view) return 1;

  base::PersistentMemoryAllocator allocator(view, size, 4096, false);
  base::PersistentMemoryAllocator::RecordIterator records(&allocator);
  uint32_t count = 0;
  uint64_t sum = 0;
  while (const uint32_t ref = records.NextOfType(kParentType)) {
    uint32_t word;
    std::memcpy(&word, allocator.PayloadOf(ref, kParentType, sizeof(word)), sizeof(word));
    ++count;
    sum += word;
  }
  std::printf("parent records: %u sum: %llu\n", count, static_cast<unsigned long long>(sum));

  uint32_t linked = 0;
  for (uint32_t i = 0; i < kChildRecords; ++i) {
    const uint32_t ref = allocator.Allocate(sizeof(uint32_t), kChildType);
    void* payload = allocator.PayloadOf(ref, kChildType, sizeof(uint32_t));
    if (!payload) break;
    std::memcpy(payload, &i, sizeof(i));
    allocator.LinkForIteration(ref);
    ++linked;
  }
  std::printf("child linked: %u\n", linked);
  std::fflush(stdout);
  ::UnmapViewOfFile(view);
  ::CloseHandle(section);
  return 0;
}
