#include "vyro/core/entrypoints.h"

#include <cstring>

#include "base/check.h"
#include "vyro/core/core.h"
#include "vyro/core/ipc_support.h"

namespace vyro::core {
namespace {

// The entry behind slot `kMethod`: the method of the current Core, or 9
// before there is one.
template <auto kMethod>
struct Forwarder;

template <typename... Args, VyroResult (Core::*kMethod)(Args...)>
struct Forwarder<kMethod> {
  static VyroResult Call(Args... args) {
    Core* core = GetCore();
    if (!core) return kVyroResultFailedPrecondition;
    return (core->*kMethod)(args...);
  }
};

// What the template holds in the slots of VyroInitialize and VyroShutdown.
template <typename Options>
VyroResult VyroUnimplementedEntry(Options) {
  base::TriggerNotReached();
  return kVyroResultUnimplemented;
}

constexpr VyroSystemThunks kSystemThunksTemplate = {
    .size = kVyroSystemThunksSize,
    .padding = 0,
    .Initialize = &VyroUnimplementedEntry<const VyroInitializeOptions*>,
    .GetTickTimeNow = &Core::GetTickTimeNow,
    .Close = &Forwarder<&Core::Close>::Call,
    .QuerySignalsState = &Forwarder<&Core::QuerySignalsState>::Call,
    .CreateMessagePipe = &Forwarder<&Core::CreateMessagePipe>::Call,
    .WriteMessage = &Forwarder<&Core::WriteMessage>::Call,
    .ReadMessage = &Forwarder<&Core::ReadMessage>::Call,
    .FuseMessagePipes = &Forwarder<&Core::FuseMessagePipes>::Call,
    .CreateMessage = &Forwarder<&Core::CreateMessage>::Call,
    .DestroyMessage = &Forwarder<&Core::DestroyMessage>::Call,
    .SerializeMessage = &Forwarder<&Core::SerializeMessage>::Call,
    .AppendMessageData = &Forwarder<&Core::AppendMessageData>::Call,
    .GetMessageData = &Forwarder<&Core::GetMessageData>::Call,
    .SetMessageContext = &Forwarder<&Core::SetMessageContext>::Call,
    .GetMessageContext = &Forwarder<&Core::GetMessageContext>::Call,
    .ReportBadMessage = &Forwarder<&Core::ReportBadMessage>::Call,
    .CreateDataPipe = &Forwarder<&Core::CreateDataPipe>::Call,
    .WriteData = &Forwarder<&Core::WriteData>::Call,
    .BeginWriteData = &Forwarder<&Core::BeginWriteData>::Call,
    .EndWriteData = &Forwarder<&Core::EndWriteData>::Call,
    .ReadData = &Forwarder<&Core::ReadData>::Call,
    .BeginReadData = &Forwarder<&Core::BeginReadData>::Call,
    .EndReadData = &Forwarder<&Core::EndReadData>::Call,
    .CreateSharedBuffer = &Forwarder<&Core::CreateSharedBuffer>::Call,
    .DuplicateBufferHandle = &Forwarder<&Core::DuplicateBufferHandle>::Call,
    .MapBuffer = &Forwarder<&Core::MapBuffer>::Call,
    .UnmapBuffer = &Forwarder<&Core::UnmapBuffer>::Call,
    .GetBufferInfo = &Forwarder<&Core::GetBufferInfo>::Call,
    .CreateWatcher = &Forwarder<&Core::CreateWatcher>::Call,
    .AddWatch = &Forwarder<&Core::AddWatch>::Call,
    .RemoveWatch = &Forwarder<&Core::RemoveWatch>::Call,
    .ArmWatcher = &Forwarder<&Core::ArmWatcher>::Call,
    .WrapPlatformHandle = &Forwarder<&Core::WrapPlatformHandle>::Call,
    .UnwrapPlatformHandle = &Forwarder<&Core::UnwrapPlatformHandle>::Call,
    .WrapSharedMemoryRegion = &Forwarder<&Core::WrapSharedMemoryRegion>::Call,
    .UnwrapSharedMemoryRegion = &Forwarder<&Core::UnwrapSharedMemoryRegion>::Call,
    .CreateInvitation = &Forwarder<&Core::CreateInvitation>::Call,
    .AttachMessagePipeToInvitation = &Forwarder<&Core::AttachMessagePipeToInvitation>::Call,
    .ExtractMessagePipeFromInvitation = &Forwarder<&Core::ExtractMessagePipeFromInvitation>::Call,
    .SendInvitation = &Forwarder<&Core::SendInvitation>::Call,
    .AcceptInvitation = &Forwarder<&Core::AcceptInvitation>::Call,
    .SetQuota = &Forwarder<&Core::SetQuota>::Call,
    .QueryQuota = &Forwarder<&Core::QueryQuota>::Call,
    .Shutdown = &VyroUnimplementedEntry<const VyroShutdownOptions*>,
    .SetDefaultProcessErrorHandler = &Forwarder<&Core::SetDefaultProcessErrorHandler>::Call,
    .ReserveMessageCapacity = &Forwarder<&Core::ReserveMessageCapacity>::Call,
};

// The table handed out: the template with initialisation and shut-down
// in their slots. Built at compile time, so handing it out needs
// no first-call copy and no lock.
constexpr VyroSystemThunks kSystemThunks = [] {
  VyroSystemThunks thunks = kSystemThunksTemplate;
  thunks.Initialize = &VyroInitialize;
  thunks.Shutdown = &VyroShutdown;
  return thunks;
}();

}  // namespace

const VyroSystemThunks& GetSystemThunksTemplate() { return kSystemThunksTemplate; }

const VyroSystemThunks& GetSystemThunks() { return kSystemThunks; }

}  // namespace vyro::core

extern "C" VyroSystemThunks* VyroGetSystemThunks(VyroSystemThunks* thunks) {
  const uint32_t offered = thunks->size;
  // A host that offers less than slots 0 to 40 was built against a table
  // this library does not serve.
  CHECK(offered >= kVyroMinSystemThunksSize);
  const size_t size = offered > kVyroSystemThunksSize ? kVyroSystemThunksSize : offered;
  // The library's own size word travels with the slots: the caller's reads
  // 376 afterwards, and its padding 0.
  std::memcpy(thunks, &vyro::core::GetSystemThunks(), size);
  return thunks;
}
