/*
 * Registers suspend observers from runner threads and reads the state of the list through the
 * result of each add. The list outlives a test while the observers are locals, so each one added
 * must be removed before its test ends.
 */
#include "base/task/power_monitor.h"

#include "base/functional/bind.h"
#include "base/task/test/task_runner_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class CountingSuspendObserver : public PowerSuspendObserver {
 public:
  void OnSuspend() override { ++suspends; }
  void OnResume() override { ++resumes; }
  int suspends = 0;
  int resumes = 0;
};

// Runs the add on `thread` so that the observer is listed with that thread's runner. The closure
// writes through a pointer to a local, so this must not return before it has run.
bool AddOn(test::TaskRunnerThread& thread, PowerSuspendObserver* observer) {
  bool result = false;
  thread.RunAndWait(BindOnce(
      [](PowerSuspendObserver* added, bool* had_entries) {
        *had_entries = PowerMonitor::AddSuspendObserver(added);
      },
      observer, &result));
  return result;
}

// The monitor is process-wide: each test leaves its suspend list empty.
TEST(PowerMonitorTest, SuspendObserversAreListedOnTheirSequencesAndNeverNotified) {
  CountingSuspendObserver first, second, never_added;
  test::TaskRunnerThread first_thread, second_thread;
  EXPECT_FALSE(AddOn(first_thread, &first));
  EXPECT_TRUE(AddOn(second_thread, &second));
  EXPECT_TRUE(AddOn(first_thread, &first));  // a re-add: still one entry
  // Removal works from any thread; unlisted observers are ignored.
  PowerMonitor::RemoveSuspendObserver(&never_added);
  PowerMonitor::RemoveSuspendObserver(&first);
  EXPECT_TRUE(AddOn(first_thread, &never_added));  // `second` is still listed
  PowerMonitor::RemoveSuspendObserver(&second);
  PowerMonitor::RemoveSuspendObserver(&never_added);
  EXPECT_FALSE(AddOn(second_thread, &first));  // empty again
  PowerMonitor::RemoveSuspendObserver(&first);

  // Both threads are flushed before the counters are read, so that a notification still queued
  // there would not go unseen.
  first_thread.Flush();
  second_thread.Flush();
  for (const CountingSuspendObserver* observer : {&first, &second, &never_added}) {
    EXPECT_EQ(observer->suspends, 0);
    EXPECT_EQ(observer->resumes, 0);
  }
}

TEST(PowerMonitorDeathTest, AddingWithoutADefaultRunnerStopsTheProcess) {
  CountingSuspendObserver observer;
  // The test's own thread has no default runner. EXPECT_DEATH runs the call in a child process, so
  // this process's suspend list stays as it was.
  EXPECT_DEATH(PowerMonitor::AddSuspendObserver(&observer), "");
}

}  // namespace
}  // namespace base
