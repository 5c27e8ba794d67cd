#include "base/trace_event/tracing/internal/thread_tracing_state.h"

#include <windows.h>

#include <atomic>

#include "base/check.h"

namespace base::tracing::internal {

namespace {

constexpr DWORD kNoIndex = TLS_OUT_OF_INDEXES;
std::atomic<DWORD> g_tls_index{kNoIndex};
std::atomic<uint32_t> g_last_sequence_id{0};

// The process's one OS TLS index for the thread state, allocated on first
// use and never freed; a thread that loses the race to publish frees its own.
DWORD TlsIndex() {
  DWORD index = g_tls_index.load(std::memory_order_acquire);
  if (index != kNoIndex) return index;
  DWORD fresh = ::TlsAlloc();
  CHECK(fresh != kNoIndex);
  if (g_tls_index.compare_exchange_strong(index, fresh,
                                          std::memory_order_acq_rel)) {
    return fresh;
  }
  ::TlsFree(fresh);
  return index;
}

}  // namespace

ThreadTracingState* FindThreadTracingState() {
  const DWORD index = g_tls_index.load(std::memory_order_acquire);
  if (index == kNoIndex) return nullptr;
  return static_cast<ThreadTracingState*>(::TlsGetValue(index));
}

ThreadTracingState& GetThreadTracingState() {
  const DWORD index = TlsIndex();
  auto* state = static_cast<ThreadTracingState*>(::TlsGetValue(index));
  if (state) return *state;
  state = new ThreadTracingState();
  CHECK(::TlsSetValue(index, state));
  return *state;
}

uint32_t NewSequenceId() {
  return g_last_sequence_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace base::tracing::internal
