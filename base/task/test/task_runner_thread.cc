/*
 * Runs posted closures on one worker thread from a map ordered by run time. Posting methods turn
 * delays and times into a key and insert it under a lock; the worker takes due entries from the
 * front, unlocks to run each, and sleeps on a condition variable until the next is due or a post
 * wakes it. Stopping sets flags under the same lock, lets the worker finish what is due, and then
 * joins it.
 */
#include "base/task/test/task_runner_thread.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/thread_annotations.h"
#include "base/time/tick_time.h"

namespace base::test {

class TaskRunnerThread::Runner : public SingleThreadTaskRunner {
 public:
  Runner() : wake_up_(&lock_) {}

  bool PostDelayedTask(const SourceLocation& /*from_here*/, OnceClosure task,
                       TimeSpan delay) override {
    const TickTime now = TickTime::Now();
    return Enqueue(delay > TimeSpan() ? now + delay : now, std::move(task));
  }
  bool PostNonNestableDelayedTask(const SourceLocation& from_here, OnceClosure task,
                                  TimeSpan delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  DelayedTaskHandle PostCancelableDelayedTask(const SourceLocation& /*from_here*/,
                                              OnceClosure /*task*/, TimeSpan /*delay*/) override {
    return DelayedTaskHandle();
  }
  DelayedTaskHandle PostCancelableDelayedTaskAt(const SourceLocation& /*from_here*/,
                                                OnceClosure /*task*/, TickTime /*run_time*/,
                                                DelayPolicy /*policy*/) override {
    return DelayedTaskHandle();
  }
  bool PostDelayedTaskAt(const SourceLocation& /*from_here*/, OnceClosure task,
                         TickTime delayed_run_time, DelayPolicy /*policy*/) override {
    const TickTime now = TickTime::Now();
    // A time already past becomes the present, so such a post cannot overtake one queued earlier:
    // asked for 90 ms at 100 ms, it is keyed 100, behind a task keyed 95.
    return Enqueue(delayed_run_time > now ? delayed_run_time : now, std::move(task));
  }
  bool RunOrPostTask(const SourceLocation& from_here, OnceClosure task) override {
    return PostTask(from_here, std::move(task));
  }
  bool RunsTasksInCurrentSequence() const override { return BelongsToCurrentThread(); }
  bool DeleteOrReleaseSoon(const SourceLocation& from_here, void (*deleter)(const void*),
                           const void* object) override {
    return PostTask(from_here,
                    BindOnce([](void (*run)(const void*), const void* target) { run(target); },
                             deleter, object));
  }
  bool BelongsToCurrentThread() const override {
    // The id is 0 until the worker stores its own, and no running Windows thread has id 0, so the
    // answer is false before then.
    return ::GetCurrentThreadId() == thread_id_.load(std::memory_order_acquire);
  }

  // On the worker: runs due tasks until stopped.
  void Run(PlatformThreadId thread_id) {
    thread_id_.store(thread_id, std::memory_order_release);
    std::map<Key, OnceClosure> dropped;
    {
      AutoLock hold(lock_);
      for (;;) {
        const TickTime now = TickTime::Now();
        // Due tasks come before the stop flag, so stopping still drains them: with a stop at 100
        // ms, a task keyed 90 runs and one keyed 150 is dropped.
        if (!queue_.empty() && queue_.begin()->first.run_time <= now) {
          // Taken out of the map before unlocking, because posts may change the map while the task
          // runs. The task may itself post here, which needs the lock.
          OnceClosure task = std::move(queue_.begin()->second);
          queue_.erase(queue_.begin());
          AutoUnlock release(lock_);
          std::move(task).Run();
          continue;
        }
        if (stopping_) break;
        if (queue_.empty()) {
          wake_up_.Wait();
        } else {
          // At least a millisecond: shorter waits return at once.
          const TimeSpan wait = queue_.begin()->first.run_time - now;
          wake_up_.TimedWait(wait < TimeSpan::FromMilliseconds(1)
                                 ? TimeSpan::FromMilliseconds(1)
                                 : wait);
        }
      }
      dropped.swap(queue_);
    }
    // The tasks that were not due are destroyed here, on the worker, outside
    // the lock.
  }

  // Refuses posts from now on and lets Run end once no task is due.
  void Stop() {
    AutoLock hold(lock_);
    accepting_ = false;
    stopping_ = true;
    wake_up_.Signal();
  }

 private:
  // Compared member by member in this order, so run_time must stay first: (100, 7) comes before
  // (100, 8), and both before (120, 3). The number also keeps keys unique; without it the map
  // would refuse a second task with the same run time.
  struct Key {
    TickTime run_time;
    uint64_t sequence_number;
    auto operator<=>(const Key&) const = default;
  };

  ~Runner() override = default;

  bool Enqueue(TickTime run_time, OnceClosure task) {
    {
      AutoLock hold(lock_);
      if (accepting_) {
        queue_.emplace(Key{run_time, next_sequence_number_++}, std::move(task));
        // Signalled for every accepted post, as the new task may be due before the one the worker
        // is sleeping towards.
        wake_up_.Signal();
        return true;
      }
    }
    // Refused: `task` is destroyed on return, outside the lock.
    return false;
  }

  std::atomic<PlatformThreadId> thread_id_{0};
  Lock lock_;
  ConditionVariable wake_up_;
  bool accepting_ GUARDED_BY(lock_) = true;
  bool stopping_ GUARDED_BY(lock_) = false;
  uint64_t next_sequence_number_ GUARDED_BY(lock_) = 0;
  std::map<Key, OnceClosure> queue_ GUARDED_BY(lock_);
};

TaskRunnerThread::TaskRunnerThread(std::string_view name)
    : name_(name), runner_(MakeRefCounted<Runner>()), task_runner_(runner_) {
  CHECK(PlatformThread::CreateWithType(0, this, &handle_, ThreadType::kNormalDefault,
                                       kMessagePumpTypeDefault));
  // The first task runs once the worker runs with its defaults in place.
  RunAndWait(BindOnce([](PlatformThreadId* id) { *id = PlatformThread::CurrentId(); },
                      &thread_id_));
}

TaskRunnerThread::~TaskRunnerThread() { Stop(); }

void TaskRunnerThread::ThreadMain() {
  PlatformThread::SetName(name_);
  // Outlives the call to Run, so the defaults are still in place while the dropped tasks are
  // destroyed.
  SingleThreadTaskRunner::CurrentDefaultScope defaults(task_runner_);
  runner_->Run(PlatformThread::CurrentId());
}

void TaskRunnerThread::Flush() { RunAndWait(BindOnce([] {})); }

void TaskRunnerThread::RunAndWait(OnceClosure task) {
  // Lives on this stack, so the call must not return before the signal. An accepted task is due at
  // once, so a stop cannot drop it and leave the wait hanging; a refused one is not waited for.
  WaitableEvent done(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
  const bool posted = task_runner_->PostTask(
      FROM_HERE, BindOnce(
                     [](OnceClosure run, WaitableEvent* finished) {
                       std::move(run).Run();
                       finished->Signal();
                     },
                     std::move(task), &done));
  if (posted) done.Wait();
}

void TaskRunnerThread::Stop() {
  if (stopped_) return;
  stopped_ = true;
  runner_->Stop();
  PlatformThread::Join(handle_);
}

}  // namespace base::test
