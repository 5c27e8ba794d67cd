/*
 * Runs the invited side of a blocking exchange over one pipe: an optional first message yields the
 * endpoint to the inviter, and each later request turns a size into a shared memory region. Both
 * paths read with ReadBrokerMessage and take the handle out with TakeSingleHandle. Messages arrive
 * in order, so a pending initialisation must be read before the first buffer request, which would
 * otherwise read it as its answer.
 */
#include "vyro/core/broker_client.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/memory/platform_shared_region.h"
#include "vyro/core/broker_messages.h"
#include "vyro/core/channel_message.h"
#include "vyro/core/platform_handle_utils.h"
#include "vyro/public/cpp/platform/named_platform_channel.h"

namespace vyro::core {

BrokerClient::BrokerClient(PlatformHandle pipe, bool wait_for_initialization)
    : sync_channel_(std::move(pipe)) {
  // Tests the member because `pipe` has already been moved from.
  CHECK(sync_channel_.is_valid());
  if (wait_for_initialization) ReadInitialization();
}

BrokerClient::~BrokerClient() = default;

void BrokerClient::ReadInitialization() {
  std::unique_ptr<ChannelMessage> message =
      ReadBrokerMessage(sync_channel_.GetHandle(), BrokerMessageType::kBrokerInit);
  if (!message) return;
  PlatformHandle pipe;
  if (TakeSingleHandle(message.get(), &pipe)) {
    inviter_endpoint_ = PlatformChannelEndpoint(std::move(pipe));
    return;
  }
  // The name form. A name must have the form this system makes before a pipe
  // path is built from it.
  std::optional<std::u16string> name = BrokerInitPipeName(*message);
  if (!name) return;
  inviter_endpoint_ = NamedPlatformChannel::ConnectToReceivedName(*name);
  // Set even when the connection failed, so only the endpoint's validity tells success.
  inviter_endpoint_by_name_ = true;
}

PlatformChannelEndpoint BrokerClient::TakeInviterEndpoint() {
  return std::move(inviter_endpoint_);
}

base::WritableSharedRegion BrokerClient::RequestBuffer(uint64_t size) {
  // The request carries 32 bits: 0x100001000 would be cut to 0x1000 while the region was still
  // adopted at the full size.
  CHECK(size <= UINT32_MAX);
  // Held until the answer is read, since only order pairs an answer with its request.
  base::AutoLock hold(lock_);
  std::unique_ptr<ChannelMessage> request = NewBufferRequest(static_cast<uint32_t>(size));
  DWORD bytes_written = 0;
  const BOOL written = ::WriteFile(sync_channel_.GetHandle(), request->Data(),
                                   static_cast<DWORD>(request->TotalSize()), &bytes_written,
                                   nullptr);
  if (!written || bytes_written != request->TotalSize()) {
    PLOG(ERROR) << "Error sending sync broker message";
    return base::WritableSharedRegion();
  }

  std::unique_ptr<ChannelMessage> response =
      ReadBrokerMessage(sync_channel_.GetHandle(), BrokerMessageType::kBufferResponse);
  if (!response) return base::WritableSharedRegion();
  PlatformHandle handle;
  if (!TakeSingleHandle(response.get(), &handle)) return base::WritableSharedRegion();
  const std::optional<base::RandomToken> guid = BufferResponseGuid(*response);
  // Returning here also closes the received handle, which `handle` still owns.
  if (!guid) return base::WritableSharedRegion();

  base::win::ScopedHandle section;
  PlatformHandlesToRegionHandle(&section, std::move(handle), PlatformHandle());
  // The size is the one requested; the response is not consulted for it.
  base::PlatformSharedRegion region = base::PlatformSharedRegion::Adopt(
      std::move(section), base::SharedRegionMode::kWritable, size, *guid);
  return base::WritableSharedRegion::FromPlatform(std::move(region));
}

}  // namespace vyro::core
