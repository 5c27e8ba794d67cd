/*
 * Keeps immediate and delayed tasks in two queues behind one lock and tells callers, through
 * return values, when they must queue the sequence. A push adds its task, refreshes the ready
 * times and reports whether queueing is needed. A worker goes through WillRunTask, TakeTask and
 * DidProcessTask, and WillReEnqueue then tells whether a remaining task is ready now. Methods
 * given a transaction take the lock only when that transaction does not already cover it.
 */
#include "base/task/thread_pool/sequence.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/single_thread_task_runner.h"

namespace base {

namespace {

// The tasks that Clear took out of a sequence. They are destroyed, when the
// clearing task runs or is destroyed, immediate ones front to back first,
// then delayed ones in heap order.
struct ClearedTasks {
  ClearedTasks(ThreadPoolTaskDeque queue, ThreadPoolDelayedTaskHeap delayed_queue)
      : queue(std::move(queue)), delayed_queue(std::move(delayed_queue)) {}
  ClearedTasks(const ClearedTasks&) = delete;
  ClearedTasks& operator=(const ClearedTasks&) = delete;
  // Members are destroyed in reverse order of declaration, which would end the delayed tasks
  // first. Moving the deque into an inner scope ends the immediate tasks before the loop starts,
  // and the loop replaces the heap's array order with heap order.
  ~ClearedTasks() {
    { ThreadPoolTaskDeque immediate = std::move(queue); }
    while (!delayed_queue.empty()) delayed_queue.TakeTop();
  }

  ThreadPoolTaskDeque queue;
  ThreadPoolDelayedTaskHeap delayed_queue;
};

// Running the clearing task ends the tasks' lifetime here.
void DestroyClearedTasks(std::unique_ptr<ClearedTasks>) {}

}  // namespace

ThreadPoolSequence::ThreadPoolSequence(const TaskTraits& traits,
                                       SequencedTaskRunner* task_runner,
                                       int32_t execution_mode)
    : ThreadPoolTaskSource(traits, execution_mode),
      token_(SequenceToken::Create()),
      task_runner_(task_runner) {}

ThreadPoolSequence::~ThreadPoolSequence() = default;

TaskSourceExecutionEnvironment ThreadPoolSequence::GetExecutionEnvironment() {
  TaskSourceExecutionEnvironment environment;
  environment.token = token_;
  // This points into the sequence itself, so the environment must not be used after the sequence
  // is gone.
  environment.sequence_local_storage = &sequence_local_storage_;
  if (execution_mode() == kSingleThreadExecution) {
    environment.single_thread_task_runner =
        static_cast<SingleThreadTaskRunner*>(task_runner_.get());
  } else {
    environment.sequenced_task_runner = task_runner_.get();
  }
  return environment;
}

size_t ThreadPoolSequence::GetRemainingConcurrency() const { return 1; }

TaskSourceSortKey ThreadPoolSequence::GetSortKey() const {
  return TaskSourceSortKey{priority_racy(), 0,
                           latest_ready_time_.load(std::memory_order_relaxed)};
}

TickTime ThreadPoolSequence::GetDelayedSortKey() const {
  return latest_ready_time_.load(std::memory_order_relaxed);
}

// A delayed top with an earliest run time of 100 makes this false at 99 and true at 100. Emptying
// the sequence does not reset the stored time, so the answer has meaning only while tasks are
// queued.
bool ThreadPoolSequence::HasReadyTasks(TickTime now) const {
  return now >= earliest_ready_time_.load(std::memory_order_relaxed);
}

bool ThreadPoolSequence::OnBecomeReady() {
  // The exchange sets the mark and reads its old value in one step, so of several concurrent
  // callers only the one that changed it gets true.
  return !is_immediate_.exchange(true, std::memory_order_relaxed);
}

TaskSourceRunStatus ThreadPoolSequence::WillRunTask() {
  AutoLock hold(lock_);
  // Until DidProcessTask clears this, both push methods return false: the worker learns of new
  // tasks from DidProcessTask, and a pusher must not queue the sequence a second time.
  has_worker_ = true;
  return TaskSourceRunStatus::kAllowedSaturated;
}

ThreadPoolTask ThreadPoolSequence::TakeTask(TaskSourceTransaction* transaction) {
  ScopedLockUnlessInTransaction hold(this, transaction);
  CHECK(!IsEmpty()) << "a task was taken from an empty sequence";

  bool take_immediate = delayed_queue_.empty();
  if (!take_immediate && !queue_.empty()) {
    // With the front queued at 50, a delayed top whose latest run time is 60 waits, while one at
    // 40 goes first.
    take_immediate =
        queue_.front().queue_time <= delayed_queue_.top().latest_delayed_run_time();
  }
  ThreadPoolTask task = take_immediate ? queue_.TakeFront() : delayed_queue_.TakeTop();
  // The guard is needed because UpdateReadyTimes reads the delayed top when there are no immediate
  // tasks, and top() stops the process on an empty heap.
  if (!IsEmpty()) UpdateReadyTimes();
  return task;
}

bool ThreadPoolSequence::DidProcessTask(TaskSourceTransaction* transaction) {
  // Released after the lock when this call took it: the runner's last
  // reference may go with it.
  RefPtr<SequencedTaskRunner> released;
  {
    ScopedLockUnlessInTransaction hold(this, transaction);
    has_worker_ = false;
    // With tasks left, the immediate mark and the runner reference stay as they are; WillReEnqueue
    // may clear the mark afterwards.
    if (!IsEmpty()) return true;
    is_immediate_.store(false, std::memory_order_relaxed);
    released = std::move(runner_reference_);
  }
  return false;
}

bool ThreadPoolSequence::WillReEnqueue(TickTime now, TaskSourceTransaction* transaction) {
  ScopedLockUnlessInTransaction hold(this, transaction);
  // The check and the clearing of the mark share one hold of the lock. Otherwise an immediate push
  // could land between them, find the mark still set and return false, and the mark would then be
  // cleared with nobody told to queue the sequence.
  const bool ready = HasReadyTasks(now);
  if (!ready) is_immediate_.store(false, std::memory_order_relaxed);
  return ready;
}

ThreadPoolTask ThreadPoolSequence::Clear(TaskSourceTransaction* transaction) {
  RefPtr<SequencedTaskRunner> released;
  std::unique_ptr<ClearedTasks> cleared;
  {
    ScopedLockUnlessInTransaction hold(this, transaction);
    // This must look at the queues before the next statement moves them out. When a worker is
    // present the reference stays, and DidProcessTask drops it once it finds the sequence empty.
    if (!IsEmpty() && !has_worker_) released = std::move(runner_reference_);
    cleared = std::make_unique<ClearedTasks>(std::move(queue_), std::move(delayed_queue_));
  }
  // The clearing task's sequence number is the low 32 bits of this address read as signed:
  // 0x1F0000010 gives 0xF0000010, which is -268435440.
  const auto address = reinterpret_cast<uintptr_t>(this);
  return ThreadPoolTask(
      FIXED_LOCATION("Clear", "..\\..\\base\\task\\thread_pool\\sequence.cc", 310),
      BindOnce(&DestroyClearedTasks, std::move(cleared)), TickTime(), TimeSpan(), TimeSpan(),
      static_cast<int32_t>(static_cast<uint32_t>(address)));
}

bool ThreadPoolSequence::PushImmediateTask(ThreadPoolTask task,
                                           TaskSourceTransaction* transaction) {
  CHECK(!task.is_delayed()) << "a delayed task was pushed as an immediate one";
  ScopedLockUnlessInTransaction hold(this, transaction);
  HoldRunnerReference();
  queue_.PushBack(std::move(task));
  UpdateReadyTimes();
  // A worker makes this return before the exchange, so the push leaves the mark untouched. Without
  // a worker, the first of two pushes in a row sets the mark and gets true, and the second gets
  // false.
  if (has_worker_) return false;
  return !is_immediate_.exchange(true, std::memory_order_relaxed);
}

bool ThreadPoolSequence::PushDelayedTask(ThreadPoolTask task,
                                         TaskSourceTransaction* transaction) {
  CHECK(task.is_delayed()) << "an immediate task was pushed as a delayed one";
  ScopedLockUnlessInTransaction hold(this, transaction);
  HoldRunnerReference();
  // Computed before the push, which moves the task away and may make it the top itself. The
  // comparison is strict: against a top at latest time 100 with sequence number 5, a task at 100
  // with number 4 is earliest, another with 5 is not.
  const bool earliest =
      delayed_queue_.empty() || ThreadPoolDelayedTaskHeap::ComesBefore(task, delayed_queue_.top());
  delayed_queue_.Push(std::move(task));
  UpdateReadyTimes();
  // A set immediate mark also gives false, because the sequence's place in the immediate queue
  // must not be traded for one in the delayed queue.
  return earliest && !has_worker_ && !is_immediate_.load(std::memory_order_relaxed);
}

bool ThreadPoolSequence::IsEmptyForTesting() {
  AutoLock hold(lock_);
  return IsEmpty();
}

bool ThreadPoolSequence::HasWorkerForTesting() {
  AutoLock hold(lock_);
  return has_worker_;
}

bool ThreadPoolSequence::HoldsRunnerReferenceForTesting() {
  AutoLock hold(lock_);
  return static_cast<bool>(runner_reference_);
}

size_t ThreadPoolSequence::QueueCapacityForTesting() {
  AutoLock hold(lock_);
  return queue_.capacity();
}

void ThreadPoolSequence::HoldRunnerReference() {
  // Later pushes find the reference already held and change nothing; without a runner it stays
  // null.
  if (!runner_reference_ && task_runner_) runner_reference_ = task_runner_.get();
}

void ThreadPoolSequence::UpdateReadyTimes() {
  if (queue_.empty()) {
    // Both times come from this one task. The heap is ordered by latest run time, so the earliest
    // run times of the tasks below the top are not considered.
    const ThreadPoolTask& top = delayed_queue_.top();
    latest_ready_time_.store(top.latest_delayed_run_time(), std::memory_order_relaxed);
    earliest_ready_time_.store(top.earliest_delayed_run_time(), std::memory_order_relaxed);
    return;
  }
  TickTime latest = queue_.front().queue_time;
  if (!delayed_queue_.empty()) {
    // A front queued at 50 with a delayed top at 40 gives a latest ready time of 40, matching the
    // task that TakeTask would pick next.
    latest = std::min(latest, delayed_queue_.top().latest_delayed_run_time());
  }
  latest_ready_time_.store(latest, std::memory_order_relaxed);
  earliest_ready_time_.store(TickTime(), std::memory_order_relaxed);
}

}  // namespace base
