/*
 * Exercises the check macros and CheckFailure from both sides: failures that end the process and
 * failures that are only reported. Fatal cases run as death tests or in a child process, and their
 * standard error is matched. Non-fatal cases run in this process and compare the log line, the
 * recorded sequence of crash key operations, the dump count and a status histogram. The counters
 * are shared by the whole process, so tests take a value first and compare the difference.
 */
#include "base/check.h"

#include <windows.h>

#include <string>

#include "base/debug/dump_without_crashing.h"
#include "base/logging.h"
#include "base/metrics/test/histogram_counts.h"
#include "base/test/child_process.h"
#include "base/test/scoped_fake_tick_clock.h"
#include "base/test/scoped_stderr_capture.h"
#include "base/test/test_crash_key_store.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using test::TestCrashKeyStore;
using Log = TestCrashKeyStore::Log;

constexpr char kStatusHistogram[] = "Stability.DumpWithoutCrashingStatus";

// In these tests status 1 counts reports that dumped and status 0 those that did not, through
// throttling or for lack of a dump function.
int64_t StatusCount(int32_t status) {
  return test::HistogramSampleCount(kStatusHistogram, status);
}

TEST(CheckTest, PassingCheckDoesNothing) {
  int evaluated = 0;
  CHECK(++evaluated == 1) << "never built";
  // Shows that the macro evaluates its condition once, so a side effect in it happens once.
  EXPECT_EQ(evaluated, 1);
}

TEST(CheckDeathTest, FailedCheckStopsWithItsText) {
  EXPECT_DEATH(CHECK(1 + 1 == 3) << "extra", "FATAL:check_unittest\\.cc\\(\\d+\\)\\] Check failed: 1 \\+ 1 == 3\\. extra");
  EXPECT_DEATH(CHECK_WITH_MILESTONE(false, 127) << "at 127", "Check failed: false\\. at 127");
  // A milestone other than -1 bypasses the feature list, so 127 is fatal even when no list exists.
  EXPECT_DEATH(CheckFailure::ForNotReached(127, FROM_HERE).stream() << "x",
               "Check failed: false\\. x");
}

TEST(CheckDeathTest, SystemErrorCheckAppendsTheErrorText) {
  // The error is set inside the death statement, so it is in place when PCHECK reads it.
  // ERROR_ACCESS_DENIED is 5, hence the 0x5 that follows the streamed text.
  EXPECT_DEATH(
      {
        ::SetLastError(ERROR_ACCESS_DENIED);
        PCHECK(false) << "opening the pipe";
      },
      "Check failed: \\. opening the pipe: .*\\(0x5\\)");
}

TEST(CheckDeathTest, FatalLineSetsTheLogFatalCrashKey) {
  EXPECT_DEATH(
      {
        TestCrashKeyStore::Get().set_echo_to_standard_error(true);
        LOG(FATAL) << "boom";
      },
      "crash key LOG_FATAL=check_unittest\\.cc:\\d+: boom");
}

// Non-fatal reports, each test against a fresh fake clock (so no earlier
// dump of a site is still within its throttle interval) and the recording
// dump function.
class NonFatalReportTest : public testing::Test {
 protected:
  // Emptying the log drops keys recorded by earlier tests, so the exact comparisons below see this
  // test's entries alone.
  NonFatalReportTest() : clock_(test::ScopedFakeTickClock::FreshStart()) {
    TestCrashKeyStore::Get().TakeLog();
  }

  test::ScopedFakeTickClock clock_;
  test::ScopedRecordingDumpFunction dump_;
};

TEST_F(NonFatalReportTest, MilestoneAtOrAbove128ReportsAndContinues) {
  const int64_t dumped_before = StatusCount(1);
  const int value = 2;
  std::string output;
  int line = 0;
  {
    test::ScopedStderrCapture capture;
    // __LINE__ is taken on the same source line as the check, because the expected text contains
    // that line number. Splitting the two statements would break the comparison.
    CHECK_WITH_MILESTONE(value > 3, 128) << "extra " << value; line = __LINE__;
    output = capture.Text();
  }
  const std::string file = "check_unittest.cc";
  const std::string at = std::to_string(line);
  EXPECT_NE(output.find("ERROR:" + file + "(" + at + ")] Check failed: value > 3. extra 2\n"),
            std::string::npos)
      << output;
  // Keys nest like scopes: the milestone is set first and cleared last, and the file and line keys
  // surround only the dump.
  EXPECT_EQ(TestCrashKeyStore::Get().TakeLog(),
            Log({
                "set Logging-FATAL_MILESTONE=128",
                "set Logging-DUMP_WILL_BE_CHECK_MESSAGE=" + file + ":" + at +
                    ": Check failed: value > 3. extra 2",
                "set DumpWithoutCrashing-file=base\\" + file,
                "set DumpWithoutCrashing-line=" + at,
                "dump",
                "clear DumpWithoutCrashing-line",
                "clear DumpWithoutCrashing-file",
                "clear Logging-DUMP_WILL_BE_CHECK_MESSAGE",
                "clear Logging-FATAL_MILESTONE",
            }));
  EXPECT_EQ(StatusCount(1), dumped_before + 1);
}

// One call site, reached as often as a test likes.
void ReportFromOneSite() { NOTREACHED_NONFATAL() << "same site"; }

// Walks one site through a first dump, a refused one and a second dump, with another site in
// between to show that the interval is kept per site.
TEST_F(NonFatalReportTest, NotReachedHitIsThrottledPerSiteForThirtyDays) {
  const int dumps_before = test::RecordingDumpCount();
  const int64_t not_dumped_before = StatusCount(0);
  std::string output;
  {
    test::ScopedStderrCapture capture;
    ReportFromOneSite();
    output = capture.Text();
  }
  EXPECT_NE(output.find(":ERROR:check_unittest.cc("), std::string::npos) << output;
  EXPECT_NE(output.find(")] NOTREACHED hit. same site\n"), std::string::npos) << output;
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before + 1);
  const Log first = TestCrashKeyStore::Get().TakeLog();
  // Seven entries: the message key set, the file and line keys set, the dump, and three clears.
  ASSERT_EQ(first.size(), 7u);
  // No milestone key for the unreachable-code report.
  EXPECT_EQ(first[0].rfind("set Logging-NOTREACHED_MESSAGE=check_unittest.cc:", 0), 0u);
  EXPECT_NE(first[0].find(": NOTREACHED hit. same site"), std::string::npos);
  EXPECT_EQ(first[6], "clear Logging-NOTREACHED_MESSAGE");

  // Again within 30 days: logged and keyed, but not dumped.
  clock_.Advance(TimeSpan::FromDays(30) - TimeSpan::FromMicroseconds(1));
  // One microsecond short of the interval, so this report is still refused.
  ReportFromOneSite();
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before + 1);
  EXPECT_EQ(StatusCount(0), not_dumped_before + 1);
  // Just the set and clear of the message key; a throttled report does not reach the file and line
  // keys.
  EXPECT_EQ(TestCrashKeyStore::Get().TakeLog().size(), 2u);

  // Another site is throttled on its own.
  NOTREACHED_NONFATAL() << "another site";
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before + 2);

  // 30 days after the first dump the first site dumps again.
  clock_.Advance(TimeSpan::FromMicroseconds(1));
  // The interval runs from the last dump, not from the refused attempt; had that attempt restarted
  // it, this report would be refused too.
  ReportFromOneSite();
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before + 3);
}

TEST_F(NonFatalReportTest, WithoutADumpFunctionNothingIsDumped) {
  const DumpWithoutCrashingFunction previous = SetDumpWithoutCrashingFunctionForTesting(nullptr);
  const int64_t not_dumped_before = StatusCount(0);
  const int dumps_before = test::RecordingDumpCount();
  // Both passes come from one site and both count as status 0.
  for (int i = 0; i < 2; ++i) NOTREACHED_NONFATAL();
  EXPECT_EQ(StatusCount(0), not_dumped_before + 2);
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before);
  const Log log = TestCrashKeyStore::Get().TakeLog();
  // Each pass sets and clears the message key, which makes four entries.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1], "clear Logging-NOTREACHED_MESSAGE");
  // Puts back the function that was installed before, so that the fixture is torn down from the
  // state it set up.
  SetDumpWithoutCrashingFunctionForTesting(previous);
}

TEST_F(NonFatalReportTest, TriggerNotReachedBeforeAFeatureListIsAnError) {
  std::string output;
  {
    test::ScopedStderrCapture capture;
    TriggerNotReached();
    output = capture.Text();
  }
  const std::string expected =
      ":ERROR:check.cc(376)] Check failed: false. NOTREACHED log messages are omitted in "
      "official builds. Sorry!\n";
  // Stops the test if the output is shorter than the expected text, as the subtraction below would
  // otherwise wrap around.
  ASSERT_GE(output.size(), expected.size()) << output;
  // Only the end is compared, since the start of the line holds parts that this test does not fix.
  EXPECT_EQ(output.substr(output.size() - expected.size()), expected);
  EXPECT_EQ(TestCrashKeyStore::Get().TakeLog(),
            Log({
                "set Logging-NOTREACHED_MESSAGE=check.cc:376: Check failed: false. NOTREACHED "
                "log messages are omitted in official builds. Sorry!",
                "set DumpWithoutCrashing-file=base\\check.cc",
                "set DumpWithoutCrashing-line=376",
                "dump",
                "clear DumpWithoutCrashing-line",
                "clear DumpWithoutCrashing-file",
                "clear Logging-NOTREACHED_MESSAGE",
            }));
}

TEST_F(NonFatalReportTest, UnreachableWithAMilestoneOf128) {
  CheckFailure::ForNotReached(128, FROM_HERE).stream() << "late";
  const Log log = TestCrashKeyStore::Get().TakeLog();
  // Two more entries than the seven of a report without a milestone: the milestone key's set and
  // its clear.
  ASSERT_EQ(log.size(), 9u);
  EXPECT_EQ(log[0], "set Logging-FATAL_MILESTONE=128");
  EXPECT_NE(log[1].find(": Check failed: false. late"), std::string::npos);
  EXPECT_EQ(log[8], "clear Logging-FATAL_MILESTONE");
}

// With no feature list the report is an ERROR, so control goes on to the statement after the
// macro. The test depends on no list having been installed that turns the feature on.
TEST(CheckTest, NotReachedBeforeAFeatureListContinues) {
  bool reached = false;
  NOTREACHED() << "fallback follows";
  reached = true;
  EXPECT_TRUE(reached);
}

// A real child process is used so that the exact exit code can be compared, which EXPECT_DEATH
// does not do.
TEST(CheckChildProcessTest, FailedCheckEndsTheChildWithTheTrapCode) {
  const test::ChildResult result = test::RunFixture(L"check_failure_fixture", L"");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0xC000001Du);  // illegal instruction: the trap
  EXPECT_NE(result.output.find(
                ":FATAL:check_failure_fixture.cc(10)] Check failed: argc > 5. the fixture stops here"),
            std::string::npos)
      << result.output;
}

}  // namespace
}  // namespace base
