/*
 * Picks the deserializer for a dispatcher that arrives in a message, and supplies what a kind
 * inherits for operations it does not override. The refusing defaults leave output parameters
 * untouched, and those handed a reference by value drop it before they answer. The transit
 * defaults form a sequence of their own: BeginTransit agrees, StartSerialize announces zero sizes,
 * EndSerialize writes nothing to match, and either ending does nothing. DispatcherInTransit copies
 * member by member, so a copied record holds its own reference.
 */
#include "vyro/core/dispatcher.h"

#include <utility>

#include "base/logging.h"
#include "vyro/core/message_pipe_dispatcher.h"
#include "vyro/core/platform_handle_dispatcher.h"
#include "vyro/core/shared_buffer_dispatcher.h"
#include "vyro/core/watcher_dispatcher.h"

namespace vyro::core {

// static
base::RefPtr<Dispatcher> Dispatcher::Deserialize(int32_t type, const void* data,
                                                 uint64_t num_bytes, const ports::PortName* ports,
                                                 uint64_t num_ports,
                                                 PlatformHandle* platform_handles,
                                                 uint64_t num_platform_handles) {
  // The enum has a fixed int32_t underlying type, so the cast is defined for every received value,
  // and one without a case reaches the default. For example, 4 goes to the shared buffer kind,
  // while 5 (kWatcher) is logged and gives null.
  switch (static_cast<DispatcherType>(type)) {
    case DispatcherType::kSharedBuffer:
      return SharedBufferDispatcher::Deserialize(data, num_bytes, ports, num_ports,
                                                 platform_handles, num_platform_handles);
    case DispatcherType::kPlatformHandle:
      return PlatformHandleDispatcher::Deserialize(data, num_bytes, ports, num_ports,
                                                   platform_handles, num_platform_handles);
    // Message pipes get the number of platform handles but not the array, so their deserializer
    // can check the count but cannot take a handle.
    case DispatcherType::kMessagePipe:
      return MessagePipeDispatcher::Deserialize(data, num_bytes, ports, num_ports,
                                                num_platform_handles);
    case DispatcherType::kDataPipeProducer:
    case DispatcherType::kDataPipeConsumer:
      // Kinds that travel but have no deserializer in this build: what
      // arrives is refused like a malformed dispatcher.
      return nullptr;
    default:
      LOG(ERROR) << "Deserializing invalid dispatcher type.";
      return nullptr;
  }
}

Dispatcher::~Dispatcher() = default;

VyroResult Dispatcher::WatchDispatcher(base::RefPtr<Dispatcher> dispatcher, VyroSignals,
                                       VyroWatchCondition, uint64_t) {
  // If this was the last reference, the watched dispatcher is destroyed here, inside the call.
  dispatcher.reset();
  return kVyroResultInvalidArgument;
}

VyroResult Dispatcher::CancelWatch(uint64_t) { return kVyroResultInvalidArgument; }

VyroResult Dispatcher::Arm(uint32_t*, VyroWatcherEvent*) { return kVyroResultInvalidArgument; }

VyroResult Dispatcher::WriteMessage(std::unique_ptr<ports::UserMessageEvent>&&) {
  return kVyroResultInvalidArgument;
}

// The output pointer is neither read nor written, so null is accepted and whatever the caller held
// stays in place.
VyroResult Dispatcher::ReadMessage(std::unique_ptr<ports::UserMessageEvent>*) {
  return kVyroResultInvalidArgument;
}

VyroResult Dispatcher::DuplicateBufferHandle(const VyroDuplicateBufferHandleOptions*,
                                             base::RefPtr<Dispatcher>*) {
  return kVyroResultInvalidArgument;
}

VyroResult Dispatcher::MapBuffer(uint64_t, uint64_t, std::unique_ptr<BufferMapping>*) {
  return kVyroResultInvalidArgument;
}

VyroResult Dispatcher::GetBufferInfo(VyroSharedBufferInfo*) { return kVyroResultInvalidArgument; }

VyroResult Dispatcher::ReadData(uint32_t, void*, uint32_t*) { return kVyroResultInvalidArgument; }

VyroResult Dispatcher::BeginReadData(const void**, uint32_t*) {
  return kVyroResultInvalidArgument;
}

VyroResult Dispatcher::EndReadData(uint32_t) { return kVyroResultInvalidArgument; }

VyroResult Dispatcher::WriteData(const void*, uint32_t*, uint32_t) {
  return kVyroResultInvalidArgument;
}

VyroResult Dispatcher::BeginWriteData(void**, uint32_t*, uint32_t) {
  return kVyroResultInvalidArgument;
}

VyroResult Dispatcher::EndWriteData(uint32_t) { return kVyroResultInvalidArgument; }

VyroResult Dispatcher::AttachMessagePipe(const void*, uint32_t, ports::PortRef&&) {
  return kVyroResultInvalidArgument;
}

VyroResult Dispatcher::ExtractMessagePipe(const void*, uint32_t, VyroHandle*) {
  return kVyroResultInvalidArgument;
}

VyroResult Dispatcher::SetQuota(VyroQuotaType, uint64_t) { return kVyroResultInvalidArgument; }

VyroResult Dispatcher::QueryQuota(VyroQuotaType, uint64_t*, uint64_t*) {
  return kVyroResultInvalidArgument;
}

VyroSignalsState Dispatcher::GetSignalsState() const { return VyroSignalsState{0, 0}; }

VyroResult Dispatcher::AddWatcherRef(base::RefPtr<WatcherDispatcher> watcher, uint64_t) {
  watcher.reset();
  return kVyroResultInvalidArgument;
}

// The raw pointer carries no reference, so unlike in AddWatcherRef there is nothing to release.
VyroResult Dispatcher::RemoveWatcherRef(WatcherDispatcher*, uint64_t) {
  return kVyroResultInvalidArgument;
}

void Dispatcher::StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                                uint32_t* num_platform_handles) {
  *num_bytes = 0;
  *num_ports = 0;
  *num_platform_handles = 0;
}

// The pointers go unused, so they may be null, in keeping with the zero sizes StartSerialize gave.
bool Dispatcher::EndSerialize(void*, ports::PortName*, PlatformHandle*) {
  LOG(ERROR) << "Attempting to serialize a non-transferrable dispatcher.";
  return true;
}

// No transit state is recorded, so repeated calls succeed too; a kind that must refuse a second
// transit has to override this along with the two endings.
bool Dispatcher::BeginTransit() { return true; }

void Dispatcher::CompleteTransitAndClose() {}

void Dispatcher::CancelTransit() {}

DispatcherInTransit::DispatcherInTransit() = default;
// Inside the parentheses the names mean the parameters, outside them the members. Moving the
// by-value parameter hands its reference to the record without taking another.
DispatcherInTransit::DispatcherInTransit(base::RefPtr<Dispatcher> dispatcher,
                                         VyroHandle local_handle)
    : dispatcher(std::move(dispatcher)), local_handle(local_handle) {}
DispatcherInTransit::DispatcherInTransit(const DispatcherInTransit&) = default;
DispatcherInTransit::DispatcherInTransit(DispatcherInTransit&&) noexcept = default;
DispatcherInTransit& DispatcherInTransit::operator=(const DispatcherInTransit&) = default;
DispatcherInTransit& DispatcherInTransit::operator=(DispatcherInTransit&&) noexcept = default;
DispatcherInTransit::~DispatcherInTransit() = default;

}  // namespace vyro::core
