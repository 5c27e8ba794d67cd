// PlatformHandleInTransit: one Windows handle riding in a ChannelMessage,
// and the duplications that move handles between this process and a peer.
//
//   PlatformHandleInTransit handle(std::move(platform_handle));
//   handle.MoveIntoProcess(peer.Duplicate(), transfer_mark);  // sender
//   ...
//   std::optional<PlatformHandle> taken =
//       PlatformHandleInTransit::TakeHandleFromProcess(value, peer.Handle());
//   if (!taken) ... the message is malformed ...
//
// A record holds a local handle (not yet transferred), or the value of a
// copy already duplicated into the receiving process together with that
// process (transferred, message not yet written), or nothing (delivered or
// taken). A record destroyed while it holds a transferred copy closes that
// copy inside the receiver, so a message that is never written leaks
// nothing there; a local handle it still holds is closed here.
//
// Two directions, two failure rules. Moving our own handle into a peer can
// only fail through our fault, except when the peer is terminating: that
// failure stops the process, the terminating peer costs only the handle.
// Taking a value out of a peer is driven by bytes the peer sent: it never
// stops the process. A value of 0 is an empty handle (no system call); a
// value that cannot be taken is refused, and the caller treats the message
// as malformed.
//
// Records belong to one message and are used by one thread at a time.
#ifndef VYRO_CORE_PLATFORM_HANDLE_IN_TRANSIT_H_
#define VYRO_CORE_PLATFORM_HANDLE_IN_TRANSIT_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/process/process.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {

// A process handle shared by the channel that keeps it for its peer and by
// the records of handles moved into that process and not yet written, so
// that moving a handle costs no duplicate of the process handle. The
// handle is closed with the last reference.
class SharedProcess : public base::RefCountedThreadSafe<SharedProcess> {
 public:
  explicit SharedProcess(base::Process process) : process_(std::move(process)) {}
  SharedProcess(const SharedProcess&) = delete;
  SharedProcess& operator=(const SharedProcess&) = delete;

  const base::Process& process() const { return process_; }

 private:
  friend struct base::DefaultRefCountedTraits<SharedProcess>;
  ~SharedProcess() = default;

  const base::Process process_;
};

// The "no handle" value of a remote handle.
inline constexpr uint64_t kNoRemoteHandle = ~uint64_t{0};

class PlatformHandleInTransit {
 public:
  PlatformHandleInTransit();
  explicit PlatformHandleInTransit(PlatformHandle handle);
  // The target first closes a transferred copy it holds, as the destructor
  // does, then takes the other's state, leaving it empty.
  PlatformHandleInTransit(PlatformHandleInTransit&& other) noexcept;
  PlatformHandleInTransit& operator=(PlatformHandleInTransit&& other) noexcept;
  PlatformHandleInTransit(const PlatformHandleInTransit&) = delete;
  PlatformHandleInTransit& operator=(const PlatformHandleInTransit&) = delete;
  ~PlatformHandleInTransit();

  const PlatformHandle& handle() const { return handle_; }
  // The value of the transferred copy in the owning process, or
  // kNoRemoteHandle.
  uint64_t remote_handle() const { return remote_handle_; }
  bool owning_process_valid() const {
    return owning_process_ && owning_process_->process().IsValid();
  }

  // Moves the local handle out.
  PlatformHandle ExtractLocalHandle();

  // Duplicates the local handle into `target` with the same access, closing
  // it here in any case. True when the copy exists: the record then holds
  // its value and `target`. False only when the target is terminating (the
  // handle is gone); any other failure stops the process. The transfer mark
  // changes nothing.
  bool MoveIntoProcess(base::Process target, uint32_t transfer_mark);
  // The same into a process shared with its other holders.
  bool MoveIntoProcess(base::RefPtr<SharedProcess> target, uint32_t transfer_mark);

  // Gives everything up without closing it: called for each handle of a
  // message the channel has handed to the system for writing, since the
  // handle now belongs to the receiver (moved into it, or left here for it
  // to take).
  void MarkDelivered();

  // Takes the handle `remote_value` out of `source_process` into this one,
  // closing it there. An empty handle for 0 (before any system call) and
  // for a source that is terminating; nullopt when the value cannot be
  // taken. Never stops the process. The thread's last-error value is kept.
  static std::optional<PlatformHandle> TakeHandleFromProcess(uint64_t remote_value,
                                                             HANDLE source_process);

 private:
  // Closes a transferred copy inside its owning process and forgets both.
  void CloseRemoteHandle();

  uint64_t remote_handle_ = kNoRemoteHandle;
  PlatformHandle handle_;
  base::RefPtr<SharedProcess> owning_process_;
};

// The twelve pseudo-handle values -12 to -1 (0xFFFFFFF4 and above), which
// name no real handle and are refused in a handle table.
constexpr bool IsPseudoHandleValue(uint32_t value) { return value >= 0xFFFFFFF4u; }

// Duplicates `handle` from `source_process` into `target_process` with the
// same access and closes it in the source, whether or not the copy is made.
// The new value, or kNoRemoteHandle when the target (or source) is
// terminating; any other failure stops the process with a FATAL line. For
// our own handles only: a value from a peer goes through
// PlatformHandleInTransit::TakeHandleFromProcess.
uint64_t DuplicateAcrossProcesses(uint64_t handle, HANDLE source_process, HANDLE target_process,
                                  uint32_t transfer_mark);

// Whether `process` was opened with the right to duplicate handles into and
// out of it. A host can hand the library a process handle without it; every
// move of one of our handles into such a process would fail (and stop the
// process), so whoever takes a process from outside asks this first.
bool ProcessAllowsHandleDuplication(HANDLE process);

// Closes `value` inside `process` by duplicating it into this process with
// close-source and closing the copy. (The form without a target process
// does not close it everywhere this library runs.) False when the value
// could not be reached; nothing is reported. A process that has ended is
// not asked: its handles are gone with it, and the answer is true.
bool CloseHandleInProcess(HANDLE process, uint64_t value);

}  // namespace vyro::core

#endif  // VYRO_CORE_PLATFORM_HANDLE_IN_TRANSIT_H_
