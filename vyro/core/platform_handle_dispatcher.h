// PlatformHandleDispatcher: the handle object of a wrapped Windows handle
// (VyroWrapPlatformHandle, VyroUnwrapPlatformHandle). It owns one
// PlatformHandle, which may be empty, has no signals, and travels inside a
// message as no bytes, no ports and one platform handle.
//
//   base::RefPtr<PlatformHandleDispatcher> wrapped =
//       PlatformHandleDispatcher::Create(PlatformHandle(std::move(scoped)));
//   ...
//   PlatformHandle handle = wrapped->TakePlatformHandle();  // unwrapping
//   wrapped->Close();
//
// Open -> (BeginTransit) in transit -> closed once the message is built, or
// open again when it is not; open -> closed by Close or by unwrapping.
//
// A message being built gets a duplicate of the handle: the dispatcher keeps
// its own until the transit completes, so a message that fails to build
// after this handle was serialized hands the sender back a working handle.
#ifndef VYRO_CORE_PLATFORM_HANDLE_DISPATCHER_H_
#define VYRO_CORE_PLATFORM_HANDLE_DISPATCHER_H_

#include <windows.h>

#include <cstdint>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "base/win/scoped_handle.h"
#include "vyro/core/dispatcher.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {

// A second handle to the object of `handle` in this process, with `access`
// (with DUPLICATE_SAME_ACCESS in `options`, the same access); empty on
// failure. Every handle the dispatchers of wrapped handles and shared
// buffers copy goes through here.
base::win::ScopedHandle DuplicateHandleWithinProcess(HANDLE handle, DWORD access, DWORD options);

// For tests: while one exists, every DuplicateHandleWithinProcess fails.
class ScopedHandleDuplicationFailureForTesting {
 public:
  ScopedHandleDuplicationFailureForTesting();
  ~ScopedHandleDuplicationFailureForTesting();
  ScopedHandleDuplicationFailureForTesting(const ScopedHandleDuplicationFailureForTesting&) =
      delete;
  ScopedHandleDuplicationFailureForTesting& operator=(
      const ScopedHandleDuplicationFailureForTesting&) = delete;
};

class PlatformHandleDispatcher final : public Dispatcher {
 public:
  // Takes `handle`, an empty one too.
  static base::RefPtr<PlatformHandleDispatcher> Create(PlatformHandle handle);

  // Rebuilds a wrapped handle that arrived in a message: null unless the
  // state is no bytes, no ports and exactly one handle, which it takes.
  // Nothing is logged.
  static base::RefPtr<PlatformHandleDispatcher> Deserialize(const void* data, uint64_t num_bytes,
                                                            const ports::PortName* ports,
                                                            uint64_t num_ports,
                                                            PlatformHandle* platform_handles,
                                                            uint64_t num_platform_handles);

  // Moves the handle out without the lock: only after the dispatcher has
  // left the handle table, so that nobody else reaches it.
  PlatformHandle TakePlatformHandle() NO_THREAD_SAFETY_ANALYSIS;

  // Dispatcher:
  DispatcherType GetType() const override;
  // 3 when closed or in transit; else closes the handle, 0.
  VyroResult Close() override LOCKS_EXCLUDED(lock_);
  // No bytes, no ports, one handle.
  void StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                      uint32_t* num_platform_handles) override;
  // False when closed, or when the handle cannot be duplicated; else the
  // first slot holds a duplicate of the handle (empty for an empty one).
  bool EndSerialize(void* destination, ports::PortName* ports,
                    PlatformHandle* platform_handles) override LOCKS_EXCLUDED(lock_);
  // False when already in transit or closed.
  bool BeginTransit() override LOCKS_EXCLUDED(lock_);
  // The message carries the handle now: ours is closed, and so is the
  // dispatcher.
  void CompleteTransitAndClose() override LOCKS_EXCLUDED(lock_);
  // Back in normal use, with its handle.
  void CancelTransit() override LOCKS_EXCLUDED(lock_);

 private:
  explicit PlatformHandleDispatcher(PlatformHandle handle);
  ~PlatformHandleDispatcher() override;

  base::Lock lock_;
  bool in_transit_ GUARDED_BY(lock_) = false;
  bool closed_ GUARDED_BY(lock_) = false;
  PlatformHandle handle_ GUARDED_BY(lock_);
};

}  // namespace vyro::core

#endif  // VYRO_CORE_PLATFORM_HANDLE_DISPATCHER_H_
