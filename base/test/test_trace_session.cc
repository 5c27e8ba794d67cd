/*
 * Turns serialized trace packets into plain records that tests can compare. DecodePackets walks
 * the fields of a packet and passes the nested track event and interned data to helpers that fill
 * the same record; annotations and legacy events are decoded one level further down. Fields are
 * told apart by number alone, and each decoder is checked for malformed input once its loop has
 * ended. Failures are reported without stopping, so a caller still gets whatever was decoded.
 * TestTraceSession feeds this path with the packets of the session it owns.
 */
#include "base/test/test_trace_session.h"

#include <utility>

#include "base/trace_event/tracing/proto_decoder.h"
#include "gtest/gtest.h"

namespace base::test {

namespace {

using tracing::ProtoDecoder;
using tracing::ProtoField;
using tracing::WireType;

// Calls itself for field 11, so dictionaries nest as deeply as the input does. A value member is
// set only when its field is present, which lets a test tell a recorded false or 0 from no value.
DebugAnnotationRecord DecodeAnnotation(std::string_view bytes) {
  DebugAnnotationRecord record;
  ProtoDecoder decoder(bytes);
  ProtoField field;
  while (decoder.Next(&field)) {
    switch (field.number) {
      case 2: record.bool_value = field.as_bool(); break;
      case 3: record.uint_value = field.int_value; break;
      case 4: record.int_value = field.as_int64(); break;
      case 5: record.double_value = field.as_double(); break;
      case 6: record.string_value = std::string(field.bytes); break;
      case 7: record.pointer_value = field.int_value; break;
      case 9: record.legacy_json_value = std::string(field.bytes); break;
      case 10: record.name = std::string(field.bytes); break;
      case 11: record.dictionary_entries.push_back(DecodeAnnotation(field.bytes)); break;
      default: ADD_FAILURE() << "unexpected debug annotation field " << field.number;
    }
  }
  EXPECT_FALSE(decoder.malformed());
  return record;
}

LegacyEventRecord DecodeLegacyEvent(std::string_view bytes) {
  LegacyEventRecord record;
  ProtoDecoder decoder(bytes);
  ProtoField field;
  while (decoder.Next(&field)) {
    switch (field.number) {
      // The phase travels as an integer character code: 66 becomes 'B'.
      case 2: record.phase = static_cast<char>(field.int_value); break;
      case 6: record.unscoped_id = field.int_value; break;
      case 8: record.bind_id = field.int_value; break;
      case 13: record.flow_direction = field.int_value; break;
      default: ADD_FAILURE() << "unexpected legacy event field " << field.number;
    }
  }
  EXPECT_FALSE(decoder.malformed());
  return record;
}

void DecodeTrackEvent(std::string_view bytes, TraceEventRecord* record) {
  record->track_event_bytes = std::string(bytes);
  ProtoDecoder decoder(bytes);
  ProtoField field;
  while (decoder.Next(&field)) {
    switch (field.number) {
      case 4: record->annotations.push_back(DecodeAnnotation(field.bytes)); break;
      case 6: record->legacy_event = DecodeLegacyEvent(field.bytes); break;
      case 9: record->type = field.int_value; break;
      case 11: record->track_uuid = field.int_value; break;
      // Field 21 is a message with numbering of its own. When it is present but lacks field 1 or
      // 2, that iid reads 0; the optionals stay empty only when field 21 itself is absent.
      case 21:
        record->log_source_location_iid =
            ProtoDecoder::FindField(field.bytes, 1).value_or(ProtoField{}).int_value;
        record->log_body_iid =
            ProtoDecoder::FindField(field.bytes, 2).value_or(ProtoField{}).int_value;
        break;
      case 22: record->categories.emplace_back(field.bytes); break;
      case 23: record->name = std::string(field.bytes); break;
      case 34: record->source_location_iid = field.int_value; break;
      case 47:
        // The value is read from int_value, as for varints, so only this check notices a flow id
        // written with another wire type.
        EXPECT_EQ(field.type, WireType::kFixed64);
        record->flow_ids.push_back(field.int_value);
        break;
      case 48:
        EXPECT_EQ(field.type, WireType::kFixed64);
        record->terminating_flow_ids.push_back(field.int_value);
        break;
      default:
        // Fields written by number (task execution and the like) are read
        // from track_event_bytes.
        break;
    }
  }
  EXPECT_FALSE(decoder.malformed());
}

void DecodeInternedData(std::string_view bytes, TraceEventRecord* record) {
  ProtoDecoder decoder(bytes);
  ProtoField field;
  while (decoder.Next(&field)) {
    EXPECT_EQ(field.type, WireType::kLengthDelimited);
    InternedEntryRecord entry;
    entry.kind = field.number;
    ProtoDecoder entry_decoder(field.bytes);
    ProtoField entry_field;
    while (entry_decoder.Next(&entry_field)) {
      // The wire type is tested before the number, so a length-delimited field 1 lands in strings
      // and not in iid. An entry with varint 1 = 7 and bytes 2 = "base" gives iid 7 and strings[2]
      // "base". A repeated number keeps its last value.
      if (entry_field.type == WireType::kLengthDelimited) {
        entry.strings[entry_field.number] = std::string(entry_field.bytes);
      } else if (entry_field.number == 1) {
        entry.iid = entry_field.int_value;
      } else {
        entry.numbers[entry_field.number] = entry_field.int_value;
      }
    }
    EXPECT_FALSE(entry_decoder.malformed());
    record->interned.push_back(std::move(entry));
  }
  EXPECT_FALSE(decoder.malformed());
}

}  // namespace

// Looks at top-level annotations only, not inside dictionaries, and returns the first match. The
// pointer refers into this record's vector, so it must not outlive the record or a change to that
// vector.
const DebugAnnotationRecord* TraceEventRecord::FindAnnotation(
    const std::string& annotation_name) const {
  for (const DebugAnnotationRecord& annotation : annotations) {
    if (annotation.name == annotation_name) return &annotation;
  }
  return nullptr;
}

std::vector<TraceEventRecord> DecodePackets(const std::vector<std::string>& packets) {
  std::vector<TraceEventRecord> events;
  for (const std::string& packet : packets) {
    TraceEventRecord record;
    ProtoDecoder decoder(packet);
    ProtoField field;
    while (decoder.Next(&field)) {
      switch (field.number) {
        case 8: record.timestamp = field.int_value; break;
        case 10: record.sequence_id = field.int_value; break;
        case 11: DecodeTrackEvent(field.bytes, &record); break;
        case 12: DecodeInternedData(field.bytes, &record); break;
        case 13: record.sequence_flags = field.int_value; break;
        case 58: record.clock_id = field.int_value; break;
        default: ADD_FAILURE() << "unexpected packet field " << field.number;
      }
    }
    EXPECT_FALSE(decoder.malformed());
    // Added even when the packet held no track event, so record i always belongs to packet i.
    events.push_back(std::move(record));
  }
  return events;
}

std::vector<TraceEventRecord> EventsNamed(const std::vector<TraceEventRecord>& events,
                                          const std::string& name) {
  std::vector<TraceEventRecord> named;
  for (const TraceEventRecord& event : events) {
    // The name is optional: an event without one matches no string, not even an empty one.
    if (event.name == name) named.push_back(event);
  }
  return named;
}

std::vector<InternedEntryRecord> InternedEntries(const std::vector<TraceEventRecord>& events,
                                                 uint32_t kind) {
  std::vector<InternedEntryRecord> entries;
  for (const TraceEventRecord& event : events) {
    for (const InternedEntryRecord& entry : event.interned) {
      if (entry.kind == kind) entries.push_back(entry);
    }
  }
  return entries;
}

TestTraceSession::TestTraceSession(std::vector<std::string> categories)
    : session_(tracing::TracingSession::Start({.enabled_categories = std::move(categories)})) {
  // A constructor cannot use the ASSERT macros, which return from the function, so the object
  // lives on with a null session and the methods below test for it.
  EXPECT_TRUE(session_) << "no free tracing instance";
}

TestTraceSession::~TestTraceSession() = default;

std::vector<TraceEventRecord> TestTraceSession::Stop() {
  if (!session_) return {};
  // Recording ends before the packets are read. The session object is kept, so its instance index
  // remains available afterwards.
  session_->Stop();
  return DecodePackets(session_->ReadPackets());
}

std::vector<TraceEventRecord> TestTraceSession::Read() const {
  if (!session_) return {};
  return DecodePackets(session_->ReadPackets());
}

void TestTraceSession::ClearIncrementalState() {
  if (session_) session_->ClearIncrementalState();
}

int TestTraceSession::instance_index() const {
  // The fallback of 0 makes instance_bit() give 1; an index of 3 gives 8.
  return session_ ? session_->instance_index() : 0;
}

}  // namespace base::test
