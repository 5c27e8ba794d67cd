// A data pipe end's serialized state as a peer wrote it, with the port and
// section handle it may send beside it; then the end, when one is made, is
// driven with writes, reads, two-phase windows, transits and control
// messages its peer port sends. Nothing may stop the process or leak; an
// end is made only from a state whose counts fit its ring.
//
// Input:
//   byte 0   bit 0: consumer (else producer); bits 1-2: the handle, 0 a
//            writable section of 64 KiB, 1 that section read-only, 2 an
//            event, 3 none; bit 3: the port is unknown; bit 4: two ports
//   byte 1   length of the state (as many bytes as follow, at most)
//   then the state, then one operation per byte on what was made (the
//   operation's other bits and the next byte are its arguments).
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/memory/platform_shared_region.h"
#include "base/win/scoped_handle.h"
#include "vyro/core/core.h"
#include "vyro/core/data_pipe.h"
#include "vyro/core/dispatcher.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/ports/event.h"
#include "vyro/core/ports/node.h"
#include "vyro/core/request_context.h"
#include "vyro/core/user_message_impl.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace {

using vyro::PlatformHandle;
using vyro::core::DataPipeEndState;
using vyro::core::Dispatcher;
using vyro::core::DispatcherType;
using vyro::core::NodeController;
using vyro::core::RequestContext;
using vyro::core::UserMessageImpl;
namespace ports = vyro::core::ports;

NodeController* Controller() {
  vyro::core::Core* core = vyro::core::GetCore();
  if (!core) core = vyro::core::CreateCore();
  return core->GetNodeController();
}

PlatformHandle Section(const base::PlatformSharedRegion& region, DWORD access) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), region.GetHandle(), ::GetCurrentProcess(), &copy,
                         access, FALSE, 0)) {
    return PlatformHandle();
  }
  return PlatformHandle(base::win::ScopedHandle(copy));
}

void SendFromPeer(NodeController* controller, const ports::PortRef& peer, uint32_t command,
                  uint32_t num_bytes, uint32_t payload_size) {
  std::unique_ptr<ports::UserMessageEvent> event;
  if (UserMessageImpl::CreateSerialized(payload_size, nullptr, 0, &event) != kVyroResultOk) return;
  const vyro::core::DataPipeControlMessage message = {command, num_bytes};
  std::memcpy(UserMessageImpl::From(event.get())->user_payload(), &message,
              payload_size < sizeof(message) ? payload_size : sizeof(message));
  controller->SendUserMessage(peer, std::move(event));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  NodeController* controller = Controller();
  RequestContext request_context;
  const bool consumer = (data[0] & 1) != 0;
  const int handle_kind = (data[0] >> 1) & 3;
  const bool unknown_port = (data[0] & 8) != 0;
  const uint64_t num_ports = (data[0] & 16) ? 2 : 1;
  size_t state_size = data[1];
  data += 2;
  size -= 2;
  if (state_size > size) state_size = size;
  const int32_t type = static_cast<int32_t>(consumer ? DispatcherType::kDataPipeConsumer
                                                     : DispatcherType::kDataPipeProducer);

  base::PlatformSharedRegion region = base::PlatformSharedRegion::CreateWritable(65536);
  if (!region.IsValid()) return 0;
  PlatformHandle handle;
  if (handle_kind == 0) handle = Section(region, FILE_MAP_READ | FILE_MAP_WRITE | SECTION_QUERY);
  if (handle_kind == 1) handle = Section(region, FILE_MAP_READ | SECTION_QUERY);
  if (handle_kind == 2) {
    handle = PlatformHandle(base::win::ScopedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)));
  }
  ports::PortRef port;
  ports::PortRef peer;
  controller->node()->CreatePortPair(&port, &peer);
  const ports::PortName names[2] = {unknown_port ? ports::PortName(0x77, 0x77) : port.name(),
                                    port.name()};

  base::RefPtr<Dispatcher> end =
      Dispatcher::Deserialize(type, data, state_size, names, num_ports, &handle, 1);
  if (end) {
    DataPipeEndState state;
    std::memcpy(&state.options, data, sizeof(state.options));
    std::memcpy(&state.offset, data + 24, 4);
    std::memcpy(&state.count, data + 28, 4);
    const uint32_t capacity = state.options.capacity_num_bytes;
    if (state_size != 56 || num_ports != 1 || unknown_port || handle_kind != 0 || capacity == 0 ||
        state.offset >= capacity || state.count > capacity ||
        state.options.element_num_bytes == 0 || state.options.element_num_bytes > capacity) {
      __builtin_trap();
    }
  }
  data += state_size;
  size -= state_size;

  std::vector<uint8_t> buffer(70000);
  for (; end && size > 0; ++data, --size) {
    const uint8_t op = *data;
    const uint8_t argument = size > 1 ? data[1] : 0;
    uint32_t num_bytes = argument * 257u;
    switch (op % 6) {
      case 0:
        if (consumer) {
          end->ReadData((op >> 3) & 15, buffer.data(), &num_bytes);
        } else {
          end->WriteData(buffer.data(), &num_bytes, (op >> 3) & 1);
        }
        break;
      case 1:
        if (consumer) {
          const void* window = nullptr;
          if (end->BeginReadData(&window, &num_bytes) == kVyroResultOk && num_bytes) {
            const volatile uint8_t first = *static_cast<const uint8_t*>(window);
            (void)first;
          }
          end->EndReadData(argument);
        } else {
          void* window = nullptr;
          if (end->BeginWriteData(&window, &num_bytes, 0) == kVyroResultOk && num_bytes) {
            std::memset(window, argument, num_bytes);
          }
          end->EndWriteData(argument);
        }
        break;
      case 2: {
        if (!end->BeginTransit()) break;
        uint8_t state[56];
        ports::PortName sent_port;
        PlatformHandle sent_handle;
        const bool serialized = end->EndSerialize(state, &sent_port, &sent_handle);
        if (serialized && (op & 8)) {
          end->CompleteTransitAndClose();
          end = Dispatcher::Deserialize(type, state, sizeof(state), &sent_port, 1, &sent_handle, 1);
          if (!end) __builtin_trap();
        } else {
          end->CancelTransit();
        }
        break;
      }
      case 3:
        end->GetSignalsState();
        break;
      case 4:
        SendFromPeer(controller, peer, (op >> 3) & 3, argument * 65793u, (op & 64) ? 4 : 8);
        break;
      case 5:
        if (op & 8) {
          controller->ClosePort(peer);
        } else {
          end->Close();
        }
        break;
    }
  }
  if (end) {
    end->Close();
  } else {
    controller->ClosePort(port);
  }
  controller->ClosePort(peer);
  return 0;
}
