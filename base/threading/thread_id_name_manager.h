// ThreadIdNameManager: the process-wide registry of thread names.
//
// Threads started by the library register their id and a handle of their
// own at entry (RegisterThread) and leave at exit (RemoveName); naming a
// thread (SetName, on the thread itself) records the name for its handle. A
// thread the library did not start (the host's main thread, say) that names
// itself is remembered as the one unregistered named thread, replacing the
// previous one.
//
// Names are interned: each distinct text is copied once into a string that
// is never freed, so a name pointer handed out stays valid for the life of
// the process. The registry is made on first use and never destroyed; all
// operations take its lock and may be called from any thread.
#ifndef BASE_THREADING_THREAD_ID_NAME_MANAGER_H_
#define BASE_THREADING_THREAD_ID_NAME_MANAGER_H_

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "base/threading/platform_thread.h"

namespace base {

class ThreadIdNameManager {
 public:
  static ThreadIdNameManager* GetInstance();

  ThreadIdNameManager(const ThreadIdNameManager&) = delete;
  ThreadIdNameManager& operator=(const ThreadIdNameManager&) = delete;

  // Records `handle` as the handle of thread `id` (replacing an earlier
  // entry of that id) with the default name "".
  void RegisterThread(HANDLE handle, PlatformThreadId id);

  // Names the calling thread. A registered thread's name is also handed to
  // its task context stack, when it keeps one.
  void SetName(std::string_view name);

  // Forgets `handle` and, unless a newer thread of the reused id registered
  // since, the id. Both must be registered; else a check fails.
  void RemoveName(HANDLE handle, PlatformThreadId id);

  // The interned name of thread `id`: its registered name, the name of the
  // unregistered named thread when that is `id`, else "".
  const char* GetName(PlatformThreadId id);
  // The handle registered for `id`, or null.
  HANDLE GetRegisteredHandle(PlatformThreadId id);
  // The interned name recorded for `handle`, or null when it is unknown.
  const char* GetNameForHandle(HANDLE handle);
  // The id of the unregistered named thread (0 before one named itself).
  PlatformThreadId unregistered_thread_id();

 private:
  ThreadIdNameManager();
  ~ThreadIdNameManager() = delete;

  // The interned copy of `name`, made when the text is new.
  const std::string* Intern(std::string_view name) EXCLUSIVE_LOCKS_REQUIRED(lock_);

  Lock lock_;
  std::map<std::string, const std::string*, std::less<>> name_to_interned_name_ GUARDED_BY(lock_);
  std::map<PlatformThreadId, HANDLE> thread_id_to_handle_ GUARDED_BY(lock_);
  std::map<HANDLE, const std::string*> thread_handle_to_interned_name_ GUARDED_BY(lock_);
  const std::string* unregistered_thread_name_ GUARDED_BY(lock_) = nullptr;
  PlatformThreadId unregistered_thread_id_ GUARDED_BY(lock_) = 0;
  const std::string* default_name_ GUARDED_BY(lock_) = nullptr;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_ID_NAME_MANAGER_H_
