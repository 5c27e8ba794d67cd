/*
 * Exercises lazy allocations against a real allocator on a small test segment, with one host
 * record supplying the reference word they share. The tests read raw segment words to see what was
 * allocated, published or abandoned, and read the crash-key log and stderr to see what was
 * reported. A publication race is played out twice: once on a single thread, by a hook that fires
 * in the middle of an allocation, and once with eight threads. The fixture empties the crash-key
 * log after its own setup, so a test starts from an empty one.
 */
#include "base/metrics/lazy_persistent_allocation.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/debug/crash_keys.h"
#include "base/metrics/test/histogram_counts.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/test/persistent_test_segment.h"
#include "base/test/run_concurrently.h"
#include "base/test/scoped_stderr_capture.h"
#include "base/test/test_crash_key_store.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Allocator = PersistentMemoryAllocator;
using test::PersistentTestSegment;
using test::TestCrashKeyStore;

constexpr uint32_t kPage = 4096;
constexpr uint32_t kHostType = 0x40;
constexpr uint32_t kCountsType = PersistentRecordType::kHistogramCounts;
constexpr uint32_t kCountsSize = 32;

// A segment with a host record whose payload word 1 is the shared
// reference word of the lazy allocations under test.
class LazyPersistentAllocationTest : public testing::Test {
 protected:
  explicit LazyPersistentAllocationTest(size_t size = 4 * kPage, size_t page = kPage)
      : segment_(size), allocator_(segment_.data(), segment_.size(), page, false) {
    // The 16-byte payload holds four 32-bit words. The word under test is at byte 4, so it has a
    // neighbour on each side for the report that reads both.
    host_ = allocator_.Allocate(16, kHostType);
    word_ = reinterpret_cast<std::atomic<uint32_t>*>(
        static_cast<uint8_t*>(allocator_.PayloadOf(host_, kHostType, 16)) + 4);
    TestCrashKeyStore::Get().TakeLog();
  }

  LazyPersistentAllocation Lazy(size_t offset) {
    return LazyPersistentAllocation(&allocator_, word_, kCountsType, kCountsSize, offset);
  }

  // How many blocks of the counts record's size have each type.
  std::vector<uint32_t> CountsBlockTypes() {
    std::vector<uint32_t> types;
    // The word at byte 40 is the end of the allocated space, and blocks are walked from byte 64 up
    // to it. In a block header the size is at byte 0, the cookie at 4, the type at 8 and the
    // iteration link at 12.
    const uint32_t end = segment_.ReadWord(40);
    for (uint32_t offset = 64; offset < end;) {
      const uint32_t size = segment_.ReadWord(offset);
      // A size of 0 would leave the offset where it is and loop for ever.
      if (size == 0) break;
      // Block sizes include the 16-byte header, so a 32-byte counts record shows up as 48.
      // Abandoned records keep their cookie and size and are still listed, with type 0.
      if (segment_.ReadWord(offset + 4) == Allocator::kBlockCookieAllocated &&
          size == kCountsSize + 16) {
        types.push_back(segment_.ReadWord(offset + 8));
      }
      offset += size;
    }
    return types;
  }

  PersistentTestSegment segment_;
  Allocator allocator_;
  uint32_t host_ = 0;
  std::atomic<uint32_t>* word_ = nullptr;
};

TEST_F(LazyPersistentAllocationTest, FirstUseAllocatesAndPublishesOneSharedRecord) {
  constexpr char kUsedSize[] = "Test.LazyPersistentAllocation.UsedSize";
  allocator_.SetUsageHistograms(kUsedSize, "");
  // Only the difference is tested below, so samples already in the histogram do no harm.
  const int32_t used_before = test::HistogramSampleCount(kUsedSize, kCountsSize);
  const LazyPersistentAllocation counts = Lazy(0);
  // Same word, second half of the payload: bytes 16 to 31.
  const LazyPersistentAllocation logged_counts = Lazy(16);
  EXPECT_EQ(counts.reference(), 0u);

  const std::span<uint8_t> first = counts.GetUntyped();
  const uint32_t ref = word_->load();
  ASSERT_NE(ref, 0u);
  EXPECT_EQ(counts.reference(), ref);
  EXPECT_EQ(segment_.ReadWord(ref + 8), kCountsType);
  EXPECT_EQ(first.data(), allocator_.PayloadOf(ref, kCountsType, kCountsSize));
  EXPECT_EQ(first.size(), kCountsSize);
  // Not linked: the record belongs to its host.
  EXPECT_EQ(segment_.ReadWord(ref + 12), 0u);

  // Taken after the first use, to show that the two later calls allocate nothing.
  const uint32_t used = allocator_.used();
  const std::span<uint8_t> second = logged_counts.GetUntyped();
  EXPECT_EQ(second.data(), first.data() + 16);
  EXPECT_EQ(second.size(), 16u);
  EXPECT_EQ(counts.GetUntyped().data(), first.data());
  EXPECT_EQ(allocator_.used(), used);
  // Three calls to GetUntyped, but one sample: the used size is recorded only on the path that
  // allocates.
  EXPECT_EQ(test::HistogramSampleCount(kUsedSize, kCountsSize), used_before + 1);

  // An offset at the end gives the empty tail.
  EXPECT_TRUE(Lazy(kCountsSize).GetUntyped().empty());
}

// A crash-key store that forwards to the test store and runs a hook the
// first time one key is set: a way into the middle of an allocation.
class HookedCrashKeyStore final : public CrashKeyStore {
 public:
  // Installs itself and remembers the store it replaces, which the destructor puts back. Instances
  // must therefore be destroyed in the reverse order of their creation.
  HookedCrashKeyStore(CrashKey* trigger, std::function<void()> hook)
      : trigger_(trigger), hook_(std::move(hook)) {
    previous_ = SetCrashKeyStoreForTesting(this);
  }
  ~HookedCrashKeyStore() override { SetCrashKeyStoreForTesting(previous_); }

  CrashKey* Allocate(const char* name, size_t max_value_size) override {
    return previous_->Allocate(name, max_value_size);
  }
  void Set(CrashKey* key, std::string_view value) override {
    // Forwarding comes first, so the underlying store already has the value when the hook runs.
    previous_->Set(key, value);
    // The exchange empties hook_ before the call, so a hook that leads to the same key being set
    // again does not run twice.
    if (key == trigger_ && hook_) std::exchange(hook_, nullptr)();
  }
  void Clear(CrashKey* key) override { previous_->Clear(key); }

 private:
  CrashKey* const trigger_;
  std::function<void()> hook_;
  CrashKeyStore* previous_ = nullptr;
};

TEST_F(LazyPersistentAllocationTest, TheLoserOfAPublicationRaceAbandonsItsRecord) {
  // Another writer's record, published while this allocation is under way:
  // the allocation is made to meet a page end, and the page-end report
  // publishes the other record.
  const uint32_t winner = allocator_.Allocate(kCountsSize, kCountsType);
  // The filler takes its payload plus a 16-byte header, which moves the end of the allocated space
  // to 4096 - 40 = 4056. The 48-byte counts block does not fit in the remaining 40 bytes and has
  // to go to the next page.
  ASSERT_NE(allocator_.Allocate(kPage - 40 - segment_.ReadWord(40) - 16, kHostType), 0u);
  ASSERT_EQ(segment_.ReadWord(40), kPage - 40);
  CrashKey* const page_free_key = GetCrashKey(CrashKeyId::kPersistentMemoryAllocatorPageFree);
  ASSERT_NE(page_free_key, nullptr);

  std::span<uint8_t> span;
  {
    // The hook runs inside the allocation, after GetUntyped has loaded 0 and before its
    // compare-and-swap. The swap then finds the winner's reference and fails, which makes the race
    // happen every time on one thread.
    HookedCrashKeyStore store(page_free_key, [&] { word_->store(winner); });
    span = Lazy(8).GetUntyped();
  }
  EXPECT_EQ(word_->load(), winner);
  EXPECT_EQ(span.data(),
            static_cast<uint8_t*>(allocator_.PayloadOf(winner, kCountsType, kCountsSize)) + 8);
  EXPECT_EQ(span.size(), kCountsSize - 8);
  // The loser was made at the next page and left with type 0.
  EXPECT_EQ(segment_.ReadWord(kPage + 4), Allocator::kBlockCookieAllocated);
  EXPECT_EQ(segment_.ReadWord(kPage + 8), 0u);
  // The list is in segment order: the winner in the first page, then the abandoned record in the
  // second.
  EXPECT_EQ(CountsBlockTypes(), (std::vector<uint32_t>{kCountsType, 0}));
}

TEST_F(LazyPersistentAllocationTest, ThreadsFirstUsingOneWordAtOnceShareOneRecord) {
  constexpr int kThreads = 8;
  // Copies keep the pointer to the same reference word, so all eight threads compete for one
  // publication.
  const LazyPersistentAllocation lazy = Lazy(0);
  // Each thread uses a copy of its own, as each holder of the word would.
  const std::vector<LazyPersistentAllocation> copies(kThreads, lazy);
  std::vector<uint8_t*> seen(kThreads);
  test::RunConcurrently(kThreads, [&](int i) { seen[i] = copies[i].GetUntyped().data(); });

  const uint32_t ref = word_->load();
  // A size of 0 asks for the payload by type alone.
  uint8_t* const payload = static_cast<uint8_t*>(allocator_.PayloadOf(ref, kCountsType, 0));
  ASSERT_NE(payload, nullptr);
  for (uint8_t* data : seen) EXPECT_EQ(data, payload);
  // One live record; every other one made in the race is abandoned.
  const std::vector<uint32_t> types = CountsBlockTypes();
  ASSERT_GE(types.size(), 1u);
  // How many threads lose varies from run to run, from none to seven. The test therefore fixes
  // only the live count at 1 and requires type 0 of all the rest.
  EXPECT_EQ(std::count(types.begin(), types.end(), kCountsType), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), 0u), static_cast<long>(types.size()) - 1);
}

TEST_F(LazyPersistentAllocationTest, AFailedAllocationGivesNothingAndReportsNothing) {
  // With its 16-byte header each filler takes exactly one page, so the loop ends when no whole
  // page is left.
  while (allocator_.Allocate(kPage - 16, kHostType) != 0) {
  }
  ASSERT_TRUE(allocator_.SegmentFull());
  // Drops whatever was logged while the segment was being filled, since the test expects an empty
  // log after the failed allocation.
  TestCrashKeyStore::Get().TakeLog();
  std::string output;
  {
    test::ScopedStderrCapture capture;
    EXPECT_TRUE(Lazy(0).GetUntyped().empty());
    output = capture.Text();
  }
  EXPECT_EQ(word_->load(), 0u);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(TestCrashKeyStore::Get().TakeLog().empty());

  // Nor without an allocator or a word.
  EXPECT_TRUE(LazyPersistentAllocation(nullptr, word_, kCountsType, 8, 0).GetUntyped().empty());
  EXPECT_TRUE(
      LazyPersistentAllocation(&allocator_, nullptr, kCountsType, 8, 0).GetUntyped().empty());
  EXPECT_EQ(LazyPersistentAllocation(&allocator_, nullptr, kCountsType, 8, 0).reference(), 0u);
}

TEST_F(LazyPersistentAllocationTest, AWordNamingNoUsableRecordIsReported) {
  // An 8-byte payload of the right type, so that only the size check can refuse it against the 32
  // bytes wanted.
  const uint32_t small = allocator_.Allocate(8, kCountsType);
  struct Case {
    const char* name;
    uint32_t word;
    // The line number expected in the report, which tells the block-cookie case from the others.
    int line;
  };
  const Case cases[] = {
      {"a block cookie", Allocator::kBlockCookieAllocated, 1347},
      {"no block", 1000, 1353},
      {"a record of another type", host_, 1353},
      {"a record too small", small, 1353},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each stored value is non-zero, so GetUntyped skips the allocation. That is why ref_found is
    // true and raced false in every case.
    word_->store(c.word);
    std::string output;
    {
      test::ScopedStderrCapture capture;
      EXPECT_TRUE(Lazy(0).GetUntyped().empty());
      output = capture.Text();
    }
    EXPECT_NE(output.find(":ERROR:persistent_memory_allocator.cc(" + std::to_string(c.line) +
                          ")] NOTREACHED hit. "),
              std::string::npos)
        << output;
    // The unusable reference stays in the word: nothing is repaired or allocated in its place.
    EXPECT_EQ(word_->load(), c.word);
    EXPECT_FALSE(allocator_.CheckCorrupt());
    TestCrashKeyStore::Log log = TestCrashKeyStore::Get().TakeLog();
    // The comparison depends on order, so this list must follow the order of the keys in
    // ReportUnusableRecord.
    TestCrashKeyStore::Log expected = {
        "set PersistentMemoryAllocator-full=false",
        "set PersistentMemoryAllocator-corrupted=false",
        "set PersistentMemoryAllocator-freeptr=" + std::to_string(segment_.ReadWord(40)),
        "set PersistentMemoryAllocator-cookie=" + std::to_string(test::kTestSegmentCookie),
        "set PersistentMemoryAllocator-ref=" + std::to_string(c.word),
        "set PersistentMemoryAllocator-ref_found=true",
        "set PersistentMemoryAllocator-raced=false",
        "set PersistentMemoryAllocator-type_=" + std::to_string(kCountsType),
        "set PersistentMemoryAllocator-size_=" + std::to_string(kCountsSize),
    };
    if (c.line == 1347) {
      // The words around the reference word: the host's payload words 0
      // and 2.
      expected.push_back("set PersistentMemoryAllocator-ref_before=0");
      expected.push_back("set PersistentMemoryAllocator-ref_after=0");
    }
    // Only the start of the log is compared, which leaves room for entries that follow the
    // expected ones.
    ASSERT_GE(log.size(), expected.size()) << testing::PrintToString(log);
    EXPECT_EQ(TestCrashKeyStore::Log(log.begin(), log.begin() + expected.size()), expected);
  }
}

TEST(LazyPersistentAllocationDeathTest, SizesAndOffsetsOutOfRangeStopTheProcess) {
  // A null allocator is enough here, because the constructor's checks never touch it.
  std::atomic<uint32_t> word{0};
  EXPECT_DEATH(LazyPersistentAllocation(nullptr, &word, 1, size_t{1} << 32, 0),
               "Check failed: size <= 0x");
  // This offset breaks the 32-bit limit and also exceeds the size of 8. The limit is checked
  // first, so its message is the one expected.
  EXPECT_DEATH(LazyPersistentAllocation(nullptr, &word, 1, 8, size_t{1} << 32),
               "Check failed: offset <= 0x");
  EXPECT_DEATH(LazyPersistentAllocation(nullptr, &word, 1, 8, 12), "Check failed: offset <= size");
}

}  // namespace
}  // namespace base
