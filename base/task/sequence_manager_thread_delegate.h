// SequenceManagerThreadDelegate: the task loop a Thread (thread.h) makes
// for itself when it is not given a delegate.
//
//   auto delegate = std::make_unique<SequenceManagerThreadDelegate>(
//       MessagePumpType::kIo, BindRepeating(&MakePumpOfType, MessagePumpType::kIo));
//   RefPtr<SingleThreadTaskRunner> runner = delegate->GetDefaultTaskRunner();
//   ... on the new thread:
//   delegate->BindToCurrentThread();   // makes the pump, binds the manager
//
// It owns an unbound sequence manager made for one pump type, with one
// default task queue {QueueName 1, quiescence not monitored, observers
// notified, no delayed fences} whose runner is the manager's (and, once
// bound, the thread's) default runner. It is made on the starting thread;
// BindToCurrentThread runs the pump factory once on the new thread and
// binds the manager to the new pump there (a second call finds the factory
// spent and stops the process). It is destroyed on the bound thread, after
// its loop has ended: the factory first, then the queue (unregistered: its
// unrun tasks are destroyed and posts are refused from then on), then the
// manager, which tells the thread's destruction observers.
//
// GetDefaultTaskRunner may be called from any thread; everything else
// belongs to the owning thread before binding and to the bound thread
// after.
#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_DELEGATE_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_DELEGATE_H_

#include <memory>

#include "base/memory/ref_ptr.h"
#include "base/task/message_pump.h"
#include "base/task/message_pump_type.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/thread.h"

namespace base {

namespace sequence_manager {
class SequenceManagerImpl;
}  // namespace sequence_manager

// The pump of `type` (MessagePump::Create); what the default pump factory
// of a Thread binds.
std::unique_ptr<MessagePump> MakePumpOfType(MessagePumpType type);

class SequenceManagerThreadDelegate : public Thread::Delegate {
 public:
  // A manager for `message_pump_type` whose pump `message_pump_factory`
  // makes.
  SequenceManagerThreadDelegate(MessagePumpType message_pump_type,
                                Thread::MessagePumpFactory message_pump_factory);
  SequenceManagerThreadDelegate(const SequenceManagerThreadDelegate&) = delete;
  SequenceManagerThreadDelegate& operator=(const SequenceManagerThreadDelegate&) = delete;
  ~SequenceManagerThreadDelegate() override;

  // Thread::Delegate:
  RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() override;
  void BindToCurrentThread() override;

  sequence_manager::SequenceManagerImpl* sequence_manager_for_testing() const {
    return sequence_manager_.get();
  }

 private:
  // Destroyed in reverse order: the factory, the queue, the manager.
  std::unique_ptr<sequence_manager::SequenceManagerImpl> sequence_manager_;
  sequence_manager::TaskQueue::Handle default_task_queue_;
  Thread::MessagePumpFactory message_pump_factory_;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_DELEGATE_H_
