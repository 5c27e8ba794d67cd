// TaskRunnerThread: a worker thread that runs the tasks posted to its task
// runner, for tests that need threads owning a sequence before the library
// has message loops of its own.
//
//   test::TaskRunnerThread worker;
//   worker.task_runner()->PostTask(FROM_HERE, BindOnce(&Work));
//   worker.RunAndWait(BindOnce(&CheckSomething));  // on the worker, then back
//   worker.Flush();                                 // every earlier task has run
//
// The runner is a SingleThreadTaskRunner whose tasks run one at a time on
// the worker, in order of their run time and, for equal times, of posting
// (an immediate post's run time is the time of the post). On the worker the
// runner is the current default of both kinds, so code that asks for
// SequencedTaskRunner::GetCurrentDefault or
// SingleThreadTaskRunner::GetCurrentDefault there finds it.
//
// Kept small on purpose: there is no nesting (non-nestable posts are plain
// posts), RunOrPostTask always posts, and cancelable posts are refused (an
// empty handle). A task is destroyed on the worker after it runs.
//
// Stop (or destruction) runs every task that is due by then, refuses every
// post from then on (false, the closure destroyed), drops the delayed tasks
// not yet due and joins the worker. The runner may outlive the thread: it
// then refuses every post. Construction, Flush, RunAndWait and Stop are
// called from a thread other than the worker; posting works from any
// thread.
#ifndef BASE_TASK_TEST_TASK_RUNNER_THREAD_H_
#define BASE_TASK_TEST_TASK_RUNNER_THREAD_H_

#include <string>
#include <string_view>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/platform_thread.h"

namespace base::test {

class TaskRunnerThread : private PlatformThreadDelegate {
 public:
  // Starts the worker, named `name`, and returns once it runs.
  explicit TaskRunnerThread(std::string_view name = "TaskRunnerThread");
  TaskRunnerThread(const TaskRunnerThread&) = delete;
  TaskRunnerThread& operator=(const TaskRunnerThread&) = delete;
  ~TaskRunnerThread() override;

  const RefPtr<SingleThreadTaskRunner>& task_runner() const { return task_runner_; }
  PlatformThreadId thread_id() const { return thread_id_; }

  // Returns once every task posted before the call, and due by then, has run.
  void Flush();
  // Runs `task` on the worker and returns once it has.
  void RunAndWait(OnceClosure task);
  // Stops and joins the worker; later calls do nothing.
  void Stop();

 private:
  class Runner;

  void ThreadMain() override;

  const std::string name_;
  RefPtr<Runner> runner_;
  RefPtr<SingleThreadTaskRunner> task_runner_;
  PlatformThreadHandle handle_;
  PlatformThreadId thread_id_ = 0;
  bool stopped_ = false;
};

}  // namespace base::test

#endif  // BASE_TASK_TEST_TASK_RUNNER_THREAD_H_
