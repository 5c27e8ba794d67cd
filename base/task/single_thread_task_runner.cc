/*
 * Keeps a per-thread stack of single-thread scopes, separate from the sequenced stack, and pushes
 * on both from one scope object. Lookups here read only the single-thread head.
 */
#include "base/task/single_thread_task_runner.h"

#include <utility>

#include "base/check.h"
#include "base/threading/thread_local_pointer.h"

namespace base {

namespace {

// The innermost live single-thread scope of each thread.
constinit ThreadLocalPointer<SingleThreadTaskRunner::CurrentDefaultScope> g_current_default;

}  // namespace

// The embedded scope is built from the member because the parameter has been moved from by then;
// this relies on task_runner_ being declared before sequenced_scope_.
SingleThreadTaskRunner::CurrentDefaultScope::CurrentDefaultScope(
    RefPtr<SingleThreadTaskRunner> task_runner, LenientCurrentDefault)
    : task_runner_(std::move(task_runner)),
      previous_(g_current_default.Get()),
      sequenced_scope_(task_runner_, kLenientCurrentDefault) {
  g_current_default.Set(this);
}

SingleThreadTaskRunner::CurrentDefaultScope::CurrentDefaultScope(
    RefPtr<SingleThreadTaskRunner> task_runner)
    : CurrentDefaultScope(std::move(task_runner), kLenientCurrentDefault) {
  // Only the single-thread chain is checked: a runner held by a purely sequenced scope is hidden
  // without stopping the process.
  CHECK(!previous_ || !previous_->task_runner_)
      << "the thread already has a current default task runner";
}

SingleThreadTaskRunner::CurrentDefaultScope::~CurrentDefaultScope() {
  CHECK(g_current_default.Get() == this) << "current-default scopes ended out of order";
  g_current_default.Set(previous_.get());
}

const RefPtr<SingleThreadTaskRunner>& SingleThreadTaskRunner::GetCurrentDefault() {
  const CurrentDefaultScope* head = g_current_default.Get();
  CHECK(head && head->task_runner_) << "the calling thread has no current default task runner";
  return head->task_runner_;
}

}  // namespace base
