/*
 * Collects task posts in a thread-local scope and makes them when that scope ends. The first scope
 * opened on a thread takes the slot; PostOrDefer appends to its list from then on, however many
 * inner scopes are open. With the slot empty, PostOrDefer posts directly.
 */
#include "base/task/scoped_defer_task_posting.h"

#include <utility>

#include "base/threading/thread_local_pointer.h"

namespace base {

namespace {

constinit ThreadLocalPointer<ScopedDeferTaskPosting> g_current_scope;

}  // namespace

ScopedDeferTaskPosting::DeferredPost::DeferredPost(RefPtr<TaskRunner> task_runner,
                                                   const SourceLocation& from_here,
                                                   OnceClosure task, TimeSpan delay)
    : task_runner(std::move(task_runner)),
      from_here(from_here),
      task(std::move(task)),
      delay(delay) {}

// Declaring the destructor suppresses the implicit moves. They are noexcept so that the vector can
// move its elements as it grows.
ScopedDeferTaskPosting::DeferredPost::DeferredPost(DeferredPost&&) noexcept = default;
ScopedDeferTaskPosting::DeferredPost& ScopedDeferTaskPosting::DeferredPost::operator=(
    DeferredPost&&) noexcept = default;

// The closure goes before the runner reference that may keep its sequence
// alive.
ScopedDeferTaskPosting::DeferredPost::~DeferredPost() { task.Reset(); }

ScopedDeferTaskPosting::ScopedDeferTaskPosting() {
  if (g_current_scope.Get()) return;
  g_current_scope.Set(this);
  is_top_level_ = true;
}

ScopedDeferTaskPosting::~ScopedDeferTaskPosting() {
  if (!is_top_level_) return;
  // The slot is cleared before the loop: a runner that calls PostOrDefer while being posted to
  // then posts directly, instead of appending to the vector being walked.
  g_current_scope.Set(nullptr);
  for (DeferredPost& post : deferred_posts_) {
    post.task_runner->PostDelayedTask(post.from_here, std::move(post.task), post.delay);
  }
}

bool ScopedDeferTaskPosting::PostOrDefer(RefPtr<TaskRunner> task_runner,
                                         const SourceLocation& from_here, OnceClosure task,
                                         TimeSpan delay) {
  ScopedDeferTaskPosting* scope = g_current_scope.Get();
  if (!scope) return task_runner->PostDelayedTask(from_here, std::move(task), delay);
  scope->deferred_posts_.emplace_back(std::move(task_runner), from_here, std::move(task), delay);
  // True means only that the post was stored; its real result comes later and is dropped.
  return true;
}

bool ScopedDeferTaskPosting::IsPresent() { return g_current_scope.Get() != nullptr; }

}  // namespace base
