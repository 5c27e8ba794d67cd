/*
 * Checks the tracker's state word step by step, then its blocking behaviour with real threads, and
 * finally the cached clock reading of LazyNow. The state tests compare the raw number after a
 * series of calls and try to get an authorization from it. The threaded tests share one helper
 * that holds an authorization on one thread while another performs an owner step.
 */
#include "base/task/sequence_manager/work_tracker.h"

#include <atomic>
#include <functional>
#include <thread>

#include "base/synchronization/waitable_event.h"
#include "base/task/lazy_now.h"
#include "base/time/tick_source.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using Step = void (*)(WorkTracker&);

// These wrappers give the tracker calls one signature, so that a table row can list them as steps.
void Allow(WorkTracker& t) { t.SetRunTaskSynchronouslyAllowed(true); }
void Disallow(WorkTracker& t) { t.SetRunTaskSynchronouslyAllowed(false); }
void RequestReload(WorkTracker& t) { t.WillRequestReloadImmediateWorkQueue(); }
void Reload(WorkTracker& t) { t.WillReloadImmediateWorkQueues(); }
void BeginWork(WorkTracker& t) { t.OnBeginWork(); }
void Idle(WorkTracker& t) { t.OnIdle(); }

struct StateCase {
  const char* name;
  std::vector<Step> steps;
  uint32_t state;
  bool granted;
};

TEST(WorkTrackerTest, AuthorizationOnlyInTheIdleSupportedState) {
  // The states are sums of bits. A fresh tracker is 2; allowing adds 8 for 10, a reload request
  // adds 1 for 11, and the reload clears 1 and 2, leaving 8 until the thread goes idle again. In
  // the last row the request comes first: 2, then 3, then 11.
  const StateCase cases[] = {
      {"fresh", {}, 2, false},
      {"allowed", {Allow}, 10, true},
      {"reload pending", {Allow, RequestReload}, 11, false},
      {"reloaded, not yet idle", {Allow, RequestReload, Reload}, 8, false},
      {"reloaded then idle", {Allow, RequestReload, Reload, Idle}, 10, true},
      {"working", {Allow, BeginWork}, 8, false},
      {"idle after work", {Allow, BeginWork, Idle}, 10, true},
      {"disallowed", {Allow, Disallow}, 2, false},
      {"reload request while disallowed", {RequestReload, Allow}, 11, false},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    WorkTracker tracker;
    for (Step step : c.steps) step(tracker);
    EXPECT_EQ(tracker.state_for_testing(), c.state);
    SyncWorkAuthorization authorization = tracker.TryAcquireSyncWorkAuthorization();
    EXPECT_EQ(authorization.IsValid(), c.granted);
    if (c.granted) {
      EXPECT_EQ(tracker.state_for_testing(), 14u);
    }
  }
}

TEST(WorkTrackerTest, SecondAuthorizationRefusedUntilTheFirstEnds) {
  WorkTracker tracker;
  tracker.SetRunTaskSynchronouslyAllowed(true);
  {
    SyncWorkAuthorization first = tracker.TryAcquireSyncWorkAuthorization();
    ASSERT_TRUE(first);
    EXPECT_FALSE(tracker.TryAcquireSyncWorkAuthorization());
    // Moving hands on the same grant, so the state stays 14 and the end of the block ends it once,
    // which gives 10.
    SyncWorkAuthorization moved = std::move(first);
    EXPECT_FALSE(first);  // NOLINT: moved from
    EXPECT_EQ(tracker.state_for_testing(), 14u);
  }
  EXPECT_EQ(tracker.state_for_testing(), 10u);
  EXPECT_TRUE(tracker.TryAcquireSyncWorkAuthorization());
}

// The owner thread's step blocks while a synchronous task runs on another
// thread, and goes on once that task's authorization ends.
void ExpectOwnerStepWaitsForSyncWork(const std::function<void(WorkTracker&)>& owner_step) {
  WorkTracker tracker;
  tracker.SetRunTaskSynchronouslyAllowed(true);
  WaitableEvent authorized(WaitableEventResetPolicy::kManual,
                           WaitableEventInitialState::kNotSignaled);
  WaitableEvent release(WaitableEventResetPolicy::kManual,
                        WaitableEventInitialState::kNotSignaled);
  std::atomic<bool> sync_work_ended{false};
  std::atomic<bool> step_saw_end{false};

  std::thread sync_runner([&] {
    SyncWorkAuthorization authorization = tracker.TryAcquireSyncWorkAuthorization();
    ASSERT_TRUE(authorization);
    authorized.Signal();
    release.Wait();
    // Set while the authorization is still held, since that ends when the lambda returns. An owner
    // step that really waits must therefore find this flag true.
    sync_work_ended = true;
  });
  // The owner may start just once the grant is active; otherwise its step would have nothing to
  // wait for.
  authorized.Wait();
  std::thread owner([&] {
    owner_step(tracker);
    step_saw_end = sync_work_ended.load();
  });
  // The step has cleared its bit before it waits; only then is the
  // synchronous task let go.
  while (tracker.state_for_testing() == 14u) std::this_thread::yield();
  // By now the state has left 14, for 12 after OnBeginWork or 6 after disallowing, so the step had
  // begun while the grant was active.
  release.Signal();
  sync_runner.join();
  owner.join();
  EXPECT_TRUE(step_saw_end);
  EXPECT_EQ(tracker.state_for_testing() & WorkTracker::kActiveSyncWork, 0u);
}

TEST(WorkTrackerTest, BeginWorkWaitsForASynchronousTask) {
  ExpectOwnerStepWaitsForSyncWork([](WorkTracker& tracker) { tracker.OnBeginWork(); });
}

TEST(WorkTrackerTest, DisallowingWaitsForASynchronousTask) {
  ExpectOwnerStepWaitsForSyncWork(
      [](WorkTracker& tracker) { tracker.SetRunTaskSynchronouslyAllowed(false); });
}

// A fresh tracker starts out marked idle, so the check stops the process at once. After
// OnBeginWork clears that bit, the same call passes.
TEST(WorkTrackerDeathTest, WorkWhileMarkedIdleStops) {
  WorkTracker tracker;
  EXPECT_DEATH(tracker.AssertHasWork(), "work was selected while the sequence was marked idle");
  tracker.OnBeginWork();
  tracker.AssertHasWork();
}

// Each read returns a later time, 1000 and then 2000 microseconds, so a second read would show in
// the value as well as in the count.
class CountingClock : public TickSource {
 public:
  TickTime NowTicks() const override {
    ++reads;
    return TickTime::FromMicroseconds(1000 * reads);
  }
  mutable int reads = 0;
};

TEST(LazyNowTest, ReadsTheClockAtMostOnce) {
  CountingClock clock;
  LazyNow lazy_now(&clock);
  EXPECT_FALSE(lazy_now.has_value());
  EXPECT_EQ(clock.reads, 0);
  const TickTime first = lazy_now.Now();
  EXPECT_TRUE(lazy_now.has_value());
  EXPECT_EQ(lazy_now.Now(), first);
  EXPECT_EQ(clock.reads, 1);

  // The move carries the cached time along, so the new object does not read the clock again.
  LazyNow moved(std::move(lazy_now));
  EXPECT_EQ(moved.Now(), first);
  EXPECT_EQ(clock.reads, 1);

  // Built from a time, it has its value from the start and needs no clock.
  LazyNow fixed(TickTime::FromMicroseconds(5));
  EXPECT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed.Now(), TickTime::FromMicroseconds(5));
}

}  // namespace
}  // namespace base::sequence_manager
