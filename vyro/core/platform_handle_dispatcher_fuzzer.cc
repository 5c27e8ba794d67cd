// A wrapped handle's serialized state as a peer wrote it: anything but no
// bytes, no ports and one handle is refused, and what is accepted can be
// sent on, unwrapped and closed. Nothing may stop the process or leak a
// handle.
//
// Input:
//   byte 0   bit 0: one port; bits 1-2: handle count (3 reads as 1);
//            bit 3: the first handle is empty rather than an event
//   byte 1   length of the state (as many bytes as follow, at most)
//   then the state, then one operation per byte on what was made.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/win/scoped_handle.h"
#include "vyro/core/dispatcher.h"
#include "vyro/core/platform_handle_dispatcher.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace {

using vyro::PlatformHandle;
using vyro::core::Dispatcher;
using vyro::core::PlatformHandleDispatcher;

PlatformHandle NewEvent() {
  return PlatformHandle(base::win::ScopedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t num_ports = data[0] & 1;
  uint32_t num_handles = (data[0] >> 1) & 3;
  if (num_handles == 3) num_handles = 1;
  const bool first_empty = (data[0] & 8) != 0;
  size_t state_size = data[1];
  data += 2;
  size -= 2;
  if (state_size > size) state_size = size;

  std::vector<PlatformHandle> handles;
  for (uint32_t i = 0; i < num_handles; ++i) {
    handles.push_back(i == 0 && first_empty ? PlatformHandle() : NewEvent());
  }
  const uint8_t port[16] = {};
  base::RefPtr<Dispatcher> wrapped = Dispatcher::Deserialize(
      static_cast<int32_t>(vyro::core::DispatcherType::kPlatformHandle), data, state_size,
      reinterpret_cast<const vyro::core::ports::PortName*>(port), num_ports, handles.data(),
      handles.size());
  const bool acceptable = state_size == 0 && num_ports == 0 && num_handles == 1;
  if ((wrapped != nullptr) != acceptable) __builtin_trap();
  if (!wrapped) return 0;

  data += state_size;
  size -= state_size;
  for (; size > 0; ++data, --size) {
    switch (*data % 4) {
      case 0: {
        if (!wrapped->BeginTransit()) break;
        PlatformHandle slot;
        const bool serialized = wrapped->EndSerialize(nullptr, nullptr, &slot);
        if (serialized && (*data & 4)) {
          wrapped->CompleteTransitAndClose();
          wrapped = Dispatcher::Deserialize(
              static_cast<int32_t>(vyro::core::DispatcherType::kPlatformHandle), nullptr, 0,
              nullptr, 0, &slot, 1);
          if (!wrapped) __builtin_trap();
        } else {
          wrapped->CancelTransit();
        }
        break;
      }
      case 1:
        wrapped->Close();
        break;
      case 2: {
        // Unwrapped, as Core does once the handle has left the table.
        auto* platform = static_cast<PlatformHandleDispatcher*>(wrapped.get());
        PlatformHandle taken = platform->TakePlatformHandle();
        platform->Close();
        wrapped = PlatformHandleDispatcher::Create(std::move(taken));
        break;
      }
      case 3: {
        uint32_t bytes = 0, ports = 0, count = 0;
        wrapped->StartSerialize(&bytes, &ports, &count);
        if (bytes != 0 || ports != 0 || count != 1) __builtin_trap();
        break;
      }
    }
  }
  wrapped->Close();
  return 0;
}
