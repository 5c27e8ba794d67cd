/*
 * Checks trace events by recording them and comparing the decoded result. In the session-based
 * tests a TestTraceSession is opened for named categories, code then emits through the macros, the
 * shared writer functions or real base classes, and Stop() hands back the decoded events. The
 * session has to exist before the emitting code runs, and a slice has to close before Stop() for
 * its end to be among the events. Sessions that are alive together see the same sites, each
 * filtered by its own categories. Interned ids belong to a session, so the expected numbers depend
 * on the order of emission since it started or was last cleared.
 */
#include "base/trace_event/trace_event.h"

#include <windows.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/debug/dump_without_crashing.h"
#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/scoped_fake_tick_clock.h"
#include "base/test/scoped_stderr_capture.h"
#include "base/test/test_trace_session.h"
#include "base/threading/scoped_allow_base_sync_primitives.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/trace_event/interned_data.h"
#include "base/trace_event/trace_id.h"
#include "base/trace_event/tracing/proto_decoder.h"
#include "base/trace_event/value_trace_argument.h"
#include "gtest/gtest.h"

namespace base::trace_event {
namespace {

using test::DebugAnnotationRecord;
using test::InternedEntryRecord;
using test::TestTraceSession;
using test::TraceEventRecord;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

TEST(TraceEventTest, TimestampsAreNanosecondsThatSaturate) {
  // The largest microsecond count whose product with 1000 still fits in int64_t: it gives
  // 9223372036854775000. One more would need 9223372036854776000, which is above the maximum of
  // 9223372036854775807, so the rows on either side of this value pin the exact point where
  // clamping starts, for both signs.
  constexpr int64_t kLargestExact = kInt64Max / 1000;  // 9223372036854775
  struct Case {
    int64_t microseconds;
    int64_t nanoseconds;
  } cases[] = {
      {0, 0},
      {1, 1000},
      {-7, -7000},
      {kLargestExact, kLargestExact * 1000},
      {kLargestExact + 1, kInt64Max},
      {-kLargestExact, -kLargestExact * 1000},
      {-(kLargestExact + 1), kInt64Min},
      {kInt64Max, kInt64Max},
      {kInt64Min, kInt64Min},
  };
  for (const Case& c : cases) {
    const TraceTimestamp timestamp = ToTraceTimestamp(TickTime::FromMicroseconds(c.microseconds));
    EXPECT_EQ(timestamp.clock_id, 3u);
    // The microsecond input is streamed so that a failure names its row; the saturating rows share
    // expected values and could not be told apart otherwise.
    EXPECT_EQ(timestamp.value, c.nanoseconds) << c.microseconds;
  }
}

// A difference in bit 0 between neighbours means that the id moves by an odd step each time, as a
// counter raised by one does. The XOR staying below 2^32 means that the upper 32 bits are the same
// in both ids.
TEST(TraceEventTest, ProcessUniqueTraceIdsDifferInTheirLowBit) {
  uint64_t previous = NewProcessUniqueTraceId();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t id = NewProcessUniqueTraceId();
    EXPECT_EQ((id ^ previous) & 1, 1u);
    // Only the counter's bits move between neighbours.
    EXPECT_LT(id ^ previous, uint64_t{1} << 32);
    // Moves the comparison along, so each id is checked against its direct predecessor and not
    // against the first one.
    previous = id;
  }
}

TEST(TraceEventTest, WithoutASessionSitesRecordNothingAndEvaluateNoArguments) {
  int evaluated = 0;
  // Counts evaluations through a side effect. If a disabled site computed its argument or ran its
  // lambda, the counter would leave zero.
  auto count = [&] { return ++evaluated; };
  EXPECT_FALSE(TRACE_EVENT_CATEGORY_ENABLED("base"));
  EXPECT_FALSE(TRACE_EVENT_CATEGORY_ENABLED("test"));
  {
    TRACE_EVENT("base", "Slice", "value", count());
    TRACE_EVENT_INSTANT("log", "Instant", [&](EventContext&) { count(); });
    TRACE_EVENT_BEGIN("toplevel", "Begin", "value", count());
    TRACE_EVENT_END("toplevel");
  }
  // The mask has every bit set, so it excludes no session; nothing is recorded because no session
  // is running.
  TraceLegacyPhaseEvent(0xFF, CategoryIndex("base"), "Legacy", EventType::kSliceBegin, 'B', 0,
                        0);
  EXPECT_EQ(evaluated, 0);

  // A session that enables another category changes nothing here.
  TestTraceSession session({"ipc"});
  TRACE_EVENT_INSTANT("base", "Instant", "value", count());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(session.Stop().empty());
}

// Each argument type has to land in its own annotation field. The unsigned value 1 << 63 does not
// fit in int64_t, so it would show up wrong if it were routed through the signed field, and a null
// C string is written as the text "NULL" instead of being dropped or dereferenced.
TEST(TraceEventTest, ScopedSliceWithArgumentsOfEveryKind) {
  TestTraceSession session({"base"});
  int local = 0;
  {
    TRACE_EVENT("base", "Work", "int", -3, "uint", uint64_t{1} << 63, "bool", true,
                "double", 0.25, "text", "hello", "null", static_cast<const char*>(nullptr),
                "string", std::string("owned"), "pointer", static_cast<const void*>(&local));
  }
  // The inner block has already closed, so the slice's end is recorded before the session stops.
  // That gives two events for one TRACE_EVENT.
  auto events = session.Stop();
  ASSERT_EQ(events.size(), 2u);
  const TraceEventRecord& begin = events[0];
  EXPECT_EQ(begin.name, "Work");
  EXPECT_EQ(begin.type, 1u);
  EXPECT_EQ(begin.categories, std::vector<std::string>{"base"});
  ASSERT_EQ(begin.annotations.size(), 8u);
  EXPECT_EQ(begin.annotations[0].name, "int");
  EXPECT_EQ(begin.annotations[0].int_value, -3);
  EXPECT_EQ(begin.annotations[1].uint_value, uint64_t{1} << 63);
  EXPECT_EQ(begin.annotations[2].bool_value, true);
  EXPECT_EQ(begin.annotations[3].double_value, 0.25);
  EXPECT_EQ(begin.annotations[4].string_value, "hello");
  EXPECT_EQ(begin.annotations[5].string_value, "NULL");
  EXPECT_EQ(begin.annotations[6].string_value, "owned");
  EXPECT_EQ(begin.annotations[7].pointer_value, reinterpret_cast<uintptr_t>(&local));
  const TraceEventRecord& end = events[1];
  EXPECT_EQ(end.type, 2u);
  // An end event carries neither name nor arguments. A reader has to pair it with its begin by
  // position, and a search by name finds only the begin.
  EXPECT_FALSE(end.name);
  EXPECT_TRUE(end.annotations.empty());
  EXPECT_GE(end.timestamp, begin.timestamp);
}

// A comma-separated group is enabled when one of its parts is, here "toplevel", yet the event
// lists both parts. "Skipped" names "base" alone, so it is missing from the result. The explicit
// times come out in nanoseconds: 5 microseconds become 5000.
TEST(TraceEventTest, TimedEventsCarryTheirTimeAndGroupsFollowTheirParts) {
  TestTraceSession session({"toplevel"});
  TRACE_EVENT_BEGIN_AT("base,toplevel", "Active", TickTime::FromMicroseconds(5));
  TRACE_EVENT_INSTANT_AT("base", "Skipped", TickTime::FromMicroseconds(6));
  TRACE_EVENT_END_AT("base,toplevel", TickTime::FromMicroseconds(9));
  auto events = session.Stop();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].timestamp, 5000u);
  EXPECT_EQ(events[0].categories, (std::vector<std::string>{"base", "toplevel"}));
  EXPECT_EQ(events[1].timestamp, 9000u);
  EXPECT_EQ(events[1].type, 2u);
}

TEST(TraceEventTest, SitesReadTheTickClock) {
  // Declared before the session, so the fake clock is already in place for everything the session
  // does and outlives it. The site passes no time of its own, and 1234 microseconds read from the
  // clock become 1234000 nanoseconds.
  test::ScopedFakeTickClock clock(TickTime::FromMicroseconds(1234));
  TestTraceSession session({"base"});
  TRACE_EVENT_INSTANT("base", "Now");
  auto events = session.Stop();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].timestamp, 1234000u);
  EXPECT_EQ(events[0].type, 3u);
}

// A slice remembers which sessions recorded its begin. "early" sees both halves, while the second
// "late" session starts inside the slice with the same category enabled and must not receive an
// end that has no begin.
TEST(TraceEventTest, ASliceEndsOnlyWhereItBegan) {
  TestTraceSession early({"base"});
  auto late = std::make_unique<TestTraceSession>(std::vector<std::string>{});
  {
    TRACE_EVENT("base", "Spanning");
    // The old session is destroyed before its replacement is built. Assignment alone would
    // construct the new one first, so both would be alive at the same time.
    late.reset();
    late = std::make_unique<TestTraceSession>(std::vector<std::string>{"base"});
  }
  auto early_events = early.Stop();
  ASSERT_EQ(early_events.size(), 2u);
  EXPECT_EQ(early_events[1].type, 2u);
  EXPECT_TRUE(late->Stop().empty());
}

TEST(TraceEventTest, FlowsAndTracks) {
  TestTraceSession session({"toplevel.flow"});
  TRACE_EVENT_INSTANT_FLOW_BEGIN("toplevel.flow", "Post", 0x1122334455667788ull);
  // One enabled part of the group is enough here too. The END form puts its id in
  // terminating_flow_ids, while the BEGIN form fills flow_ids, which is how a reader tells where
  // an arrow starts and where it stops.
  TRACE_EVENT_INSTANT_FLOW_END("wakeup.flow,toplevel.flow", "Ran", 42);
  TRACE_EVENT_INSTANT("toplevel.flow", "OnTrack",
                      [](EventContext& context) { context.SetTrack(77); });
  auto events = session.Stop();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].flow_ids, std::vector<uint64_t>{0x1122334455667788ull});
  EXPECT_TRUE(events[0].terminating_flow_ids.empty());
  EXPECT_EQ(events[1].terminating_flow_ids, std::vector<uint64_t>{42});
  EXPECT_EQ(events[2].track_uuid, 77u);
}

TEST(TraceEventTest, WaitableEventSignalAndWaitAreJoinedByAFlow) {
  TestTraceSession session({"wakeup.flow"});
  WaitableEvent event(WaitableEventResetPolicy::kAutomatic,
                      WaitableEventInitialState::kNotSignaled);
  // Signalling comes first because both calls run on this thread: Wait() then finds the event
  // signaled and returns, whereas the opposite order would block forever.
  event.Signal();
  event.Wait();
  auto events = session.Stop();
  // The id is the object's address XORed with a per-process seed. Both sides derive it from the
  // same address, so they agree without passing an id along, and the seed keeps equal addresses in
  // different processes from having to give equal ids.
  const uint64_t id = FlowIdForPointer(&event);
  EXPECT_EQ(id, reinterpret_cast<uintptr_t>(&event) ^ PerProcessFlowIdSeed());
  auto signal = test::EventsNamed(events, "WaitableEvent::Signal");
  auto wait = test::EventsNamed(events, "WaitableEvent::Wait Complete");
  ASSERT_EQ(signal.size(), 1u);
  ASSERT_EQ(wait.size(), 1u);
  EXPECT_EQ(signal[0].flow_ids, std::vector<uint64_t>{id});
  EXPECT_EQ(wait[0].terminating_flow_ids, std::vector<uint64_t>{id});
}

TEST(TraceEventTest, DumpWithoutCrashingIsASlice) {
  TestTraceSession session({"base"});
  DumpWithoutCrashing(FROM_HERE, TimeSpan());
  auto events = test::EventsNamed(session.Stop(), "DumpWithoutCrashing");
  // One match is expected although a slice has two events, because the end event has no name for
  // EventsNamed to match.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, 1u);
}

TEST(TraceEventTest, SharedWritersHonourTheMaskAndTheCategory) {
  TestTraceSession first({"sequence_manager", "toplevel.flow"});
  TestTraceSession second({"sequence_manager", "toplevel.flow"});
  TestTraceSession other({"base"});
  // A shared writer needs both the session's mask bit and its category. "first" has the category
  // but not the bit, "other" has the bit but not the category, and only "second" has both, so each
  // condition is tested alone.
  const uint8_t mask = second.instance_bit() | other.instance_bit();
  TraceSliceBeginWithStringArg(mask, CategoryIndex("sequence_manager"),
                               "SequenceManagerImpl::UnregisterTaskQueue",
                               EventType::kSliceBegin, "queue_name", "DEFAULT_TQ");
  TraceLegacyPhaseEvent(mask, CategoryIndex("toplevel.flow"), "RunLoop::Quit",
                        EventType::kSliceBegin, 'B', 384, 0xABC);
  EXPECT_TRUE(first.Stop().empty());
  EXPECT_TRUE(other.Stop().empty());
  auto events = second.Stop();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "SequenceManagerImpl::UnregisterTaskQueue");
  EXPECT_EQ(events[0].type, 1u);
  ASSERT_EQ(events[0].annotations.size(), 1u);
  EXPECT_EQ(events[0].annotations[0].name, "queue_name");
  EXPECT_EQ(events[0].annotations[0].string_value, "DEFAULT_TQ");
  EXPECT_EQ(events[1].name, "RunLoop::Quit");
}

// Shows where the one id argument ends up. With flow flags it becomes bind_id plus a direction,
// where 128 gives 1, 256 gives 2 and 384, their sum, gives 3. Phases 'N', 'D' and 'O' put it in
// unscoped_id instead.
TEST(TraceEventTest, LegacyEventFields) {
  struct Case {
    EventType type;
    char phase;
    uint32_t flags;
    uint64_t id;
    // Optional, because an absent field differs from a zero. The 'O' row passes id 0 with
    // kTraceEventFlagHasId and expects a written 0, while the 'I' row passes id 0 without the flag
    // and expects no id.
    std::optional<uint64_t> unscoped_id;
    std::optional<uint64_t> bind_id;
    std::optional<uint64_t> direction;
  } cases[] = {
      {EventType::kSliceBegin, 'B', 384, 0x1234, {}, 0x1234, 3},  // flow in and out
      {EventType::kSliceBegin, 'B', 128, 0x99, {}, 0x99, 1},      // flow in
      {EventType::kSliceBegin, 'B', 256, 0x98, {}, 0x98, 2},      // flow out
      {EventType::kUnspecified, 'N', 0, 0xFEED, 0xFEED, {}, {}},
      {EventType::kUnspecified, 'D', 0, 0xFEED, 0xFEED, {}, {}},
      {EventType::kUnspecified, 'O', kTraceEventFlagHasId, 0, 0, {}, {}},
      {EventType::kInstant, 'I', 0, 0, {}, {}, {}},
  };
  for (const Case& c : cases) {
    // A fresh session for each row keeps earlier rows out of events[0].
    TestTraceSession session({"sequence_manager"});
    TraceLegacyPhaseEvent(0xFF, CategoryIndex("sequence_manager"), "SequenceManager", c.type,
                          c.phase, c.flags, c.id);
    auto events = session.Stop();
    ASSERT_EQ(events.size(), 1u) << c.phase;
    EXPECT_EQ(events[0].type, static_cast<uint64_t>(c.type)) << c.phase;
    ASSERT_TRUE(events[0].legacy_event) << c.phase;
    const test::LegacyEventRecord& legacy = *events[0].legacy_event;
    EXPECT_EQ(legacy.phase, c.phase);
    EXPECT_EQ(legacy.unscoped_id, c.unscoped_id) << c.phase;
    EXPECT_EQ(legacy.bind_id, c.bind_id) << c.phase;
    EXPECT_EQ(legacy.flow_direction, c.direction) << c.phase;
  }
}

// The lambda runs while the outer event is still being written. Both inner calls use a full mask
// and enabled categories, so being nested is the only reason left for their absence.
TEST(TraceEventTest, SharedWritersEmitNothingWhenNested) {
  TestTraceSession session({"base", "toplevel.flow"});
  TRACE_EVENT_INSTANT("base", "Outer", [](EventContext&) {
    TraceLegacyPhaseEvent(0xFF, CategoryIndex("toplevel.flow"), "RunLoop_Exited",
                          EventType::kSliceBegin, 'B', 128, 1);
    TraceSliceBeginWithStringArg(0xFF, CategoryIndex("base"), "Inner",
                                 EventType::kSliceBegin, "a", "b");
  });
  auto events = session.Stop();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "Outer");
}

// "test" is a dynamic category, resolved by name and not by a fixed index. The slice reaches the
// session that names it and the wildcard session, with a begin and an end in each.
TEST(TraceEventTest, DynamicCategoryReachesOnlySessionsNamingIt) {
  TestTraceSession with_test({"test"});
  TestTraceSession everything({"*"});
  EXPECT_TRUE(TRACE_EVENT_CATEGORY_ENABLED("test"));
  { TRACE_EVENT("test", "RunLoop::Run"); }
  EXPECT_EQ(with_test.Stop().size(), 2u);
  EXPECT_EQ(everything.Stop().size(), 2u);  // "*" covers names it has never seen
  EXPECT_EQ(LookUpCategory("toplevel").index, CategoryIndex("toplevel"));
  EXPECT_TRUE(LookUpCategory("test").is_dynamic());
}

// EmitTraceEvent takes a category found at run time and applies the same filter as the macros.
// "scheduler" resolves to a static category and "test" to a dynamic one; "base" is found too but
// not enabled, so "Off" leaves no event.
TEST(TraceEventTest, CategoriesLookedUpAtRunTime) {
  TestTraceSession session({"scheduler", "test"});
  const TraceCategory scheduler = LookUpCategory("scheduler");
  EXPECT_FALSE(scheduler.is_dynamic());
  EmitTraceEvent(scheduler, "Selected", EventType::kInstant, TickTime::FromMicroseconds(2),
                 "priority", 3);
  EmitTraceEvent(LookUpCategory("test"), "Dynamic", EventType::kInstant,
                 TickTime::FromMicroseconds(3));
  EmitTraceEvent(LookUpCategory("base"), "Off", EventType::kInstant, TickTime());
  auto events = session.Stop();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].timestamp, 2000u);
  EXPECT_EQ(events[0].FindAnnotation("priority")->int_value, 3);
  EXPECT_EQ(events[1].categories, std::vector<std::string>{"test"});
}

TEST(TraceEventTest, SiteLeavesTheLastErrorAlone) {
  TestTraceSession session({"base"});
  ::SetLastError(ERROR_ACCESS_DENIED);
  TRACE_EVENT_INSTANT("base", "Quiet");
  // Read directly after the site, before Stop() or another call has a chance to change the
  // thread's last error. The later size check proves that the site really recorded and was not
  // merely skipped.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(session.Stop().size(), 1u);
}

// Appends its JSON to the string without clearing it, so text already written by the caller
// survives.
class JsonArgument : public ValueTraceArgument {
 public:
  void AppendAsJson(std::string* out) const override { out->append("{\"depth\":2}"); }
};

TEST(TraceEventTest, ValueArgumentsAreWrittenAsLegacyJson) {
  TestTraceSession session({"disabled-by-default-sequence_manager.debug"});
  JsonArgument argument;
  TRACE_EVENT_INSTANT("disabled-by-default-sequence_manager.debug", "SequenceManager",
                      "snapshot", argument);
  auto events = session.Stop();
  ASSERT_EQ(events.size(), 1u);
  const DebugAnnotationRecord* snapshot = events[0].FindAnnotation("snapshot");
  ASSERT_TRUE(snapshot);
  // The JSON has to arrive in its own field; in string_value a reader would see plain text rather
  // than a structure.
  EXPECT_EQ(snapshot->legacy_json_value, "{\"depth\":2}");
  EXPECT_FALSE(snapshot->string_value);

  TraceMemoryOverhead overhead;
  ValueTraceArgument::EstimateMemoryOverhead(argument, &overhead);
  // The repeated call shows that estimates accumulate: each adds one to the count and 8 to both
  // byte totals, giving 2 and 16. The neighbouring entry has to stay untouched.
  ValueTraceArgument::EstimateMemoryOverhead(argument, &overhead);
  EXPECT_EQ(overhead.entry(6).count, 2u);
  EXPECT_EQ(overhead.entry(6).allocated_bytes, 16u);
  EXPECT_EQ(overhead.entry(6).resident_bytes, 16u);
  EXPECT_EQ(overhead.entry(5).count, 0u);
}

TEST(TraceEventTest, LocationsAreWrittenAsDictionaries) {
  TestTraceSession session({"base"});
  const SourceLocation location =
      SourceLocation::CreateForTesting("Quit", "base\\run_loop.cc", 160, nullptr);
  TRACE_EVENT_INSTANT("base", "WithLocation", "location", location, "empty", SourceLocation());
  auto events = session.Stop();
  ASSERT_EQ(events.size(), 1u);
  const DebugAnnotationRecord* written = events[0].FindAnnotation("location");
  ASSERT_TRUE(written);
  ASSERT_EQ(written->dictionary_entries.size(), 3u);
  EXPECT_EQ(written->dictionary_entries[0].name, "function_name");
  EXPECT_EQ(written->dictionary_entries[0].string_value, "Quit");
  EXPECT_EQ(written->dictionary_entries[1].name, "file_name");
  EXPECT_EQ(written->dictionary_entries[1].string_value, "base\\run_loop.cc");
  EXPECT_EQ(written->dictionary_entries[2].name, "line_number");
  EXPECT_EQ(written->dictionary_entries[2].int_value, 160);
  const DebugAnnotationRecord* empty = events[0].FindAnnotation("empty");
  ASSERT_TRUE(empty);
  // A default-constructed location still writes all three entries, with -1 as its line, so readers
  // can rely on the same shape.
  ASSERT_EQ(empty->dictionary_entries.size(), 3u);
  EXPECT_EQ(empty->dictionary_entries[0].string_value, "");
  EXPECT_EQ(empty->dictionary_entries[2].int_value, -1);
}

// Two texts that are equal but live at different addresses.
constexpr char kFunction[] = "PostTask";
constexpr char kFile[] = "base\\task\\task_runner.cc";
// An array of its own, not a pointer to a literal: the compiler may merge equal literals, but two
// named arrays are distinct objects with distinct addresses.
const char kSameFileElsewhere[] = "base\\task\\task_runner.cc";

// Builds the entry expected for kFunction in kFile. Strings are keyed by field number, 2 for the
// file and 3 for the function, and numbers stays empty because these entries hold no line.
InternedEntryRecord LocationEntry(uint64_t iid) {
  InternedEntryRecord entry;
  entry.kind = kInternedSourceLocations;
  entry.iid = iid;
  entry.strings = {{2, kFile}, {3, kFunction}};
  return entry;
}

// Sends every location through one and the same site, so differences in the interned ids can come
// only from the location passed in.
void EmitWithLocation(const SourceLocation& location) {
  TRACE_EVENT_INSTANT("base", "Task",
                      [&](EventContext& context) { context.SetSourceLocation(location); });
}

TEST(TraceEventTest, SourceLocationsAreInternedOncePerInstance) {
  TestTraceSession session({"base"});
  const SourceLocation at_10 = SourceLocation::CreateForTesting(kFunction, kFile, 10, nullptr);
  const SourceLocation at_11 = SourceLocation::CreateForTesting(kFunction, kFile, 11, nullptr);
  const SourceLocation elsewhere =
      SourceLocation::CreateForTesting(kFunction, kSameFileElsewhere, 10, nullptr);
  EmitWithLocation(at_10);
  EmitWithLocation(at_10);
  EmitWithLocation(at_11);
  EmitWithLocation(elsewhere);
  session.ClearIncrementalState();
  EmitWithLocation(at_11);
  EmitWithLocation(at_10);

  auto events = session.Stop();
  ASSERT_EQ(events.size(), 6u);
  std::vector<uint64_t> iids;
  for (const TraceEventRecord& event : events) iids.push_back(event.source_location_iid.value());
  EXPECT_EQ(iids, (std::vector<uint64_t>{1, 1, 2, 3, 1, 2}));

  // The entry is written in the packet that first uses it, and carries no line.
  EXPECT_EQ(events[0].interned, std::vector<InternedEntryRecord>{LocationEntry(1)});
  EXPECT_TRUE(events[1].interned.empty());
  EXPECT_EQ(events[2].interned, std::vector<InternedEntryRecord>{LocationEntry(2)});
  EXPECT_EQ(events[3].interned.size(), 1u);
  // The first packet after the clear is flagged, which tells a reader to forget earlier ids. Its
  // entry has to be written again, since id 1 would otherwise have no meaning any more.
  EXPECT_EQ(events[4].sequence_flags, 1u);
  EXPECT_EQ(events[4].interned, std::vector<InternedEntryRecord>{LocationEntry(1)});
  EXPECT_EQ(events[5].interned, std::vector<InternedEntryRecord>{LocationEntry(2)});
}

// The second session joins after the first has already interned the location. The next event
// reaches both: the first refers back to id 1 without an entry, while the second needs the full
// entry, or its trace could not be decoded by itself.
TEST(TraceEventTest, EachInstanceInternsOnItsOwn) {
  TestTraceSession first({"base"});
  const SourceLocation location = SourceLocation::CreateForTesting(kFunction, kFile, 3, nullptr);
  EmitWithLocation(location);
  TestTraceSession second({"base"});
  EmitWithLocation(location);
  auto first_events = first.Stop();
  auto second_events = second.Stop();
  ASSERT_EQ(first_events.size(), 2u);
  ASSERT_EQ(second_events.size(), 1u);
  EXPECT_EQ(first_events[1].source_location_iid, 1u);
  EXPECT_TRUE(first_events[1].interned.empty());
  EXPECT_EQ(second_events[0].source_location_iid, 1u);
  EXPECT_EQ(second_events[0].interned, std::vector<InternedEntryRecord>{LocationEntry(1)});
}

TEST(TraceEventTest, LogMessagesInternTheirLocationAndBody) {
  TestTraceSession session({"log"});
  static constexpr char kLogFile[] = "..\\..\\base\\logging.cc";
  TraceLogMessage(kLogFile, 42, "first\n");
  TraceLogMessage(kLogFile, 42, "first\n");
  TraceLogMessage(kLogFile, 43, "second\n");
  auto events = session.Stop();
  ASSERT_EQ(events.size(), 3u);
  for (const TraceEventRecord& event : events) {
    EXPECT_EQ(event.name, "LogMessage");
    EXPECT_EQ(event.type, 3u);
    EXPECT_EQ(event.categories, std::vector<std::string>{"log"});
  }
  // Locations and bodies are numbered separately, each from 1. The repeated message adds no entry;
  // the third one changes both line and text and so gets 2 in both.
  EXPECT_EQ(events[0].log_source_location_iid, 1u);
  EXPECT_EQ(events[0].log_body_iid, 1u);
  EXPECT_EQ(events[1].log_source_location_iid, 1u);
  EXPECT_EQ(events[1].log_body_iid, 1u);
  EXPECT_TRUE(events[1].interned.empty());
  EXPECT_EQ(events[2].log_source_location_iid, 2u);
  EXPECT_EQ(events[2].log_body_iid, 2u);

  auto locations = test::InternedEntries(events, kInternedSourceLocations);
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_EQ(locations[1].iid, 2u);
  // Unlike the task locations above, a log location stores its line, as number field 4, and has no
  // function name in field 3.
  EXPECT_EQ(locations[1].strings, (std::map<uint32_t, std::string>{{2, kLogFile}}));
  EXPECT_EQ(locations[1].numbers, (std::map<uint32_t, uint64_t>{{4, 43}}));
  auto bodies = test::InternedEntries(events, kInternedLogMessageBodies);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].strings.at(2), "first\n");
  EXPECT_EQ(bodies[1].iid, 2u);
  EXPECT_EQ(bodies[1].strings.at(2), "second\n");
}

TEST(TraceEventTest, LogLinesBecomeLogMessageEvents) {
  TestTraceSession session({"log"});
  {
    // The distance between the LOG statement and the __LINE__ expression below is part of the
    // test: the "- 2" has to lead back to the LOG line, so adding or removing a line between them
    // breaks the check. The capture keeps the message off the real stderr.
    test::ScopedStderrCapture capture;
    LOG(ERROR) << "traced " << 7;
  }
  const int line = __LINE__ - 2;
  auto events = test::EventsNamed(session.Stop(), "LogMessage");
  ASSERT_EQ(events.size(), 1u);
  auto bodies = test::InternedEntries(events, kInternedLogMessageBodies);
  ASSERT_EQ(bodies.size(), 1u);
  // The body is the streamed text with the trailing newline, without the prefix that a printed log
  // line may carry.
  EXPECT_EQ(bodies[0].strings.at(2), "traced 7\n");
  auto locations = test::InternedEntries(events, kInternedSourceLocations);
  ASSERT_EQ(locations.size(), 1u);
  EXPECT_EQ(locations[0].numbers.at(4), static_cast<uint64_t>(line));
  // Only the end is compared, because the directory part of __FILE__ depends on how the compiler
  // was invoked.
  EXPECT_TRUE(locations[0].strings.at(2).ends_with("trace_event_unittest.cc"));
  EXPECT_EQ(locations[0].strings.count(3), 0u);  // no function name
}

TEST(TraceEventTest, BlockingScopesAreSlicesAtTheirCallersLocation) {
  TestTraceSession session({"base"});
  const SourceLocation waiting_here =
      SourceLocation::CreateForTesting("Wait", "base\\wait.cc", 12, nullptr);
  {
    ScopedBlockingCallWithBaseSyncPrimitives blocking(waiting_here, BlockingType::kWillBlock);
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(waiting_here);
  }
  auto events = session.Stop();
  // The scopes nest, so the order is begin, begin, end, end. Both were given the same location and
  // share id 1, which leaves the entry to the first event alone.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "ScopedBlockingCallWithBaseSyncPrimitives");
  EXPECT_EQ(events[1].name, "ScopedAllowBaseSyncPrimitivesOutsideBlockingScope");
  EXPECT_EQ(events[0].source_location_iid, 1u);
  EXPECT_EQ(events[1].source_location_iid, 1u);
  InternedEntryRecord entry;
  entry.kind = kInternedSourceLocations;
  entry.iid = 1;
  entry.strings = {{2, "base\\wait.cc"}, {3, "Wait"}};
  EXPECT_EQ(events[0].interned, std::vector<InternedEntryRecord>{entry});
  EXPECT_EQ(events[2].type, 2u);
  EXPECT_EQ(events[3].type, 2u);
}

// Writes a nested message by raw field number and reads it back from the raw bytes: field 5 of the
// track event holds the message, and its field 1 holds the interned id. The location's entry
// travels in the same packet, so the id can be resolved at once.
TEST(TraceEventTest, FieldsWrittenByNumberLandInTheTrackEvent) {
  TestTraceSession session({"toplevel"});
  const SourceLocation posted_from =
      SourceLocation::CreateForTesting(kFunction, kFile, 7, nullptr);
  TRACE_EVENT_INSTANT("toplevel", "ThreadControllerImpl::RunTask", [&](EventContext& context) {
    const uint64_t iid = context.InternSourceLocation(posted_from);
    context.event().AppendNested(kTrackEventTaskExecution,
                                 [&](TracedProto task) { task.AppendVarInt(1, iid); });
  });
  auto events = session.Stop();
  ASSERT_EQ(events.size(), 1u);
  auto task = tracing::ProtoDecoder::FindField(events[0].track_event_bytes, 5);
  ASSERT_TRUE(task);
  EXPECT_EQ(tracing::ProtoDecoder::FindField(task->bytes, 1)->int_value, 1u);
  EXPECT_EQ(events[0].interned, std::vector<InternedEntryRecord>{LocationEntry(1)});
}

}  // namespace
}  // namespace base::trace_event
