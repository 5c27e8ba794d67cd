#include "base/trace_event/resident_bytes.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "base/test/scoped_stderr_capture.h"
#include "gtest/gtest.h"

namespace base::trace_event {
namespace {

constexpr size_t kPage = GetPageSize();

// What the fake working-set query was asked, call by call.
struct QueryCall {
  uintptr_t first_address;
  size_t count;
  bool contiguous;  // every record one page past the one before
};
std::vector<QueryCall>* g_calls = nullptr;

// Marks every page whose index (from address 0) is even as resident.
bool EvenPagesResident(PSAPI_WORKING_SET_EX_INFORMATION* records, size_t count) {
  QueryCall call{reinterpret_cast<uintptr_t>(records[0].VirtualAddress), count, true};
  for (size_t i = 0; i < count; ++i) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(records[i].VirtualAddress);
    if (address != call.first_address + i * kPage) call.contiguous = false;
    records[i].VirtualAttributes.Flags = (address / kPage) % 2 == 0 ? 1 : 0x100;
  }
  g_calls->push_back(call);
  return true;
}

bool FailingQuery(PSAPI_WORKING_SET_EX_INFORMATION*, size_t) { return false; }

class ResidentBytesTest : public testing::Test {
 protected:
  ResidentBytesTest() { g_calls = &calls_; }
  ~ResidentBytesTest() override { g_calls = nullptr; }
  std::vector<QueryCall> calls_;
};

TEST_F(ResidentBytesTest, ChunksOfEightMebibytes) {
  const auto* start = reinterpret_cast<const void*>(uintptr_t{0x40000000});
  const size_t size = internal::kResidencyChunkSize + kPage;
  std::optional<uint64_t> resident =
      internal::CountResidentBytesWith(&EvenPagesResident, start, size);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].first_address, 0x40000000u);
  EXPECT_EQ(calls_[0].count, 2048u);
  EXPECT_TRUE(calls_[0].contiguous);
  EXPECT_EQ(calls_[1].first_address, 0x40000000u + internal::kResidencyChunkSize);
  EXPECT_EQ(calls_[1].count, 1u);
  // 1024 even pages in the first chunk, and the last page (index even).
  EXPECT_EQ(resident, uint64_t{1025} * kPage);
}

TEST_F(ResidentBytesTest, PartialPagesCountAsPages) {
  const auto* start = reinterpret_cast<const void*>(uintptr_t{0x40000000});
  EXPECT_EQ(internal::CountResidentBytesWith(&EvenPagesResident, start, 1), kPage);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].count, 1u);
  EXPECT_EQ(internal::CountResidentBytesWith(&EvenPagesResident, start, 2 * kPage + 1),
            2 * kPage);
  EXPECT_EQ(calls_[1].count, 3u);
}

TEST_F(ResidentBytesTest, EmptyRangeAsksNothing) {
  EXPECT_EQ(internal::CountResidentBytesWith(&FailingQuery, nullptr, 0), 0u);
}

TEST_F(ResidentBytesTest, FailedQueryGivesNoSizeAndOneErrorLine) {
  test::ScopedStderrCapture capture;
  EXPECT_EQ(internal::CountResidentBytesWith(&FailingQuery, &calls_, 3 * kPage), std::nullopt);
  const std::string text = capture.Text();
  const std::string line = "CountResidentBytes failed. The resident size is invalid";
  EXPECT_NE(text.find(":ERROR:"), std::string::npos) << text;
  const size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
}

TEST(ResidentBytesSystemTest, TouchedPagesAreResident) {
  const size_t size = internal::kResidencyChunkSize + kPage;
  auto* memory = static_cast<uint8_t*>(
      ::VirtualAlloc(nullptr, size + kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(memory, nullptr);
  // Nothing touched yet: committed but not in the working set.
  EXPECT_EQ(CountResidentBytes(memory, size), 0u);
  std::memset(memory, 1, size);
  EXPECT_EQ(CountResidentBytes(memory, size), size);
  // From an address inside a page, the shared-memory form counts from the
  // page's start: a page's worth from offset 100 of the last touched page
  // spans it and the untouched page after it.
  EXPECT_EQ(CountResidentBytesInSharedMemory(memory + size - kPage + 100, kPage), kPage);
  EXPECT_EQ(CountResidentBytesInSharedMemory(memory + 100, 10), kPage);
  ::VirtualFree(memory, 0, MEM_RELEASE);
}

}  // namespace
}  // namespace base::trace_event
