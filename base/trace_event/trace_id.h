// Process-unique trace ids, such as the ids of message and data pipes.
//
// A random 64-bit seed is drawn once per process; each call returns the
// seed XOR the previous value of a 32-bit atomic counter (sign-extended)
// that the call increments, so two consecutive ids differ in their low bit.
// Any thread may call.
#ifndef BASE_TRACE_EVENT_TRACE_ID_H_
#define BASE_TRACE_EVENT_TRACE_ID_H_

#include <cstdint>

namespace base::trace_event {

uint64_t NewProcessUniqueTraceId();

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_TRACE_ID_H_
