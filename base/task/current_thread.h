// CurrentThread: the calling thread's task loop, reached through the
// sequence manager registered for the thread.
//
//   class Channel : public CurrentThread::DestructionObserver {
//     void WillDestroyThreadLoop() override { ... close on this thread ... }
//   };
//   CurrentThread::Get().AddDestructionObserver(&channel);
//
//   if (CurrentIOThread::IsSet())
//     CurrentIOThread::Get().RegisterIOHandler(pipe_handle, &channel);
//
// A sequence manager registers itself for its thread when it binds to a
// thread whose controller has a message pump, and unregisters in its
// destructor; a thread without one gets a null CurrentThread, and both
// IsSet queries answer false there. CurrentUIThread and CurrentIOThread are
// the same handle for threads whose manager runs a UI (type 1) or IO
// (type 3) pump.
//
// Destruction observers are told, on the thread, while its sequence manager
// is being destroyed (after its task queues stopped accepting posts).
// Adding an observer twice is reported and ignored; an observer may remove
// itself while being notified. Every operation here touches only the
// calling thread's state and must run on the observed thread.
#ifndef BASE_TASK_CURRENT_THREAD_H_
#define BASE_TASK_CURRENT_THREAD_H_

#include <windows.h>

#include "base/allocator/guarded_ptr.h"

namespace base {

class IOHandler;

namespace sequence_manager {
class SequenceManagerImpl;
}  // namespace sequence_manager

class CurrentThread {
 public:
  class DestructionObserver {
   public:
    // The thread's task loop is being destroyed.
    virtual void WillDestroyThreadLoop() = 0;
    virtual ~DestructionObserver() = default;
  };

  // The calling thread's handle (null inside when it has no sequence
  // manager).
  static CurrentThread Get();
  // Whether the calling thread has a registered sequence manager.
  static bool IsSet();

  CurrentThread(const CurrentThread&) = default;
  CurrentThread& operator=(const CurrentThread&) = default;

  explicit operator bool() const { return current_ != nullptr; }
  bool operator==(const CurrentThread& other) const { return current_ == other.current_; }

  // On the thread's sequence manager's destruction-observer list.
  void AddDestructionObserver(DestructionObserver* destruction_observer);
  void RemoveDestructionObserver(DestructionObserver* destruction_observer);

 protected:
  explicit CurrentThread(sequence_manager::SequenceManagerImpl* current) : current_(current) {}

  sequence_manager::SequenceManagerImpl* current() const { return current_.get(); }

 private:
  GuardedPtr<sequence_manager::SequenceManagerImpl> current_;
};

class CurrentUIThread : public CurrentThread {
 public:
  static CurrentUIThread Get();
  // Whether the thread's sequence manager runs a UI pump.
  static bool IsSet();

 private:
  explicit CurrentUIThread(sequence_manager::SequenceManagerImpl* current)
      : CurrentThread(current) {}
};

class CurrentIOThread : public CurrentThread {
 public:
  static CurrentIOThread Get();
  // Whether the thread's sequence manager runs an IO pump.
  static bool IsSet();

  // Associates `file` with the completion port of the thread's IO pump,
  // with `handler` as its completion key, so that every completion of
  // overlapped IO on it reaches handler->OnIOCompleted on this thread. 0 on
  // success, else the system error as an HRESULT. Only on an IO thread.
  HRESULT RegisterIOHandler(HANDLE file, IOHandler* handler);

 private:
  explicit CurrentIOThread(sequence_manager::SequenceManagerImpl* current)
      : CurrentThread(current) {}
};

// The sequence manager registered for the calling thread, or null.
sequence_manager::SequenceManagerImpl* GetCurrentSequenceManager();

namespace internal {

// For the sequence manager: registers (or, with null, unregisters) the
// calling thread's manager. The first registration in the process also
// installs the thread layer's query of a thread's message pump type, which
// answers 3 on an IO thread, 1 on a UI thread and 0 elsewhere.
void SetCurrentSequenceManager(sequence_manager::SequenceManagerImpl* sequence_manager);

}  // namespace internal

}  // namespace base

#endif  // BASE_TASK_CURRENT_THREAD_H_
