// HandleVerifier: the process-wide watcher of owned Windows handles, and
// VerifiedCloseHandle, the one function through which the library closes a
// handle it owns.
//
//   VerifiedCloseHandle(handle);  // stops the process when the close fails
//
// One verifier serves every module of a process. The library finds it with
// the exported C function GetHandleVerifier: when the host executable
// exports a function of that name, the library adopts the verifier the host
// hands out, so that one verifier sees every handle of the process;
// otherwise the library installs its own. The choice is made once, on the
// first call, and lives until the process ends.
//
//   host's export                          installed verifier
//   none                                   the library's, tracking off
//   resolves to the library's own export   the library's, tracking on
//   any other function, returning V        V (the host's)
//   any other function, returning null     the library's, tracking off
//
// The library's own verifier keeps a table of tracked handles and stops the
// process when a handle is tracked twice (crash code 0), untracked while not
// tracked (1), untracked by another owner than the one that tracked it (2),
// or reported through ReportIfTracked while still tracked (the caller's
// code). Inside the library only CloseHandle is used; the other operations
// are offered to the host. A close that fails (a handle closed twice, or
// never valid) stops the process, tracking or not.
//
// The six operations are called across modules through the object's table
// of virtual functions, in declaration order; a host built by another
// compiler calls the same slots. That is why the class has no virtual
// destructor (it would add slots in front of them) and why the order below
// never changes. Verifiers are never destroyed.
//
// Every function here may be called from any thread. Installation and every
// access to the table of tracked handles take one process-wide Lock; the
// close operation takes no lock.
#ifndef BASE_WIN_HANDLE_VERIFIER_H_
#define BASE_WIN_HANDLE_VERIFIER_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/allocator/guarded_ptr.h"
#include "base/debug/stack_trace_record.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"

namespace base::win {

// What the verifier knows of one tracked handle.
struct HandleVerifierInfo {
  // Opaque: compared only for equality.
  GuardedPtr<const void> owner;
  GuardedPtr<const void> first_code_address;
  GuardedPtr<const void> second_code_address;
  // Where the handle was tracked.
  std::unique_ptr<StackTraceRecord> creation_stack;
  DWORD thread_id = 0;
};

class HandleVerifier {
 public:
  // Records where the verifier is made. `enabled` turns tracking on.
  explicit HandleVerifier(bool enabled);
  HandleVerifier(const HandleVerifier&) = delete;
  HandleVerifier& operator=(const HandleVerifier&) = delete;

  // Slot 1. Closes `handle` with the system's CloseHandle and returns true;
  // a failed close stops the process. While tracking is on, the calling
  // thread is marked as closing for the duration of the system call, so
  // that a hook on the system close that asks ReportIfTracked reports
  // nothing for this handle.
  virtual bool CloseHandle(HANDLE handle);

  // Slot 2. Starts tracking `handle` for `owner`, with two code addresses
  // and the current stack and thread. Stops the process (code 0) when the
  // handle is tracked already. Does nothing while tracking is off.
  virtual void TrackHandle(HANDLE handle, const void* owner,
                           const void* first_code_address,
                           const void* second_code_address);

  // Slot 3. Ends the tracking of `handle` by `owner`; the code addresses are
  // not compared. Stops the process when the handle is not tracked (code 1)
  // or tracked for another owner (code 2). Does nothing while tracking is
  // off.
  virtual void UntrackHandle(HANDLE handle, const void* owner,
                             const void* first_code_address,
                             const void* second_code_address);

  // Slot 4. Turns tracking off for good.
  virtual void Disable();

  // Slot 5. Stops the process with `operation` as the crash code when
  // `handle` is tracked, unless the calling thread is inside this
  // verifier's CloseHandle. Does nothing while tracking is off.
  virtual void ReportIfTracked(HANDLE handle, int32_t operation);

  // Slot 6. The base address of the image that holds this code.
  virtual HMODULE GetModuleBase();

  bool enabled_for_testing() const { return enabled_.load(std::memory_order_relaxed) == 1; }

 protected:
  // Installed verifiers live until the process ends; only tests make others
  // (as subclasses).
  ~HandleVerifier() = default;

 private:
  struct HandleHash {
    size_t operator()(HANDLE handle) const;
  };
  using HandleMap = std::unordered_map<HANDLE, HandleVerifierInfo, HandleHash>;

  const StackTraceRecord creation_stack_;
  std::atomic<uint8_t> enabled_;
  GuardedPtr<Lock> lock_;
  HandleMap map_ GUARDED_BY(*lock_);
};

// Installs `verifier`, or, when it is null, a new HandleVerifier with
// `enabled`, unless a verifier is installed already: the first installer
// wins and a verifier passed in vain is left untouched.
void InstallHandleVerifier(HandleVerifier* verifier, bool enabled);

// Closes `handle` through the process's verifier. With the library's own
// verifier a failed close stops the process; a host's verifier decides for
// itself. Never pass 0 or INVALID_HANDLE_VALUE.
void VerifiedCloseHandle(HANDLE handle);

}  // namespace base::win

// The process's verifier, installed on the first call (see the table at the
// top). Never null. vyro_core.dll exports it under this name; the static
// library does not, so that a program linking it does not resolve its own
// lookup to itself.
extern "C" base::win::HandleVerifier* GetHandleVerifier();

#endif  // BASE_WIN_HANDLE_VERIFIER_H_
