// TestTraceSession: a tracing session for tests, with its packets decoded.
//
//   TestTraceSession session({"base"});
//   CodeUnderTest();
//   std::vector<TraceEventRecord> events = session.Stop();
//   EXPECT_EQ(events[0].name, "DumpWithoutCrashing");
//
// Each packet becomes one TraceEventRecord with the packet fields, the
// track-event fields the library writes, and the packet's interned-data
// entries. A packet that does not decode, or any other trouble, fails the
// running test.
#ifndef BASE_TEST_TEST_TRACE_SESSION_H_
#define BASE_TEST_TEST_TRACE_SESSION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/trace_event/tracing/tracing_session.h"

namespace base::test {

struct DebugAnnotationRecord {
  std::string name;
  std::optional<std::string> string_value;
  std::optional<int64_t> int_value;
  std::optional<uint64_t> uint_value;
  std::optional<bool> bool_value;
  std::optional<double> double_value;
  std::optional<uint64_t> pointer_value;
  std::optional<std::string> legacy_json_value;
  std::vector<DebugAnnotationRecord> dictionary_entries;
};

// One entry of a packet's interned data.
struct InternedEntryRecord {
  uint32_t kind = 0;  // the interned-data field
  uint64_t iid = 0;
  std::map<uint32_t, uint64_t> numbers;      // varint fields but the iid
  std::map<uint32_t, std::string> strings;   // length-delimited fields

  friend bool operator==(const InternedEntryRecord&, const InternedEntryRecord&) = default;
};

struct LegacyEventRecord {
  char phase = 0;
  std::optional<uint64_t> unscoped_id;
  std::optional<uint64_t> bind_id;
  std::optional<uint64_t> flow_direction;
};

struct TraceEventRecord {
  // The packet.
  uint64_t timestamp = 0;
  uint64_t clock_id = 0;
  uint64_t sequence_id = 0;
  uint64_t sequence_flags = 0;
  // The track event.
  std::vector<std::string> categories;
  std::optional<std::string> name;
  uint64_t type = 0;
  std::optional<uint64_t> track_uuid;
  std::optional<uint64_t> source_location_iid;
  std::vector<DebugAnnotationRecord> annotations;
  std::vector<uint64_t> flow_ids;
  std::vector<uint64_t> terminating_flow_ids;
  std::optional<LegacyEventRecord> legacy_event;
  std::optional<uint64_t> log_source_location_iid;
  std::optional<uint64_t> log_body_iid;
  // The whole track-event message, for fields read by number.
  std::string track_event_bytes;
  std::vector<InternedEntryRecord> interned;

  const DebugAnnotationRecord* FindAnnotation(const std::string& annotation_name) const;
};

std::vector<TraceEventRecord> DecodePackets(const std::vector<std::string>& packets);

// The events named `name`.
std::vector<TraceEventRecord> EventsNamed(const std::vector<TraceEventRecord>& events,
                                          const std::string& name);

// Every interned entry of `kind` in the events, in order.
std::vector<InternedEntryRecord> InternedEntries(const std::vector<TraceEventRecord>& events,
                                                 uint32_t kind);

class TestTraceSession {
 public:
  explicit TestTraceSession(std::vector<std::string> categories);
  ~TestTraceSession();
  TestTraceSession(const TestTraceSession&) = delete;
  TestTraceSession& operator=(const TestTraceSession&) = delete;

  // Stops the session and decodes what it recorded.
  std::vector<TraceEventRecord> Stop();
  // Decodes what the running session recorded so far.
  std::vector<TraceEventRecord> Read() const;
  void ClearIncrementalState();

  int instance_index() const;
  uint8_t instance_bit() const { return static_cast<uint8_t>(1u << instance_index()); }
  tracing::TracingSession& session() { return *session_; }

 private:
  std::unique_ptr<tracing::TracingSession> session_;
};

}  // namespace base::test

#endif  // BASE_TEST_TEST_TRACE_SESSION_H_
