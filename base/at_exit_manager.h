// AtExitManager: a stack of managers, the top one collecting clean-up
// callbacks that run, newest first, when it is destroyed.
//
//   {
//     AtExitManager exit_manager;           // becomes the top
//     AtExitManager::RegisterCallback(&Unregister, state);
//     ...
//   }                                       // runs Unregister(state)
//
// Managers nest: constructing one makes it the top, destroying it runs its
// callbacks and makes the previous one the top again. Managers must be
// destroyed in the reverse order of their construction; destroying one that
// is not the top stops the process. Using the facility while no manager
// exists is reported as a path that must never run (fatal once a feature
// list is installed, with "NotReachedIsFatal" on); the callback is then
// destroyed unrun.
//
// Any thread may register. Registration takes the top manager's lock; the
// callbacks run outside it, so a callback may register new ones without
// deadlock. Those are not run by the pass that is running: a destroyed
// manager destroys them unrun. Constructing and destroying managers is the
// business of one thread (the one that initialises and shuts down the
// library), while no other thread registers.
#ifndef BASE_AT_EXIT_MANAGER_H_
#define BASE_AT_EXIT_MANAGER_H_

#include <cstddef>

#include "base/allocator/guarded_ptr.h"
#include "base/containers/ring_deque.h"
#include "base/functional/callback.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"

namespace base {

class AtExitManager {
 public:
  using CallbackFunction = void (*)(void* argument);

  AtExitManager();
  AtExitManager(const AtExitManager&) = delete;
  AtExitManager& operator=(const AtExitManager&) = delete;
  ~AtExitManager();

  // Registers function(argument) with the top manager.
  static void RegisterCallback(CallbackFunction function, void* argument);
  // Registers `task` with the top manager.
  static void RegisterTask(OnceClosure task);
  // Runs the top manager's callbacks now, newest first, and leaves it empty.
  static void RunCallbacksNow();
  // Whether a manager exists, so that registering would keep the callback.
  static bool Exists();

  // Tests only: the top manager's number of waiting callbacks (0 without a
  // manager), and replacing the top (returns the previous one).
  static size_t CallbackCountForTesting();
  static AtExitManager* ReplaceTopForTesting(AtExitManager* top);

 private:
  Lock lock_;
  RingDeque<OnceClosure> stack_ GUARDED_BY(lock_);
  GuardedPtr<AtExitManager> next_manager_;
};

}  // namespace base

#endif  // BASE_AT_EXIT_MANAGER_H_
