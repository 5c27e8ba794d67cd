// A shared buffer's serialized state as a peer wrote it, with the handles
// the peer sent beside it: deserialization refuses what is not a buffer,
// and a buffer it accepts can be used, duplicated, sent on and closed.
// Nothing may stop the process or leak a handle.
//
// Input:
//   byte 0   bit 0: one port; bits 1-2: handle count (3 reads as 1);
//            bits 3-5: what the first handle is (0 none, 1 a writable
//            section, 2 a read-only one, 3 an event, 4 a section of 128 KiB,
//            5 a section whose pages are only reserved, 6 and 7 a writable
//            section); further handles are writable sections
//   byte 1   length of the state (as many bytes as follow, at most)
//   then the state, then one operation per byte (below) on what was made.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "base/memory/platform_shared_region.h"
#include "base/win/scoped_handle.h"
#include "vyro/core/buffer_mapping.h"
#include "vyro/core/dispatcher.h"
#include "vyro/core/platform_handle_dispatcher.h"
#include "vyro/core/shared_buffer_dispatcher.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace {

using vyro::PlatformHandle;
using vyro::core::BufferMapping;
using vyro::core::Dispatcher;

// The refusals log ERROR lines; they go to the debugger output only, so
// that a long run writes no file and floods no terminal.
void QuietLogging() {
  static const bool done = [] {
    base::LogSettings settings;
    settings.destinations = base::LOG_TO_DEBUGGER_OUTPUT;
    return base::BaseInitLoggingImpl_built_with_NDEBUG(settings);
  }();
  (void)done;
}

// A section as this library makes them: with an empty access list, so that
// a handle without write access cannot be duplicated into one with it.
base::win::ScopedHandle Section(uint64_t size, DWORD protection) {
  SECURITY_DESCRIPTOR descriptor;
  ACL empty_list;
  ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  ::InitializeAcl(&empty_list, sizeof(empty_list), ACL_REVISION);
  ::SetSecurityDescriptorDacl(&descriptor, TRUE, &empty_list, FALSE);
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};
  base::win::ScopedHandle created(::CreateFileMappingW(
      INVALID_HANDLE_VALUE, &attributes, protection, 0, static_cast<DWORD>(size), nullptr));
  if (!created.is_valid()) return {};
  return vyro::core::DuplicateHandleWithinProcess(
      created.get(), SECTION_QUERY | SECTION_MAP_WRITE | SECTION_MAP_READ, 0);
}

PlatformHandle MakeHandle(uint32_t kind) {
  switch (kind) {
    case 0:
      return PlatformHandle();
    case 2: {
      base::win::ScopedHandle writable = Section(65536, PAGE_READWRITE);
      return PlatformHandle(vyro::core::DuplicateHandleWithinProcess(
          writable.get(), FILE_MAP_READ | SECTION_QUERY, 0));
    }
    case 3:
      return PlatformHandle(base::win::ScopedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)));
    case 4:
      return PlatformHandle(Section(131072, PAGE_READWRITE));
    case 5:
      return PlatformHandle(Section(65536, PAGE_READWRITE | SEC_RESERVE));
    default:
      return PlatformHandle(Section(65536, PAGE_READWRITE));
  }
}

uint64_t Take64(const uint8_t*& data, size_t& size) {
  uint64_t value = 0;
  const size_t n = size < 8 ? size : 8;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

// Runs the operations on a buffer that was made, touching every byte of
// each view, as a host that trusts the buffer would.
void Exercise(base::RefPtr<Dispatcher> buffer, const uint8_t* data, size_t size) {
  std::vector<base::RefPtr<Dispatcher>> buffers = {buffer};
  std::vector<std::unique_ptr<BufferMapping>> views;
  while (size > 0 && !buffers.empty()) {
    const uint8_t op = *data++;
    --size;
    Dispatcher* target = buffers[op % buffers.size()].get();
    switch ((op >> 4) % 6) {
      case 0: {
        // Small ranges, so that the views are cheap to touch; the offset
        // may be anything.
        const uint64_t offset = Take64(data, size);
        const uint64_t length = (Take64(data, size) & 0x1FFFF) + 1;
        std::unique_ptr<BufferMapping> mapping;
        if (target->MapBuffer(offset, length, &mapping) == kVyroResultOk) {
          const volatile uint8_t* bytes = static_cast<const uint8_t*>(mapping->GetMemory());
          uint8_t sum = 0;
          for (uint64_t i = 0; i < length; i += 4096) sum += bytes[i];
          sum += bytes[length - 1];
          (void)sum;
          views.push_back(std::move(mapping));
        }
        break;
      }
      case 1:
      case 2: {
        const VyroDuplicateBufferHandleOptions options = {8, (op >> 4) % 6 == 1 ? 1u : 0u};
        base::RefPtr<Dispatcher> duplicate;
        if (target->DuplicateBufferHandle(&options, &duplicate) == kVyroResultOk) {
          buffers.push_back(duplicate);
        }
        break;
      }
      case 3: {
        VyroSharedBufferInfo info = {sizeof(info), 0, 0};
        target->GetBufferInfo(&info);
        break;
      }
      case 4: {
        // Sent on: serialized and rebuilt, or the send cancelled.
        if (!target->BeginTransit()) break;
        uint8_t state[vyro::core::kSerializedSharedBufferSize];
        PlatformHandle handle;
        const bool serialized = target->EndSerialize(state, nullptr, &handle);
        if (serialized && (op & 1)) {
          target->CompleteTransitAndClose();
          base::RefPtr<Dispatcher> rebuilt = Dispatcher::Deserialize(
              static_cast<int32_t>(vyro::core::DispatcherType::kSharedBuffer), state, sizeof(state),
              nullptr, 0, &handle, 1);
          if (!rebuilt) __builtin_trap();  // our own state must come back
          buffers.push_back(rebuilt);
        } else {
          target->CancelTransit();
        }
        break;
      }
      case 5:
        target->Close();
        break;
    }
  }
  for (const base::RefPtr<Dispatcher>& each : buffers) each->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QuietLogging();
  if (size < 2) return 0;
  const uint64_t num_ports = data[0] & 1;
  uint32_t num_handles = (data[0] >> 1) & 3;
  if (num_handles == 3) num_handles = 1;
  const uint32_t first_kind = (data[0] >> 3) & 7;
  size_t state_size = data[1];
  data += 2;
  size -= 2;
  if (state_size > size) state_size = size;

  std::vector<PlatformHandle> handles;
  for (uint32_t i = 0; i < num_handles; ++i) handles.push_back(MakeHandle(i == 0 ? first_kind : 1));
  // A port name is 16 bytes; none of the deserializer's business.
  const uint8_t port[16] = {};
  base::RefPtr<Dispatcher> buffer = Dispatcher::Deserialize(
      static_cast<int32_t>(vyro::core::DispatcherType::kSharedBuffer), data, state_size,
      reinterpret_cast<const vyro::core::ports::PortName*>(port), num_ports, handles.data(),
      handles.size());
  if (buffer) Exercise(buffer, data + state_size, size - state_size);
  return 0;
}
