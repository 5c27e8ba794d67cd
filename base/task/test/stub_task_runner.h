// StubTaskRunner: a task runner for tests that refuses every post and runs
// nothing, so that a test's fake runner overrides only the operations the
// test looks at.
//
//   class RecordingRunner : public test::StubTaskRunner<SequencedTaskRunner> {
//    public:
//     using StubTaskRunner::StubTaskRunner;
//     bool PostDelayedTask(const SourceLocation& from_here, OnceClosure task,
//                          TimeSpan delay) override { ... }
//
//    private:
//     ~RecordingRunner() override = default;
//   };
//
//   int destroyed = 0;
//   RefPtr<RecordingRunner> runner = MakeRefCounted<RecordingRunner>(&destroyed);
//
// `Interface` is SequencedTaskRunner or SingleThreadTaskRunner. Every post
// answers false (the closure is destroyed at once, as with any refused
// post) or an empty handle; RunsTasksInCurrentSequence and, for a
// single-thread runner, BelongsToCurrentThread answer false. Given a
// counter, the stub adds one to it when its last reference goes, on the
// releasing thread, just before it is deleted. The stub itself keeps no
// state and may be called from any thread.
#ifndef BASE_TASK_TEST_STUB_TASK_RUNNER_H_
#define BASE_TASK_TEST_STUB_TASK_RUNNER_H_

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/task/delay_policy.h"
#include "base/task/delayed_task_handle.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base::test {

namespace internal {

// The operations every runner kind has.
template <typename Interface>
class StubTaskRunnerBase : public Interface {
 public:
  explicit StubTaskRunnerBase(int* destroyed = nullptr) : destroyed_(destroyed) {}

  bool PostDelayedTask(const SourceLocation&, OnceClosure, TimeSpan) override { return false; }
  bool PostNonNestableDelayedTask(const SourceLocation&, OnceClosure, TimeSpan) override {
    return false;
  }
  DelayedTaskHandle PostCancelableDelayedTask(const SourceLocation&, OnceClosure,
                                              TimeSpan) override {
    return DelayedTaskHandle();
  }
  DelayedTaskHandle PostCancelableDelayedTaskAt(const SourceLocation&, OnceClosure, TickTime,
                                                DelayPolicy) override {
    return DelayedTaskHandle();
  }
  bool PostDelayedTaskAt(const SourceLocation&, OnceClosure, TickTime, DelayPolicy) override {
    return false;
  }
  bool RunOrPostTask(const SourceLocation&, OnceClosure) override { return false; }
  bool RunsTasksInCurrentSequence() const override { return false; }
  bool DeleteOrReleaseSoon(const SourceLocation&, void (*)(const void*), const void*) override {
    return false;
  }

 protected:
  ~StubTaskRunnerBase() override = default;

  void DestroySelf() override {
    if (destroyed_) ++*destroyed_;
    Interface::DestroySelf();
  }

 private:
  int* const destroyed_;
};

}  // namespace internal

template <typename Interface>
class StubTaskRunner : public internal::StubTaskRunnerBase<Interface> {
 public:
  using internal::StubTaskRunnerBase<Interface>::StubTaskRunnerBase;

 protected:
  ~StubTaskRunner() override = default;
};

template <>
class StubTaskRunner<SingleThreadTaskRunner>
    : public internal::StubTaskRunnerBase<SingleThreadTaskRunner> {
 public:
  using StubTaskRunnerBase::StubTaskRunnerBase;

  bool BelongsToCurrentThread() const override { return false; }

 protected:
  ~StubTaskRunner() override = default;
};

}  // namespace base::test

#endif  // BASE_TASK_TEST_STUB_TASK_RUNNER_H_
