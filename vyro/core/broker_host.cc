#include "vyro/core/broker_host.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/memory/platform_shared_region.h"
#include "vyro/core/broker_messages.h"
#include "vyro/core/channel_message.h"
#include "vyro/core/channel_win.h"
#include "vyro/core/configuration.h"
#include "vyro/core/platform_handle_in_transit.h"
#include "vyro/core/platform_handle_utils.h"

namespace vyro::core {

namespace {

constexpr char kMalformedBrokerData[] = "Broker host received malformed message";

std::vector<PlatformHandleInTransit> OneTransitHandle(PlatformHandleInTransit handle) {
  std::vector<PlatformHandleInTransit> handles;
  handles.push_back(std::move(handle));
  return handles;
}

}  // namespace

BrokerHost::BrokerHost(base::Process client_process, ConnectionParams connection_params,
                       ProcessErrorCallback process_error_handler)
    : process_error_handler_(std::move(process_error_handler)),
      client_process_(std::move(client_process)) {
  base::CurrentThread::Get().AddDestructionObserver(this);
  CHECK(connection_params.endpoint().is_valid());
  // No client message carries a handle, whether or not we hold its process.
  channel_ = ChannelWin::Create(this, std::move(connection_params), HandlePolicy::kHandlesRefused,
                                base::SingleThreadTaskRunner::GetCurrentDefault());
  channel_->Start();
}

BrokerHost::~BrokerHost() {
  base::CurrentThread::Get().RemoveDestructionObserver(this);
  if (channel_) {
    channel_->ShutDown();
    channel_ = nullptr;
  }
}

bool BrokerHost::SendPipeHandle(PlatformHandle pipe) {
  CHECK(pipe.is_valid());
  CHECK(channel_);
  std::unique_ptr<ChannelMessage> message = NewBrokerInitForHandle();
  PlatformHandleInTransit handle(std::move(pipe));
  // No process, or one the host opened without the right to move handles
  // into it (the move would stop this process): the pipe closes with
  // `handle`.
  if (!client_process_.IsValid() || !ProcessAllowsHandleDuplication(client_process_.Handle())) {
    return false;
  }
  if (!handle.MoveIntoProcess(client_process_.Duplicate(), 0)) return false;
  message->AttachTransitHandles(OneTransitHandle(std::move(handle)));
  channel_->Write(std::move(message));
  return true;
}

void BrokerHost::SendPipeName(std::u16string_view server_name) {
  CHECK(channel_);
  channel_->Write(NewBrokerInitForName(server_name));
}

void BrokerHost::HandleBufferRequest(uint32_t size) {
  std::optional<base::RandomToken> guid;
  std::vector<PlatformHandleInTransit> handles;
  // A section moves into the client only through its process; without it
  // the answer is the empty one, never a handle value of ours.
  if (client_process_.IsValid() && size <= GetConfiguration().max_shared_memory_num_bytes) {
    base::PlatformSharedRegion region = base::PlatformSharedRegion::CreateWritable(size);
    if (region.IsValid()) {
      guid = region.GetGuid();
      PlatformHandle section;
      PlatformHandle unused;
      RegionHandleToPlatformHandles(region.PassHandle(), &section, &unused);
      PlatformHandleInTransit handle(std::move(section));
      // A client that is terminating costs only the section.
      handle.MoveIntoProcess(client_process_.Duplicate(), 0);
      handles.push_back(std::move(handle));
    }
  }
  std::unique_ptr<ChannelMessage> response = NewBufferResponse(guid);
  if (!handles.empty()) response->AttachTransitHandles(std::move(handles));
  channel_->Write(std::move(response));
}

void BrokerHost::OnMessageRead(const void* payload, uint64_t payload_size,
                               std::vector<PlatformHandle> /*handles*/) {
  const std::optional<uint32_t> size =
      payload ? ReadBufferRequest(payload, payload_size) : std::nullopt;
  if (size) HandleBufferRequest(*size);
}

void BrokerHost::OnChannelFailed(ChannelError error) {
  if (error == kChannelMalformedData && !process_error_handler_.is_null()) {
    process_error_handler_.Run(kMalformedBrokerData);
  }
  delete this;
}

void BrokerHost::WillDestroyThreadLoop() { delete this; }

}  // namespace vyro::core
