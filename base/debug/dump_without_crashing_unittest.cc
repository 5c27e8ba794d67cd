/*
 * Checks the throttle, the status histogram and the crash keys with made-up call sites, a fake
 * clock and a recording dump function. The throttle map outlives the single test, so the tests use
 * program counters of their own, such as 0x1001 and 0x2001. Histogram and dump counts also carry
 * over, so they are compared with a value taken at the start of the test.
 */
#include "base/debug/dump_without_crashing.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/metrics/test/histogram_counts.h"
#include "base/test/scoped_fake_tick_clock.h"
#include "base/test/test_crash_key_store.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr char kStatusHistogram[] = "Stability.DumpWithoutCrashingStatus";

// Locations with made-up program counters: each stands for one call site.
SourceLocation Site(uintptr_t program_counter, int line = 10) {
  return SourceLocation::CreateForTesting("Function", "base\\debug\\site.cc", line,
                                          reinterpret_cast<const void*>(program_counter));
}

class DumpWithoutCrashingTest : public testing::Test {
 protected:
  DumpWithoutCrashingTest() : clock_(test::ScopedFakeTickClock::FreshStart()) {}

  test::ScopedFakeTickClock clock_;
};

TEST_F(DumpWithoutCrashingTest, WithoutADumpFunctionRecordsNotDumped) {
  const int64_t before = test::HistogramSampleCount(kStatusHistogram, 0);
  // With no function installed neither request reaches the throttle, so both count as status 0.
  EXPECT_FALSE(DumpWithoutCrashing(Site(0x1001), TimeSpan::FromDays(1)));
  EXPECT_FALSE(DumpWithoutCrashing(Site(0x1001), TimeSpan::FromDays(1)));
  EXPECT_EQ(test::HistogramSampleCount(kStatusHistogram, 0), before + 2);
}

TEST_F(DumpWithoutCrashingTest, ThrottledPerProgramCounter) {
  test::ScopedRecordingDumpFunction dump;
  const TimeSpan interval = TimeSpan::FromDays(1);
  const int64_t dumped_before = test::HistogramSampleCount(kStatusHistogram, 1);

  EXPECT_TRUE(DumpWithoutCrashing(Site(0x2001), interval));
  EXPECT_FALSE(DumpWithoutCrashing(Site(0x2001), interval));
  // Same file and line, another program counter: another site.
  EXPECT_TRUE(DumpWithoutCrashing(Site(0x2002), interval));
  // Another line at the same program counter is the same site.
  EXPECT_FALSE(DumpWithoutCrashing(Site(0x2001, 99), interval));

  // One microsecond short of a day is still refused. The next microsecond makes the elapsed time
  // equal to the interval, which is enough.
  clock_.Advance(interval - TimeSpan::FromMicroseconds(1));
  EXPECT_FALSE(DumpWithoutCrashing(Site(0x2001), interval));
  clock_.Advance(TimeSpan::FromMicroseconds(1));
  EXPECT_TRUE(DumpWithoutCrashing(Site(0x2001), interval));
  // The throttle restarts from the last dump.
  EXPECT_FALSE(DumpWithoutCrashing(Site(0x2001), interval));
  // A shorter interval of another caller is measured from the same time.
  clock_.Advance(TimeSpan::FromSeconds(5));
  // Five seconds after the last dump a five-second interval passes, where the one-day interval
  // would still refuse.
  EXPECT_TRUE(DumpWithoutCrashing(Site(0x2001), TimeSpan::FromSeconds(5)));

  // The four are 0x2001, 0x2002, 0x2001 after a day and 0x2001 after five more seconds.
  EXPECT_EQ(test::HistogramSampleCount(kStatusHistogram, 1), dumped_before + 4);
}

TEST_F(DumpWithoutCrashingTest, KeysNameTheSiteDuringTheDump) {
  test::ScopedRecordingDumpFunction dump;
  // Empties the log, so the comparison below sees just this request.
  test::TestCrashKeyStore::Get().TakeLog();
  EXPECT_TRUE(DumpWithoutCrashing(Site(0x3001, 1234), TimeSpan::FromDays(1)));
  EXPECT_EQ(test::TestCrashKeyStore::Get().TakeLog(),
            test::TestCrashKeyStore::Log({
                "set DumpWithoutCrashing-file=base\\debug\\site.cc",
                "set DumpWithoutCrashing-line=1234",
                "dump",
                "clear DumpWithoutCrashing-line",
                "clear DumpWithoutCrashing-file",
            }));
}

TEST_F(DumpWithoutCrashingTest, ConcurrentRequestsOfOneSiteDumpOnce) {
  test::ScopedRecordingDumpFunction dump;
  const int dumps_before = test::RecordingDumpCount();
  std::atomic<int> dumped{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        // Of the 400 requests, the one that inserts the entry under the lock returns true; the
        // others find a dump less than a day old.
        if (DumpWithoutCrashing(Site(0x4001), TimeSpan::FromDays(1))) dumped.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(dumped.load(), 1);
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before + 1);
}

}  // namespace
}  // namespace base
