/*
 * Checks the handle table directly through a fixture, and through Core where a failed transit has
 * to be undone. Fake dispatchers count the calls that reach them, so a test can tell a transit
 * step from a close. The fixture's helpers take the table's lock for one call each; tests that
 * begin, complete or cancel a transit take it themselves, and must not use the helpers while they
 * hold it.
 */
#include "vyro/core/handle_table.h"

#include <string>
#include <vector>

#include "base/random_token.h"
#include "base/trace_event/allocator_dump.h"
#include "base/trace_event/process_memory_dump.h"
#include "gtest/gtest.h"
#include "vyro/core/core.h"

namespace vyro::core {
namespace {

// A dispatcher of any kind that counts the transit steps asked of it.
class FakeDispatcher : public Dispatcher {
 public:
  // With may_travel false the fake refuses each transit, which drives the table's path for a
  // dispatcher that says no.
  explicit FakeDispatcher(DispatcherType type = DispatcherType::kMessagePipe,
                          bool may_travel = true)
      : type_(type), may_travel_(may_travel) {}

  DispatcherType GetType() const override { return type_; }
  VyroResult Close() override {
    ++closes;
    return kVyroResultOk;
  }
  bool BeginTransit() override {
    // Counted before the answer, so a refused attempt shows in begins too.
    ++begins;
    return may_travel_;
  }
  // Does not go through Close, so completions and closes stay separate counts.
  void CompleteTransitAndClose() override { ++completions; }
  void CancelTransit() override { ++cancellations; }

  int closes = 0;
  int begins = 0;
  int completions = 0;
  int cancellations = 0;

 private:
  // Private, so a test cannot put a fake on the stack; it lives by its references, which HasOneRef
  // can then check.
  ~FakeDispatcher() override = default;

  const DispatcherType type_;
  const bool may_travel_;
};

base::RefPtr<FakeDispatcher> MakeFake(DispatcherType type = DispatcherType::kMessagePipe,
                                      bool may_travel = true) {
  return base::MakeRefCounted<FakeDispatcher>(type, may_travel);
}

class HandleTableTest : public testing::Test {
 protected:
  VyroHandle Add(base::RefPtr<Dispatcher> dispatcher) {
    base::AutoLock hold(table_.GetLock());
    return table_.AddDispatcher(std::move(dispatcher));
  }
  base::RefPtr<Dispatcher> Get(VyroHandle handle) {
    base::AutoLock hold(table_.GetLock());
    return table_.GetDispatcher(handle);
  }
  VyroResult Remove(VyroHandle handle, base::RefPtr<Dispatcher>* dispatcher = nullptr) {
    // Declared before the lock so that it is destroyed after it: if this is the last reference,
    // the dispatcher is destroyed with the table unlocked.
    base::RefPtr<Dispatcher> removed;
    base::AutoLock hold(table_.GetLock());
    const VyroResult result = table_.GetAndRemoveDispatcher(handle, &removed);
    if (dispatcher) *dispatcher = removed;
    return result;
  }

  HandleTable table_;
};

TEST_F(HandleTableTest, HandlesCountUpFromOneAndAreNeverReused) {
  auto a = MakeFake();
  auto b = MakeFake();
  EXPECT_EQ(Add(a), 1u);
  EXPECT_EQ(Add(b), 2u);
  // Looking up 1 and then 2 moves the one-entry cache from the first handle to the second, so the
  // removal of 1 below takes a handle that is not cached.
  EXPECT_EQ(Get(1), a);
  EXPECT_EQ(Get(2), b);
  base::RefPtr<Dispatcher> removed;
  EXPECT_EQ(Remove(1, &removed), kVyroResultOk);
  EXPECT_EQ(removed, a);
  EXPECT_EQ(a->closes, 0) << "removal hands the dispatcher over without closing it";
  EXPECT_EQ(Get(1), nullptr);
  EXPECT_EQ(Remove(1), kVyroResultInvalidArgument);
  // The freed value 1 is not taken up again; the counter goes on to 3.
  EXPECT_EQ(Add(MakeFake()), 3u);
  EXPECT_EQ(Get(0), nullptr);
}

TEST_F(HandleTableTest, TheLookupCacheForgetsARemovedHandle) {
  auto a = MakeFake();
  const VyroHandle handle = Add(a);
  // The first lookup misses the cache and fills it, and the second is answered from it. Both must
  // give the same dispatcher.
  EXPECT_EQ(Get(handle), a);  // now cached
  EXPECT_EQ(Get(handle), a);
  EXPECT_EQ(Remove(handle), kVyroResultOk);
  EXPECT_EQ(Get(handle), nullptr);
  // Only the cache held the dispatcher besides this test; it let go.
  EXPECT_TRUE(a->HasOneRef());
}

TEST_F(HandleTableTest, ABusyHandleCanBeUsedButNotRemovedUntilItsTransitEnds) {
  auto a = MakeFake();
  const VyroHandle handle = Add(a);
  std::vector<DispatcherInTransit> in_transit;
  {
    base::AutoLock hold(table_.GetLock());
    ASSERT_EQ(table_.BeginTransit(&handle, 1, &in_transit), kVyroResultOk);
  }
  ASSERT_EQ(in_transit.size(), 1u);
  EXPECT_EQ(in_transit[0].dispatcher, a);
  EXPECT_EQ(in_transit[0].local_handle, handle);
  EXPECT_EQ(a->begins, 1);

  EXPECT_EQ(Get(handle), a);
  EXPECT_EQ(Remove(handle), kVyroResultBusy);
  EXPECT_EQ(Get(handle), a) << "a busy handle stays in the table";
  {
    // A second begin on a busy handle fails before its dispatcher is asked and before a record is
    // made, so there is nothing in this list to cancel.
    std::vector<DispatcherInTransit> again;
    base::AutoLock hold(table_.GetLock());
    EXPECT_EQ(table_.BeginTransit(&handle, 1, &again), kVyroResultBusy);
    EXPECT_TRUE(again.empty());
  }

  {
    base::AutoLock hold(table_.GetLock());
    table_.CancelTransit(in_transit);
  }
  EXPECT_EQ(a->cancellations, 1);
  // Removal succeeds only because CancelTransit cleared the busy flag; the same call gave
  // kVyroResultBusy above.
  EXPECT_EQ(Remove(handle), kVyroResultOk);
}

TEST_F(HandleTableTest, ACompletedTransitTakesTheHandlesOutOfTheTable) {
  auto a = MakeFake();
  auto b = MakeFake(DispatcherType::kSharedBuffer);
  // Add takes the lock itself, so the handles are made before the test takes it for the rest of
  // its body. Braced initialisers run left to right, so a gets the lower handle.
  const VyroHandle handles[] = {Add(a), Add(b)};
  std::vector<DispatcherInTransit> in_transit;
  base::AutoLock hold(table_.GetLock());
  ASSERT_EQ(table_.BeginTransit(handles, 2, &in_transit), kVyroResultOk);
  table_.CompleteTransitAndClose(in_transit);
  EXPECT_EQ(a->completions, 1);
  EXPECT_EQ(b->completions, 1);
  // The table completes the transit and leaves closing to the dispatcher; it makes no Close call
  // of its own.
  EXPECT_EQ(a->closes + b->closes, 0);
  // Asked of the table directly, since Get would try to take the lock already held here.
  EXPECT_EQ(table_.GetDispatcher(handles[0]), nullptr);
  EXPECT_EQ(table_.GetDispatcher(handles[1]), nullptr);
}

// Core begins the transit of a message's handles and cancels what it began
// when any of them fails.
TEST(HandleTableTransitTest, AFailedBeginLeavesNothingInTransit) {
  Core* core = new Core;  // never destroyed, as in the library
  auto a = MakeFake();
  auto refusing = MakeFake(DispatcherType::kMessagePipe, /*may_travel=*/false);
  const VyroHandle ha = core->AddDispatcher(a);
  const VyroHandle hr = core->AddDispatcher(refusing);
  // Handles count up from 1 and only two were added, so 99 names nothing.
  const VyroHandle missing = 99;
  struct Case {
    const char* name;
    std::vector<VyroHandle> handles;
    VyroResult expected;
  };
  // Each case starts with ha, so one transit has begun by the time the second handle fails, and
  // exactly one has to be cancelled.
  const Case cases[] = {
      {"a handle not in the table after one begun", {ha, missing}, kVyroResultInvalidArgument},
      {"a handle listed twice", {ha, ha}, kVyroResultBusy},
      {"a dispatcher that refuses to travel", {ha, hr}, kVyroResultBusy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same fake serves all cases and the release at the end of each cancels once more, so the
    // check compares with the count at the start of the case.
    const int cancellations = a->cancellations;
    std::vector<DispatcherInTransit> in_transit;
    EXPECT_EQ(core->AcquireDispatchersForTransit(c.handles.data(), c.handles.size(), &in_transit),
              c.expected);
    EXPECT_EQ(a->cancellations, cancellations + 1);
    // Idle again: it can be taken into a transit once more.
    std::vector<DispatcherInTransit> again;
    // Would fail with kVyroResultBusy if the failed attempt had left ha marked.
    ASSERT_EQ(core->AcquireDispatchersForTransit(&ha, 1, &again), kVyroResultOk);
    core->ReleaseDispatchersForTransit(again, /*sent=*/false);
  }
  EXPECT_EQ(refusing->cancellations, 0) << "a refusal leaves nothing of its own to cancel";
  EXPECT_EQ(core->Close(ha), kVyroResultOk);
  EXPECT_EQ(a->closes, 1);
}

TEST(HandleTableTransitTest, ArrivingDispatchersGetHandlesInOrderAndRecordsWithoutOneGetZero) {
  Core* core = new Core;
  auto d1 = MakeFake();
  auto d2 = MakeFake(DispatcherType::kDataPipeConsumer);
  std::vector<DispatcherInTransit> arriving(3);
  arriving[0].dispatcher = d1;
  arriving[2].dispatcher = d2;
  // Filled with 7 so that the 0 expected for the record without a dispatcher must have been
  // written by the call.
  VyroHandle handles[3] = {7, 7, 7};
  ASSERT_TRUE(core->AddDispatchersFromTransit(arriving, handles));
  EXPECT_EQ(handles[0], 1u);
  EXPECT_EQ(handles[1], 0u);
  // The empty record uses up no value: the third record gets 2, not 3.
  EXPECT_EQ(handles[2], 2u);
  EXPECT_EQ(core->GetDispatcher(2), d2);
}

// The scalar "object_count" of the dump named `name`, or -1 without one.
int64_t ObjectCount(const base::trace_event::ProcessMemoryDump& dump, const std::string& name) {
  const base::trace_event::AllocatorDump* node = dump.GetDump(name);
  // A missing dump gives -1, which keeps it apart from a dump that counts 0 handles.
  if (!node) return -1;
  for (const auto& entry : node->entries()) {
    if (entry.name == "object_count" && entry.units == "objects") {
      return static_cast<int64_t>(entry.value);
    }
  }
  return -1;
}

TEST_F(HandleTableTest, ADumpCountsTheOpenHandlesOfEveryKind) {
  const char* const kKinds[] = {"message_pipe", "data_pipe_producer", "data_pipe_consumer",
                                "shared_buffer", "watcher", "invitation", "platform_handle"};
  {
    base::trace_event::ProcessMemoryDump dump(base::RandomToken::Create(), 2);
    EXPECT_TRUE(table_.DumpInto({}, &dump));
    for (const char* kind : kKinds) {
      SCOPED_TRACE(kind);
      EXPECT_EQ(ObjectCount(dump, std::string("vyro/") + kind), 0);
    }
    // An empty table reports the seven named kinds at 0 but makes no dump for kUnknown.
    EXPECT_EQ(dump.GetDump("vyro/unknown"), nullptr);
  }
  Add(MakeFake(DispatcherType::kMessagePipe));
  Add(MakeFake(DispatcherType::kMessagePipe));
  Add(MakeFake(DispatcherType::kWatcher));
  Add(MakeFake(DispatcherType::kPlatformHandle));
  Add(MakeFake(DispatcherType::kUnknown));
  base::trace_event::ProcessMemoryDump dump(base::RandomToken::Create(), 2);
  EXPECT_TRUE(table_.DumpInto({}, &dump));
  EXPECT_EQ(ObjectCount(dump, "vyro/message_pipe"), 2);
  EXPECT_EQ(ObjectCount(dump, "vyro/watcher"), 1);
  EXPECT_EQ(ObjectCount(dump, "vyro/platform_handle"), 1);
  EXPECT_EQ(ObjectCount(dump, "vyro/shared_buffer"), 0);
  // The dump appears now that one handle has that kind. The five handles added are all accounted
  // for: 2 + 1 + 1 + 1.
  EXPECT_EQ(ObjectCount(dump, "vyro/unknown"), 1);
}

}  // namespace
}  // namespace vyro::core
