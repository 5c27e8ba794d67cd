/*
 * Checks an allocator that carves records out of a block of shared memory, by comparing what its
 * calls return with the raw 32-bit words they leave behind. A record goes through Allocate, a
 * payload write and LinkForIteration, and iterators find it once it is linked. The tests read the
 * segment by offset: flags at 36 (bit 0 corrupt, bit 1 full), freeptr at 40, tail at 44 and the
 * queue block at 48. A block holds its size at +0, type at +8, next at +12 and payload from +16.
 * Because this state lives in the segment, allocators, threads, views and processes over the same
 * memory have to agree on it.
 */
#include "base/metrics/persistent_memory_allocator.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/metrics/test/histogram_counts.h"
#include "base/memory/read_only_shared_region.h"
#include "base/memory/shared_region_mapping.h"
#include "base/memory/writable_shared_region.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/child_process.h"
#include "base/test/persistent_test_segment.h"
#include "base/test/scoped_fake_tick_clock.h"
#include "base/test/scoped_stderr_capture.h"
#include "base/test/test_crash_key_store.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Allocator = PersistentMemoryAllocator;
using test::PersistentTestSegment;
using test::TestCrashKeyStore;
using Records = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kPage = 4096;
constexpr uint32_t kTypeA = 0xA1;
constexpr uint32_t kTypeB = 0xB2;
// Counted in captured stderr to show that a damaged segment is reported once, however many later
// calls run into the damage.
constexpr char kCorruptionText[] = "Corruption detected in shared-memory segment.";

// Moves on by one character after a match, not by the needle's length, so overlapping matches
// would count separately.
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Every record a fresh iterator finds, as (reference, type).
Records Walk(const Allocator& allocator) {
  // A new iterator starts at the head of the queue, so the result does not depend on how far other
  // iterators have come. Zero is no record's reference and ends the loop. On a corrupt segment the
  // first Next returns zero and the result is empty.
  Allocator::RecordIterator records(&allocator);
  Records found;
  uint32_t type = 0;
  while (const uint32_t ref = records.Next(&type)) found.emplace_back(ref, type);
  return found;
}

// Type 0 makes PayloadOf accept any record type. The result is not checked for null, so `ref` must
// name a record with at least 4 payload bytes.
uint32_t ReadPayloadWord(const Allocator& allocator, uint32_t ref) {
  uint32_t value = 0;
  std::memcpy(&value, allocator.PayloadOf(ref, 0, sizeof(value)), sizeof(value));
  return value;
}

// Where other threads are reading, this has to run before LinkForIteration: a reader may fetch the
// payload as soon as the record is linked.
void WritePayloadWord(Allocator& allocator, uint32_t ref, uint32_t value) {
  std::memcpy(allocator.PayloadOf(ref, 0, sizeof(value)), &value, sizeof(value));
}

TEST(PersistentMemoryAllocatorTest, RecordsAreLaidOutAndLinkedInTheSharedFormat) {
  PersistentTestSegment segment(2 * kPage);
  // Gives the words from 4 to 32 values that depend on their offset, such as 0xC0DE0008 at 8,
  // before the allocator is built. The loop at the end of the test would then notice both an
  // overwritten word and a shifted one.
  for (uint32_t offset = 4; offset < 36; offset += 4) segment.WriteWord(offset, 0xC0DE0000 + offset);
  Allocator allocator(segment.data(), segment.size(), kPage, false);

  // 10 bytes plus the 16-byte block header make 26, rounded up to a multiple of 8: 32. The block
  // starts at 64, just behind the segment header, so freeptr moves to 64 + 32 = 96.
  const uint32_t first = allocator.Allocate(10, kTypeA);
  ASSERT_EQ(first, 64u);
  // The four header words in little-endian order: size 32, a word that is the same in every record
  // checked here, type 0xA1, and next 0, which means not linked yet.
  const uint8_t header[16] = {32, 0, 0, 0, 0x69, 0x92, 0x79, 0xC8, 0xA1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(segment.data() + 64, header, sizeof(header)), 0);
  EXPECT_EQ(segment.ReadWord(40), 96u);  // freeptr
  EXPECT_EQ(allocator.used(), 96u);
  // Not iterable before it is linked.
  EXPECT_EQ(segment.ReadWord(44), 48u);
  // Word 60 is the next word of the queue block at 48. An empty queue points to itself, and so
  // does the tail. The end of the list is therefore marked by 48 and not by 0, which keeps "last
  // record" distinct from "not linked".
  EXPECT_EQ(segment.ReadWord(60), 48u);
  EXPECT_TRUE(Walk(allocator).empty());

  EXPECT_EQ(allocator.PayloadOf(first, kTypeA, 10), segment.data() + 80);
  // The size reported is the block's capacity, 32 - 16 = 16, and not the 10 bytes requested. A
  // caller that needs the exact length has to store it itself.
  EXPECT_EQ(allocator.PayloadSize(first), 16u);
  EXPECT_EQ(allocator.ReferenceOf(segment.data() + 80, kTypeA), first);

  // 24 + 16 = 40 is already a multiple of 8, so nothing is added and freeptr becomes 96 + 40 =
  // 136.
  const uint32_t second = allocator.Allocate(24, kTypeB);
  ASSERT_EQ(second, 96u);
  EXPECT_EQ(segment.ReadWord(96), 40u);
  EXPECT_EQ(segment.ReadWord(40), 136u);

  // The first link changes three words: the record's next becomes the end mark 48, the next word
  // of the old tail (here the queue block itself) names the record, and the tail moves to it.
  allocator.LinkForIteration(first);
  EXPECT_EQ(segment.ReadWord(first + 12), 48u);
  EXPECT_EQ(segment.ReadWord(60), first);
  EXPECT_EQ(segment.ReadWord(44), first);
  // Appending goes through the old tail, so the first record's next changes while the head at 60
  // stays put. That is why iteration returns records in link order.
  allocator.LinkForIteration(second);
  EXPECT_EQ(segment.ReadWord(first + 12), second);
  EXPECT_EQ(segment.ReadWord(second + 12), 48u);
  EXPECT_EQ(segment.ReadWord(44), second);
  EXPECT_EQ(segment.ReadWord(60), first);
  EXPECT_EQ(Walk(allocator), (Records{{first, kTypeA}, {second, kTypeB}}));

  // The creator's words and the flags are left alone.
  EXPECT_EQ(segment.ReadWord(0), test::kTestSegmentCookie);
  for (uint32_t offset = 4; offset < 36; offset += 4) {
    EXPECT_EQ(segment.ReadWord(offset), 0xC0DE0000 + offset) << offset;
  }
  EXPECT_EQ(segment.ReadWord(36), 0u);
}

// The block size is the request plus 16, rounded up to a multiple of 8. If fewer than 24 bytes,
// the smallest block, would remain in the page, the record takes them too. For example, 100 gives
// 116 and then 120, while 4000 gives 4016, which would leave 16 of 4032 and so becomes 4032.
TEST(PersistentMemoryAllocatorTest, RequestsRoundUpAndTakeSmallPageRemainders) {
  struct Case {
    size_t request;
    uint32_t block_size;
  };
  // The first record starts at 64, with 4032 bytes left in the page.
  const Case cases[] = {
      {1, 24},       {8, 24},       {9, 32},    {100, 120},
      {3992, 4008},  // leaves 24 bytes: room for one more record
      {4000, 4032},  // would leave 16: they go with the record
      {4002, 4032},  // would leave 8
      {4016, 4032},  // fills the page exactly
  };
  for (const Case& c : cases) {
    // A new segment for each case keeps the record at 64 and the page remainder at 4032, which the
    // expected sizes depend on.
    PersistentTestSegment segment(2 * kPage);
    Allocator allocator(segment.data(), segment.size(), kPage, false);
    EXPECT_EQ(allocator.Allocate(c.request, kTypeA), 64u) << c.request;
    EXPECT_EQ(segment.ReadWord(64), c.block_size) << c.request;
    EXPECT_EQ(segment.ReadWord(40), 64 + c.block_size) << c.request;
    // Bytes taken over from the page end count as payload: the request for 4000 gets 4032 - 16 =
    // 4016.
    EXPECT_EQ(allocator.PayloadSize(64), c.block_size - 16) << c.request;
  }
}

TEST(PersistentMemoryAllocatorTest, AFullSegmentRefusesEveryLaterAllocation) {
  PersistentTestSegment segment(256);
  Allocator allocator(segment.data(), segment.size(), 0, false);
  EXPECT_EQ(allocator.Allocate(100, kTypeA), 64u);  // 120 bytes, up to 184
  EXPECT_FALSE(allocator.SegmentFull());

  // Another 120 bytes do not fit in the 256 - 184 = 72 that are left. The failed call sets bit 1
  // of the flags, and from then on even requests that would fit are refused.
  EXPECT_EQ(allocator.Allocate(100, kTypeA), 0u);
  EXPECT_TRUE(allocator.SegmentFull());
  EXPECT_EQ(segment.ReadWord(36), 2u);
  // Small enough for the 72 bytes left, but the segment is full.
  EXPECT_EQ(allocator.Allocate(8, kTypeA), 0u);
  // Refused requests reserve nothing, so freeptr still stands behind the first record.
  EXPECT_EQ(segment.ReadWord(40), 184u);
  EXPECT_FALSE(allocator.CheckCorrupt());

  // Fullness is kept in the segment's flags and not in the allocator object, so an allocator built
  // afterwards refuses as well.
  Allocator other(segment.data(), segment.size(), 0, false);
  EXPECT_TRUE(other.SegmentFull());
  EXPECT_EQ(other.Allocate(8, kTypeA), 0u);
}

// The largest request that passes the first size check is 0x3FFFFFF0, which with the 16-byte
// header makes exactly 0x40000000. One byte more reaches the NOTREACHED message.
TEST(PersistentMemoryAllocatorTest, HugeRequestsAreReportedAsUnreachable) {
  PersistentTestSegment segment(2 * kPage);
  Allocator allocator(segment.data(), segment.size(), kPage, false);
  std::string output;
  {
    test::ScopedStderrCapture capture;
    EXPECT_EQ(allocator.Allocate(0x3FFFFFF1, kTypeA), 0u);
    // Adding 16 to SIZE_MAX would wrap round to 15 and look like a tiny request, so it has to be
    // turned down on its raw size.
    EXPECT_EQ(allocator.Allocate(SIZE_MAX, kTypeA), 0u);
    // One byte less is only too big for a page.
    EXPECT_EQ(allocator.Allocate(0x3FFFFFF0, kTypeA), 0u);
    output = capture.Text();
  }
  EXPECT_EQ(Occurrences(output, "Check failed: false. NOTREACHED log messages are omitted in "
                                "official builds. Sorry!"),
            2u)
      << output;
  // A request that is too large is the caller's error: the segment is marked neither full nor
  // corrupt, and smaller requests can still succeed.
  EXPECT_EQ(segment.ReadWord(40), 64u);
  EXPECT_FALSE(allocator.SegmentFull());
  EXPECT_FALSE(allocator.CheckCorrupt());
}

// Tests of the allocator's dumps: a fresh clock puts every earlier dump of a
// site outside its throttle.
class PersistentMemoryAllocatorDumpTest : public testing::Test {
 protected:
  // Drops what earlier tests left in the crash key store, so the logs compared below hold just the
  // entries made by the test itself.
  PersistentMemoryAllocatorDumpTest() : clock_(test::ScopedFakeTickClock::FreshStart()) {
    TestCrashKeyStore::Get().TakeLog();
  }

  // Dumps are throttled by time, so the tests need a clock they can move forward themselves.
  test::ScopedFakeTickClock clock_;
  test::ScopedRecordingDumpFunction dump_;
};

TEST_F(PersistentMemoryAllocatorDumpTest, ARecordThatWouldCrossThePageEndStartsTheNextPage) {
  PersistentTestSegment segment(3 * kPage);
  Allocator allocator(segment.data(), segment.size(), kPage, false);
  // The dump counter is not reset between tests, so the tests compare against a count taken at the
  // start.
  const int dumps_before = test::RecordingDumpCount();

  // 4096 bytes are needed and 4032 are left in the first page.
  EXPECT_EQ(allocator.Allocate(4080, kTypeA), 4096u);
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before + 1);
  // The keys are set before the dump and cleared in reverse order after it, so they describe this
  // dump and do not leak into a later one. The values follow from the request: page_free is 4096 -
  // 64 = 4032, size is 4080 + 16 = 4096, and type_id 161 is 0xA1. The log includes the place of
  // the dump in the allocator's source, so moving that code means updating this expectation.
  EXPECT_EQ(TestCrashKeyStore::Get().TakeLog(),
            TestCrashKeyStore::Log({
                "set PersistentMemoryAllocator-mem_size_=12288",
                "set PersistentMemoryAllocator-mem_page_=4096",
                "set PersistentMemoryAllocator-freeptr=64",
                "set PersistentMemoryAllocator-page_free=4032",
                "set PersistentMemoryAllocator-size=4096",
                "set PersistentMemoryAllocator-req_size=4080",
                "set PersistentMemoryAllocator-type_id=161",
                "set PersistentMemoryAllocator-file_name=N/A",
                "set DumpWithoutCrashing-file=base\\metrics\\persistent_memory_allocator.cc",
                "set DumpWithoutCrashing-line=742",
                "dump",
                "clear DumpWithoutCrashing-line",
                "clear DumpWithoutCrashing-file",
                "clear PersistentMemoryAllocator-file_name",
                "clear PersistentMemoryAllocator-type_id",
                "clear PersistentMemoryAllocator-req_size",
                "clear PersistentMemoryAllocator-size",
                "clear PersistentMemoryAllocator-page_free",
                "clear PersistentMemoryAllocator-freeptr",
                "clear PersistentMemoryAllocator-mem_page_",
                "clear PersistentMemoryAllocator-mem_size_",
            }));

  // The rest of the first page is a waste block; type and next untouched.
  EXPECT_EQ(segment.ReadWord(64), 4032u);
  // The second word of a waste block differs from that of a record, seen at 4100 below. The waste
  // block still has a valid size, which accounts for the bytes up to the page end.
  EXPECT_EQ(segment.ReadWord(68), 0x4B594F52u);
  EXPECT_EQ(segment.ReadWord(72), 0u);
  EXPECT_EQ(segment.ReadWord(76), 0u);
  // The record fills the second page exactly, which leaves freeptr at 8192, the start of the
  // third.
  EXPECT_EQ(segment.ReadWord(4096), 4096u);
  EXPECT_EQ(segment.ReadWord(4100), 0xC8799269u);
  EXPECT_EQ(segment.ReadWord(40), 8192u);
  // A waste block is no record.
  EXPECT_EQ(allocator.PayloadOf(64, 0, 0), nullptr);
  // Passing a waste block to the lookups or to LinkForIteration is harmless: they return null or
  // zero, or leave the queue as it is, and the segment is not marked corrupt.
  EXPECT_EQ(allocator.PayloadSize(64), 0u);
  allocator.LinkForIteration(64);
  EXPECT_TRUE(Walk(allocator).empty());
  EXPECT_FALSE(allocator.CheckCorrupt());
}

TEST_F(PersistentMemoryAllocatorDumpTest, EmptyAndOversizedRequestsAreRefusedWithADump) {
  PersistentTestSegment segment(2 * kPage);
  Allocator allocator(segment.data(), segment.size(), kPage, false);
  constexpr char kUsedSize[] = "Test.PersistentMemoryAllocator.Refused.UsedSize";
  allocator.SetUsageHistograms(kUsedSize, "");
  // Refused requests are counted under sample 0 and the page-sized success under 4080. Counts
  // taken beforehand keep samples from elsewhere in the process out of the comparison.
  const int32_t failed_before = test::HistogramSampleCount(kUsedSize, 0);
  const int32_t page_before = test::HistogramSampleCount(kUsedSize, kPage - 16);
  const int dumps_before = test::RecordingDumpCount();

  EXPECT_EQ(allocator.Allocate(0, kTypeA), 0u);
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before + 1);
  // This dump sets none of the allocator's own keys, unlike the one for a skipped page remainder.
  const TestCrashKeyStore::Log log = TestCrashKeyStore::Get().TakeLog();
  EXPECT_EQ(log, TestCrashKeyStore::Log({
                     "set DumpWithoutCrashing-file=base\\metrics\\persistent_memory_allocator.cc",
                     "set DumpWithoutCrashing-line=673",
                     "dump",
                     "clear DumpWithoutCrashing-line",
                     "clear DumpWithoutCrashing-file",
                 }));

  // One dump a day.
  EXPECT_EQ(allocator.Allocate(kPage - 15, kTypeA), 0u);
  // 4081 + 16 = 4097, one byte more than a page. The refusal goes through the same dump as the
  // empty request and so falls under its throttle, although the call itself still fails.
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before + 1);
  // Exactly one day is enough to let the next dump through.
  clock_.Advance(TimeSpan::FromDays(1));
  EXPECT_EQ(allocator.Allocate(kPage - 15, kTypeA), 0u);
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before + 2);
  EXPECT_EQ(segment.ReadWord(40), 64u);
  EXPECT_FALSE(allocator.SegmentFull());
  EXPECT_FALSE(allocator.CheckCorrupt());

  // A whole page less its header is no refusal.
  EXPECT_EQ(allocator.Allocate(kPage - 16, kTypeA), 4096u);
  // The three refusals are the empty request and the two for 4081 bytes. The throttle holds back
  // dumps but not histogram samples.
  EXPECT_EQ(test::HistogramSampleCount(kUsedSize, 0), failed_before + 3);
  EXPECT_EQ(test::HistogramSampleCount(kUsedSize, kPage - 16), page_before + 1);
}

TEST(PersistentMemoryAllocatorTest, LinkingHappensOnceAndIgnoresWhatIsNoRecord) {
  PersistentTestSegment segment(2 * kPage);
  Allocator allocator(segment.data(), segment.size(), kPage, false);
  const uint32_t a = allocator.Allocate(8, kTypeA);
  const uint32_t b = allocator.Allocate(8, kTypeB);
  // A next word other than zero marks a record as linked, so repeated calls do nothing. Without
  // that check, the last call would append the first record again behind the second and close the
  // queue into a loop.
  allocator.LinkForIteration(a);
  allocator.LinkForIteration(a);
  allocator.LinkForIteration(b);
  allocator.LinkForIteration(a);
  EXPECT_EQ(Walk(allocator), (Records{{a, kTypeA}, {b, kTypeB}}));

  // A record whose next word is set is linked, or being linked, elsewhere.
  const uint32_t c = allocator.Allocate(8, kTypeA);
  // 48 is the value a tail record carries. The call must leave the record alone, so the tail and
  // the last record's next stay as they were.
  segment.WriteWord(c + 12, 48);
  allocator.LinkForIteration(c);
  EXPECT_EQ(segment.ReadWord(44), b);
  EXPECT_EQ(segment.ReadWord(b + 12), 48u);

  // With records at 64, 88 and 112 these are: zero, places in the segment header, the queue block
  // and its inside, the middle of a record, a misaligned offset, freeptr at 136, the segment end,
  // and an offset that wraps past 32 bits once a header is added to it.
  const uint32_t not_records[] = {0, 8, 48, 56, a + 8, a + 1, c + 24, 2 * kPage, 0xFFFFFFF8};
  for (uint32_t ref : not_records) allocator.LinkForIteration(ref);
  EXPECT_EQ(Walk(allocator), (Records{{a, kTypeA}, {b, kTypeB}}));
  // A bad reference handed in by a caller is ignored and not treated as damage to the segment.
  EXPECT_FALSE(allocator.CheckCorrupt());
}

TEST(PersistentMemoryAllocatorTest, IteratorsFindRecordsLinkedAfterTheyReachedTheEnd) {
  PersistentTestSegment segment(2 * kPage);
  Allocator allocator(segment.data(), segment.size(), kPage, false);
  Allocator::RecordIterator records(&allocator);
  uint32_t type = 0;
  EXPECT_EQ(records.Next(&type), 0u);

  const uint32_t a = allocator.Allocate(8, kTypeA);
  allocator.LinkForIteration(a);
  EXPECT_EQ(records.Next(&type), a);
  EXPECT_EQ(type, kTypeA);
  // At the end the iterator keeps its place on the last record, so repeated calls change nothing
  // and a record linked later is found from there.
  EXPECT_EQ(records.Next(&type), 0u);
  EXPECT_EQ(records.Next(&type), 0u);

  const uint32_t b = allocator.Allocate(8, kTypeB);
  const uint32_t c = allocator.Allocate(8, kTypeA);
  // Has the type searched for below but is not linked, so no search may return it.
  const uint32_t unlinked = allocator.Allocate(8, kTypeA);
  ASSERT_NE(unlinked, 0u);
  allocator.LinkForIteration(b);
  allocator.LinkForIteration(c);
  // Passes over the second record for good: this iterator could not return it afterwards, even
  // when asked for its type.
  EXPECT_EQ(records.NextOfType(kTypeA), c);
  EXPECT_EQ(records.NextOfType(kTypeA), 0u);

  // Iterators keep positions of their own.
  Allocator::RecordIterator other(&allocator);
  EXPECT_EQ(other.NextOfType(kTypeB), b);
  EXPECT_EQ(other.NextOfType(kTypeB), 0u);
  EXPECT_EQ(Walk(allocator), (Records{{a, kTypeA}, {b, kTypeB}, {c, kTypeA}}));
}

TEST(PersistentMemoryAllocatorTest, ThreadsAllocatingLinkingAndIteratingFindExactlyTheRecordsMade) {
  constexpr uint32_t kWriters = 4;
  constexpr uint32_t kRecordsPerWriter = 400;
  constexpr uint32_t kTotal = kWriters * kRecordsPerWriter;
  // Sizes from 4 to 60 bytes: records often meet a page end.
  PersistentTestSegment segment(64 * kPage);
  Allocator allocator(segment.data(), segment.size(), kPage, false);
  // Manual reset lets a single Signal release all seven threads, including those that reach Wait
  // late. An automatic event would let one through.
  WaitableEvent start(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
  // Also the readers' way out: if a writer loses a record, the total is never reached, and without
  // this check they would spin forever.
  std::atomic<uint32_t> failures{0};

  std::vector<std::thread> threads;
  for (uint32_t writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back([&, writer] {
      start.Wait();
      for (uint32_t i = 0; i < kRecordsPerWriter; ++i) {
        // The sizes run from 4, enough for the payload word, up to 4 + 56 = 60. For writer 1 and i
        // = 8, (56 + 1) % 57 is 0, which gives 4.
        const uint32_t ref = allocator.Allocate(4 + (i * 7 + writer) % 57, kTypeA);
        if (ref == 0) {
          failures.fetch_add(1);
          continue;
        }
        // The writer goes into the upper 16 bits and the index into the lower: record 5 of writer
        // 2 is 0x20005. The value has to be in place before the link makes the record visible to
        // the readers.
        WritePayloadWord(allocator, ref, writer << 16 | i);
        allocator.LinkForIteration(ref);
      }
    });
  }

  // A reader with its own iterator sees every record, each writer's in the
  // order it linked them.
  std::vector<uint32_t> seen_by_reader;
  threads.emplace_back([&] {
    Allocator::RecordIterator records(&allocator);
    start.Wait();
    while (seen_by_reader.size() < kTotal && failures.load() == 0) {
      const uint32_t ref = records.NextOfType(kTypeA);
      // Zero means that nothing more is linked yet, so the reader tries again from the same
      // position until it has the full count.
      if (ref == 0) {
        std::this_thread::yield();
        continue;
      }
      seen_by_reader.push_back(ReadPayloadWord(allocator, ref));
    }
  });

  // Two readers sharing one iterator get each record once between them.
  Allocator::RecordIterator shared(&allocator);
  std::atomic<uint32_t> shared_seen{0};
  std::vector<uint32_t> seen_by_shared[2];
  // Each thread fills a vector of its own, so push_back needs no lock. `seen` refers to an element
  // of the array, which outlives the loop and the threads.
  for (std::vector<uint32_t>& seen : seen_by_shared) {
    threads.emplace_back([&] {
      start.Wait();
      uint32_t type = 0;
      // Both threads may get past this check while one record is left. One of them gets it, and
      // the other gets zero, yields and then sees the full count.
      while (shared_seen.load() < kTotal && failures.load() == 0) {
        const uint32_t ref = shared.Next(&type);
        if (ref == 0) {
          std::this_thread::yield();
          continue;
        }
        seen.push_back(ReadPayloadWord(allocator, ref));
        shared_seen.fetch_add(1);
      }
    });
  }

  start.Signal();
  // The vectors are plain data and may be read here only after the threads that fill them have
  // been joined.
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(failures.load(), 0u);
  EXPECT_FALSE(allocator.CheckCorrupt());

  std::set<uint32_t> made;
  for (uint32_t writer = 0; writer < kWriters; ++writer) {
    for (uint32_t i = 0; i < kRecordsPerWriter; ++i) made.insert(writer << 16 | i);
  }
  // The right number of entries together with the right set also rules out duplicates.
  ASSERT_EQ(seen_by_reader.size(), kTotal);
  EXPECT_EQ(std::set<uint32_t>(seen_by_reader.begin(), seen_by_reader.end()), made);
  uint32_t next_index[kWriters] = {};
  // Records of different writers may mix freely, but the indexes of one writer must rise without
  // gaps: 0x20005 is due when next_index[2] is 5. Continuing from the index actually seen keeps
  // one gap from failing all later records too.
  for (uint32_t id : seen_by_reader) {
    EXPECT_EQ(id & 0xFFFF, next_index[id >> 16]) << std::hex << id;
    next_index[id >> 16] = (id & 0xFFFF) + 1;
  }

  // A multiset keeps duplicates, so a record handed to both threads would show up as a difference.
  std::multiset<uint32_t> shared_union(seen_by_shared[0].begin(), seen_by_shared[0].end());
  shared_union.insert(seen_by_shared[1].begin(), seen_by_shared[1].end());
  EXPECT_EQ(shared_union, std::multiset<uint32_t>(made.begin(), made.end()));

  const Records all = Walk(allocator);
  EXPECT_EQ(all.size(), kTotal);
}

// Damage that an operation meets, and how the segment reacts: marked
// corrupt, reported once, and closed to allocation and iteration.
TEST(PersistentMemoryAllocatorTest, DamageIsMarkedCorruptAndReportedOnce) {
  // `damage` prepares the fault and `meet` runs the operation that should notice it. Both are
  // plain function pointers, so the lambdas in the table cannot capture anything.
  struct Case {
    const char* name;
    // Damages the segment; returns a record for `meet`, if it needs one.
    uint32_t (*damage)(PersistentTestSegment& segment, Allocator& allocator);
    // Runs twice per case, so what it expects must also hold on a segment that is already corrupt.
    void (*meet)(Allocator& allocator, uint32_t ref);
  };
  const auto allocate = [](Allocator& allocator, uint32_t) {
    EXPECT_EQ(allocator.Allocate(100, kTypeA), 0u);
  };
  const auto link = [](Allocator& allocator, uint32_t ref) { allocator.LinkForIteration(ref); };
  // The limit of 100 ends the test even if the iterator failed to recognise a loop.
  const auto iterate = [](Allocator& allocator, uint32_t) {
    Allocator::RecordIterator records(&allocator);
    uint32_t type = 0;
    for (int i = 0; i < 100 && records.Next(&type) != 0; ++i) {
    }
  };
  const Case cases[] = {
      {"header at freeptr not zero",
       [](PersistentTestSegment& segment, Allocator&) {
         // This is the type word of the block about to be handed out. Unused space has to be zero,
         // so any other value means something wrote past freeptr.
         segment.WriteWord(64 + 8, 5);
         return 0u;
       },
       allocate},
      {"freeptr misaligned",
       [](PersistentTestSegment& segment, Allocator&) {
         // 68 is not a multiple of 8.
         segment.WriteWord(40, 68);
         return 0u;
       },
       allocate},
      {"freeptr inside the header",
       [](PersistentTestSegment& segment, Allocator&) {
         // 32 is aligned, but records start at 64.
         segment.WriteWord(40, 32);
         return 0u;
       },
       allocate},
      {"page end too close for a waste block",
       [](PersistentTestSegment& segment, Allocator&) {
         // Leaves 16 bytes in the page. Normal allocation cannot get here, because a record takes
         // over any remainder below 24 bytes.
         segment.WriteWord(40, kPage - 16);
         return 0u;
       },
       allocate},
      {"tail names no block",
       [](PersistentTestSegment& segment, Allocator& allocator) {
         const uint32_t ref = allocator.Allocate(8, kTypeA);
         // 1000 is aligned and inside the segment, but lies beyond freeptr at 88, so no block
         // starts there.
         segment.WriteWord(44, 1000);
         return ref;
       },
       link},
      {"the tail's next names no block",
       [](PersistentTestSegment& segment, Allocator& allocator) {
         const uint32_t first = allocator.Allocate(8, kTypeA);
         allocator.LinkForIteration(first);
         // The tail still names this record, whose next should be 48. Linking another record has
         // to look at that word and so meets the bad reference.
         segment.WriteWord(first + 12, 2000);
         return allocator.Allocate(8, kTypeA);
       },
       link},
      {"the links after the tail run in a loop",
       [](PersistentTestSegment& segment, Allocator& allocator) {
         const uint32_t first = allocator.Allocate(8, kTypeA);
         const uint32_t second = allocator.Allocate(8, kTypeA);
         allocator.LinkForIteration(first);
         allocator.LinkForIteration(second);
         // The two records now name each other, so following the links from the tail never arrives
         // at the end mark 48.
         segment.WriteWord(second + 12, first);
         return allocator.Allocate(8, kTypeA);
       },
       link},
      {"queue names no block",
       [](PersistentTestSegment& segment, Allocator&) {
         segment.WriteWord(60, 2000);
         return 0u;
       },
       iterate},
      {"a linked record's next is zero",
       [](PersistentTestSegment& segment, Allocator& allocator) {
         const uint32_t ref = allocator.Allocate(8, kTypeA);
         allocator.LinkForIteration(ref);
         // Zero stands for "not linked", which cannot be true of a record that was reached through
         // the queue.
         segment.WriteWord(ref + 12, 0);
         return 0u;
       },
       iterate},
      {"queue runs in a loop",
       [](PersistentTestSegment& segment, Allocator& allocator) {
         const uint32_t ref = allocator.Allocate(8, kTypeA);
         allocator.LinkForIteration(ref);
         // The record is its own successor. With 88 bytes in use the limit on records is 88 / 24 =
         // 3, so iteration stops long before the cap of 100.
         segment.WriteWord(ref + 12, ref);
         return 0u;
       },
       iterate},
      {"a record without payload",
       [](PersistentTestSegment& segment, Allocator& allocator) {
         const uint32_t ref = allocator.Allocate(8, kTypeA);
         // 16 bytes hold the block header and nothing else, less than the smallest block of 24.
         segment.WriteWord(ref, 16);
         return ref;
       },
       [](Allocator& allocator, uint32_t ref) { EXPECT_EQ(allocator.PayloadSize(ref), 0u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersistentTestSegment segment(4 * kPage);
    Allocator allocator(segment.data(), segment.size(), kPage, false);
    // A histogram name for each case keeps the error counts of the cases apart.
    const std::string errors = std::string("Test.PersistentMemoryAllocator.Errors.") + c.name;
    allocator.SetUsageHistograms("", errors);
    const int32_t errors_before = test::HistogramSampleCount(errors.c_str(), 1);
    const uint32_t ref = c.damage(segment, allocator);
    // CheckCorrupt reports a known state and does not search the segment, so the damage stays
    // unnoticed until an operation meets it.
    ASSERT_FALSE(allocator.CheckCorrupt());
    std::string output;
    uint32_t freeptr = 0;
    {
      test::ScopedStderrCapture capture;
      c.meet(allocator, ref);
      EXPECT_TRUE(allocator.CheckCorrupt());
      // Taken after the damage was met, so that the comparison below shows whether later calls
      // still reserved space.
      freeptr = segment.ReadWord(40);
      // Closed for good, and reported only the first time.
      c.meet(allocator, ref);
      EXPECT_EQ(allocator.Allocate(8, kTypeA), 0u);
      EXPECT_TRUE(Walk(allocator).empty());
      allocator.MarkCorrupt(true);
      output = capture.Text();
    }
    EXPECT_EQ(segment.ReadWord(36) & 1, 1u);
    EXPECT_EQ(segment.ReadWord(40), freeptr);
    EXPECT_EQ(Occurrences(output, kCorruptionText), 1u) << output;
    EXPECT_NE(output.find(":ERROR:persistent_memory_allocator.cc(908)] " +
                          std::string(kCorruptionText) + "\n"),
              std::string::npos)
        << output;
    // The error sample follows the same rule as the message: one for the segment, despite the
    // repeated operation and the direct MarkCorrupt call.
    EXPECT_EQ(test::HistogramSampleCount(errors.c_str(), 1), errors_before + 1);
  }
}

TEST(PersistentMemoryAllocatorTest, ALoopInTheQueueEndsIterationOnceTheCountPassesTheLimit) {
  PersistentTestSegment segment(2 * kPage);
  Allocator allocator(segment.data(), segment.size(), kPage, false);
  // A braced list is evaluated from left to right, so the records lie at 64, 88 and 112 in this
  // order.
  const uint32_t refs[] = {allocator.Allocate(8, kTypeA), allocator.Allocate(8, kTypeB),
                           allocator.Allocate(8, kTypeA)};
  for (uint32_t ref : refs) allocator.LinkForIteration(ref);
  // Replaces the end mark 48 in the last record with the first record, which makes a loop of
  // three.
  segment.WriteWord(refs[2] + 12, refs[0]);
  // 136 bytes in use hold at most 136 / 24 = 5 records: the sixth call
  // still returns one, the seventh finds the count past the limit.
  ASSERT_EQ(allocator.used(), 136u);

  std::vector<uint32_t> returned;
  std::string output;
  {
    test::ScopedStderrCapture capture;
    Allocator::RecordIterator records(&allocator);
    uint32_t type = 0;
    while (const uint32_t ref = records.Next(&type)) {
      returned.push_back(ref);
      // Stops the test if the iterator does not notice the loop by itself.
      ASSERT_LT(returned.size(), 100u);
    }
    EXPECT_EQ(records.Next(&type), 0u);
    EXPECT_TRUE(Walk(allocator).empty());
    output = capture.Text();
  }
  // A loop is noticed by counting, so the records come back a second time first. Code that
  // iterates over a segment others can write to must cope with repeats.
  EXPECT_EQ(returned, (std::vector<uint32_t>{refs[0], refs[1], refs[2], refs[0], refs[1], refs[2]}));
  EXPECT_TRUE(allocator.CheckCorrupt());
  EXPECT_EQ(segment.ReadWord(36), 1u);
  EXPECT_EQ(Occurrences(output, kCorruptionText), 1u) << output;
}

TEST(PersistentMemoryAllocatorTest, CorruptionSeenByOneAllocatorClosesTheSegmentForAll) {
  PersistentTestSegment segment(2 * kPage);
  Allocator first(segment.data(), segment.size(), kPage, false);
  Allocator second(segment.data(), segment.size(), kPage, false);
  // Allocated before the corruption, since afterwards there would be no record to try linking.
  const uint32_t ref = second.Allocate(8, kTypeA);
  std::string output;
  {
    test::ScopedStderrCapture capture;
    first.MarkCorrupt(true);
    EXPECT_TRUE(second.CheckCorrupt());
    // Finds the flag already set by the first allocator and therefore stays silent.
    second.MarkCorrupt(true);
    output = capture.Text();
  }
  EXPECT_EQ(Occurrences(output, kCorruptionText), 1u) << output;
  EXPECT_EQ(second.Allocate(8, kTypeA), 0u);
  second.LinkForIteration(ref);
  // The next word is still zero: a corrupt segment does not accept links either.
  EXPECT_EQ(segment.ReadWord(ref + 12), 0u);

  // Without leave to write, the shared flag stays clear.
  PersistentTestSegment other(2 * kPage);
  Allocator local(other.data(), other.size(), kPage, false);
  Allocator peer(other.data(), other.size(), kPage, false);
  {
    test::ScopedStderrCapture capture;
    local.MarkCorrupt(false);
  }
  // The state is then held in this allocator object alone, and the other one goes on using the
  // segment.
  EXPECT_TRUE(local.CheckCorrupt());
  EXPECT_FALSE(peer.CheckCorrupt());
  EXPECT_EQ(other.ReadWord(36), 0u);
}

TEST(PersistentMemoryAllocatorTest, RecordTypesChangeOnlyFromTheExpectedType) {
  // A type that marks a record as being changed. A caller can clear a record into this type, fill
  // it, and then give it its final type with a second call.
  constexpr uint32_t kTransitioning = 0xFFFFFFFF;
  struct Case {
    const char* name;
    uint32_t to;
    uint32_t from;
    bool clear;
    bool changed;
    uint32_t type_after;
    bool payload_cleared;
  };
  const Case cases[] = {
      {"plain change", kTypeB, kTypeA, false, true, kTypeB, false},
      {"abandoned", 0, kTypeA, false, true, 0, false},
      {"from another type", kTypeB, kTypeB, false, false, kTypeA, false},
      {"cleared", kTypeB, kTypeA, true, true, kTypeB, true},
      {"cleared from another type", kTypeB, kTypeB, true, false, kTypeA, false},
      {"cleared and left changing", kTransitioning, kTypeA, true, true, kTransitioning, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersistentTestSegment segment(2 * kPage);
    Allocator allocator(segment.data(), segment.size(), kPage, false);
    const uint32_t ref = allocator.Allocate(24, kTypeA);
    const uint32_t neighbour = allocator.Allocate(8, kTypeB);
    // Filled with ones so that clearing shows. The neighbour starts right behind the 40-byte block
    // and would be hit if clearing ran too far.
    std::memset(allocator.PayloadOf(ref, 0, 24), 0xFF, 24);

    EXPECT_EQ(allocator.ChangeRecordType(ref, c.to, c.from, c.clear), c.changed);
    EXPECT_EQ(segment.ReadWord(ref + 8), c.type_after);
    // The payload runs from 16 to 40, six words. When the expected type does not match it has to
    // stay as it was, even if clearing was requested.
    for (uint32_t offset = 16; offset < 40; offset += 4) {
      EXPECT_EQ(segment.ReadWord(ref + offset), c.payload_cleared ? 0u : 0xFFFFFFFFu) << offset;
    }
    // Clearing stays inside the record.
    EXPECT_EQ(segment.ReadWord(neighbour), 24u);
    EXPECT_EQ(segment.ReadWord(neighbour + 4), 0xC8799269u);
    EXPECT_EQ(segment.ReadWord(neighbour + 8), kTypeB);
  }

  PersistentTestSegment segment(2 * kPage);
  Allocator allocator(segment.data(), segment.size(), kPage, false);
  const uint32_t ref = allocator.Allocate(8, kTypeA);
  EXPECT_FALSE(allocator.ChangeRecordType(ref + 8, kTypeB, 0, false));
  EXPECT_FALSE(allocator.ChangeRecordType(0, kTypeB, 0, true));
  // A record being changed belongs to that change.
  ASSERT_TRUE(allocator.ChangeRecordType(ref, kTransitioning, kTypeA, true));
  // Still expects the old type and so loses to the change in progress. The next call names the
  // transitional type and can complete it.
  EXPECT_FALSE(allocator.ChangeRecordType(ref, kTypeB, kTypeA, true));
  EXPECT_TRUE(allocator.ChangeRecordType(ref, kTypeB, kTransitioning, false));
}

TEST(PersistentMemoryAllocatorTest, PayloadAndReferenceLookupsRejectWhatIsNoRecord) {
  PersistentTestSegment segment(2 * kPage);
  Allocator allocator(segment.data(), segment.size(), kPage, false);
  const uint32_t ref = allocator.Allocate(20, kTypeA);  // 40-byte block, 24 payload bytes
  ASSERT_EQ(ref, 64u);
  uint8_t* const payload = segment.data() + 80;

  struct PayloadCase {
    uint32_t ref;
    uint32_t type;
    size_t min_size;
    bool found;
  };
  // Type 0 matches any type, and the minimum size is compared with the capacity of 24, not with
  // the 20 requested. At 2 * kPage - 8 the offset is inside the segment but a 16-byte header is
  // not. The huge minimum sizes would wrap round if a header were added to them unchecked.
  const PayloadCase payload_cases[] = {
      {ref, kTypeA, 0, true},     {ref, 0, 24, true},          {ref, kTypeA, 25, false},
      {ref, kTypeB, 0, false},    {ref + 4, 0, 0, false},      {ref + 8, 0, 0, false},
      {0, 0, 0, false},           {48, 0, 0, false},           {56, 0, 0, false},
      {2 * kPage - 8, 0, 0, false}, {0xFFFFFFF8, 0, 0, false}, {ref, 0, 0xFFFFFFFF, false},
      {ref, 0, SIZE_MAX, false},  {ref, 0, 2 * kPage, false},
  };
  for (const PayloadCase& c : payload_cases) {
    EXPECT_EQ(allocator.PayloadOf(c.ref, c.type, c.min_size), c.found ? payload : nullptr)
        << c.ref << " " << c.type << " " << c.min_size;
  }

  struct ReferenceCase {
    const void* pointer;
    uint32_t type;
    uint32_t ref;
  };
  // Only the exact start of a payload leads back to a reference. For segment.data() + 64 the block
  // 16 bytes earlier is the queue block at 48, which must not be handed out as a record.
  const ReferenceCase reference_cases[] = {
      {payload, kTypeA, ref},          {payload, 0, ref},     {payload, kTypeB, 0},
      {payload + 4, 0, 0},             {payload + 8, 0, 0},   {segment.data() + 64, 0, 0},
      {segment.data(), 0, 0},          {segment.data() + 2 * kPage, 0, 0},
      {nullptr, 0, 0},
  };
  for (const ReferenceCase& c : reference_cases) {
    EXPECT_EQ(allocator.ReferenceOf(c.pointer, c.type), c.ref)
        << static_cast<const uint8_t*>(c.pointer) - segment.data();
  }

  // A header claiming more than the segment holds, or no payload at all.
  segment.WriteWord(ref, 2 * kPage);
  EXPECT_EQ(allocator.PayloadOf(ref, 0, 0), nullptr);
  EXPECT_EQ(allocator.ReferenceOf(payload, 0), 0u);
  EXPECT_EQ(allocator.PayloadSize(ref), 0u);
  // Header without payload. ReferenceOf rejects it without marking the segment corrupt, whereas
  // PayloadSize on such a block does mark it.
  segment.WriteWord(ref, 16);
  EXPECT_EQ(allocator.ReferenceOf(payload, 0), 0u);
  EXPECT_EQ(allocator.PayloadSize(0), 0u);
  EXPECT_FALSE(allocator.CheckCorrupt());
}

TEST(PersistentMemoryAllocatorTest, TwoViewsOfOneRegionShareRecordsByReference) {
  constexpr size_t kSize = 4 * kPage;
  const WritableSharedRegion region = WritableSharedRegion::Create(kSize);
  ASSERT_TRUE(region.IsValid());
  // Two views at different addresses, as two processes would have them.
  WritableSharedMapping first_view = region.Map();
  WritableSharedMapping second_view = region.Map();
  ASSERT_TRUE(first_view.memory() && second_view.memory());
  // References are offsets and mean the same in both views. A pointer from one view would mean
  // nothing to an allocator on the other.
  ASSERT_NE(first_view.memory(), second_view.memory());
  // Done once, through one view, before either allocator is built. Both views show the same
  // memory.
  test::FormatPersistentSegment(first_view.memory(), kSize, test::kTestSegmentCookie);
  Allocator first(first_view.memory(), kSize, kPage, false);
  Allocator second(second_view.memory(), kSize, kPage, false);

  const uint32_t ref = first.Allocate(4, kTypeA);
  WritePayloadWord(first, ref, 1234);
  first.LinkForIteration(ref);
  Allocator::RecordIterator first_records(&first);
  EXPECT_EQ(first_records.NextOfType(kTypeA), ref);

  EXPECT_EQ(Walk(second), (Records{{ref, kTypeA}}));
  EXPECT_EQ(ReadPayloadWord(second, ref), 1234u);
  const uint32_t other = second.Allocate(4, kTypeB);
  // freeptr is shared, so the second allocator continues behind the first one's record and does
  // not overwrite it.
  EXPECT_GT(other, ref);
  second.LinkForIteration(other);
  // This iterator had already reached the end and now picks up a record linked through the other
  // view.
  EXPECT_EQ(first_records.NextOfType(kTypeB), other);
}

TEST(PersistentMemoryAllocatorTest, AReadOnlyAllocatorReadsButNeverWritesTheSegment) {
  constexpr size_t kSize = 4 * kPage;
  WritableSharedRegion writable_region = WritableSharedRegion::Create(kSize);
  // Mapped before the conversion below, which takes the region over. The existing view stays
  // writable.
  WritableSharedMapping writable = writable_region.Map();
  ASSERT_TRUE(writable.memory());
  const ReadOnlySharedRegion read_only_region =
      WritableSharedRegion::ConvertToReadOnly(std::move(writable_region));
  const ReadOnlySharedMapping readable = read_only_region.MapAt(0, kSize);
  ASSERT_TRUE(readable.memory());
  test::FormatPersistentSegment(writable.memory(), kSize, test::kTestSegmentCookie);
  Allocator writer(writable.memory(), kSize, kPage, false);
  // A read-only allocator never writes through its base, so the view's
  // const memory may be handed to it.
  Allocator reader(const_cast<void*>(readable.memory()), kSize, kPage, true);
  EXPECT_TRUE(reader.IsReadonly());

  const uint32_t a = writer.Allocate(4, kTypeA);
  const uint32_t b = writer.Allocate(4, kTypeB);
  const uint32_t unlinked = writer.Allocate(4, kTypeA);
  writer.LinkForIteration(a);
  writer.LinkForIteration(b);
  WritePayloadWord(writer, b, 77);
  EXPECT_EQ(Walk(reader), (Records{{a, kTypeA}, {b, kTypeB}}));
  EXPECT_EQ(ReadPayloadWord(reader, b), 77u);

  // Each of these would fault on the read-only view if it wrote.
  EXPECT_EQ(reader.Allocate(8, kTypeA), 0u);
  reader.LinkForIteration(unlinked);
  EXPECT_FALSE(reader.ChangeRecordType(a, kTypeB, kTypeA, true));
  EXPECT_EQ(Walk(writer), (Records{{a, kTypeA}, {b, kTypeB}}));

  std::string output;
  {
    test::ScopedStderrCapture capture;
    // The writer's side breaks the last link.
    const uint32_t nowhere = 3 * kPage;
    // Overwrites the next word of the last record. 12288 is aligned and inside the segment, but no
    // block starts there.
    std::memcpy(static_cast<uint8_t*>(writable.memory()) + b + 12, &nowhere, sizeof(nowhere));
    Allocator::RecordIterator records(&reader);
    uint32_t type = 0;
    EXPECT_EQ(records.Next(&type), a);
    EXPECT_EQ(records.Next(&type), b);
    // The reader returns both intact records first and meets the damage when it follows the broken
    // link.
    EXPECT_EQ(records.Next(&type), 0u);
    output = capture.Text();
  }
  EXPECT_EQ(Occurrences(output, kCorruptionText), 1u) << output;
  // The reader cannot set the shared flag and remembers the corruption for itself, so the writer
  // does not learn of it.
  EXPECT_TRUE(reader.CheckCorrupt());
  EXPECT_FALSE(writer.CheckCorrupt());
}

TEST(PersistentMemoryAllocatorTest, AnotherProcessSeesAndExtendsTheSegment) {
  constexpr size_t kSize = 4 * kPage;
  constexpr uint32_t kParentType = 0xA1;
  constexpr uint32_t kChildType = 0xC1;
  // The process id keeps test runs going on at the same time from opening each other's section.
  const std::string name = "Local\\vyro-persistent-segment-" + std::to_string(::GetCurrentProcessId());
  // INVALID_HANDLE_VALUE asks for a section backed by the paging file, which starts out zeroed.
  // The handle stays open while the child runs, so the name can still be found.
  HANDLE section = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize,
                                        name.c_str());
  ASSERT_NE(section, nullptr);
  void* view = ::MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, kSize);
  ASSERT_NE(view, nullptr);
  test::FormatPersistentSegment(view, kSize, test::kTestSegmentCookie);
  Allocator allocator(view, kSize, kPage, false);
  for (uint32_t i = 1; i <= 5; ++i) {
    const uint32_t ref = allocator.Allocate(4, kParentType);
    WritePayloadWord(allocator, ref, i);
    allocator.LinkForIteration(ref);
  }
  Allocator::RecordIterator records(&allocator);
  // Moves the iterator to the last parent record. What it returns after the child has run must
  // then have been linked by the child.
  while (records.NextOfType(kParentType) != 0) {
  }

  // Widening the name character by character works because it is plain ASCII.
  const test::ChildResult child = test::RunFixture(
      L"persistent_memory_allocator_fixture",
      std::wstring(name.begin(), name.end()) + L" " + std::to_wstring(kSize));
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  // The five payloads from 1 to 5 add up to 15, so the child has read the contents and not just
  // counted records.
  EXPECT_NE(child.output.find("parent records: 5 sum: 15"), std::string::npos) << child.output;
  EXPECT_NE(child.output.find("child linked: 10"), std::string::npos) << child.output;

  for (uint32_t i = 0; i < 10; ++i) {
    const uint32_t ref = records.NextOfType(kChildType);
    ASSERT_NE(ref, 0u) << i;
    EXPECT_EQ(ReadPayloadWord(allocator, ref), i);
  }
  EXPECT_EQ(records.NextOfType(kChildType), 0u);
  EXPECT_FALSE(allocator.CheckCorrupt());
  ::UnmapViewOfFile(view);
  ::CloseHandle(section);
}

// EXPECT_DEATH runs the statement in a child process and matches its stderr against a regular
// expression, which is why the parentheses are escaped. Each case breaks one argument and keeps
// the others valid, so that the intended check is the one that fails.
TEST(PersistentMemoryAllocatorDeathTest, BrokenConstructionArgumentsStopTheProcess) {
  PersistentTestSegment segment(2 * kPage);
  EXPECT_DEATH(Allocator(segment.data() + 4, kPage, kPage, false),
               "Check failed: reinterpret_cast<uintptr_t>\\(base_\\) % kAllocAlignment == 0");
  // `size_t{1}` makes the shift 64 bits wide. The size is far larger than the memory behind it, so
  // it has to be rejected before the segment is used.
  EXPECT_DEATH(Allocator(segment.data(), size_t{1} << 32, 0, false),
               "Check failed: size <= 0x");
  EXPECT_DEATH(Allocator(segment.data(), kPage, 2 * kPage, false),
               "Check failed: page_size <= size");
  // 8192 % 3000 leaves 2192. In the last case 72 divides 7200 evenly, so that check passes, but 72
  // - 64 = 8 bytes are too few for the smallest block of 24.
  EXPECT_DEATH(Allocator(segment.data(), 2 * kPage, 3000, false),
               "Check failed: mem_size_ % mem_page_ == 0");
  // No room for a record after the header in the first page.
  EXPECT_DEATH(Allocator(segment.data(), 72 * 100, 72, false),
               "Check failed: mem_page_ - kSegmentHeaderSize % mem_page_ >= kMinBlockSize");
}

}  // namespace
}  // namespace base
