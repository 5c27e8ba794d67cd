// ThreadPoolTaskSource: a source of tasks for a pool of worker threads,
// with TaskSourceTransaction, the scope in which a pool holds a source's
// lock across several operations, and TaskSourceExecutionEnvironment, what
// a worker installs on its thread while it runs one of the source's tasks.
//
// How a pool uses a source (each step may pass null for the transaction, in
// which case the operation takes the source's lock itself):
//
//   if (source->WillRunTask() != TaskSourceRunStatus::kDisallowed) {
//     ThreadPoolTask task = source->TakeTask(nullptr);
//     ... run task under source->GetExecutionEnvironment() ...
//     TaskSourceTransaction transaction(source.get());
//     if (source->DidProcessTask(&transaction) &&
//         source->WillReEnqueue(TickTime::Now(), &transaction)) {
//       ... queue the source again by source->GetSortKey() ...
//     }
//   }
//
// Fields shared by every kind: the five traits bytes (a copy of the
// priority byte is kept for lock-free reads), the lock that guards the
// kind's queues, the source's positions in the pool's immediate and
// delayed priority queues (-1 when absent; kept for the pool, which moves
// them under its own lock) and the execution mode (kSingleThreadExecution
// for a source whose tasks all run on one thread; any other value means
// sequenced).
//
// Threads: every operation may be called from any thread. The sort keys,
// the readiness queries and the priority are lock-free reads; the other
// operations hold the lock (or run inside the caller's transaction, which
// must belong to this source). The caller keeps a reference on the source
// across each call. Reference counted across threads; the count starts at
// 0.
#ifndef BASE_TASK_THREAD_POOL_TASK_SOURCE_H_
#define BASE_TASK_THREAD_POOL_TASK_SOURCE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/allocator/guarded_ptr.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/task/sequence_token.h"
#include "base/task/thread_pool/task.h"
#include "base/task/thread_pool/task_source_sort_key.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/thread_annotations.h"
#include "base/time/tick_time.h"

namespace base {

class SequenceLocalStorageMap;
class SequencedTaskRunner;
class SingleThreadTaskRunner;
class ThreadPoolTaskSource;

// The execution mode of a source whose tasks all run on one thread.
inline constexpr int32_t kSingleThreadExecution = 2;

// What WillRunTask allows: no run, a run with room for more workers, or a
// run that takes the source's last free worker slot.
enum class TaskSourceRunStatus : int32_t {
  kDisallowed = 0,
  kAllowedNotSaturated = 1,
  kAllowedSaturated = 2,
};

// A worker's view of the source whose task it runs; non-owning pointers,
// valid while the worker keeps its reference on the source.
struct TaskSourceExecutionEnvironment {
  SequenceToken token;
  GuardedPtr<SequenceLocalStorageMap> sequence_local_storage;
  GuardedPtr<SingleThreadTaskRunner> single_thread_task_runner;
  GuardedPtr<SequencedTaskRunner> sequenced_task_runner;
};

// Holds a task source's lock for the scope; operations given it do not
// lock again.
class SCOPED_LOCKABLE TaskSourceTransaction {
 public:
  explicit TaskSourceTransaction(ThreadPoolTaskSource* task_source);
  TaskSourceTransaction(const TaskSourceTransaction&) = delete;
  TaskSourceTransaction& operator=(const TaskSourceTransaction&) = delete;
  ~TaskSourceTransaction() UNLOCK_FUNCTION();

  ThreadPoolTaskSource* task_source() const { return task_source_.get(); }

 private:
  GuardedPtr<ThreadPoolTaskSource> task_source_;
};

class ThreadPoolTaskSource : public RefCountedThreadSafe<ThreadPoolTaskSource> {
 public:
  ThreadPoolTaskSource(const ThreadPoolTaskSource&) = delete;
  ThreadPoolTaskSource& operator=(const ThreadPoolTaskSource&) = delete;

  // The operations of every kind, in the order of the operations table.
  virtual TaskSourceExecutionEnvironment GetExecutionEnvironment() = 0;
  // How many more workers could run this source's tasks at once.
  virtual size_t GetRemainingConcurrency() const = 0;
  virtual TaskSourceSortKey GetSortKey() const = 0;
  // The key in the pool's delayed queue: when the next task becomes due.
  virtual TickTime GetDelayedSortKey() const = 0;
  virtual bool HasReadyTasks(TickTime now) const = 0;
  // The pool moves the source from its delayed queue to its immediate one;
  // true when the source was not marked immediate before.
  virtual bool OnBecomeReady() = 0;

 protected:
  friend struct DefaultRefCountedTraits<ThreadPoolTaskSource>;
  virtual ~ThreadPoolTaskSource();

 public:
  // A worker is about to take a task.
  virtual TaskSourceRunStatus WillRunTask() = 0;
  // The next task to run; there must be one.
  virtual ThreadPoolTask TakeTask(TaskSourceTransaction* transaction) = 0;
  // The worker finished the task it took; true when the source has more
  // tasks and must be queued again.
  virtual bool DidProcessTask(TaskSourceTransaction* transaction) = 0;
  // Whether the source goes back into the immediate queue (it has a task
  // ready at `now`) rather than the delayed one.
  virtual bool WillReEnqueue(TickTime now, TaskSourceTransaction* transaction) = 0;
  // Empties the source; the returned task destroys the removed tasks when
  // it runs or is destroyed, outside the source's lock.
  virtual ThreadPoolTask Clear(TaskSourceTransaction* transaction) = 0;

  TaskTraits traits() const { return traits_; }
  uint8_t priority_racy() const { return priority_racy_.load(std::memory_order_relaxed); }
  int32_t execution_mode() const { return execution_mode_; }

  // The pool's bookkeeping, guarded by the pool's own lock.
  int64_t immediate_position() const { return immediate_position_; }
  void set_immediate_position(int64_t position) { immediate_position_ = position; }
  int64_t delayed_position() const { return delayed_position_; }
  void set_delayed_position(int64_t position) { delayed_position_ = position; }

 protected:
  ThreadPoolTaskSource(const TaskTraits& traits, int32_t execution_mode);

  // Holds the source's lock for the scope unless `transaction` already
  // does (it must then belong to this source). Either way the lock is held
  // for the scope, which is what the annotation tells the analysis.
  class SCOPED_LOCKABLE ScopedLockUnlessInTransaction {
   public:
    ScopedLockUnlessInTransaction(ThreadPoolTaskSource* source,
                                  TaskSourceTransaction* transaction)
        EXCLUSIVE_LOCK_FUNCTION(source->lock_);
    ScopedLockUnlessInTransaction(const ScopedLockUnlessInTransaction&) = delete;
    ScopedLockUnlessInTransaction& operator=(const ScopedLockUnlessInTransaction&) = delete;
    ~ScopedLockUnlessInTransaction() UNLOCK_FUNCTION();

   private:
    Lock* const taken_;
  };

 private:
  friend class TaskSourceTransaction;

  const TaskTraits traits_;
  std::atomic<uint8_t> priority_racy_;

 protected:
  // Guards the queues and flags of the concrete kind.
  Lock lock_;

 private:
  int64_t immediate_position_ = -1;
  int64_t delayed_position_ = -1;
  const int32_t execution_mode_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_SOURCE_H_
