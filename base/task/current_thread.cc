/*
 * Keeps one sequence manager pointer per thread and answers questions about the calling thread
 * from it. SetCurrentSequenceManager fills or clears the slot, the Get functions wrap its value in
 * a handle, and the UI and IO queries ask the manager for its pump type. Because the slot is
 * thread-local, no lock is needed, but registration must happen on the thread concerned.
 */
#include "base/task/current_thread.h"

#include <cstdint>

#include "base/check.h"
#include "base/task/message_pump_type.h"
#include "base/task/message_pump_win.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_local_pointer.h"

namespace base {

namespace {

// constinit rules out a run-time initializer, so the slot can be used while other globals are
// still being constructed.
constinit ThreadLocalPointer<sequence_manager::SequenceManagerImpl> g_current_sequence_manager;

int32_t CurrentThreadMessagePumpTypeFromSequenceManager() {
  if (CurrentIOThread::IsSet()) return static_cast<int32_t>(MessagePumpType::kIo);
  if (CurrentUIThread::IsSet()) return static_cast<int32_t>(MessagePumpType::kUi);
  return static_cast<int32_t>(MessagePumpType::kDefault);
}

bool SequenceManagerRunsPumpType(sequence_manager::SequenceManagerImpl* manager,
                                 MessagePumpType type) {
  return manager->IsType(type);
}

}  // namespace

// Works without a manager too: the handle then holds null, and the CHECKs in its methods stop the
// process on use.
CurrentThread CurrentThread::Get() { return CurrentThread(GetCurrentSequenceManager()); }

bool CurrentThread::IsSet() { return GetCurrentSequenceManager() != nullptr; }

void CurrentThread::AddDestructionObserver(DestructionObserver* destruction_observer) {
  CHECK(current_) << "the calling thread has no task loop";
  current_->AddDestructionObserver(destruction_observer);
}

void CurrentThread::RemoveDestructionObserver(DestructionObserver* destruction_observer) {
  CHECK(current_) << "the calling thread has no task loop";
  current_->RemoveDestructionObserver(destruction_observer);
}

CurrentUIThread CurrentUIThread::Get() { return CurrentUIThread(GetCurrentSequenceManager()); }

bool CurrentUIThread::IsSet() {
  sequence_manager::SequenceManagerImpl* manager = GetCurrentSequenceManager();
  // The null test comes first, so a thread without a manager answers false instead of calling
  // through null.
  return manager && SequenceManagerRunsPumpType(manager, MessagePumpType::kUi);
}

CurrentIOThread CurrentIOThread::Get() { return CurrentIOThread(GetCurrentSequenceManager()); }

bool CurrentIOThread::IsSet() {
  sequence_manager::SequenceManagerImpl* manager = GetCurrentSequenceManager();
  return manager && SequenceManagerRunsPumpType(manager, MessagePumpType::kIo);
}

HRESULT CurrentIOThread::RegisterIOHandler(HANDLE file, IOHandler* handler) {
  CHECK(current()) << "the calling thread has no task loop";
  // Any other pump is not a MessagePumpForIO.
  CHECK(current()->IsType(MessagePumpType::kIo)) << "the calling thread has no IO pump";
  return static_cast<MessagePumpForIO*>(current()->GetMessagePump())
      ->RegisterIOHandler(file, handler);
}

sequence_manager::SequenceManagerImpl* GetCurrentSequenceManager() {
  return g_current_sequence_manager.Get();
}

namespace internal {

void SetCurrentSequenceManager(sequence_manager::SequenceManagerImpl* sequence_manager) {
  if (sequence_manager) {
    // A function-local static runs its initializer once per process, and a second thread
    // registering at the same time waits for it to finish. Clearing the slot with null does not
    // install the query.
    static const bool installed = [] {
      base::internal::SetCurrentThreadMessagePumpTypeQuery(
          &CurrentThreadMessagePumpTypeFromSequenceManager);
      return true;
    }();
    (void)installed;
  }
  g_current_sequence_manager.Set(sequence_manager);
}

}  // namespace internal

}  // namespace base
