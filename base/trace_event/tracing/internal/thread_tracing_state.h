// The tracing state of one thread: its re-entrancy flag and its writer for
// each tracing instance. Private to the tracing layer; only the owning
// thread touches it.
//
// The state is made on the thread's first trace event and kept in a slot of
// the library's thread-local storage (not a compiler thread-local: those
// allocate behind the scenes on first use, which trace sites in allocation
// and thread-exit paths must not risk). It is destroyed when the thread
// ends, with its writers' incremental state. A thread whose thread-local
// storage is already gone (late in its exit) gets none and traces nothing.
#ifndef BASE_TRACE_EVENT_TRACING_INTERNAL_THREAD_TRACING_STATE_H_
#define BASE_TRACE_EVENT_TRACING_INTERNAL_THREAD_TRACING_STATE_H_

#include <cstdint>
#include <memory>

#include "base/trace_event/tracing/incremental_state.h"
#include "base/trace_event/tracing/track_event_source.h"

namespace base::tracing::internal {

// The thread's writer for one instance.
struct TraceWriterState {
  // The session this writer last wrote for; 0 before the first packet.
  uint64_t session_id = 0;
  // The instance's clear generation when the incremental state was made.
  uint32_t generation = 0;
  uint32_t sequence_id = 0;
  // The next packet is the first of fresh incremental state.
  bool incremental_state_cleared = false;
  std::unique_ptr<IncrementalState> incremental_state;
};

struct ThreadTracingState {
  bool in_trace_event = false;
  TraceWriterState writers[kMaxTracingInstances];
};

// The calling thread's state, made on first use; null once the thread's
// thread-local storage has been torn down.
ThreadTracingState* GetThreadTracingState();

// The calling thread's state, or null when it has none.
ThreadTracingState* FindThreadTracingState();

// A new sequence id, unique in the process (1, 2, 3, ...).
uint32_t NewSequenceId();

}  // namespace base::tracing::internal

#endif  // BASE_TRACE_EVENT_TRACING_INTERNAL_THREAD_TRACING_STATE_H_
