// AssociatedThreadId: the record of the thread and sequence that a
// sequence manager, its controller and its task queues are bound to, shared
// by counted reference.
//
//   RefPtr<AssociatedThreadId> thread = AssociatedThreadId::CreateUnbound();
//   ... on the thread that will run the sequence:
//   thread->BindToCurrentThread();
//   ... from any thread:
//   if (thread->IsBoundToCurrentThread()) ...
//
// A record starts unbound (thread id 0, sequence token -1) and is bound
// once, on the thread that will run the sequence; it then keeps that
// thread's id and its sequence token (made for the thread when it had none).
// While some thread runs a task of the sequence synchronously
// (StartSynchronousRun to EndSynchronousRun), the bound thread must not
// touch the sequence: asking IsBoundToCurrentThread or
// CheckSynchronousRunThread there stops the process, and so does a second
// synchronous run or ending one that the caller did not start.
//
// Every field is atomic: posting threads read what the bound thread wrote.
// Binding happens before the record is used from other threads.
#ifndef BASE_TASK_SEQUENCE_MANAGER_ASSOCIATED_THREAD_ID_H_
#define BASE_TASK_SEQUENCE_MANAGER_ASSOCIATED_THREAD_ID_H_

#include <atomic>
#include <cstdint>

#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequence_token.h"

namespace base::sequence_manager {

class AssociatedThreadId : public RefCountedThreadSafe<AssociatedThreadId> {
 public:
  static RefPtr<AssociatedThreadId> CreateUnbound();
  static RefPtr<AssociatedThreadId> CreateBound();

  AssociatedThreadId(const AssociatedThreadId&) = delete;
  AssociatedThreadId& operator=(const AssociatedThreadId&) = delete;

  // Binds the record to the calling thread and its sequence token.
  void BindToCurrentThread();

  // Whether the calling thread is the bound thread (see the header comment
  // for the synchronous-run check).
  bool IsBoundToCurrentThread() const;
  bool IsBound() const { return thread_id_.load(std::memory_order_seq_cst) != 0; }

  // Stops the process when another thread runs the sequence synchronously.
  void CheckSynchronousRunThread() const;

  void StartSynchronousRun();
  void EndSynchronousRun();

  uint32_t thread_id() const { return thread_id_.load(std::memory_order_seq_cst); }
  SequenceToken GetBoundSequenceToken() const;

 private:
  friend class RefCountedThreadSafe<AssociatedThreadId>;
  friend struct DefaultRefCountedTraits<AssociatedThreadId>;

  AssociatedThreadId() = default;
  ~AssociatedThreadId() = default;

  std::atomic<uint32_t> thread_id_{0};
  std::atomic<uint32_t> sync_run_thread_{0};
  std::atomic<int32_t> sequence_token_{-1};
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_ASSOCIATED_THREAD_ID_H_
