// DelayedTaskHandle: what a cancelable delayed post returns. It owns the
// delegate that knows where the task waits, so that cancelling removes the
// task at once instead of leaving it to expire.
//
//   DelayedTaskHandle handle = runner->PostCancelableDelayedTask(
//       FROM_HERE, BindOnce(&Timeout), TimeSpan::FromSeconds(5));
//   ...
//   handle.CancelTask();  // the task will not run
//
// The handle is valid from the post until its task starts running, is
// cancelled or is destroyed unrun. Destroying the handle without cancelling
// only marks the task cancelled: it stays queued until it is due and is then
// dropped without running. A post that was refused gives an empty handle,
// never valid. Move-only; used on the sequence that the task was posted to,
// except that CancelTask may be called from any thread: off that sequence
// the cancellation is handed to it and happens there, in order with its
// other immediate work.
#ifndef BASE_TASK_DELAYED_TASK_HANDLE_H_
#define BASE_TASK_DELAYED_TASK_HANDLE_H_

#include <memory>

namespace base {

class DelayedTaskHandle {
 public:
  // What the queue behind a cancelable post supplies.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Whether the task exists and has neither started nor been cancelled.
    virtual bool IsValid() const = 0;
    // Cancels the task; nothing when it is no longer valid.
    virtual void CancelTask() = 0;
  };

  // The empty handle.
  DelayedTaskHandle();
  explicit DelayedTaskHandle(std::unique_ptr<Delegate> delegate);
  DelayedTaskHandle(DelayedTaskHandle&& other) noexcept;
  DelayedTaskHandle& operator=(DelayedTaskHandle&& other) noexcept;
  DelayedTaskHandle(const DelayedTaskHandle&) = delete;
  DelayedTaskHandle& operator=(const DelayedTaskHandle&) = delete;
  // Destroys the delegate (the task now counts as cancelled).
  ~DelayedTaskHandle();

  bool IsValid() const;
  void CancelTask();

 private:
  std::unique_ptr<Delegate> delegate_;
};

}  // namespace base

#endif  // BASE_TASK_DELAYED_TASK_HANDLE_H_
