// Process: an owned handle of another process, or the marker of the current
// one, as the IPC core keeps it for its peers to duplicate handles into
// them.
//
//   Process peer(::OpenProcess(PROCESS_DUP_HANDLE, FALSE, peer_id));
//   if (!peer.IsValid()) ...;
//   Process copy = peer.Duplicate();
//
// A Process is valid when it holds a handle or is the current process; the
// current process holds no real handle and answers the pseudo handle. It is
// moved, never copied, and closes its handle (through the handle verifier)
// when it is destroyed or assigned another. Building one from the
// current-process pseudo handle stops the process: use Process::Current().
// One holder at a time uses a Process.
#ifndef BASE_PROCESS_PROCESS_H_
#define BASE_PROCESS_PROCESS_H_

#include <windows.h>

#include <cstdint>

#include "base/win/scoped_handle.h"

namespace base {

class Process {
 public:
  // Empty: not valid.
  Process() = default;
  // Takes ownership of `handle`; 0 and INVALID_HANDLE_VALUE leave it empty,
  // except that INVALID_HANDLE_VALUE is also the current-process pseudo
  // handle, which stops the process.
  explicit Process(HANDLE handle);
  // The current process.
  static Process Current();

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() = default;

  bool IsValid() const { return handle_.is_valid() || is_current_ != 0; }
  bool is_current() const { return is_current_ != 0; }

  // The pseudo handle for the current process, else the held handle (still
  // owned by this Process).
  HANDLE Handle() const;

  // The current process again for the current process; a new Process over
  // a duplicate of the held handle, with the same access; empty when this
  // one is empty or the duplication fails.
  Process Duplicate() const;

  // The pseudo handle for the current process (which stays the current
  // process); otherwise hands the held handle out, and this Process no
  // longer owns it.
  HANDLE Release();

 private:
  win::ScopedHandle handle_;
  uint8_t is_current_ = 0;
};

DWORD CurrentProcessId();
HANDLE CurrentProcessPseudoHandle();

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_H_
