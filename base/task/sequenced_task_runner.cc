/*
 * Keeps, for each thread, a linked stack of scopes through which code finds the runner of its
 * sequence. Opening a scope pushes it, ending it pops it, and a lookup reads just the head, so a
 * null runner there hides those further down.
 */
#include "base/task/sequenced_task_runner.h"

#include <utility>

#include "base/check.h"
#include "base/threading/thread_local_pointer.h"

namespace base {

namespace {

// The innermost live scope of each thread.
constinit ThreadLocalPointer<SequencedTaskRunner::CurrentDefaultScope> g_current_default;

}  // namespace

SequencedTaskRunner::CurrentDefaultScope::CurrentDefaultScope(
    RefPtr<SequencedTaskRunner> task_runner, LenientCurrentDefault)
    : task_runner_(std::move(task_runner)), previous_(g_current_default.Get()) {
  g_current_default.Set(this);
}

SequencedTaskRunner::CurrentDefaultScope::CurrentDefaultScope(
    RefPtr<SequencedTaskRunner> task_runner)
    : CurrentDefaultScope(std::move(task_runner), kLenientCurrentDefault) {
  // The delegated constructor has already made this scope the head, so the check must look at
  // previous_.
  CHECK(!previous_ || !previous_->task_runner_)
      << "the sequence already has a current default task runner";
}

SequencedTaskRunner::CurrentDefaultScope::~CurrentDefaultScope() {
  CHECK(g_current_default.Get() == this) << "current-default scopes ended out of order";
  g_current_default.Set(previous_.get());
}

const RefPtr<SequencedTaskRunner>& SequencedTaskRunner::GetCurrentDefault() {
  const CurrentDefaultScope* head = g_current_default.Get();
  CHECK(head && head->task_runner_)
      << "the calling sequence has no current default task runner";
  // The reference points into the scope; copy it to keep the runner beyond the scope's end.
  return head->task_runner_;
}

}  // namespace base
