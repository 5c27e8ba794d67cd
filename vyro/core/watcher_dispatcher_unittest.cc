/*
 * Checks when a single watch counts as ready, then takes a watcher on fake pipes through arming,
 * delivery, cancellation, refusals and transit, and last runs two watchers on two threads. Events
 * given to RecordEvent collect in a log that outlives each test; TakeEvents returns and empties
 * it, so a check sees what arrived since the previous one. Call runs a step inside a
 * RequestContext whose closing delivers the queued events, while a test that must look before
 * delivery opens the context itself. In the fixture's pipe a write on b_ makes a_ readable, and
 * reading a_ until it is empty lets Arm succeed again.
 */
#include "vyro/core/watcher_dispatcher.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "gtest/gtest.h"
#include "vyro/core/request_context.h"
#include "vyro/core/test/fake_pipe_dispatcher.h"
#include "vyro/core/test/watcher_event_log.h"
#include "vyro/core/watch.h"

namespace vyro::core {
namespace {

using test::FakePipeDispatcher;

using Event = test::WatcherEventRecord;
// A reference to the function itself, so &RecordEvent still gives the plain function pointer that
// the watcher takes as its handler.
constexpr auto& RecordEvent = test::RecordWatcherEvent;
constexpr auto& TakeEvents = test::TakeWatcherEvents;

constexpr VyroSignals kAllPipeSignals =
    kVyroSignalReadable | kVyroSignalWritable | kVyroSignalPeerClosed;
// An empty pipe whose peer is open: readable is not satisfied but still possible, so a watch for
// it has to wait.
constexpr VyroSignalsState kWritable = {kVyroSignalWritable, kAllPipeSignals};
constexpr VyroSignalsState kReadableAndWritable = {kVyroSignalReadable | kVyroSignalWritable,
                                                   kAllPipeSignals};
// With the peer closed and nothing left to read, readable and writable are no longer even
// satisfiable, so waiting for either is hopeless.
constexpr VyroSignalsState kPeerClosed = {kVyroSignalPeerClosed, kVyroSignalPeerClosed};

// Each call is made as Core makes it: inside a context of an API call, whose
// closing delivers what the call queued.
template <typename Function>
auto Call(Function function) {
  // The returned value is fixed before this context is destroyed, so handlers run after function
  // has returned and cannot change the result that the test checks.
  RequestContext context;
  return function();
}

// The event log and the hook are shared by all tests of the fixture, so construction and
// destruction both empty the one and clear the other. Otherwise events left by one test would be
// counted in the next.
class WatcherDispatcherTest : public testing::Test {
 protected:
  WatcherDispatcherTest() : watcher_(base::MakeRefCounted<WatcherDispatcher>(&RecordEvent)) {
    TakeEvents();
    test::SetWatcherEventHook(nullptr);
    auto [a, b] = FakePipeDispatcher::CreatePair();
    a_ = a;
    b_ = b;
  }
  ~WatcherDispatcherTest() override {
    // This has to come before the closes below: their cancellations would otherwise call a hook
    // that refers to locals of a test body that has already returned.
    test::SetWatcherEventHook(nullptr);
    Call([&] {
      // The results are ignored because a test may have closed any of these itself.
      a_->Close();
      b_->Close();
      watcher_->Close();
      return 0;
    });
    TakeEvents();
  }

  // Inside the fixture this name hides the class Watch, which a test there can reach only as
  // core::Watch. By default the watch waits for readable to become satisfied.
  VyroResult Watch(const base::RefPtr<Dispatcher>& watched, uint64_t context,
                   VyroSignals signals = kVyroSignalReadable,
                   VyroWatchCondition condition = kVyroWatchConditionSignalsSatisfied) {
    return Call([&] { return watcher_->WatchDispatcher(watched, signals, condition, context); });
  }
  VyroResult Arm() { return Call([&] { return watcher_->Arm(nullptr, nullptr); }); }
  VyroResult Arm(uint32_t* count, VyroWatcherEvent* events) {
    return Call([&] { return watcher_->Arm(count, events); });
  }
  VyroResult Remove(uint64_t context) {
    return Call([&] { return watcher_->CancelWatch(context); });
  }

  const base::RefPtr<WatcherDispatcher> watcher_;
  // A pipe whose end a is watched; writing on b makes a readable.
  base::RefPtr<FakePipeDispatcher> a_;
  base::RefPtr<FakePipeDispatcher> b_;
};

void ExpectEvent(const Event& event, uint64_t context, VyroResult result,
                 const VyroSignalsState& state, uint32_t flags) {
  EXPECT_EQ(event.context, context);
  EXPECT_EQ(event.result, result);
  EXPECT_EQ(event.flags, flags);
  EXPECT_EQ(event.state.satisfied_signals, state.satisfied_signals);
  EXPECT_EQ(event.state.satisfiable_signals, state.satisfiable_signals);
}

// When a watch is ready, from its condition and the handle's signals.
TEST(WatchTest, ReadinessFollowsTheConditionAndTheSignals) {
  struct Case {
    const char* name;
    VyroSignals signals;
    VyroWatchCondition condition;
    VyroSignalsState state;
    bool ready;
    VyroResult result;
  };
  // Each state is {satisfied, satisfiable}. In the third case readable and writable are both
  // absent from the satisfiable signals, which hold the closed peer alone, so the watch is ready
  // with a failed precondition instead of waiting.
  const Case cases[] = {
      {"satisfied: one of the watched signals is", kVyroSignalReadable | kVyroSignalPeerClosed,
       kVyroWatchConditionSignalsSatisfied, kReadableAndWritable, true, kVyroResultOk},
      {"satisfied: none is yet", kVyroSignalReadable, kVyroWatchConditionSignalsSatisfied,
       kWritable, false, kVyroResultShouldWait},
      {"satisfied: none can be any more", kVyroSignalReadable | kVyroSignalWritable,
       kVyroWatchConditionSignalsSatisfied, kPeerClosed, true, kVyroResultFailedPrecondition},
      {"unsatisfied: all watched signals are satisfied", kVyroSignalWritable,
       kVyroWatchConditionSignalsUnsatisfied, kWritable, false, kVyroResultShouldWait},
      {"unsatisfied: one is not", kVyroSignalReadable | kVyroSignalWritable,
       kVyroWatchConditionSignalsUnsatisfied, kWritable, true, kVyroResultOk},
      // Unsatisfied never turns hopeless: what is unsatisfied now stays so.
      {"unsatisfied: none can be satisfied", kVyroSignalWritable,
       kVyroWatchConditionSignalsUnsatisfied, kPeerClosed, true, kVyroResultOk},
      {"an unknown condition is never met", kVyroSignalReadable, 7, kReadableAndWritable, false,
       kVyroResultShouldWait},
  };
  auto watcher = base::MakeRefCounted<WatcherDispatcher>(&RecordEvent);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto watch = base::MakeRefCounted<core::Watch>(watcher, nullptr, 1, c.signals, c.condition);
    // No state has been passed in yet, so there is no answer to remember.
    EXPECT_EQ(watch->last_known_result(), kVyroResultUnknown);
    // True covers both a condition that is met and one that can no longer be met;
    // last_known_result tells them apart, as kVyroResultOk and kVyroResultFailedPrecondition.
    EXPECT_EQ(watch->NotifyState(c.state, /*allowed_to_call_callback=*/false), c.ready);
    EXPECT_EQ(watch->last_known_result(), c.result);
    EXPECT_EQ(watch->last_known_signals_state().satisfied_signals, c.state.satisfied_signals);
  }
}

TEST_F(WatcherDispatcherTest, ArmingAnswersWithTheReadyEvents) {
  ASSERT_EQ(Call([&] { return b_->Write(); }), kVyroResultOk);
  ASSERT_EQ(Watch(a_, 5), kVyroResultOk);
  EXPECT_TRUE(TakeEvents().empty()) << "a ready watch reports nothing while disarmed";

  VyroWatcherEvent events[2];
  // The 77s reveal which fields Arm writes. A size of 40 exceeds the 32 bytes that a record needs,
  // so it must be accepted and left unchanged.
  for (VyroWatcherEvent& event : events) event = {40, 77, 77, 77, {77, 77}};
  uint32_t count = 2;
  EXPECT_EQ(Arm(&count, events), kVyroResultFailedPrecondition);
  // Arm replaces the room offered, 2, with the number of events it wrote, 1.
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(events[0].struct_size, 40u) << "the record's size is the host's";
  EXPECT_EQ(events[0].flags, kVyroWatcherEventFlagWithinApiCall);
  EXPECT_EQ(events[0].context, 5u);
  EXPECT_EQ(events[0].result, kVyroResultOk);
  EXPECT_EQ(events[0].signals_state.satisfied_signals, kReadableAndWritable.satisfied_signals);
  EXPECT_EQ(events[0].signals_state.satisfiable_signals, kAllPipeSignals);
  EXPECT_EQ(events[1].context, 77u) << "past the ready ones nothing is written";
  EXPECT_EQ(Arm(), kVyroResultFailedPrecondition) << "without room for events";
  EXPECT_TRUE(TakeEvents().empty());

  // Once nothing is ready, arming succeeds.
  ASSERT_EQ(Call([&] { return a_->Read(); }), kVyroResultOk);
  EXPECT_EQ(Arm(), kVyroResultOk);
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(WatcherDispatcherTest, OneEventPerArmedPeriodDeliveredWhenTheCallEnds) {
  ASSERT_EQ(Watch(a_, 1), kVyroResultOk);
  ASSERT_EQ(Arm(), kVyroResultOk);
  {
    // Opened here and not through Call, so that the log can be read between the write and the
    // closing of the context.
    RequestContext call;
    ASSERT_EQ(b_->Write(), kVyroResultOk);
    EXPECT_TRUE(TakeEvents().empty()) << "delivered before the call ended";
  }
  std::vector<Event> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  ExpectEvent(events[0], 1, kVyroResultOk, kReadableAndWritable,
              kVyroWatcherEventFlagWithinApiCall);

  // Disarmed: changes in either direction deliver nothing.
  ASSERT_EQ(Call([&] { return b_->Write(); }), kVyroResultOk);
  // Two messages are unread at this point. The reads leave one and then none, so the watch stops
  // being ready, and the write after them makes it ready again, all without an event.
  ASSERT_EQ(Call([&] { return a_->Read(); }), kVyroResultOk);
  ASSERT_EQ(Call([&] { return a_->Read(); }), kVyroResultOk);
  ASSERT_EQ(Call([&] { return b_->Write(); }), kVyroResultOk);
  EXPECT_TRUE(TakeEvents().empty());

  // Armed again after reading: the next message gives the next event.
  ASSERT_EQ(Call([&] { return a_->Read(); }), kVyroResultOk);
  // Succeeds only because the read before it took the last message; with one left the watch would
  // be ready and Arm would fail.
  ASSERT_EQ(Arm(), kVyroResultOk);
  // The first write queues the event and disarms the watcher, so the second finds it disarmed,
  // although the handler has not run yet.
  ASSERT_EQ(Call([&] {
              b_->Write();
              return b_->Write();
            }),
            kVyroResultOk);
  EXPECT_EQ(TakeEvents().size(), 1u) << "two messages in one armed period";
}

// On the IO thread (IO-thread work opens kSystem contexts) events carry no
// within-call flag, cancellations included.
TEST_F(WatcherDispatcherTest, WorkOnAnotherThreadDeliversThereUnflagged) {
  ASSERT_EQ(Watch(a_, 1), kVyroResultOk);
  ASSERT_EQ(Watch(b_, 2), kVyroResultOk);
  ASSERT_EQ(Arm(), kVyroResultOk);
  std::thread([&] {
    // The source of the outermost context decides the flag: with kSystem the events below carry 0,
    // where those caused through Call carry kVyroWatcherEventFlagWithinApiCall.
    RequestContext io_work(RequestContextSource::kSystem);
    b_->Write();
    b_->Close();
  }).join();
  std::vector<Event> events = TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  // The cancellation arrives first although the write that notified watch 1 came before the close.
  ExpectEvent(events[0], 2, kVyroResultCancelled, {0, 0}, 0);
  // The event keeps the state that queued it. Closing b_ afterwards changes the signals of a_, but
  // the watcher is disarmed by then and the event still says readable and writable.
  ExpectEvent(events[1], 1, kVyroResultOk, kReadableAndWritable, 0);
}

TEST_F(WatcherDispatcherTest, AWatchThatCanNeverBeMetReportsFailedPrecondition) {
  ASSERT_EQ(Watch(a_, 1), kVyroResultOk);
  ASSERT_EQ(Arm(), kVyroResultOk);
  // Nothing was written, so with its peer gone a_ can never become readable. The armed watch
  // reports that instead of staying silent for good.
  ASSERT_EQ(Call([&] { return b_->Close(); }), kVyroResultOk);
  std::vector<Event> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  ExpectEvent(events[0], 1, kVyroResultFailedPrecondition, kPeerClosed,
              kVyroWatcherEventFlagWithinApiCall);
}

TEST_F(WatcherDispatcherTest, ClosingOrSendingTheWatchedHandleCancelsItsWatch) {
  auto [c, d] = FakePipeDispatcher::CreatePair();
  ASSERT_EQ(Watch(a_, 1), kVyroResultOk);
  ASSERT_EQ(Watch(c, 2), kVyroResultOk);
  ASSERT_EQ(Call([&] { return a_->Close(); }), kVyroResultOk);
  std::vector<Event> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u) << "delivered although the watcher is not armed";
  ExpectEvent(events[0], 1, kVyroResultCancelled, {0, 0}, kVyroWatcherEventFlagWithinApiCall);
  // The watcher has already forgotten the watch together with its handle, so there is nothing left
  // to cancel, and no second cancellation can follow.
  EXPECT_EQ(Remove(1), kVyroResultNotFound);

  // A handle that leaves in a message is closed for its watchers too.
  ASSERT_TRUE(c->BeginTransit());
  Call([&] {
    c->CompleteTransitAndClose();
    return 0;
  });
  events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  ExpectEvent(events[0], 2, kVyroResultCancelled, {0, 0}, kVyroWatcherEventFlagWithinApiCall);
  EXPECT_EQ(Remove(2), kVyroResultNotFound);
  EXPECT_EQ(Arm(), kVyroResultNotFound) << "no watch is left";
  Call([&] { return d->Close(); });
}

TEST_F(WatcherDispatcherTest, RemovingAWatchCancelsItAndItHearsNothingMore) {
  ASSERT_EQ(Watch(a_, 1), kVyroResultOk);
  ASSERT_EQ(Arm(), kVyroResultOk);
  // A notification and the cancellation queued in one call: only the
  // cancellation arrives.
  Call([&] {
    // The order matters: the write queues a notification while the watch still exists, and the
    // cancellation then has to suppress it.
    b_->Write();
    return watcher_->CancelWatch(1);
  });
  std::vector<Event> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, kVyroResultCancelled);
  EXPECT_EQ(Remove(1), kVyroResultNotFound);

  // The handle can be watched again, with the same context.
  ASSERT_EQ(Call([&] { return a_->Read(); }), kVyroResultOk);
  ASSERT_EQ(Watch(a_, 1), kVyroResultOk);
  // The message written before the cancellation had to be read first: a new watch learns the
  // handle's state at once, and a readable a_ would make this fail.
  ASSERT_EQ(Arm(), kVyroResultOk);
  ASSERT_EQ(Call([&] { return b_->Write(); }), kVyroResultOk);
  events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, kVyroResultOk);
}

TEST_F(WatcherDispatcherTest, ClosingTheWatcherCancelsEveryWatch) {
  auto [c, d] = FakePipeDispatcher::CreatePair();
  // The contexts are added as 30, 10, 20 to show that the cancellations follow the order of the
  // contexts, 10, 20, 30, and not that of the calls.
  ASSERT_EQ(Watch(d, 30), kVyroResultOk);
  ASSERT_EQ(Watch(a_, 10), kVyroResultOk);
  ASSERT_EQ(Watch(b_, 20), kVyroResultOk);
  ASSERT_EQ(Call([&] { return watcher_->Close(); }), kVyroResultOk);
  std::vector<Event> events = TakeEvents();
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectEvent(events[i], 10 * (i + 1), kVyroResultCancelled, {0, 0},
                kVyroWatcherEventFlagWithinApiCall);
  }
  // The handles no longer know the watcher: closing them cancels nothing.
  Call([&] {
    c->Close();
    return d->Close();
  });
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(Call([&] { return watcher_->Close(); }), kVyroResultInvalidArgument);
}

TEST_F(WatcherDispatcherTest, FailedArmsReportTheReadyWatchesInTurn) {
  std::vector<base::RefPtr<FakePipeDispatcher>> ends;
  for (uint64_t context = 1; context <= 3; ++context) {
    auto [watched, writer] = FakePipeDispatcher::CreatePair();
    ASSERT_EQ(Call([&] { return writer->Write(); }), kVyroResultOk);
    ASSERT_EQ(Watch(watched, context), kVyroResultOk);
    ends.push_back(watched);
    ends.push_back(writer);
  }
  // The rotation follows the addresses of the watches, which need not match the contexts 1 to 3.
  // The checks therefore compare the answers with each other and expect no particular context
  // first.
  std::vector<uint64_t> reported;
  for (int i = 0; i < 4; ++i) {
    VyroWatcherEvent event = {sizeof(event)};
    uint32_t count = 1;
    ASSERT_EQ(Arm(&count, &event), kVyroResultFailedPrecondition);
    ASSERT_EQ(count, 1u);
    reported.push_back(event.context);
  }
  EXPECT_NE(reported[0], reported[1]);
  EXPECT_NE(reported[1], reported[2]);
  EXPECT_NE(reported[0], reported[2]);
  EXPECT_EQ(reported[3], reported[0]) << "after the last the first again";

  // Room for two: the two after the one reported last, wrapping.
  VyroWatcherEvent two[2] = {{sizeof(VyroWatcherEvent)}, {sizeof(VyroWatcherEvent)}};
  uint32_t count = 2;
  ASSERT_EQ(Arm(&count, two), kVyroResultFailedPrecondition);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(two[0].context, reported[1]);
  EXPECT_EQ(two[1].context, reported[2]);

  // A watch that stops being ready leaves the rotation.
  const uint64_t gone = reported[0];
  // Each pipe put its watched end and then its writer into ends, so context 3 has its watched end
  // at index 2 * (3 - 1) = 4. One read empties it.
  ASSERT_EQ(Call([&] { return ends[2 * (gone - 1)]->Read(); }), kVyroResultOk);
  std::vector<uint64_t> rest;
  // The arm with room for two ended at reported[2], so the next one wraps around, passes over the
  // place of the watch that is gone and continues with the two still ready.
  for (int i = 0; i < 2; ++i) {
    VyroWatcherEvent event = {sizeof(event)};
    uint32_t one = 1;
    ASSERT_EQ(Arm(&one, &event), kVyroResultFailedPrecondition);
    rest.push_back(event.context);
  }
  EXPECT_NE(rest[0], gone);
  EXPECT_NE(rest[1], gone);
  EXPECT_NE(rest[0], rest[1]);
  Call([&] {
    for (auto& end : ends) end->Close();
    return 0;
  });
}

TEST_F(WatcherDispatcherTest, ArmRefusals) {
  EXPECT_EQ(Arm(), kVyroResultNotFound) << "no watches";
  uint32_t count = 1;
  // There are no watches here either, so this also shows that the arguments are checked before the
  // watches are counted.
  EXPECT_EQ(Arm(&count, nullptr), kVyroResultInvalidArgument) << "a count without records";

  // Two ready watches and a second record too short: the first is written.
  auto [c, d] = FakePipeDispatcher::CreatePair();
  Call([&] {
    b_->Write();
    return d->Write();
  });
  ASSERT_EQ(Watch(a_, 1), kVyroResultOk);
  ASSERT_EQ(Watch(c, 2), kVyroResultOk);
  // 31 is one byte less than the shortest record accepted.
  VyroWatcherEvent events[2] = {{sizeof(VyroWatcherEvent)}, {31}};
  count = 2;
  EXPECT_EQ(Arm(&count, events), kVyroResultInvalidArgument);
  // On this refusal the count keeps its input value, so it does not tell how many records were
  // written.
  EXPECT_EQ(count, 2u);
  // Either watch may come first, depending on their addresses, so the check only asks that the
  // initial 0 was replaced.
  EXPECT_NE(events[0].context, 0u);
  EXPECT_EQ(events[1].context, 0u);

  ASSERT_EQ(Call([&] { return watcher_->Close(); }), kVyroResultOk);
  TakeEvents();
  EXPECT_EQ(Arm(), kVyroResultInvalidArgument) << "closed";
  EXPECT_EQ(Remove(1), kVyroResultInvalidArgument) << "closed";
  Call([&] {
    c->Close();
    return d->Close();
  });
}

TEST_F(WatcherDispatcherTest, WatchRefusalsLeaveNoWatch) {
  auto other_watcher = base::MakeRefCounted<WatcherDispatcher>(&RecordEvent);
  auto [c, d] = FakePipeDispatcher::CreatePair();
  auto [e, f] = FakePipeDispatcher::CreatePair();
  ASSERT_TRUE(e->BeginTransit());
  ASSERT_EQ(Call([&] { return d->Close(); }), kVyroResultOk);
  // This watch takes both context 1 and the handle a_, which the first two cases then collide with
  // one at a time.
  ASSERT_EQ(Watch(a_, 1), kVyroResultOk);

  struct Case {
    const char* name;
    base::RefPtr<Dispatcher> watched;
    uint64_t context;
    VyroResult expected;
  };
  const Case cases[] = {
      {"a context in use", b_, 1, kVyroResultAlreadyExists},
      {"a handle already watched", a_, 2, kVyroResultAlreadyExists},
      {"a kind without signals", other_watcher, 3, kVyroResultInvalidArgument},
      {"a closed handle", d, 4, kVyroResultInvalidArgument},
      {"a handle in transit", e, 5, kVyroResultInvalidArgument},
  };
  // The loop variable hides the pipe end c until the loop ends; the later uses of c mean the pipe
  // again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Watch(c.watched, c.context), c.expected);
    // Context 1 belongs to the watch made before the loop. Removing it here would cancel the very
    // watch that is checked afterwards.
    if (c.context != 1) {
      EXPECT_EQ(Remove(c.context), kVyroResultNotFound);
    }
  }
  EXPECT_TRUE(TakeEvents().empty()) << "a refused watch is not cancelled";
  // The first watch is intact.
  ASSERT_EQ(Arm(), kVyroResultOk);
  ASSERT_EQ(Call([&] { return b_->Write(); }), kVyroResultOk);
  EXPECT_EQ(TakeEvents().size(), 1u);

  ASSERT_EQ(Call([&] { return watcher_->Close(); }), kVyroResultOk);
  EXPECT_EQ(Watch(c, 6), kVyroResultInvalidArgument) << "a closed watcher";
  TakeEvents();
  e->CancelTransit();
  Call([&] {
    c->Close();
    e->Close();
    return f->Close();
  });
}

// A handler may call the watcher it belongs to: what it causes arrives
// right after it returns.
TEST_F(WatcherDispatcherTest, AHandlerMayRemoveItsOwnWatchAndRearm) {
  auto [c, d] = FakePipeDispatcher::CreatePair();
  ASSERT_EQ(Watch(a_, 1), kVyroResultOk);
  ASSERT_EQ(Watch(c, 2), kVyroResultOk);
  ASSERT_EQ(Arm(), kVyroResultOk);
  std::vector<VyroResult> arms_in_handler;
  test::SetWatcherEventHook([&](const VyroWatcherEvent& event) {
    // The cancellation caused below calls this hook too. Without this return it would try to
    // remove the same watch again and record a second arm.
    if (event.result != kVyroResultOk) return;
    EXPECT_EQ(Remove(event.context), kVyroResultOk);
    // The one event in the log is the notification being handled, recorded before the hook runs.
    // Taking it out leaves only the cancellation for the check after the call.
    EXPECT_EQ(TakeEvents().size(), 1u) << "the cancellation waits for the handler";
    // The message on a_ is still unread, but its watch is gone and c is empty, so no watch is
    // ready and arming succeeds.
    arms_in_handler.push_back(Arm());
  });
  ASSERT_EQ(Call([&] { return b_->Write(); }), kVyroResultOk);
  std::vector<Event> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  ExpectEvent(events[0], 1, kVyroResultCancelled, {0, 0}, kVyroWatcherEventFlagWithinApiCall);
  ASSERT_EQ(arms_in_handler.size(), 1u);
  EXPECT_EQ(arms_in_handler[0], kVyroResultOk);

  // Re-armed by the handler: the other watch delivers next.
  ASSERT_EQ(Call([&] { return d->Write(); }), kVyroResultOk);
  events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].context, 2u);
  Call([&] {
    c->Close();
    return d->Close();
  });
}

// A watcher attached to a message cannot travel; once the message has left,
// the sender's watcher is closed and its watches are cancelled.
TEST_F(WatcherDispatcherTest, AWatcherSentInAMessageClosesItself) {
  ASSERT_EQ(Watch(a_, 1), kVyroResultOk);
  // Starting the transit is accepted for a watcher too; it is the completion that closes it.
  ASSERT_TRUE(watcher_->BeginTransit());
  Call([&] {
    watcher_->CompleteTransitAndClose();
    return 0;
  });
  std::vector<Event> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, kVyroResultCancelled);
  // Invalid argument means a closed watcher; one that was open but had lost its watches would
  // answer kVyroResultNotFound.
  EXPECT_EQ(Arm(), kVyroResultInvalidArgument);
  // The handle no longer reports to it.
  ASSERT_EQ(Call([&] { return b_->Write(); }), kVyroResultOk);
  EXPECT_TRUE(TakeEvents().empty());
}

// Two threads, each with its own watcher on one end of a pipe, write to the
// other end, read their own and re-arm, in their loops and in the handlers
// (which run on whichever thread made the end readable). Every message is
// read exactly once and neither thread ever waits for the other for good.
TEST(WatcherThreadsTest, WritingReadingAndRearmingOnTwoThreadsNeverDeadlocks) {
  constexpr int kMessages = 2000;
  struct Side {
    base::RefPtr<WatcherDispatcher> watcher;
    base::RefPtr<FakePipeDispatcher> end;
    std::atomic<int> read{0};
    std::atomic<int> handler_runs{0};
  };
  // Static because the handler is a plain function pointer: its lambda can capture nothing and has
  // to reach the sides by itself.
  static Side sides[2];
  auto [a, b] = FakePipeDispatcher::CreatePair();
  sides[0].end = a;
  sides[1].end = b;
  // Reads everything queued, then re-arms; a failed arm means more came in.
  static constexpr auto drain_and_arm = [](Side& side) {
    for (;;) {
      while (Call([&] { return side.end->Read(); }) == kVyroResultOk) ++side.read;
      // Only a successful Arm may end the loop, since it means that nothing was readable and that
      // the next message will give an event. Stopping after a failed one could leave messages
      // unread with the watcher disarmed.
      if (Call([&] { return side.watcher->Arm(nullptr, nullptr); }) == kVyroResultOk) return;
    }
  };
  constexpr VyroWatcherHandler kHandler = [](const VyroWatcherEvent* event) {
    // The closes at the end of the test bring cancellations here. Draining for them would never
    // finish, because Arm on a closed watcher does not return kVyroResultOk.
    if (event->result != kVyroResultOk) return;
    // Each watch is added with the index of its side as context, which leads the handler back to
    // that side.
    Side& side = sides[event->context];
    ++side.handler_runs;
    drain_and_arm(side);
  };
  for (uint64_t i = 0; i < 2; ++i) {
    sides[i].watcher = base::MakeRefCounted<WatcherDispatcher>(kHandler);
    ASSERT_EQ(Call([&] {
                return sides[i].watcher->WatchDispatcher(sides[i].end, kVyroSignalReadable,
                                                         kVyroWatchConditionSignalsSatisfied, i);
              }),
              kVyroResultOk);
    ASSERT_EQ(Call([&] { return sides[i].watcher->Arm(nullptr, nullptr); }), kVyroResultOk);
  }
  auto loop = [&](int index) {
    Side& self = sides[index];
    Side& other = sides[1 - index];
    for (int i = 0; i < kMessages; ++i) {
      // A write on one end arrives at the other, so this fills the thread's own end. Each thread
      // thus uses both ends, in opposite roles, which is what could make their locks collide.
      ASSERT_EQ(Call([&] { return other.end->Write(); }), kVyroResultOk);
      // Draining here as well as in the handler makes arming happen both inside and outside a
      // delivery.
      if (i % 3 == 0) drain_and_arm(self);
    }
  };
  std::thread first(loop, 0);
  std::thread second(loop, 1);
  first.join();
  second.join();
  for (Side& side : sides) {
    SCOPED_TRACE(&side - sides);
    // No drain follows the loops: the last write to each side must still have led to an event
    // whose handler read the rest.
    EXPECT_EQ(side.read.load(), kMessages);
    EXPECT_GT(side.handler_runs.load(), 0);
    // Both ends have to be open for this answer: the pipe is empty, but a message could still
    // come. So it is checked before the closes.
    EXPECT_EQ(Call([&] { return side.end->Read(); }), kVyroResultShouldWait);
  }
  Call([&] {
    for (Side& side : sides) {
      side.watcher->Close();
      side.end->Close();
    }
    return 0;
  });
  for (Side& side : sides) {
    // The sides are static and outlive the test, so their references have to be dropped by hand.
    side.watcher = nullptr;
    side.end = nullptr;
  }
}

}  // namespace
}  // namespace vyro::core
