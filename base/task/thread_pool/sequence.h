// ThreadPoolSequence: the task source whose tasks run one at a time, each
// the earliest of its tasks to become ready.
//
//   RefPtr<ThreadPoolSequence> sequence =
//       MakeRefCounted<ThreadPoolSequence>(traits, runner, 0);
//   if (sequence->PushImmediateTask(std::move(task), nullptr)) {
//     ... queue the sequence in the pool's immediate queue ...
//   }
//
// Tasks. Immediate tasks wait in a ring deque in posting order, delayed
// ones in a heap by latest run time and then sequence number. TakeTask
// takes the front immediate task when it was queued no later than the
// latest run time of the delayed top (ties go to the immediate task), the
// delayed top otherwise; the caller takes a task only when one is ready.
// After each push and each take that leaves a task, the ready times are
// brought up to date: with immediate tasks the sequence is ready now
// (earliest ready time 0) and its latest ready time is the front's queue
// time or, when earlier, the delayed top's latest run time; with delayed
// tasks only, both come from the delayed top.
//
// One worker at a time: WillRunTask marks the sequence as having a worker
// (GetRemainingConcurrency is always 1) and DidProcessTask clears the mark,
// answering whether the sequence has tasks left and must be queued again.
// The "immediate" mark says the sequence sits in (or is bound for) the
// pool's immediate queue rather than its delayed one.
//
// The runner. The sequence may know the runner that posts to it (execution
// mode kSingleThreadExecution: a SingleThreadTaskRunner; otherwise a
// SequencedTaskRunner). While the sequence has tasks or a worker it holds a
// reference on that runner, taken by the first push and dropped when
// DidProcessTask finds the sequence empty, when Clear empties a sequence
// that has no worker, and at destruction.
//
// Threads: as ThreadPoolTaskSource. The token, the priority, both ready
// times and the immediate mark are read without the lock; everything else
// is guarded by it.
#ifndef BASE_TASK_THREAD_POOL_SEQUENCE_H_
#define BASE_TASK_THREAD_POOL_SEQUENCE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/allocator/guarded_ptr.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequence_token.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool/delayed_task_heap.h"
#include "base/task/thread_pool/sequence_local_storage_map.h"
#include "base/task/thread_pool/task.h"
#include "base/task/thread_pool/task_deque.h"
#include "base/task/thread_pool/task_source.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/thread_annotations.h"
#include "base/time/tick_time.h"

namespace base {

class ThreadPoolSequence : public ThreadPoolTaskSource {
 public:
  // `task_runner` may be null; with kSingleThreadExecution it must be a
  // SingleThreadTaskRunner.
  ThreadPoolSequence(const TaskTraits& traits, SequencedTaskRunner* task_runner,
                     int32_t execution_mode);

  TaskSourceExecutionEnvironment GetExecutionEnvironment() override;
  size_t GetRemainingConcurrency() const override;
  TaskSourceSortKey GetSortKey() const override;
  TickTime GetDelayedSortKey() const override;
  bool HasReadyTasks(TickTime now) const override;
  bool OnBecomeReady() override;
  TaskSourceRunStatus WillRunTask() override;
  ThreadPoolTask TakeTask(TaskSourceTransaction* transaction) override;
  bool DidProcessTask(TaskSourceTransaction* transaction) override;
  bool WillReEnqueue(TickTime now, TaskSourceTransaction* transaction) override;
  ThreadPoolTask Clear(TaskSourceTransaction* transaction) override;

  // Appends an immediate task (delayed_run_time 0). True when the caller
  // must queue the sequence in its immediate queue: it has no worker and
  // was not marked immediate (it is now).
  bool PushImmediateTask(ThreadPoolTask task, TaskSourceTransaction* transaction);
  // Adds a delayed task. True when the caller must queue the sequence in
  // its delayed queue or move it there: it has no worker, is not marked
  // immediate, and the task became the earliest delayed one.
  bool PushDelayedTask(ThreadPoolTask task, TaskSourceTransaction* transaction);

  SequenceToken token() const { return token_; }
  // When the next task is ready at the earliest (0: now).
  TickTime earliest_ready_time() const {
    return earliest_ready_time_.load(std::memory_order_relaxed);
  }
  bool is_immediate() const { return is_immediate_.load(std::memory_order_relaxed); }

  // Test views; they take the lock.
  bool IsEmptyForTesting();
  bool HasWorkerForTesting();
  bool HoldsRunnerReferenceForTesting();
  size_t QueueCapacityForTesting();

 private:
  ~ThreadPoolSequence() override;

  bool IsEmpty() const EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    return queue_.empty() && delayed_queue_.empty();
  }
  void HoldRunnerReference() EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // The ready times of the current tasks; at least one must be queued.
  void UpdateReadyTimes() EXCLUSIVE_LOCKS_REQUIRED(lock_);

  const SequenceToken token_;
  const GuardedPtr<SequencedTaskRunner> task_runner_;
  // The reference on task_runner_ held while the sequence has tasks or a
  // worker.
  RefPtr<SequencedTaskRunner> runner_reference_ GUARDED_BY(lock_);
  ThreadPoolTaskDeque queue_ GUARDED_BY(lock_);
  ThreadPoolDelayedTaskHeap delayed_queue_ GUARDED_BY(lock_);
  std::atomic<TickTime> latest_ready_time_{TickTime()};
  std::atomic<TickTime> earliest_ready_time_{TickTime()};
  bool has_worker_ GUARDED_BY(lock_) = false;
  std::atomic<bool> is_immediate_{false};
  SequenceLocalStorageMap sequence_local_storage_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_SEQUENCE_H_
