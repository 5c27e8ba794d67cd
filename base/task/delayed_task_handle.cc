/*
 * Forwards validity checks and cancellation to the owned delegate; a handle without one is invalid
 * and cancels nothing.
 */
#include "base/task/delayed_task_handle.h"

#include <utility>

namespace base {

DelayedTaskHandle::DelayedTaskHandle() = default;

DelayedTaskHandle::DelayedTaskHandle(std::unique_ptr<Delegate> delegate)
    : delegate_(std::move(delegate)) {}

DelayedTaskHandle::DelayedTaskHandle(DelayedTaskHandle&& other) noexcept = default;
// Assigning over a handle destroys the delegate it held, so that earlier task then counts as
// cancelled.
DelayedTaskHandle& DelayedTaskHandle::operator=(DelayedTaskHandle&& other) noexcept = default;
DelayedTaskHandle::~DelayedTaskHandle() = default;

bool DelayedTaskHandle::IsValid() const { return delegate_ && delegate_->IsValid(); }

void DelayedTaskHandle::CancelTask() {
  // The delegate is null in an empty or moved-from handle; it is kept after cancelling, so a
  // repeated call reaches it again.
  if (delegate_) delegate_->CancelTask();
}

}  // namespace base
