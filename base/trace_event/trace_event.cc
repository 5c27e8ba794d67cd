/*
 * Turns what a trace site hands over into the fields of a track event. The annotation overloads of
 * EventContext all go through AddAnnotation, which opens a nested annotation, writes its name and
 * lets the caller add one value. SetSourceLocation and SetLogMessage write interning ids instead
 * of the text itself. The writers at the end wrap their arguments in a callback for
 * internal::EmitEvent; they read the clock once, before the event is written, so every instance
 * gets the same timestamp.
 */
#include "base/trace_event/trace_event.h"

#include <cstring>
#include <limits>

#include "base/trace_event/interned_data.h"
#include "base/trace_event/value_trace_argument.h"

namespace base::trace_event {

namespace {

// Fields of messages the context writes.
constexpr uint32_t kLogMessageSourceLocationIid = 1;
constexpr uint32_t kLogMessageBodyIid = 2;

// Flow directions of a legacy event.
constexpr uint64_t kFlowDirectionIn = 1;
// The directions are bits: an event with both flow flags carries 1 | 2 = 3.
constexpr uint64_t kFlowDirectionOut = 2;

template <typename Write>
void AddAnnotation(EventContext& context, const char* name, Write&& write) {
  context.event().AppendNested(kTrackEventDebugAnnotations, [&](TracedProto annotation) {
    annotation.AppendString(kDebugAnnotationName, name ? name : "");
    write(annotation);
  });
}

}  // namespace

const TraceEventSourceState& GetTraceEventSourceState() {
  return tracing::GetTrackEventSourceState();
}

TraceTimestamp ToTraceTimestamp(TickTime time) {
  int64_t nanoseconds;
  // The product can overflow for extreme readings: 9223372036854776 microseconds times 1000 is
  // just above the int64 maximum, so the result is clamped to it. The sign of the input picks the
  // limit, since the wrapped product cannot tell.
  if (__builtin_mul_overflow(time.ToMicroseconds(), int64_t{1000}, &nanoseconds)) {
    nanoseconds = time.ToMicroseconds() > 0 ? std::numeric_limits<int64_t>::max()
                                            : std::numeric_limits<int64_t>::min();
  }
  return TraceTimestamp{kDefaultTraceClockId, nanoseconds};
}

uint64_t PerProcessFlowIdSeed() { return tracing::ProcessUuid(); }

TraceCategory LookUpCategory(const char* name) {
  // A null name must not reach CategoryIndex, whose string_view parameter cannot be built from
  // null. The search there starts at record 1, so "__overflow" also comes back as dynamic.
  const size_t index = name ? CategoryIndex(name) : kDynamicCategory;
  return TraceCategory{index, name};
}

void EventContext::AddDebugAnnotation(const char* name, std::string_view value) {
  AddAnnotation(*this, name, [&](TracedProto annotation) {
    annotation.AppendString(kDebugAnnotationString, value);
  });
}

// Without this overload a string literal would convert to const void* rather than to string_view,
// and the event would carry an address instead of the text.
void EventContext::AddDebugAnnotation(const char* name, const char* value) {
  AddDebugAnnotation(name, std::string_view(value ? value : "NULL"));
}

void EventContext::AddDebugAnnotation(const char* name, bool value) {
  AddAnnotation(*this, name, [&](TracedProto annotation) {
    annotation.AppendBool(kDebugAnnotationBool, value);
  });
}

void EventContext::AddDebugAnnotation(const char* name, double value) {
  AddAnnotation(*this, name, [&](TracedProto annotation) {
    annotation.AppendDouble(kDebugAnnotationDouble, value);
  });
}

void EventContext::AddDebugAnnotation(const char* name, const void* pointer) {
  AddAnnotation(*this, name, [&](TracedProto annotation) {
    annotation.AppendVarInt(kDebugAnnotationPointer, reinterpret_cast<uintptr_t>(pointer));
  });
}

void EventContext::AddSignedAnnotation(const char* name, int64_t value) {
  AddAnnotation(*this, name, [&](TracedProto annotation) {
    annotation.AppendSignedVarInt(kDebugAnnotationInt, value);
  });
}

void EventContext::AddUnsignedAnnotation(const char* name, uint64_t value) {
  AddAnnotation(*this, name, [&](TracedProto annotation) {
    annotation.AppendVarInt(kDebugAnnotationUint, value);
  });
}

void EventContext::AddDebugAnnotation(const char* name, const ValueTraceArgument& value) {
  AddAnnotation(*this, name, [&](TracedProto annotation) {
    ValueTraceArgument::AddToAnnotation(value, annotation);
  });
}

void EventContext::AddDebugAnnotation(const char* name, const SourceLocation& location) {
  AddAnnotation(*this, name, [&](TracedProto annotation) {
    // The dictionary wraps the annotation itself, not a nested one, so its entries become the
    // value that belongs to the name just written.
    TracedDictionary dictionary(annotation);
    location.WriteIntoTrace(dictionary);
  });
}

void EventContext::SetSourceLocation(const SourceLocation& location) {
  event().AppendVarInt(kTrackEventSourceLocationIid, InternSourceLocation(location));
}

uint64_t EventContext::InternSourceLocation(const SourceLocation& location) {
  return GetInternedSourceLocationId(*this, location);
}

void EventContext::SetLegacyEvent(char phase, uint32_t flags, uint64_t id) {
  event().AppendNested(kTrackEventLegacyEvent, [&](TracedProto legacy) {
    // The cast keeps a negative char from being sign-extended into a huge varint.
    legacy.AppendVarInt(kLegacyEventPhase, static_cast<uint8_t>(phase));
    uint64_t direction = 0;
    if (flags & kTraceEventFlagFlowIn) direction |= kFlowDirectionIn;
    if (flags & kTraceEventFlagFlowOut) direction |= kFlowDirectionOut;
    // A flow flag takes precedence over the has-id flag, and its id is written even when 0. With
    // no flow, id 0 is written only under the has-id flag; flags 0 and id 0 leave the phase alone.
    if (direction) {
      legacy.AppendVarInt(kLegacyEventBindId, id);
      legacy.AppendVarInt(kLegacyEventFlowDirection, direction);
    } else if (id != 0 || (flags & kTraceEventFlagHasId)) {
      legacy.AppendVarInt(kLegacyEventUnscopedId, id);
    }
  });
}

void EventContext::SetLogMessage(const char* file, int line, std::string_view body) {
  // Both ids are fetched before the nested message is opened, so no interned entry is written
  // while that message is still being filled.
  const uint64_t location_iid = GetInternedLogSourceLocationId(*this, file, line);
  const uint64_t body_iid = GetInternedLogMessageBodyId(*this, body);
  event().AppendNested(kTrackEventLogMessage, [&](TracedProto message) {
    message.AppendVarInt(kLogMessageSourceLocationIid, location_iid);
    message.AppendVarInt(kLogMessageBodyIid, body_iid);
  });
}

// `instances_` holds what the begin event returned, and the destructor calls this only when it is
// non-zero. An instance that missed the begin therefore never gets a lone end.
void ScopedTraceSlice::End() {
  tracing::WriteTrackEvent(instances_, category_, nullptr, EventType::kSliceEnd,
                           internal::Now(), nullptr, nullptr);
}

void TraceSliceBeginWithStringArg(uint8_t instance_mask, size_t category_index,
                                  const char* event_name, EventType type,
                                  const char* annotation_name,
                                  std::string_view annotation_value) {
  // The category carries an index but no name, so callers must pass a table index: a dynamic
  // category is checked by its name, which is absent here.
  internal::EmitEvent(instance_mask, TraceCategory{category_index, nullptr}, event_name,
                      type, internal::Now(), [&](EventContext& context) {
                        context.AddDebugAnnotation(annotation_name, annotation_value);
                      });
}

void TraceLegacyPhaseEvent(uint8_t instance_mask, size_t category_index,
                           const char* event_name, EventType type, char phase,
                           uint32_t flags, uint64_t id) {
  internal::EmitEvent(instance_mask, TraceCategory{category_index, nullptr}, event_name,
                      type, internal::Now(), [&](EventContext& context) {
                        context.SetLegacyEvent(phase, flags, id);
                      });
}

void TraceLogMessage(const char* file, int line, std::string_view body) {
  // The callback runs once for each recording instance, so the location and body are interned
  // separately in each.
  TRACE_EVENT_INSTANT("log", "LogMessage", [&](EventContext& context) {
    context.SetLogMessage(file, line, body);
  });
}

}  // namespace base::trace_event
