// Core's watcher entries over its own handle table, with fake pipe ends in
// the table as the watched handles.
#include <vector>

#include "base/memory/ref_ptr.h"
#include "gtest/gtest.h"
#include "vyro/core/core.h"
#include "vyro/core/dispatcher.h"
#include "vyro/core/request_context.h"
#include "vyro/core/test/fake_pipe_dispatcher.h"
#include "vyro/core/test/watcher_event_log.h"

namespace vyro::core {
namespace {

using test::FakePipeDispatcher;
using test::TakeWatcherEvents;

constexpr uint32_t kWithinApiCall = kVyroWatcherEventFlagWithinApiCall;

// Holds a fake pipe pair with one end in the handle table as `watched_` and the other kept outside
// it as `writer_`; a write on `writer_` makes `watched_` readable. Core opens a RequestContext in
// its own entries, but calls made straight on `writer_` bypass them and need one opened here.
class CoreWatchersTest : public testing::Test {
 protected:
  CoreWatchersTest() {
    // The event log is shared by the tests and taking from it empties it, so this drops what an
    // earlier test's teardown left there.
    TakeWatcherEvents();
    auto [a, b] = FakePipeDispatcher::CreatePair();
    writer_ = b;
    watched_ = core_->AddDispatcher(a);
    EXPECT_EQ(core_->CreateWatcher(&test::RecordWatcherEvent, nullptr, &watcher_),
              kVyroResultOk);
  }
  // A test may already have closed either handle; the second Close then only answers an error,
  // which is ignored.
  ~CoreWatchersTest() override {
    core_->Close(watched_);
    core_->Close(watcher_);
    RequestContext call;
    writer_->Close();
  }

  // The context ends as this function returns, so an event caused by the write is in the log by
  // the time the caller looks.
  VyroResult Write() {
    RequestContext call;
    return writer_->Write();
  }

  // Never destroyed, like the process's own.
  Core* const core_ = new Core;
  base::RefPtr<FakePipeDispatcher> writer_;
  VyroHandle watched_ = 0;
  VyroHandle watcher_ = 0;
};

TEST_F(CoreWatchersTest, EventsAndCancellationsThroughTheEntries) {
  ASSERT_EQ(core_->AddWatch(watcher_, watched_, kVyroSignalReadable,
                            kVyroWatchConditionSignalsSatisfied, 9, nullptr),
            kVyroResultOk);
  // Nothing is readable yet, so arming succeeds and needs no place for ready events.
  ASSERT_EQ(core_->ArmWatcher(watcher_, nullptr, nullptr, nullptr), kVyroResultOk);
  ASSERT_EQ(Write(), kVyroResultOk);
  std::vector<test::WatcherEventRecord> events = TakeWatcherEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].context, 9u);
  EXPECT_EQ(events[0].result, kVyroResultOk);
  EXPECT_EQ(events[0].flags, kWithinApiCall);

  // The written message is still unread, so the watch is ready at once: arming is refused, and the
  // ready watch is described in the one slot that `count` offers.
  VyroWatcherEvent ready = {sizeof(ready)};
  uint32_t count = 1;
  EXPECT_EQ(core_->ArmWatcher(watcher_, nullptr, &count, &ready), kVyroResultFailedPrecondition);
  EXPECT_EQ(ready.context, 9u);

  // VyroClose of the watched handle is the cancellation, delivered as the
  // call returns.
  ASSERT_EQ(core_->Close(watched_), kVyroResultOk);
  events = TakeWatcherEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, kVyroResultCancelled);
  EXPECT_EQ(events[0].flags, kWithinApiCall);
  // The cancellation has already removed context 9, so there is nothing left to remove.
  EXPECT_EQ(core_->RemoveWatch(watcher_, 9, nullptr), kVyroResultNotFound);
}

TEST_F(CoreWatchersTest, TheWatcherEntriesCheckTheirHandles) {
  const VyroOptionsHeader short_options = {7, 0};
  struct Case {
    const char* name;
    VyroResult actual;
    VyroResult expected;
  };
  // The calls run while the array is filled, from top to bottom, and later cases depend on earlier
  // ones. Context 1 is still unknown after the refused additions that used it, and the second
  // watch of the pipe fails although its context, 3, is new, because the handle is already watched
  // under context 2.
  const Case cases[] = {
      {"watch through a handle that is no watcher",
       core_->AddWatch(watched_, watched_, kVyroSignalReadable, 1, 1, nullptr),
       kVyroResultInvalidArgument},
      {"remove through a handle that is no watcher", core_->RemoveWatch(watched_, 1, nullptr),
       kVyroResultInvalidArgument},
      {"arm a handle that is no watcher",
       core_->ArmWatcher(watched_, nullptr, nullptr, nullptr), kVyroResultInvalidArgument},
      {"watch with short options",
       core_->AddWatch(watcher_, watched_, kVyroSignalReadable, 1, 1, &short_options),
       kVyroResultInvalidArgument},
      {"watch a handle not in the table",
       core_->AddWatch(watcher_, 99, kVyroSignalReadable, 1, 1, nullptr),
       kVyroResultInvalidArgument},
      {"remove a context never added", core_->RemoveWatch(watcher_, 1, nullptr),
       kVyroResultNotFound},
      {"watch the pipe", core_->AddWatch(watcher_, watched_, kVyroSignalReadable, 1, 2, nullptr),
       kVyroResultOk},
      {"watch it again", core_->AddWatch(watcher_, watched_, kVyroSignalWritable, 1, 3, nullptr),
       kVyroResultAlreadyExists},
      {"remove it", core_->RemoveWatch(watcher_, 2, nullptr), kVyroResultOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
  const std::vector<test::WatcherEventRecord> events = TakeWatcherEvents();
  // The only event comes from removing context 2: refused calls report nothing, and a cancellation
  // arrives although this watcher was never armed.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].context, 2u);
  EXPECT_EQ(events[0].result, kVyroResultCancelled);
}

// A watcher attached to a message leaves the table when the message is
// built, and then closes: its watches are cancelled and the handle is gone.
// A transit that is cancelled leaves it as it was.
TEST_F(CoreWatchersTest, AWatcherSentInAMessageIsClosed) {
  ASSERT_EQ(core_->AddWatch(watcher_, watched_, kVyroSignalReadable, 1, 4, nullptr),
            kVyroResultOk);
  {
    // The transit steps are called here without an API entry around them, so the test opens the
    // context itself. The inner scope ends it before the log is read, so any event it held back
    // would show up there.
    RequestContext call;
    std::vector<DispatcherInTransit> attached;
    ASSERT_EQ(core_->AcquireDispatchersForTransit(&watcher_, 1, &attached), kVyroResultOk);
    core_->ReleaseDispatchersForTransit(attached, /*sent=*/false);
  }
  EXPECT_TRUE(TakeWatcherEvents().empty());
  // Arming works only if the cancelled transit has given the handle back.
  ASSERT_EQ(core_->ArmWatcher(watcher_, nullptr, nullptr, nullptr), kVyroResultOk);
  {
    RequestContext call;
    std::vector<DispatcherInTransit> attached;
    ASSERT_EQ(core_->AcquireDispatchersForTransit(&watcher_, 1, &attached), kVyroResultOk);
    // Sending takes the handle out of the table and closes the watcher, which cancels watch 4; the
    // event is read once the scope has ended.
    core_->ReleaseDispatchersForTransit(attached, /*sent=*/true);
  }
  std::vector<test::WatcherEventRecord> events = TakeWatcherEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].context, 4u);
  EXPECT_EQ(events[0].result, kVyroResultCancelled);
  // The handle is no longer in the table, so arming and closing both fail on the lookup.
  EXPECT_EQ(core_->ArmWatcher(watcher_, nullptr, nullptr, nullptr), kVyroResultInvalidArgument);
  EXPECT_EQ(core_->Close(watcher_), kVyroResultInvalidArgument);
  // The pipe no longer reports to it.
  ASSERT_EQ(Write(), kVyroResultOk);
  // The write itself succeeds, since closing the watcher leaves the watched pipe open; only the
  // watch on it is gone.
  EXPECT_TRUE(TakeWatcherEvents().empty());
}

}  // namespace
}  // namespace vyro::core
