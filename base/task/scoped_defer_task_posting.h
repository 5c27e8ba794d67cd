// ScopedDeferTaskPosting: holds back the posts made on this thread while
// the outermost scope lives, and makes them, in order, when it ends.
//
//   {
//     ScopedDeferTaskPosting defer;
//     ScopedDeferTaskPosting::PostOrDefer(runner, FROM_HERE, std::move(task), delay);
//   }  // the post is made here
//
// Code that must not post re-entrantly (a queue that is being posted to,
// an owner thread waiting for a synchronous task) opens one around its
// work. Only the outermost scope of a thread is current; an inner scope
// collects nothing and its end posts nothing. When the outermost scope ends
// it stops being current first, then makes each deferred post
// (PostDelayedTask, result ignored). Scopes nest and must end in reverse
// order; they are strictly per thread.
#ifndef BASE_TASK_SCOPED_DEFER_TASK_POSTING_H_
#define BASE_TASK_SCOPED_DEFER_TASK_POSTING_H_

#include <vector>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/task_runner.h"
#include "base/time/time_span.h"

namespace base {

class ScopedDeferTaskPosting {
 public:
  ScopedDeferTaskPosting();
  ScopedDeferTaskPosting(const ScopedDeferTaskPosting&) = delete;
  ScopedDeferTaskPosting& operator=(const ScopedDeferTaskPosting&) = delete;
  ~ScopedDeferTaskPosting();

  // Defers the post to the end of the thread's current scope (true), or,
  // without one, makes it now and returns its result.
  static bool PostOrDefer(RefPtr<TaskRunner> task_runner, const SourceLocation& from_here,
                          OnceClosure task, TimeSpan delay);

  // Whether the calling thread has a current scope.
  static bool IsPresent();

 private:
  struct DeferredPost {
    DeferredPost(RefPtr<TaskRunner> task_runner, const SourceLocation& from_here,
                 OnceClosure task, TimeSpan delay);
    DeferredPost(DeferredPost&&) noexcept;
    DeferredPost& operator=(DeferredPost&&) noexcept;
    ~DeferredPost();

    RefPtr<TaskRunner> task_runner;
    SourceLocation from_here;
    OnceClosure task;
    TimeSpan delay;
  };

  std::vector<DeferredPost> deferred_posts_;
  bool is_top_level_ = false;
};

}  // namespace base

#endif  // BASE_TASK_SCOPED_DEFER_TASK_POSTING_H_
