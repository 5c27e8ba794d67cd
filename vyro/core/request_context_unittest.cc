/*
 * Checks the order, flags and nesting with which a closing RequestContext delivers queued watch
 * events. A typical test makes watches on the fixture's WatcherDispatcher, queues finalizers
 * inside a scope, and reads Events() once that scope has closed. The handler is the plain function
 * RecordEvent, so the log and the optional OnEvent() hook are static state shared by the tests,
 * and the fixture resets both before each one.
 */
#include "vyro/core/request_context.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "gtest/gtest.h"
#include "vyro/core/watch.h"
#include "vyro/core/watcher_dispatcher.h"

namespace vyro::core {
namespace {

// What the watcher handler saw, in order: one record per event.
struct Event {
  uint64_t context;
  VyroResult result;
  uint32_t flags;
  VyroSignalsState state;
};
std::vector<Event>& Events() {
  static std::vector<Event> events;
  return events;
}
// Run by the handler after it has recorded an event of this context.
std::function<void(uint64_t)>& OnEvent() {
  static std::function<void(uint64_t)> on_event;
  return on_event;
}

void RecordEvent(const VyroWatcherEvent* event) {
  // A failed ASSERT returns at once, so an event of the wrong size is neither recorded nor passed
  // to the hook.
  ASSERT_EQ(event->struct_size, sizeof(VyroWatcherEvent));
  // The fields are copied because the tests read them after the callback has returned.
  Events().push_back({event->context, event->result, event->flags, event->signals_state});
  if (OnEvent()) OnEvent()(event->context);
}

class RequestContextTest : public testing::Test {
 protected:
  RequestContextTest() : watcher_(base::MakeRefCounted<WatcherDispatcher>(&RecordEvent)) {
    Events().clear();
    OnEvent() = nullptr;
  }
  // A hook may capture a test's locals by reference, so it must not outlive that test.
  ~RequestContextTest() override { OnEvent() = nullptr; }

  // The context number comes back in each event of the watch, which is how the tests tell watches
  // apart.
  base::RefPtr<Watch> MakeWatch(uint64_t context) {
    return base::MakeRefCounted<Watch>(watcher_, nullptr, context, kVyroSignalReadable,
                                       kVyroWatchConditionSignalsSatisfied);
  }

  const base::RefPtr<WatcherDispatcher> watcher_;
};

constexpr VyroSignalsState kReadable = {kVyroSignalReadable, kVyroSignalReadable};

TEST_F(RequestContextTest, TheOutermostContextRunsCancellationsFirstThenNotifications) {
  for (RequestContextSource source :
       {RequestContextSource::kLocalApiCall, RequestContextSource::kSystem}) {
    const uint32_t flags =
        source == RequestContextSource::kLocalApiCall ? kVyroWatcherEventFlagWithinApiCall : 0;
    SCOPED_TRACE(flags);
    Events().clear();
    // Queued as notify 1, cancel 2, notify 3; delivered as 2, 1, 3, because the cancellation list
    // is walked before the notification list.
    auto notified_first = MakeWatch(1);
    auto cancelled = MakeWatch(2);
    auto notified_second = MakeWatch(3);
    {
      RequestContext context(source);
      EXPECT_EQ(RequestContext::Current(), &context);
      context.AddWatchNotifyFinalizer(notified_first, kVyroResultOk, kReadable);
      context.AddWatchCancelFinalizer(cancelled);
      context.AddWatchNotifyFinalizer(notified_second, kVyroResultFailedPrecondition, kReadable);
      EXPECT_TRUE(Events().empty()) << "nothing runs before the context closes";
    }
    EXPECT_EQ(RequestContext::Current(), nullptr);
    ASSERT_EQ(Events().size(), 3u);
    EXPECT_EQ(Events()[0].context, 2u);
    EXPECT_EQ(Events()[0].result, kVyroResultCancelled);
    // A cancellation reports an all-zero signal state, whatever the watch was waiting for.
    EXPECT_EQ(Events()[0].state.satisfied_signals, 0u);
    EXPECT_EQ(Events()[0].state.satisfiable_signals, 0u);
    EXPECT_EQ(Events()[1].context, 1u);
    EXPECT_EQ(Events()[1].result, kVyroResultOk);
    EXPECT_EQ(Events()[1].state.satisfied_signals, kVyroSignalReadable);
    EXPECT_EQ(Events()[2].context, 3u);
    EXPECT_EQ(Events()[2].result, kVyroResultFailedPrecondition);
    for (const Event& event : Events()) EXPECT_EQ(event.flags, flags);
  }
}

TEST_F(RequestContextTest, ANestedContextNeitherCollectsNorRuns) {
  auto watch = MakeWatch(1);
  {
    RequestContext outer(RequestContextSource::kSystem);
    {
      // The nested context is an API call by default and the outer one is kSystem, so the flags of
      // the delivered event show which of them ran it.
      RequestContext nested;
      EXPECT_EQ(RequestContext::Current(), &outer);
      RequestContext::Current()->AddWatchNotifyFinalizer(watch, kVyroResultOk, kReadable);
    }
    EXPECT_TRUE(Events().empty()) << "the nested context ran a finalizer";
  }
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].flags, 0u) << "the outer context decides the flags";
}

// What a handler causes is delivered right after it returns, in a context
// of its own, before the outer context's next finalizer.
TEST_F(RequestContextTest, WhatAHandlerQueuesRunsBeforeTheNextFinalizer) {
  auto first = MakeWatch(1);
  auto second = MakeWatch(2);
  auto cancelled_by_handler = MakeWatch(3);
  OnEvent() = [&](uint64_t context) {
    // The hook runs for all three events; without this test, events 3 and 2 would cancel the watch
    // again and fail the size check below.
    if (context != 1) return;
    ASSERT_NE(RequestContext::Current(), nullptr) << "a handler runs inside a context";
    // The context current here is the one the closing context opened around this callback. The
    // cancellation is queued there and delivered when that context closes, which gives the order
    // 1, 3, 2.
    cancelled_by_handler->Cancel();
    EXPECT_EQ(Events().size(), 1u) << "the cancellation waits for the handler to return";
  };
  {
    RequestContext context(RequestContextSource::kSystem);
    context.AddWatchNotifyFinalizer(first, kVyroResultOk, kReadable);
    context.AddWatchNotifyFinalizer(second, kVyroResultOk, kReadable);
  }
  ASSERT_EQ(Events().size(), 3u);
  EXPECT_EQ(Events()[0].context, 1u);
  EXPECT_EQ(Events()[1].context, 3u);
  EXPECT_EQ(Events()[1].result, kVyroResultCancelled);
  EXPECT_EQ(Events()[2].context, 2u);
  // The handler's own context was an outermost context of the finalizer's
  // source: its cancellation carries no within-call flag either.
  EXPECT_EQ(Events()[1].flags, 0u);
}

TEST_F(RequestContextTest, ACancelledWatchGetsNoFurtherEvents) {
  auto watch = MakeWatch(1);
  {
    RequestContext context;
    // Three finalizers give one event: the first cancellation runs before the notification despite
    // being queued after it, and the watch then drops both the second cancellation and the
    // notification.
    context.AddWatchNotifyFinalizer(watch, kVyroResultOk, kReadable);
    context.AddWatchCancelFinalizer(watch);
    context.AddWatchCancelFinalizer(watch);
  }
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].result, kVyroResultCancelled);
}

TEST_F(RequestContextTest, AClosedWatcherStillHearsOfCancellationsOnly) {
  auto notified = MakeWatch(1);
  auto cancelled = MakeWatch(2);
  // Closing succeeds once; a second close is refused as an invalid argument.
  EXPECT_EQ(watcher_->Close(), kVyroResultOk);
  EXPECT_EQ(watcher_->Close(), kVyroResultInvalidArgument);
  {
    RequestContext context;
    context.AddWatchNotifyFinalizer(notified, kVyroResultOk, kReadable);
    context.AddWatchCancelFinalizer(cancelled);
  }
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].context, 2u);
}

TEST_F(RequestContextTest, TheCurrentContextIsPerThread) {
  RequestContext context;
  // Starts out non-null, so that null afterwards proves the other thread stored its own answer.
  RequestContext* seen_elsewhere = &context;
  std::thread([&] { seen_elsewhere = RequestContext::Current(); }).join();
  EXPECT_EQ(seen_elsewhere, nullptr);
  EXPECT_EQ(RequestContext::Current(), &context);
}

// More finalizers than fit inline are all kept, in order.
TEST_F(RequestContextTest, ManyFinalizersRunInOrder) {
  std::vector<base::RefPtr<Watch>> watches;
  {
    RequestContext context;
    // Twenty is more than the eight finalizers held inline, so the list has to move to the heap
    // while it is being filled.
    for (uint64_t i = 0; i < 20; ++i) {
      watches.push_back(MakeWatch(i));
      context.AddWatchNotifyFinalizer(watches.back(), kVyroResultOk, kReadable);
    }
  }
  ASSERT_EQ(Events().size(), 20u);
  for (uint64_t i = 0; i < 20; ++i) EXPECT_EQ(Events()[i].context, i);
}

}  // namespace
}  // namespace vyro::core
