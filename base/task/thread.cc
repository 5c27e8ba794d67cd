/*
 * Starts a platform thread, gives it a task loop and takes both down again. The starting thread
 * builds a delegate and publishes it under delegate_lock_; ThreadMain binds that delegate on the
 * new thread, runs the loop, then moves the delegate back out of the field and destroys it.
 * Stopping is itself a posted task, followed by a join where there is a handle. Where both locks
 * are held together, start_lock_ is taken before delegate_lock_.
 */
#include "base/task/thread.h"

#include <windows.h>

#include <optional>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/run_loop.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager_thread_delegate.h"
#include "base/task/single_thread_task_runner.h"
#include "base/win/scoped_com_apartment.h"

namespace base {

// Options ---------------------------------------------------------------------

Thread::Options::Options(MessagePumpType type, size_t size)
    : message_pump_type(type), stack_size(size) {}

Thread::Options::Options(Options&& other) noexcept
    : message_pump_type(other.message_pump_type),
      delegate(std::move(other.delegate)),
      message_pump_factory(std::move(other.message_pump_factory)),
      stack_size(other.stack_size),
      thread_type(other.thread_type),
      joinable(other.joinable) {
  other.moved_from = true;
}

Thread::Options& Thread::Options::operator=(Options&& other) noexcept {
  // Without this, assigning an object to itself would mark live settings as moved from.
  if (this == &other) return *this;
  message_pump_type = other.message_pump_type;
  delegate = std::move(other.delegate);
  message_pump_factory = std::move(other.message_pump_factory);
  stack_size = other.stack_size;
  thread_type = other.thread_type;
  joinable = other.joinable;
  moved_from = false;
  other.moved_from = true;
  return *this;
}

Thread::Options::~Options() = default;

// SequenceManagerThreadDelegate -----------------------------------------------

std::unique_ptr<MessagePump> MakePumpOfType(MessagePumpType type) {
  return MessagePump::Create(type);
}

// Runs on the starting thread and leaves the manager unbound. The queue and the default runner are
// set up here, so GetDefaultTaskRunner can serve posts before BindToCurrentThread is called.
SequenceManagerThreadDelegate::SequenceManagerThreadDelegate(
    MessagePumpType message_pump_type, Thread::MessagePumpFactory message_pump_factory)
    : sequence_manager_(sequence_manager::CreateUnboundSequenceManager(
          sequence_manager::SequenceManagerSettings::Builder()
              .SetMessagePumpType(message_pump_type)
              .Build())),
      message_pump_factory_(std::move(message_pump_factory)) {
  sequence_manager::TaskQueue::Spec spec(sequence_manager::kDefaultQueueName);
  spec.should_monitor_quiescence = false;
  spec.should_notify_observers = true;
  spec.delayed_fence_allowed = false;
  default_task_queue_ = sequence_manager_->CreateTaskQueue(spec);
  sequence_manager_->SetDefaultTaskRunner(default_task_queue_->task_runner());
}

SequenceManagerThreadDelegate::~SequenceManagerThreadDelegate() {
  // The queue goes before its manager, which must still exist to
  // unregister it.
  message_pump_factory_ = Thread::MessagePumpFactory();
  default_task_queue_.reset();
  sequence_manager_.reset();
}

RefPtr<SingleThreadTaskRunner> SequenceManagerThreadDelegate::GetDefaultTaskRunner() {
  return sequence_manager_->GetTaskRunner();
}

void SequenceManagerThreadDelegate::BindToCurrentThread() {
  CHECK(!message_pump_factory_.is_null()) << "the pump factory runs once";
  // Emptied before it runs, so a second bind meets the check above instead of making another pump.
  Thread::MessagePumpFactory factory = std::move(message_pump_factory_);
  message_pump_factory_ = Thread::MessagePumpFactory();
  sequence_manager_->BindToMessagePump(factory.Run());
}

// Thread ----------------------------------------------------------------------

Thread::Thread(std::string name) : name_(std::move(name)) {}

// By now a subclass's part is already destroyed, so a subclass whose Init, Run or CleanUp override
// may still be in use has to call Stop in its own destructor.
Thread::~Thread() { Stop(); }

bool Thread::StartWithOptions(Options&& options) {
  // A second start would replace the delegate the running thread uses.
  CHECK(thread_.is_null()) << "Thread \"" << name_ << "\" started again before Stop";
  // A given delegate wins over a factory, and a factory over the pump type: with a factory and
  // type kIo, the manager is made for kCustom.
  std::unique_ptr<Delegate> delegate;
  if (options.delegate) {
    delegate = std::move(options.delegate);
  } else if (!options.message_pump_factory.is_null()) {
    delegate = std::make_unique<SequenceManagerThreadDelegate>(
        MessagePumpType::kCustom, std::move(options.message_pump_factory));
  } else {
    delegate = std::make_unique<SequenceManagerThreadDelegate>(
        options.message_pump_type,
        BindRepeating(&MakePumpOfType, options.message_pump_type));
  }
  // Carries the old delegate out of the locked block, because destroying it destroys its queued
  // tasks, and their destructors may call task_runner(), which takes the same lock.
  std::unique_ptr<Delegate> previous;
  {
    AutoLock hold(delegate_lock_);
    previous = std::exchange(delegate_, std::move(delegate));
    // A stop request that no join ended (the last start was refused, or
    // its thread was not joinable) was posted to the loop being replaced:
    // the new loop has none yet.
    stopping_ = false;
  }
  previous.reset();

  AutoLock hold(start_lock_);
  const int32_t pump_type = static_cast<int32_t>(options.message_pump_type);
  bool started;
  if (options.joinable) {
    started = PlatformThread::CreateWithType(options.stack_size, this, &thread_,
                                             options.thread_type, pump_type);
  } else {
    // No handle is kept here, so thread_ stays null and a later Stop posts the quit task but does
    // not join.
    started = PlatformThread::CreateNonJoinableWithType(options.stack_size, this,
                                                        options.thread_type, pump_type);
  }
  if (!started) return false;
  joinable_ = options.joinable;
  return true;
}

void Thread::StopSoon() {
  RefPtr<SingleThreadTaskRunner> task_runner;
  {
    AutoLock hold(delegate_lock_);
    if (stopping_ || !delegate_) return;
    stopping_ = true;
    // The reference keeps the runner usable once the lock is released, even if the thread destroys
    // the delegate before the post.
    task_runner = delegate_->GetDefaultTaskRunner();
  }
  // Once the thread has destroyed its delegate, the runner refuses the
  // post.
  task_runner->PostTask(FIXED_LOCATION("StopSoon", "..\\..\\base\\threading\\thread.cc", 299),
                        BindOnce(&Thread::QuitRunLoopWhenIdle, this));
}

void Thread::Stop() {
  AutoLock hold(start_lock_);
  if (!thread_.is_null()) {
    CHECK(::GetThreadId(thread_.platform_handle()) != PlatformThread::CurrentId())
        << "Thread::Stop on the thread \"" << name_ << "\" itself would wait for itself";
  }
  StopSoon();
  if (thread_.is_null()) return;
  PlatformThread::Join(thread_);
  // A null handle lets a second Stop skip the join and a new StartWithOptions pass its check.
  thread_ = PlatformThreadHandle();
  // Taken only after the join: the ending thread needs this lock to clear its delegate, so holding
  // it across the join would deadlock.
  AutoLock hold_delegate(delegate_lock_);
  stopping_ = false;
}

RefPtr<SingleThreadTaskRunner> Thread::task_runner() const {
  AutoLock hold(delegate_lock_);
  if (!delegate_) return nullptr;
  return delegate_->GetDefaultTaskRunner();
}

PlatformThreadId Thread::GetThreadIdForTesting() const {
  if (thread_.is_null()) return 0;
  return ::GetThreadId(thread_.platform_handle());
}

void Thread::Run(RunLoop* run_loop) {
  run_loop->Run(FIXED_LOCATION("Run", "..\\..\\base\\threading\\thread.cc", 338));
}

void Thread::QuitRunLoopWhenIdle() {
  if (run_loop_) run_loop_->QuitWhenIdle();
}

void Thread::ThreadMain() {
  PlatformThread::SetName(name_);

  // The delegate is only replaced by a start, which cannot happen while
  // this thread runs; the lock orders this read after the starting
  // thread's write.
  Delegate* delegate;
  {
    AutoLock hold(delegate_lock_);
    delegate = delegate_.get();
  }
  delegate->BindToCurrentThread();

  std::unique_ptr<win::ScopedComApartment> com_apartment;
  if (com_mode_ == ComMode::kSingleThreaded) {
    com_apartment.reset(
        new win::ScopedComApartment(win::ScopedComApartment::CreateSingleThreaded(false)));
  } else if (com_mode_ == ComMode::kMultiThreaded) {
    com_apartment.reset(
        new win::ScopedComApartment(win::ScopedComApartment::CreateMultiThreaded(false)));
  }

  Init();
  {
    // Stays alive until the delegate has been destroyed, so run_loop_ does not dangle while
    // leftover tasks are destroyed.
    RunLoop run_loop;
    run_loop_ = &run_loop;
    Run(&run_loop);
    // The last hook to run with both the COM apartment and the delegate still in place.
    CleanUp();
    // Reset explicitly, because the apartment would otherwise last until the function ends, beyond
    // the delegate.
    com_apartment.reset();

    // The field is cleared here, on this thread, before the delegate goes,
    // so that StopSoon and task_runner() on other threads never reach a
    // destroyed delegate.
    std::unique_ptr<Delegate> owned_delegate;
    {
      AutoLock hold(delegate_lock_);
      // From here on StopSoon returns early and task_runner() gives null. The pointer is moved out
      // so that the delegate is destroyed after the lock is released, as its tasks' destructors
      // may call either of them.
      owned_delegate = std::move(delegate_);
    }
    owned_delegate.reset();
    run_loop_ = nullptr;
  }
}

}  // namespace base
