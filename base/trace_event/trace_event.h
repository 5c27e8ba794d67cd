// Trace sites: slices, instant events and flows that the library emits.
//
//   TRACE_EVENT("base", "DumpWithoutCrashing");   // a slice for the scope
//   if (TRACE_EVENT_CATEGORY_ENABLED("wakeup.flow,toplevel.flow"))
//     TRACE_EVENT_INSTANT_FLOW_BEGIN("wakeup.flow,toplevel.flow",
//                                    "WaitableEvent::Signal", flow_id);
//
// Categories are named by their static string. A site whose category is off
// costs one test and records nothing. No tracing session is ever active in
// this process, so every category reads as off and the sites record
// nothing. Trace sites may run on any thread.
#ifndef BASE_TRACE_EVENT_TRACE_EVENT_H_
#define BASE_TRACE_EVENT_TRACE_EVENT_H_

#include <cstdint>

#include "base/location.h"

namespace base::trace_event {

// Whether any active tracing session records `category`.
inline bool IsCategoryEnabled(const char* /*category*/) { return false; }

// The per-process identifier that flow ids of object addresses are combined
// with, so that flows from two processes never share an id.
inline uint64_t PerProcessFlowIdSeed() { return 0; }

// A flow id for an object: its address combined with the per-process seed.
inline uint64_t FlowIdForPointer(const void* pointer) {
  return reinterpret_cast<uintptr_t>(pointer) ^ PerProcessFlowIdSeed();
}

// An instant event that starts the flow `flow_id`, or that terminates it.
inline void EmitInstantFlowBegin(const char* /*category*/, const char* /*name*/,
                                 uint64_t /*flow_id*/) {}
inline void EmitInstantFlowEnd(const char* /*category*/, const char* /*name*/,
                               uint64_t /*flow_id*/) {}

// A slice from construction to destruction.
class ScopedTraceSlice {
 public:
  ScopedTraceSlice(const char* /*category*/, const char* /*name*/) {}
  // The same, with `location` as the event's source location.
  ScopedTraceSlice(const char* /*category*/, const char* /*name*/,
                   const SourceLocation& /*location*/) {}
  ScopedTraceSlice(const ScopedTraceSlice&) = delete;
  ScopedTraceSlice& operator=(const ScopedTraceSlice&) = delete;
  ~ScopedTraceSlice() = default;
};

}  // namespace base::trace_event

#define VYRO_TRACE_CONCAT_INNER(a, b) a##b
#define VYRO_TRACE_CONCAT(a, b) VYRO_TRACE_CONCAT_INNER(a, b)

#define TRACE_EVENT_CATEGORY_ENABLED(category) \
  ::base::trace_event::IsCategoryEnabled(category)

#define TRACE_EVENT(category, name)                 \
  ::base::trace_event::ScopedTraceSlice VYRO_TRACE_CONCAT( \
      vyro_trace_slice_, __LINE__)(category, name)

#define TRACE_EVENT_INSTANT_FLOW_BEGIN(category, name, flow_id) \
  ::base::trace_event::EmitInstantFlowBegin(category, name, flow_id)

#define TRACE_EVENT_INSTANT_FLOW_END(category, name, flow_id) \
  ::base::trace_event::EmitInstantFlowEnd(category, name, flow_id)

#endif  // BASE_TRACE_EVENT_TRACE_EVENT_H_
