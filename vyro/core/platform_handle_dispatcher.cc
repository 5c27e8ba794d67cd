/*
 * Wraps one platform handle as a dispatcher that can be closed, unwrapped or sent in a message.
 * Deserialize and Create both end in the private constructor; from then on lock_ guards the handle
 * and two flags, closed_ and in_transit_. Sending runs BeginTransit, then EndSerialize to put a
 * duplicate in the message, then CompleteTransitAndClose or CancelTransit. Close is refused during
 * a transit, so the original stays available until the outcome is known.
 */
#include "vyro/core/platform_handle_dispatcher.h"

#include <atomic>
#include <utility>

namespace vyro::core {

namespace {

// A count rather than a flag, so that test scopes can overlap: with two alive it is 2, and
// destroying one leaves 1, which still fails duplications. Relaxed ordering is enough because no
// other data is published through it.
constinit std::atomic<int> g_failing_duplications{0};

}  // namespace

base::win::ScopedHandle DuplicateHandleWithinProcess(HANDLE handle, DWORD access, DWORD options) {
  if (g_failing_duplications.load(std::memory_order_relaxed) > 0) return {};
  HANDLE copy = nullptr;
  const HANDLE process = ::GetCurrentProcess();
  if (!::DuplicateHandle(process, handle, process, &copy, access, FALSE, options)) return {};
  return base::win::ScopedHandle(copy);
}

ScopedHandleDuplicationFailureForTesting::ScopedHandleDuplicationFailureForTesting() {
  g_failing_duplications.fetch_add(1, std::memory_order_relaxed);
}

ScopedHandleDuplicationFailureForTesting::~ScopedHandleDuplicationFailureForTesting() {
  g_failing_duplications.fetch_sub(1, std::memory_order_relaxed);
}

// static
base::RefPtr<PlatformHandleDispatcher> PlatformHandleDispatcher::Create(PlatformHandle handle) {
  return base::RefPtr<PlatformHandleDispatcher>(new PlatformHandleDispatcher(std::move(handle)));
}

// static
base::RefPtr<PlatformHandleDispatcher> PlatformHandleDispatcher::Deserialize(
    const void*, uint64_t num_bytes, const ports::PortName*, uint64_t num_ports,
    PlatformHandle* platform_handles, uint64_t num_platform_handles) {
  // The counts are tested before the array is touched, and a refusal moves nothing, so the caller
  // still owns its handles.
  if (num_bytes != 0 || num_ports != 0 || num_platform_handles != 1 || !platform_handles) {
    return nullptr;
  }
  return Create(std::move(platform_handles[0]));
}

PlatformHandleDispatcher::PlatformHandleDispatcher(PlatformHandle handle)
    : handle_(std::move(handle)) {}

PlatformHandleDispatcher::~PlatformHandleDispatcher() = default;

PlatformHandle PlatformHandleDispatcher::TakePlatformHandle() { return std::move(handle_); }

DispatcherType PlatformHandleDispatcher::GetType() const { return DispatcherType::kPlatformHandle; }

VyroResult PlatformHandleDispatcher::Close() {
  PlatformHandle closing;
  {
    base::AutoLock hold(lock_);
    if (closed_ || in_transit_) return kVyroResultInvalidArgument;
    closed_ = true;
    closing = std::move(handle_);
  }
  // Closed here, outside the lock.
  return kVyroResultOk;
}

void PlatformHandleDispatcher::StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                                              uint32_t* num_platform_handles) {
  *num_bytes = 0;
  *num_ports = 0;
  *num_platform_handles = 1;
}

bool PlatformHandleDispatcher::EndSerialize(void*, ports::PortName*,
                                            PlatformHandle* platform_handles) {
  base::AutoLock hold(lock_);
  if (closed_) return false;
  // An empty handle has nothing to duplicate and would fail below, so it succeeds here with an
  // empty slot.
  if (!handle_.is_valid()) {
    platform_handles[0] = PlatformHandle();
    return true;
  }
  // The message gets a copy; ours stays until the transit completes, so a
  // message that is never built leaves the host its handle.
  base::win::ScopedHandle copy =
      DuplicateHandleWithinProcess(handle_.GetHandle(), 0, DUPLICATE_SAME_ACCESS);
  if (!copy.is_valid()) return false;
  platform_handles[0] = PlatformHandle(std::move(copy));
  return true;
}

bool PlatformHandleDispatcher::BeginTransit() {
  base::AutoLock hold(lock_);
  if (in_transit_) return false;
  // For a closed dispatcher this stores false, so a refused call leaves no transit to cancel.
  in_transit_ = !closed_;
  return in_transit_;
}

void PlatformHandleDispatcher::CompleteTransitAndClose() {
  // Declared before the lock holder so that it is destroyed after it: locals die in reverse order.
  PlatformHandle sent;
  base::AutoLock hold(lock_);
  in_transit_ = false;
  closed_ = true;
  // The message holds the copy that travels; this one is closed once the
  // lock is released.
  sent = std::move(handle_);
}

void PlatformHandleDispatcher::CancelTransit() {
  base::AutoLock hold(lock_);
  in_transit_ = false;
}

}  // namespace vyro::core
