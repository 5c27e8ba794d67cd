/*
 * Checks the worker thread's ordering, its default runners, and what stopping does to due, delayed
 * and late posts. Tasks write numbers to a journal, and the tests compare its contents once an
 * event or a join shows that the worker has finished with them.
 */
#include "base/task/test/task_runner_thread.h"

#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time_span.h"
#include "gtest/gtest.h"

namespace base::test {
namespace {

// Locked because the worker adds entries while the test thread may read them; entries() hands back
// a copy, so the comparison runs outside the lock.
class Journal {
 public:
  void Add(int entry) {
    AutoLock hold(lock_);
    entries_.push_back(entry);
  }
  std::vector<int> entries() const {
    AutoLock hold(lock_);
    return entries_;
  }

 private:
  mutable Lock lock_;
  std::vector<int> entries_;
};

TEST(TaskRunnerThreadTest, RunsTasksInRunTimeThenPostingOrderWithItsRunnerAsDefault) {
  TaskRunnerThread thread;
  Journal journal;
  WaitableEvent release(WaitableEventResetPolicy::kManual,
                        WaitableEventInitialState::kNotSignaled);
  const RefPtr<SingleThreadTaskRunner>& runner = thread.task_runner();
  // Held busy, so every post below is queued before any runs.
  runner->PostTask(FROM_HERE, BindOnce(&WaitableEvent::Wait, &release));
  // Posted before entries 1 and 2 but keyed 20 ms ahead, so posting order alone would give 3, 1,
  // 2.
  runner->PostDelayedTask(FROM_HERE, BindOnce(&Journal::Add, &journal, 3),
                          TimeSpan::FromMilliseconds(20));
  runner->PostTask(FROM_HERE, BindOnce(&Journal::Add, &journal, 1));
  runner->PostTask(FROM_HERE, BindOnce(&Journal::Add, &journal, 2));
  EXPECT_FALSE(runner->BelongsToCurrentThread());
  release.Signal();
  // The delayed task is due after the others; waiting for it ends the
  // test without a sleep.
  WaitableEvent delayed_done(WaitableEventResetPolicy::kManual,
                             WaitableEventInitialState::kNotSignaled);
  // Posted after entry 3 and with 10 ms more delay, so its signal means that the journal is
  // complete.
  runner->PostDelayedTask(FROM_HERE, BindOnce(&WaitableEvent::Signal, &delayed_done),
                          TimeSpan::FromMilliseconds(30));
  delayed_done.Wait();
  EXPECT_EQ(journal.entries(), (std::vector<int>{1, 2, 3}));

  bool belongs = false;
  bool is_default = false;
  // The lambda writes to locals through pointers, so it relies on RunAndWait returning only after
  // it has run.
  thread.RunAndWait(BindOnce(
      [](TaskRunnerThread* owner, bool* on_thread, bool* found) {
        *on_thread = owner->task_runner()->RunsTasksInCurrentSequence();
        *found = SequencedTaskRunner::GetCurrentDefault().get() == owner->task_runner().get() &&
                 SingleThreadTaskRunner::GetCurrentDefault() == owner->task_runner();
      },
      &thread, &belongs, &is_default));
  EXPECT_TRUE(belongs);
  EXPECT_TRUE(is_default);
}

TEST(TaskRunnerThreadTest, StopRunsDueTasksThenRefusesPosts) {
  RefPtr<SingleThreadTaskRunner> runner;
  Journal journal;
  {
    TaskRunnerThread thread;
    runner = thread.task_runner();
    runner->PostTask(FROM_HERE, BindOnce(&Journal::Add, &journal, 1));
    // A minute away, so the thread's destructor at the end of this block drops it, and the join
    // does not wait for it.
    runner->PostDelayedTask(FROM_HERE, BindOnce(&Journal::Add, &journal, 2),
                            TimeSpan::FromSeconds(60));
  }
  EXPECT_EQ(journal.entries(), std::vector<int>{1});
  // The reference taken above keeps the runner alive after its thread has gone, so the refusal can
  // be seen here.
  EXPECT_FALSE(runner->PostTask(FROM_HERE, BindOnce(&Journal::Add, &journal, 3)));
  EXPECT_EQ(journal.entries(), std::vector<int>{1});
}

}  // namespace
}  // namespace base::test
