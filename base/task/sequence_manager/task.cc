/*
 * Turns a posted task into a queued one, derives its sort key and ties it to the handle of a
 * cancelable post. That tie is a weak pointer with three states: empty (no handle attached),
 * valid, and gone. The cancellation and run checks must tell the first from the last.
 */
#include "base/task/sequence_manager/task.h"

#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/delayed_task_handle_delegate.h"

namespace base::sequence_manager {

Task::Task(PostedTask&& posted_task, EnqueueOrder sequence_order, EnqueueOrder enqueue_order,
           TickTime queue_time, WakeUpResolution resolution, TimeSpan leeway)
    : PendingTask(posted_task.location, std::move(posted_task.callback), queue_time,
                  posted_task.delayed_run_time(), leeway, posted_task.delay_policy),
      nestable(posted_task.nestable),
      is_high_res(resolution == WakeUpResolution::kHigh),
      task_type(posted_task.task_type),
      task_runner(std::move(posted_task.task_runner)),
      enqueue_order(enqueue_order),
      delayed_task_handle_delegate(std::move(posted_task.delayed_task_handle_delegate)) {
  // Going through uint32_t keeps the low 32 bits, so order 4294967301 (2^32 + 5) gives 5; with bit
  // 31 set the result is negative.
  sequence_num = static_cast<int32_t>(static_cast<uint32_t>(sequence_order.value()));
}

Task::Task(Task&& other) noexcept = default;
Task& Task::operator=(Task&& other) noexcept = default;
Task::~Task() = default;

TaskOrder Task::task_order() const {
  return TaskOrder(enqueue_order,
                   delayed_run_time.is_null() ? TickTime() : latest_delayed_run_time(),
                   sequence_num);
}

bool Task::IsCanceled() const {
  CHECK(task) << "a queued task has no closure";
  if (task.IsCancelled()) return true;
  // An empty pointer marks an ordinary task that may run, while a set but invalid one means the
  // handle is gone.
  return !delayed_task_handle_delegate.IsEmpty() && !delayed_task_handle_delegate.IsValid();
}

bool Task::WillRunTask() {
  if (delayed_task_handle_delegate.IsEmpty()) return true;
  DelayedTaskHandleDelegate* delegate = delayed_task_handle_delegate.get();
  if (!delegate) return false;
  // Ask IsCanceled() before this call: it ends the handle's validity, after which the task would
  // count as cancelled.
  delegate->WillRunTask();
  return true;
}

void Task::SetHeapHandle(HeapHandle heap_handle) {
  if (DelayedTaskHandleDelegate* delegate = delayed_task_handle_delegate.get()) {
    delegate->SetHeapHandle(heap_handle);
  }
}

void Task::ClearHeapHandle() {
  if (DelayedTaskHandleDelegate* delegate = delayed_task_handle_delegate.get()) {
    delegate->ClearHeapHandle();
  }
}

HeapHandle Task::GetHeapHandle() const {
  if (const DelayedTaskHandleDelegate* delegate = delayed_task_handle_delegate.get()) {
    return delegate->GetHeapHandle();
  }
  return HeapHandle::Invalid();
}

}  // namespace base::sequence_manager
