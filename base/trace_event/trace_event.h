// Trace sites: slices, instant events, flows and legacy events that the
// library emits, and what an event can carry.
//
//   TRACE_EVENT("base", "DumpWithoutCrashing");          // a slice for the scope
//   TRACE_EVENT("sequence_manager", "Step", "count", n); // with an argument
//   TRACE_EVENT_INSTANT("log", "LogMessage", [&](EventContext& ctx) {
//     ctx.SetLogMessage(file, line, body);
//   });
//   if (TRACE_EVENT_CATEGORY_ENABLED("wakeup.flow,toplevel.flow"))
//     TRACE_EVENT_INSTANT_FLOW_BEGIN("wakeup.flow,toplevel.flow",
//                                    "WaitableEvent::Signal", flow_id);
//
// A category is named by its string literal (trace_categories.h). A site
// whose category is off costs one read of the category's state byte and
// records nothing; nothing is recorded unless a tracing session enables the
// category. The arguments of a site are either (name, value) pairs, written
// as debug annotations, or a callable taking an EventContext&, or pairs
// followed by such a callable; they are evaluated only when the category is
// on, once for each tracing instance that records the event.
//
// Timestamps are TickTime readings in nanoseconds on the monotonic clock
// (clock id 3); the _AT forms take the time of the event. An event emitted
// while the thread is already writing one (from an argument callback, or
// from code the tracing layer calls) is dropped. Trace sites may run on any
// thread, and leave the thread's last system error as they found it.
#ifndef BASE_TRACE_EVENT_TRACE_EVENT_H_
#define BASE_TRACE_EVENT_TRACE_EVENT_H_

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/location.h"
#include "base/time/tick_time.h"
#include "base/trace_event/trace_categories.h"
#include "base/trace_event/trace_dictionary.h"
#include "base/trace_event/traced_proto.h"
#include "base/trace_event/tracing/track_event_source.h"

namespace base::trace_event {

class ValueTraceArgument;

using TraceTimestamp = tracing::TraceTimestamp;
using EventType = tracing::TrackEventType;
using TraceCategory = tracing::CategoryRef;
using TraceEventSourceState = tracing::TrackEventSourceState;

inline constexpr uint32_t kDefaultTraceClockId = tracing::kDefaultClockId;

// Flags of legacy events.
inline constexpr uint32_t kTraceEventFlagHasId = 1u << 1;
inline constexpr uint32_t kTraceEventFlagFlowIn = 1u << 7;
inline constexpr uint32_t kTraceEventFlagFlowOut = 1u << 8;

// Fields of a track event that the library writes by number.
inline constexpr uint32_t kTrackEventDebugAnnotations = 4;
inline constexpr uint32_t kTrackEventTaskExecution = 5;
inline constexpr uint32_t kTrackEventLegacyEvent = 6;
inline constexpr uint32_t kTrackEventTrackUuid = 11;
inline constexpr uint32_t kTrackEventLogMessage = 21;
inline constexpr uint32_t kTrackEventSourceLocationIid = 34;
inline constexpr uint32_t kTrackEventFlowIds = 47;
inline constexpr uint32_t kTrackEventTerminatingFlowIds = 48;

// Fields of a legacy event.
inline constexpr uint32_t kLegacyEventPhase = 2;
inline constexpr uint32_t kLegacyEventUnscopedId = 6;
inline constexpr uint32_t kLegacyEventBindId = 8;
inline constexpr uint32_t kLegacyEventFlowDirection = 13;

// The state of the track-event data source: which of its 8 instance slots
// are active.
const TraceEventSourceState& GetTraceEventSourceState();

// A clock reading as a trace timestamp: clock 3, microseconds times 1000,
// saturating at the int64 limits.
TraceTimestamp ToTraceTimestamp(TickTime time);

// The tracing layer's per-process identifier, which flow ids of object
// addresses are combined with so that flows of two processes never share
// an id.
uint64_t PerProcessFlowIdSeed();

// A flow id for an object: its address XOR the per-process identifier.
inline uint64_t FlowIdForPointer(const void* pointer) {
  return reinterpret_cast<uintptr_t>(pointer) ^ PerProcessFlowIdSeed();
}

// A category named at run time: its table entry, or a dynamic category.
TraceCategory LookUpCategory(const char* name);

// The instances (bit i for instance i) that record `category` now.
using tracing::CategoryInstances;

// What an event carries, written inside an argument callback.
class EventContext {
 public:
  explicit EventContext(tracing::EventContext& context) : context_(context) {}
  EventContext(const EventContext&) = delete;
  EventContext& operator=(const EventContext&) = delete;

  // The track-event message, for fields written by number.
  TracedProto event() { return TracedProto(&context_.event()); }
  // The packet's interned-data message.
  TracedProto interned_data() { return TracedProto(&context_.interned_data()); }

  // Debug annotations {name, value}. A null C string is written as "NULL".
  void AddDebugAnnotation(const char* name, std::string_view value);
  void AddDebugAnnotation(const char* name, const char* value);
  void AddDebugAnnotation(const char* name, const std::string& value) {
    AddDebugAnnotation(name, std::string_view(value));
  }
  void AddDebugAnnotation(const char* name, bool value);
  void AddDebugAnnotation(const char* name, double value);
  void AddDebugAnnotation(const char* name, const void* pointer);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void AddDebugAnnotation(const char* name, T value) {
    if constexpr (std::is_signed_v<T>) {
      AddSignedAnnotation(name, value);
    } else {
      AddUnsignedAnnotation(name, value);
    }
  }
  void AddDebugAnnotation(const char* name, const ValueTraceArgument& value);
  // The location as a dictionary {"function_name", "file_name", "line_number"}.
  void AddDebugAnnotation(const char* name, const SourceLocation& location);
  // A dictionary filled by `fill`(TracedDictionary&).
  template <typename Fill>
  void AddDebugAnnotationDictionary(const char* name, Fill&& fill) {
    event().AppendNested(kTrackEventDebugAnnotations, [&](TracedProto annotation) {
      annotation.AppendString(kDebugAnnotationName, name);
      TracedDictionary dictionary(annotation);
      fill(dictionary);
    });
  }

  // A flow that this event starts or continues, and one that it ends.
  void AddFlow(uint64_t flow_id) { event().AppendFixed64(kTrackEventFlowIds, flow_id); }
  void AddTerminatingFlow(uint64_t flow_id) {
    event().AppendFixed64(kTrackEventTerminatingFlowIds, flow_id);
  }

  // Puts the event on the track `uuid` instead of the thread's own.
  void SetTrack(uint64_t uuid) { event().AppendVarInt(kTrackEventTrackUuid, uuid); }

  // The event's source location (file and function), interned.
  void SetSourceLocation(const SourceLocation& location);

  // The legacy fields {phase, flags, id}. A flow flag makes `id` the flow's
  // bind id with its direction (in, out or both); otherwise a non-zero `id`
  // or the has-id flag makes it the event's id.
  void SetLegacyEvent(char phase, uint32_t flags, uint64_t id);

  // A log message: its location (file and line) and body, both interned.
  void SetLogMessage(const char* file, int line, std::string_view body);

  // The interning id of `location` in this instance (writing its entry the
  // first time).
  uint64_t InternSourceLocation(const SourceLocation& location);

  // The tracing layer's context, for the glue's interning code.
  tracing::EventContext& layer_context() { return context_; }

 private:
  void AddSignedAnnotation(const char* name, int64_t value);
  void AddUnsignedAnnotation(const char* name, uint64_t value);

  tracing::EventContext& context_;
};

namespace internal {

template <typename T>
concept EventFill = std::invocable<T&, EventContext&>;

inline void FillArguments(EventContext&) {}

template <EventFill Fill>
void FillArguments(EventContext& context, Fill&& fill) {
  fill(context);
}

template <typename Value, typename... Rest>
void FillArguments(EventContext& context, const char* name, Value&& value,
                   Rest&&... rest) {
  context.AddDebugAnnotation(name, value);
  FillArguments(context, std::forward<Rest>(rest)...);
}

// Writes one event into the instances of `instance_mask` that record
// `category`; returns those that received it.
template <typename... Args>
uint8_t EmitEvent(uint8_t instance_mask, const TraceCategory& category,
                  const char* name, EventType type, TraceTimestamp timestamp,
                  Args&&... args) {
  return tracing::WriteTrackEvent(
      instance_mask, category, name, type, timestamp,
      [&](tracing::EventContext& layer_context) {
        EventContext context(layer_context);
        FillArguments(context, args...);
      });
}

// The instances that record the category of a site: the state byte for a
// table category, a run-time check for a dynamic one.
template <size_t kIndex>
inline uint8_t SiteInstances(const char* name) {
  if constexpr (kIndex == kDynamicCategory) {
    return ::base::trace_event::CategoryInstances(TraceCategory{kIndex, name});
  } else {
    return g_category_state[kIndex].load(std::memory_order_relaxed);
  }
}

inline TraceTimestamp Now() { return ToTraceTimestamp(TickTime::Now()); }

}  // namespace internal

// One event of a category named at run time (LookUpCategory) or by
// TRACE_CATEGORY, at `time`, with the arguments of the trace macros.
template <typename... Args>
void EmitTraceEvent(const TraceCategory& category, const char* name, EventType type,
                    TickTime time, Args&&... args) {
  if (const uint8_t instances = CategoryInstances(category)) {
    internal::EmitEvent(instances, category, name, type, ToTraceTimestamp(time), args...);
  }
}

// A slice from construction to destruction. The end goes to the instances
// that received the begin and still record the category. Made by
// TRACE_EVENT, or directly where a slice is optional:
//
//   std::optional<trace_event::ScopedTraceSlice> slice_;
//   if (TRACE_EVENT_CATEGORY_ENABLED("base"))
//     slice_.emplace(TRACE_CATEGORY("base"), "Scope", [&](EventContext& ctx) {
//       ctx.SetSourceLocation(from_here);
//     });
//
// The arguments are those of the trace macros.
class ScopedTraceSlice {
 public:
  // Begins the slice in `instances` (those that record the category). The
  // category is taken by value and the event begun from the member: a
  // disabled site then stores the category and tests the byte, without
  // reading back a temporary it has just written.
  template <typename... Args>
  ScopedTraceSlice(uint8_t instances, TraceCategory category, const char* name, Args&&... args)
      : category_(category),
        instances_(instances ? internal::EmitEvent(instances, category_, name,
                                                   EventType::kSliceBegin, internal::Now(),
                                                   args...)
                             : uint8_t{0}) {}
  // Begins the slice in every instance that records the category.
  template <typename... Args>
  ScopedTraceSlice(const TraceCategory& category, const char* name, Args&&... args)
      : ScopedTraceSlice(CategoryInstances(category), category, name,
                         std::forward<Args>(args)...) {}
  ScopedTraceSlice(const ScopedTraceSlice&) = delete;
  ScopedTraceSlice& operator=(const ScopedTraceSlice&) = delete;
  ~ScopedTraceSlice() {
    if (instances_) End();
  }

 private:
  void End();

  TraceCategory category_;
  uint8_t instances_;
};

// The two shared event writers. Each makes the thread's tracing state when
// it has none, then writes one event to every active instance whose bit is
// in both `instance_mask` and the category's state byte (nothing for a
// nested call): a slice begin with one string argument, and a legacy event
// {phase, flags, id}.
void TraceSliceBeginWithStringArg(uint8_t instance_mask, size_t category_index,
                                  const char* event_name, EventType type,
                                  const char* annotation_name,
                                  std::string_view annotation_value);
void TraceLegacyPhaseEvent(uint8_t instance_mask, size_t category_index,
                           const char* event_name, EventType type, char phase,
                           uint32_t flags, uint64_t id);

// The instant event "LogMessage" in "log" with the message's location and
// body, when the category is on.
void TraceLogMessage(const char* file, int line, std::string_view body);

}  // namespace base::trace_event

#define VYRO_TRACE_CONCAT_INNER(a, b) a##b
#define VYRO_TRACE_CONCAT(a, b) VYRO_TRACE_CONCAT_INNER(a, b)

// The table index of a category literal, computed at compile time.
#define VYRO_TRACE_CATEGORY_INDEX(category) \
  (std::integral_constant<size_t, ::base::trace_event::CategoryIndex(category)>::value)

// The instances that record the category now (0 when none does).
#define TRACE_EVENT_CATEGORY_INSTANCES(category) \
  (::base::trace_event::internal::SiteInstances<VYRO_TRACE_CATEGORY_INDEX(category)>(category))

#define TRACE_EVENT_CATEGORY_ENABLED(category) (TRACE_EVENT_CATEGORY_INSTANCES(category) != 0)

// The category of a literal, as the event functions take it.
#define TRACE_CATEGORY(category) \
  (::base::trace_event::TraceCategory{VYRO_TRACE_CATEGORY_INDEX(category), category})

// The arguments of a site, evaluated only inside the event's callback.
#define VYRO_TRACE_ARGUMENTS(...)                                    \
  [&](::base::trace_event::EventContext& vyro_trace_context) {      \
    ::base::trace_event::internal::FillArguments(vyro_trace_context \
                                                 __VA_OPT__(, ) __VA_ARGS__); \
  }

#define VYRO_TRACE_EMIT(category, name, type, timestamp, ...)                     \
  do {                                                                            \
    if (const uint8_t vyro_trace_instances = TRACE_EVENT_CATEGORY_INSTANCES(category)) { \
      ::base::trace_event::internal::EmitEvent(                                   \
          vyro_trace_instances,                                                   \
          ::base::trace_event::TraceCategory{VYRO_TRACE_CATEGORY_INDEX(category), \
                                             category},                          \
          name, type, timestamp, VYRO_TRACE_ARGUMENTS(__VA_ARGS__));             \
    }                                                                             \
  } while (0)

// A slice for the rest of the scope.
#define TRACE_EVENT(category, name, ...)                                          \
  ::base::trace_event::ScopedTraceSlice VYRO_TRACE_CONCAT(vyro_trace_slice_, __LINE__)( \
      TRACE_EVENT_CATEGORY_INSTANCES(category),                                   \
      ::base::trace_event::TraceCategory{VYRO_TRACE_CATEGORY_INDEX(category), category}, \
      name, VYRO_TRACE_ARGUMENTS(__VA_ARGS__))

#define TRACE_EVENT_BEGIN(category, name, ...)                                   \
  VYRO_TRACE_EMIT(category, name, ::base::trace_event::EventType::kSliceBegin,    \
                  ::base::trace_event::internal::Now() __VA_OPT__(, ) __VA_ARGS__)
#define TRACE_EVENT_END(category, ...)                                           \
  VYRO_TRACE_EMIT(category, nullptr, ::base::trace_event::EventType::kSliceEnd,   \
                  ::base::trace_event::internal::Now() __VA_OPT__(, ) __VA_ARGS__)
#define TRACE_EVENT_INSTANT(category, name, ...)                                 \
  VYRO_TRACE_EMIT(category, name, ::base::trace_event::EventType::kInstant,       \
                  ::base::trace_event::internal::Now() __VA_OPT__(, ) __VA_ARGS__)

// The same at a given TickTime.
#define TRACE_EVENT_BEGIN_AT(category, name, time, ...)                          \
  VYRO_TRACE_EMIT(category, name, ::base::trace_event::EventType::kSliceBegin,    \
                  ::base::trace_event::ToTraceTimestamp(time) __VA_OPT__(, ) __VA_ARGS__)
#define TRACE_EVENT_END_AT(category, time, ...)                                  \
  VYRO_TRACE_EMIT(category, nullptr, ::base::trace_event::EventType::kSliceEnd,   \
                  ::base::trace_event::ToTraceTimestamp(time) __VA_OPT__(, ) __VA_ARGS__)
#define TRACE_EVENT_INSTANT_AT(category, name, time, ...)                        \
  VYRO_TRACE_EMIT(category, name, ::base::trace_event::EventType::kInstant,       \
                  ::base::trace_event::ToTraceTimestamp(time) __VA_OPT__(, ) __VA_ARGS__)

// An instant event that starts (or continues) the flow `flow_id`, and one
// that terminates it.
#define TRACE_EVENT_INSTANT_FLOW_BEGIN(category, name, flow_id)                         \
  TRACE_EVENT_INSTANT(category, name, [&](::base::trace_event::EventContext& vyro_ctx) { \
    vyro_ctx.AddFlow(flow_id);                                                          \
  })
#define TRACE_EVENT_INSTANT_FLOW_END(category, name, flow_id)                           \
  TRACE_EVENT_INSTANT(category, name, [&](::base::trace_event::EventContext& vyro_ctx) { \
    vyro_ctx.AddTerminatingFlow(flow_id);                                               \
  })

#endif  // BASE_TRACE_EVENT_TRACE_EVENT_H_
