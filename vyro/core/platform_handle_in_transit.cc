/*
 * Moves handles between processes with DuplicateHandle and tracks who must close them. A record
 * starts with a local handle; MoveIntoProcess swaps it for a value in the target plus a reference
 * to that process, and from then on destroying or overwriting the record closes the remote copy.
 * MarkDelivered ends this duty once the receiver owns the handle. TakeHandleFromProcess is the
 * receiving direction and reports failure to its caller, whereas DuplicateAcrossProcesses crashes
 * unless a terminating process explains the failure.
 */
#include "vyro/core/platform_handle_in_transit.h"

#include <winternl.h>

#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/win/nt_status.h"
#include "base/win/scoped_handle.h"

namespace vyro::core {

namespace {

// The line the FATAL report of a failed duplication names.
constexpr int kDuplicationFailureLine = 70;

constexpr int32_t kStatusProcessIsTerminating = static_cast<int32_t>(0xC000010A);

HANDLE ToHandle(uint64_t value) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

// After a failed DuplicateHandle: whether it failed because one of the two
// processes is terminating.
bool FailedForTerminatingProcess(DWORD error) {
  // Access denied alone is ambiguous, since a process handle without PROCESS_DUP_HANDLE gives it
  // too; the NT status tells the two apart. Later system calls can overwrite that status, so this
  // must run straight after the failure.
  return error == ERROR_ACCESS_DENIED &&
         base::win::GetLastNtStatus() == kStatusProcessIsTerminating;
}

}  // namespace

PlatformHandleInTransit::PlatformHandleInTransit() = default;

PlatformHandleInTransit::PlatformHandleInTransit(PlatformHandle handle)
    : handle_(std::move(handle)) {}

PlatformHandleInTransit::PlatformHandleInTransit(PlatformHandleInTransit&& other) noexcept {
  *this = std::move(other);
}

PlatformHandleInTransit& PlatformHandleInTransit::operator=(
    PlatformHandleInTransit&& other) noexcept {
  // Without this test a self-move would close the record's own remote copy in the next step.
  if (this == &other) return *this;
  CloseRemoteHandle();
  // Leaves the source without a remote value, so its destructor does not close the copy this
  // record now owns.
  remote_handle_ = std::exchange(other.remote_handle_, kNoRemoteHandle);
  handle_ = std::move(other.handle_);
  owning_process_ = std::move(other.owning_process_);
  return *this;
}

PlatformHandleInTransit::~PlatformHandleInTransit() { CloseRemoteHandle(); }

void PlatformHandleInTransit::CloseRemoteHandle() {
  if (owning_process_ && remote_handle_ != kNoRemoteHandle) {
    CloseHandleInProcess(owning_process_->process().Handle(), remote_handle_);
  }
  remote_handle_ = kNoRemoteHandle;
  owning_process_ = nullptr;
}

PlatformHandle PlatformHandleInTransit::ExtractLocalHandle() { return std::move(handle_); }

bool PlatformHandleInTransit::MoveIntoProcess(base::Process target, uint32_t transfer_mark) {
  return MoveIntoProcess(base::MakeRefCounted<SharedProcess>(std::move(target)), transfer_mark);
}

bool PlatformHandleInTransit::MoveIntoProcess(base::RefPtr<SharedProcess> target,
                                              uint32_t transfer_mark) {
  // Closes a copy from an earlier move before its value is overwritten, which would leak it in
  // that process.
  CloseRemoteHandle();
  const uint64_t local =
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle_.GetHandle()));
  handle_.Forget();  // the duplication closes it here
  remote_handle_ = DuplicateAcrossProcesses(local, base::CurrentProcessPseudoHandle(),
                                            target->process().Handle(), transfer_mark);
  // Taken only on success: after a failure the record keeps no reference, and target releases its
  // own on return.
  if (remote_handle_ != kNoRemoteHandle) owning_process_ = std::move(target);
  return remote_handle_ != kNoRemoteHandle;
}

void PlatformHandleInTransit::MarkDelivered() {
  remote_handle_ = kNoRemoteHandle;
  handle_.Forget();
  // The process handle is ours: only the handle it owns is given up.
  owning_process_ = nullptr;
}

std::optional<PlatformHandle> PlatformHandleInTransit::TakeHandleFromProcess(
    uint64_t remote_value, HANDLE source_process) {
  if (remote_value == 0) return PlatformHandle();
  const DWORD saved_error = ::GetLastError();
  HANDLE taken = nullptr;
  std::optional<PlatformHandle> result;
  if (::DuplicateHandle(source_process, ToHandle(remote_value), ::GetCurrentProcess(), &taken, 0,
                        FALSE, DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE)) {
    result = PlatformHandle(base::win::ScopedHandle(taken));
  } else if (FailedForTerminatingProcess(::GetLastError())) {
    result = PlatformHandle();
  }
  ::SetLastError(saved_error);
  return result;
}

uint64_t DuplicateAcrossProcesses(uint64_t handle, HANDLE source_process, HANDLE target_process,
                                  uint32_t /*transfer_mark*/) {
  // The sentinel has all bits set, the same as the current-process pseudo-handle, which
  // DuplicateHandle accepts and turns into a real process handle.
  CHECK(handle != kNoRemoteHandle);
  HANDLE copy = nullptr;
  if (::DuplicateHandle(source_process, ToHandle(handle), target_process, &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE)) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(copy));
  }
  const DWORD error = ::GetLastError();
  if (FailedForTerminatingProcess(error)) return kNoRemoteHandle;
  base::SystemErrorLogMessage report(VYRO_FILE, kDuplicationFailureLine, base::LOGGING_FATAL,
                                     error);
  report.stream() << "DuplicateHandle failed from " << source_process << " to " << target_process
                  << " for handle " << ToHandle(handle);
  report.FlushAndCrash();
}

bool ProcessAllowsHandleDuplication(HANDLE process) {
  PUBLIC_OBJECT_BASIC_INFORMATION info = {};
  ULONG length = 0;
  if (!NT_SUCCESS(
          ::NtQueryObject(process, ObjectBasicInformation, &info, sizeof(info), &length))) {
    return false;
  }
  // GrantedAccess is the access mask this handle carries; for a handle opened with only
  // SYNCHRONIZE the masked value is 0 and the answer is false.
  return (info.GrantedAccess & PROCESS_DUP_HANDLE) == PROCESS_DUP_HANDLE;
}

bool CloseHandleInProcess(HANDLE process, uint64_t value) {
  // The handles of a process that has ended are gone with it. Not asking it
  // matters under Wine, where closing a handle inside another process runs
  // in that process, and can wait for good on one that is ending.
  if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return true;
  // Also reached when the wait itself fails, for instance on a process handle without SYNCHRONIZE.
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(process, ToHandle(value), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE)) {
    return false;
  }
  // The source is already closed; this closes the local copy on return, so no reference is left
  // behind.
  base::win::ScopedHandle closing(copy);
  return true;
}

}  // namespace vyro::core
