/*
 * Hands out sequence and task tokens from two process-wide counters and keeps the current ones per
 * thread. A TaskScope installs the values for one task and puts the earlier ones back when it
 * ends, so scopes can nest. The query functions read the calling thread's slots and need no lock.
 */
#include "base/task/sequence_token.h"

#include <atomic>
#include <cstdint>

#include "base/threading/thread_local_pointer.h"

namespace base {

namespace {

constinit std::atomic<int32_t> g_sequence_token_generator{0};
constinit std::atomic<int32_t> g_task_token_generator{0};

// Per-thread values kept in pointer-sized slots whose initial null stands
// for the initial value: tokens are stored plus one (so null is -1), and
// the flags word holds the two booleans as differences from their initial
// values.
constinit ThreadLocalPointer<void> g_current_sequence_token;
constinit ThreadLocalPointer<void> g_current_task_token;
constinit ThreadLocalPointer<void> g_current_task_flags;

// Set when the task is not bound to its thread, so the empty word of a new thread reads as bound
// and not synchronous.
constexpr uintptr_t kNotThreadBound = 1;
constexpr uintptr_t kRunningSynchronously = 2;

int32_t LoadToken(const ThreadLocalPointer<void>& slot) {
  return static_cast<int32_t>(static_cast<int64_t>(reinterpret_cast<intptr_t>(slot.Get())) - 1);
}

// Token 0 is stored as 1 and the invalid -1 as null. The sum is done in 64 bits, so the largest
// 32-bit token does not overflow.
void StoreToken(ThreadLocalPointer<void>& slot, int32_t token) {
  slot.Set(reinterpret_cast<void*>(static_cast<intptr_t>(int64_t{token} + 1)));
}

uintptr_t LoadFlags() { return reinterpret_cast<uintptr_t>(g_current_task_flags.Get()); }

void StoreFlags(bool is_thread_bound, bool is_running_synchronously) {
  const uintptr_t flags = (is_thread_bound ? 0 : kNotThreadBound) |
                          (is_running_synchronously ? kRunningSynchronously : 0);
  g_current_task_flags.Set(reinterpret_cast<void*>(flags));
}

}  // namespace

SequenceToken SequenceToken::Create() {
  return SequenceToken(g_sequence_token_generator.fetch_add(1, std::memory_order_seq_cst));
}

// Outside a scope the thread gets its own token on the first call and keeps it, so later calls
// return the same one.
SequenceToken SequenceToken::GetForCurrentThread() {
  const SequenceToken current(LoadToken(g_current_sequence_token));
  if (current.IsValid()) return current;
  const SequenceToken created = Create();
  StoreToken(g_current_sequence_token, created.token_);
  return created;
}

TaskToken TaskToken::Create() {
  return TaskToken(g_task_token_generator.fetch_add(1, std::memory_order_seq_cst));
}

// Creates nothing: a thread that runs no task gets the token for -1.
TaskToken TaskToken::GetForCurrentThread() { return TaskToken(LoadToken(g_current_task_token)); }

bool CurrentTaskIsThreadBound() { return (LoadFlags() & kNotThreadBound) == 0; }

bool CurrentTaskIsRunningSynchronously() { return (LoadFlags() & kRunningSynchronously) != 0; }

namespace internal {

// The initialisers save the old values before the body overwrites the slots. Reading the sequence
// token may create one for the thread, which the destructor then restores.
TaskScope::TaskScope(SequenceToken sequence_token, bool is_thread_bound,
                     bool is_running_synchronously)
    : previous_task_token_(TaskToken::GetForCurrentThread()),
      previous_sequence_token_(SequenceToken::GetForCurrentThread()),
      previous_task_is_thread_bound_(CurrentTaskIsThreadBound()),
      previous_task_is_running_synchronously_(CurrentTaskIsRunningSynchronously()) {
  StoreToken(g_current_task_token, TaskToken::Create().token_);
  StoreToken(g_current_sequence_token, sequence_token.token_);
  StoreFlags(is_thread_bound, is_running_synchronously);
}

// Must run on the thread that made the scope, with inner scopes ended first, or the wrong values
// would be put back.
TaskScope::~TaskScope() {
  StoreToken(g_current_task_token, previous_task_token_.token_);
  StoreToken(g_current_sequence_token, previous_sequence_token_.token_);
  StoreFlags(previous_task_is_thread_bound_, previous_task_is_running_synchronously_);
}

}  // namespace internal

}  // namespace base
