/*
 * Records which thread and sequence something is bound to, and which thread, if any, is running
 * the sequence synchronously. Binding fills in the token and the thread id; a synchronous run
 * claims sync_run_thread_ and gives it back, with 0 standing for no such run.
 */
#include "base/task/sequence_manager/associated_thread_id.h"

#include <windows.h>

#include "base/check.h"

namespace base::sequence_manager {

RefPtr<AssociatedThreadId> AssociatedThreadId::CreateUnbound() {
  return RefPtr<AssociatedThreadId>(new AssociatedThreadId());
}

RefPtr<AssociatedThreadId> AssociatedThreadId::CreateBound() {
  RefPtr<AssociatedThreadId> record = CreateUnbound();
  record->BindToCurrentThread();
  return record;
}

void AssociatedThreadId::BindToCurrentThread() {
  // The token is stored before the thread id. A thread that sees a nonzero id, which is what
  // IsBound tests, therefore also sees the token.
  sequence_token_.store(SequenceToken::GetForCurrentThread().ToInternalValue(),
                        std::memory_order_seq_cst);
  thread_id_.store(::GetCurrentThreadId(), std::memory_order_seq_cst);
}

bool AssociatedThreadId::IsBoundToCurrentThread() const {
  const uint32_t current = ::GetCurrentThreadId();
  // Other threads get a plain false here, so the check below can stop only the bound thread.
  if (thread_id_.load(std::memory_order_seq_cst) != current) return false;
  CHECK(sync_run_thread_.load(std::memory_order_seq_cst) == 0)
      << "the sequence runs a task synchronously on another thread";
  return true;
}

void AssociatedThreadId::CheckSynchronousRunThread() const {
  const uint32_t running = sync_run_thread_.load(std::memory_order_seq_cst);
  CHECK(running == 0 || running == ::GetCurrentThreadId())
      << "the sequence runs a task synchronously on another thread";
}

void AssociatedThreadId::StartSynchronousRun() {
  // The exchange succeeds only from 0, so claiming is one atomic step and a second run, even from
  // the same thread, stops the process.
  uint32_t expected = 0;
  CHECK(sync_run_thread_.compare_exchange_strong(expected, ::GetCurrentThreadId(),
                                                 std::memory_order_seq_cst))
      << "the sequence already runs a task synchronously";
}

void AssociatedThreadId::EndSynchronousRun() {
  uint32_t expected = ::GetCurrentThreadId();
  CHECK(sync_run_thread_.compare_exchange_strong(expected, 0, std::memory_order_seq_cst))
      << "ending a synchronous run that the calling thread did not start";
}

SequenceToken AssociatedThreadId::GetBoundSequenceToken() const {
  return SequenceToken::FromInternalValue(sequence_token_.load(std::memory_order_seq_cst));
}

}  // namespace base::sequence_manager
