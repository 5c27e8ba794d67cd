/*
 * Drives in-process sessions end to end: the tests start sessions, write events on the test thread
 * or on spawned ones, and check the category state bytes, the returned instance masks and the
 * decoded packets. The state bytes, the instance slots and each thread's writers are process-wide,
 * so a session left running by one test would show up in the next, and several checks compare a
 * whole byte against exactly the sessions they started. The lifetime of incremental state is
 * watched through a record whose destructor counts, which tells when a writer let go of it.
 */
#include "base/trace_event/tracing/tracing_session.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/test/test_trace_session.h"
#include "base/trace_event/trace_categories.h"
#include "base/trace_event/tracing/proto_decoder.h"
#include "base/trace_event/tracing/track_event_source.h"
#include "gtest/gtest.h"

namespace base::tracing {
namespace {

using test::TraceEventRecord;

// For a category of the table the index decides everything: the state byte and the parts written
// to the packet are both found through it.
CategoryRef Category(const char* name) {
  return CategoryRef{trace_event::CategoryIndex(name), name};
}

// Gives the raw state byte, with bit i for instance i. One session alone on slot 2 makes it 0x04,
// and eight sessions make it 0xFF.
uint8_t StateOf(const char* name) {
  return trace_event::g_category_state[trace_event::CategoryIndex(name)].load();
}

// Writes an instant event named `name` to every instance recording it.
uint8_t Write(const char* category, const char* name, int64_t time = 1) {
  // The mask 0xFF admits every slot, so the category's state alone picks the instances. A result
  // of 0 can mean that nothing records the category, that the packet was lost, or that the call
  // was nested in another event.
  return WriteTrackEvent(0xFF, Category(category), name, TrackEventType::kInstant,
                         TraceTimestamp{kDefaultClockId, time}, nullptr, nullptr);
}

// Covers both ways a category is looked up: a table entry is off because its state byte is 0, a
// dynamic one because no instance is active to be asked.
TEST(TracingSessionTest, NothingIsRecordedWithoutASession) {
  EXPECT_EQ(GetTrackEventSourceState().valid_instances.load(), 0);
  for (size_t i = 0; i < trace_event::kTraceCategoryCount; ++i) {
    EXPECT_EQ(trace_event::g_category_state[i].load(), 0) << i;
  }
  EXPECT_EQ(Write("base", "Lost"), 0);
  EXPECT_EQ(CategoryInstances(CategoryRef{CategoryRef::kDynamic, "test"}), 0);
}

// Parts are matched whole, not by prefix: "toplevel.flow" turns on the group
// "wakeup.flow,toplevel.flow" but neither "toplevel" nor "wakeup.flow". The wildcard can be
// combined with a "disabled-by-default-" name, which then turns on just that one.
TEST(TracingSessionTest, ConfigurationChoosesTheCategories) {
  struct Case {
    std::vector<std::string> config;
    std::vector<const char*> on;
    std::vector<const char*> off;
  } cases[] = {
      {{"base"},
       {"base", "base,toplevel"},
       {"toplevel", "disabled-by-default-base", "log", "__overflow"}},
      {{"toplevel.flow"},
       {"toplevel.flow", "wakeup.flow,toplevel.flow"},
       {"toplevel", "wakeup.flow"}},
      {{"*"},
       {"base", "log", "scheduler.long_tasks", "wakeup.flow,toplevel.flow"},
       {"disabled-by-default-base", "disabled-by-default-sequence_manager"}},
      {{"*", "disabled-by-default-base"},
       {"base", "disabled-by-default-base"},
       {"disabled-by-default-memory-infra"}},
      {{}, {}, {"base", "log"}},
  };
  for (const Case& c : cases) {
    auto session = TracingSession::Start({.enabled_categories = c.config});
    ASSERT_TRUE(session);
    // The slot is whichever was free, so the expected byte is built from the index. Comparing the
    // whole byte also shows that no other session has the category on.
    const uint8_t bit = static_cast<uint8_t>(1u << session->instance_index());
    for (const char* name : c.on) EXPECT_EQ(StateOf(name), bit) << name;
    for (const char* name : c.off) EXPECT_EQ(StateOf(name), 0) << name;
    session->Stop();
    for (const char* name : c.on) EXPECT_EQ(StateOf(name), 0) << name;
  }
}

// Fills every slot, so that after one session goes there is exactly one place the next Start can
// take.
TEST(TracingSessionTest, AtMostEightSessionsAndStoppingFreesASlot) {
  std::vector<std::unique_ptr<TracingSession>> sessions;
  for (int i = 0; i < kMaxTracingInstances; ++i) {
    sessions.push_back(TracingSession::Start({.enabled_categories = {"base"}}));
    ASSERT_TRUE(sessions.back());
  }
  EXPECT_EQ(GetTrackEventSourceState().valid_instances.load(), 0xFF);
  EXPECT_EQ(StateOf("base"), 0xFF);
  EXPECT_FALSE(TracingSession::Start({.enabled_categories = {"base"}}));

  // The index has to be read before the reset, because the session object is destroyed there while
  // still running, which stops it.
  const int freed = sessions[3]->instance_index();
  sessions[3].reset();
  // With slot 3 freed, 0xFF becomes 0xF7. The cast is needed because ~ works on int and would
  // leave the upper bits set.
  EXPECT_EQ(StateOf("base"), static_cast<uint8_t>(~(1u << freed)));
  auto again = TracingSession::Start({.enabled_categories = {"log"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->instance_index(), freed);
  // The new session of the slot does not inherit the old one's categories.
  EXPECT_EQ(StateOf("base") & (1u << freed), 0);
}

TEST(TracingSessionTest, AnEventGoesToTheInstancesOfTheMaskThatRecordItsCategory) {
  test::TestTraceSession base_a({"base"});
  test::TestTraceSession base_b({"base"});
  test::TestTraceSession log_only({"log"});

  // Two conditions meet here: the mask names base_b and log_only, the category is on in base_a and
  // base_b, and just base_b is in both.
  const uint8_t written =
      WriteTrackEvent(base_b.instance_bit() | log_only.instance_bit(), Category("base"),
                      "Masked", TrackEventType::kInstant, {}, nullptr, nullptr);
  EXPECT_EQ(written, base_b.instance_bit());
  EXPECT_EQ(Write("log", "Logged"), log_only.instance_bit());

  // base_a records the category, so its buffer is empty purely because the mask left it out.
  EXPECT_TRUE(base_a.Stop().empty());
  auto b_events = base_b.Stop();
  ASSERT_EQ(b_events.size(), 1u);
  EXPECT_EQ(b_events[0].name, "Masked");
  auto log_events = log_only.Stop();
  ASSERT_EQ(log_events.size(), 1u);
  EXPECT_EQ(log_events[0].name, "Logged");
}

// A dynamic category has no state byte, so each active session's configuration is searched for the
// name. "other,test" matches through its second part.
TEST(TracingSessionTest, DynamicCategoriesAreCheckedByName) {
  test::TestTraceSession with_test({"test"});
  test::TestTraceSession without({"base"});
  const CategoryRef dynamic{CategoryRef::kDynamic, "test"};
  EXPECT_EQ(CategoryInstances(dynamic), with_test.instance_bit());
  EXPECT_EQ(CategoryInstances(CategoryRef{CategoryRef::kDynamic, "other,test"}),
            with_test.instance_bit());
  WriteTrackEvent(0xFF, dynamic, "RunLoop::Run", TrackEventType::kSliceBegin, {}, nullptr,
                  nullptr);
  auto events = with_test.Stop();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].categories, std::vector<std::string>{"test"});
  EXPECT_TRUE(without.Stop().empty());
  // Both sessions are stopped by now, so no active instance is left to match the name.
  EXPECT_EQ(CategoryInstances(dynamic), 0);
}

// The group is recorded although the session enables just one of its parts, and the slice begin
// then lists both parts. The slice end carries neither categories nor a name.
TEST(TracingSessionTest, PacketCarriesTimestampSequenceAndEventFields) {
  test::TestTraceSession session({"toplevel"});
  WriteTrackEvent(0xFF, Category("base,toplevel"), "Named", TrackEventType::kSliceBegin,
                  TraceTimestamp{kDefaultClockId, -5}, nullptr, nullptr);
  WriteTrackEvent(0xFF, Category("base,toplevel"), nullptr, TrackEventType::kSliceEnd,
                  TraceTimestamp{kDefaultClockId, 9}, nullptr, nullptr);
  auto events = session.Stop();
  ASSERT_EQ(events.size(), 2u);
  // Timestamps travel as unsigned varints, so -5 arrives as its two's complement bit pattern and
  // is cast back for the comparison.
  EXPECT_EQ(static_cast<int64_t>(events[0].timestamp), -5);
  EXPECT_EQ(events[0].clock_id, 3u);
  EXPECT_NE(events[0].sequence_id, 0u);
  EXPECT_EQ(events[0].sequence_flags, 1u);  // fresh incremental state
  EXPECT_EQ(events[0].categories, (std::vector<std::string>{"base", "toplevel"}));
  EXPECT_EQ(events[0].type, 1u);
  EXPECT_EQ(events[1].timestamp, 9u);
  EXPECT_EQ(events[1].sequence_id, events[0].sequence_id);
  // Flag 2 marks a packet that builds on the state begun by the packet with flag 1, on the same
  // sequence.
  EXPECT_EQ(events[1].sequence_flags, 2u);
  EXPECT_TRUE(events[1].categories.empty());
  EXPECT_FALSE(events[1].name);
  EXPECT_EQ(events[1].type, 2u);
}

// Stores a record under a key, to watch the incremental state's life.
struct Marker : IncrementalState::UserData {
  explicit Marker(int* destroyed) : destroyed(destroyed) {}
  // The counter must still exist when the writer drops the marker, which can come as late as the
  // session's stop or the thread's exit.
  ~Marker() override { ++*destroyed; }
  int* destroyed;
};
// The address of this constant is the key; its value plays no part.
constexpr char kMarkerKey = 'k';

// Three packets trace the life of the state: the first finds no marker and stores one, the second
// finds it, and the third, after the clear, finds none and stores another. The sequence flags
// follow as 1, 2, 1.
TEST(TracingSessionTest, ClearingIncrementalStateDropsTheEmbeddersRecords) {
  test::TestTraceSession session({"base"});
  int destroyed = 0;
  std::vector<bool> found;
  auto fill = [&](EventContext& context) {
    found.push_back(context.incremental_state().GetUserData(&kMarkerKey) != nullptr);
    if (!found.back()) {
      context.incremental_state().SetUserData(&kMarkerKey,
                                              std::make_unique<Marker>(&destroyed));
    }
  };
  for (int i = 0; i < 2; ++i) {
    WriteTrackEvent(0xFF, Category("base"), "E", TrackEventType::kInstant, {}, fill);
  }
  session.ClearIncrementalState();
  EXPECT_EQ(destroyed, 0);  // dropped by the writer, at its next packet
  WriteTrackEvent(0xFF, Category("base"), "E", TrackEventType::kInstant, {}, fill);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(found, (std::vector<bool>{false, true, false}));
  // Stopping destroys the marker stored by the third packet, which brings the count from 1 to 2.
  auto events = session.Stop();
  // The stopping thread's writer lets go of its state with the session.
  EXPECT_EQ(destroyed, 2);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].sequence_flags, 1u);
  EXPECT_EQ(events[1].sequence_flags, 2u);
  EXPECT_EQ(events[2].sequence_flags, 1u);
  // A clear renews the incremental state but keeps the sequence id, since the session is still the
  // same.
  EXPECT_EQ(events[2].sequence_id, events[0].sequence_id);
}

TEST(TracingSessionTest, AnEventWrittenInsideAnotherIsDropped) {
  test::TestTraceSession session({"base", "log"});
  // A starting value that is not 0 proves that the callback ran and that the nested call itself
  // returned 0.
  uint8_t nested_result = 0xAA;
  // The session records "log" too, so the re-entrancy flag is the one thing that can stop the
  // nested event.
  const uint8_t outer = WriteTrackEvent(0xFF, Category("base"), "Outer",
                                        TrackEventType::kInstant, {}, [&](EventContext&) {
                                          nested_result = Write("log", "Nested");
                                        });
  EXPECT_EQ(outer, session.instance_bit());
  EXPECT_EQ(nested_result, 0);
  // Shows that the flag is lowered again once the outer event is done.
  Write("log", "After");
  auto events = session.Stop();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "Outer");
  EXPECT_EQ(events[1].name, "After");
}

// The slot number alone cannot tell the two sessions apart, because the second reuses the first
// one's slot. The packet is tied to the session id read before the callback ran, so the commit
// refuses it.
TEST(TracingSessionTest, APacketWhoseSessionStopsWhileItIsWrittenIsDiscarded) {
  auto first = TracingSession::Start({.enabled_categories = {"base"}});
  ASSERT_TRUE(first);
  const int slot = first->instance_index();
  std::unique_ptr<TracingSession> second;
  const uint8_t written = WriteTrackEvent(
      0xFF, Category("base"), "Racing", TrackEventType::kInstant, {}, [&](EventContext&) {
        first->Stop();
        // The slot is taken again at once; the packet belongs to neither.
        second = TracingSession::Start({.enabled_categories = {"base"}});
      });
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(first->ReadPackets().empty());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->instance_index(), slot);
  EXPECT_TRUE(second->ReadPackets().empty());
  // The writer starts a fresh sequence for the new session.
  Write("base", "Next");
  auto events = test::DecodePackets(second->ReadPackets());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sequence_flags, 1u);
}

// The limit holds one packet with a 150-character name but not two, since two such names alone
// need 300 bytes against 250. The small packet still fits in what is left.
TEST(TracingSessionTest, AFullBufferDropsPacketsAndRestartsTheSequence) {
  auto session = TracingSession::Start({.enabled_categories = {"base"},
                                        .buffer_size_bytes = 250});
  ASSERT_TRUE(session);
  const std::string big(150, 'x');
  int destroyed = 0;
  auto fill = [&](EventContext& context) {
    if (!context.incremental_state().GetUserData(&kMarkerKey)) {
      context.incremental_state().SetUserData(&kMarkerKey,
                                              std::make_unique<Marker>(&destroyed));
    }
  };
  EXPECT_NE(WriteTrackEvent(0xFF, Category("base"), big.c_str(), TrackEventType::kInstant,
                            {}, fill),
            0);
  EXPECT_EQ(WriteTrackEvent(0xFF, Category("base"), big.c_str(), TrackEventType::kInstant,
                            {}, fill),
            0);
  // The failed commit destroys the writer's state right away, and the marker with it, without
  // waiting for the next packet.
  EXPECT_EQ(destroyed, 1);
  EXPECT_NE(Write("base", "Small"), 0);
  session->Stop();
  EXPECT_EQ(destroyed, 1);  // the fresh state of "Small" holds no marker
  EXPECT_EQ(session->dropped_packets(), 1u);
  auto events = test::DecodePackets(session->ReadPackets());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "Small");
  // The packet after the loss opens fresh state, so a reader does not need the dropped one to
  // understand it.
  EXPECT_EQ(events[1].sequence_flags, 1u);
}

TEST(TracingSessionTest, EachThreadWritesItsOwnSequence) {
  test::TestTraceSession session({"base"});
  constexpr int kPerThread = 50;
  auto writer = [](const char* name) {
    for (int i = 0; i < kPerThread; ++i) Write("base", name, i);
  };
  // Both threads are joined before the session stops, so all 100 packets are committed by then.
  std::thread a(writer, "A");
  std::thread b(writer, "B");
  a.join();
  b.join();
  auto events = session.Stop();
  ASSERT_EQ(events.size(), 2u * kPerThread);
  // The two threads may interleave in any way, so order is checked within each name: timestamps 0
  // to 49 must appear in turn, all on one sequence id.
  for (const char* name : {"A", "B"}) {
    auto named = test::EventsNamed(events, name);
    ASSERT_EQ(named.size(), size_t{kPerThread});
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(named[i].timestamp, static_cast<uint64_t>(i));
      EXPECT_EQ(named[i].sequence_id, named[0].sequence_id);
    }
  }
  EXPECT_NE(test::EventsNamed(events, "A")[0].sequence_id,
            test::EventsNamed(events, "B")[0].sequence_id);
}

// The session is still running when the marker is counted, so it is the thread's exit that
// destroys the writer's state. The packet already committed stays in the session's buffer.
TEST(TracingSessionTest, AThreadsWritersEndWithIt) {
  test::TestTraceSession session({"base"});
  int destroyed = 0;
  std::thread writer([&] {
    WriteTrackEvent(0xFF, Category("base"), "E", TrackEventType::kInstant, {},
                    [&](EventContext& context) {
                      context.incremental_state().SetUserData(
                          &kMarkerKey, std::make_unique<Marker>(&destroyed));
                    });
  });
  writer.join();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(session.Stop().size(), 1u);
}

// Unpacks the framed trace again and compares it byte for byte, and in order, with the plain
// packet list, while the session is still running.
TEST(TracingSessionTest, ReadTraceFramesEveryPacket) {
  test::TestTraceSession session({"base"});
  Write("base", "One");
  Write("base", "Two");
  const std::string trace = session.session().ReadTrace();
  std::vector<std::string> packets;
  for (const ProtoField& field : ProtoDecoder::FindAll(trace, 1)) {
    packets.emplace_back(field.bytes);
  }
  EXPECT_EQ(packets, session.session().ReadPackets());
  EXPECT_EQ(packets.size(), 2u);
}

}  // namespace
}  // namespace base::tracing
