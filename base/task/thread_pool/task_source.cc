/*
 * Implements how a task source's lock is taken and released. A transaction holds it from
 * construction to destruction, while the conditional scope acquires it only when no transaction is
 * passed, so one operation works both alone and inside a caller's transaction.
 */
#include "base/task/thread_pool/task_source.h"

#include "base/check.h"

namespace base {

TaskSourceTransaction::TaskSourceTransaction(ThreadPoolTaskSource* task_source)
    : task_source_(task_source) {
  CHECK(task_source) << "a transaction needs a task source";
  task_source->lock_.Acquire();
}

TaskSourceTransaction::~TaskSourceTransaction() { task_source_->lock_.Release(); }

ThreadPoolTaskSource::ThreadPoolTaskSource(const TaskTraits& traits, int32_t execution_mode)
    : traits_(traits), priority_racy_(traits.priority()), execution_mode_(execution_mode) {}

ThreadPoolTaskSource::~ThreadPoolTaskSource() = default;

ThreadPoolTaskSource::ScopedLockUnlessInTransaction::ScopedLockUnlessInTransaction(
    ThreadPoolTaskSource* source, TaskSourceTransaction* transaction)
    : taken_(transaction ? nullptr : &source->lock_) {
  if (taken_) {
    taken_->Acquire();
    return;
  }
  // Holding some other source's lock would leave this one unguarded, so identity is checked, not
  // just non-null.
  CHECK(transaction->task_source() == source)
      << "a task source was given another source's transaction";
}

ThreadPoolTaskSource::ScopedLockUnlessInTransaction::~ScopedLockUnlessInTransaction() {
  if (taken_) taken_->Release();
}

}  // namespace base
