// BrokerHost: the inviter's end of the broker pipe, on the IO thread. It
// sends the broker initialisation (the pipe the invitee's node channel runs
// on, or the name of a named pipe to connect to) and answers the client's
// requests for shared memory.
//
//   auto* host = new BrokerHost(std::move(client_process), std::move(params), on_error);
//   if (!host->SendPipeHandle(std::move(remote_end))) ... cannot establish ...
//
// The host owns itself: nobody keeps a pointer to it once the creator has
// sent the initialisation. It dies when its channel fails or when the IO
// thread's loop goes away.
//
// The client is another process. A request is answered only when it is
// exactly a 12-byte kBufferRequest, and only within the configuration's
// shared-memory limit; larger requests, and every request to a host without
// the client's process (which could not move a section into it), get the
// empty answer: guid 0, 0 and no handle. No client message carries a
// handle, so the host's channel refuses them (a message with one is
// malformed data).
#ifndef VYRO_CORE_BROKER_HOST_H_
#define VYRO_CORE_BROKER_HOST_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/process/process.h"
#include "base/task/io_thread.h"
#include "vyro/core/channel.h"
#include "vyro/public/cpp/platform/connection_params.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {

// Reports misbehaviour of a peer process to the host; the text says what.
using ProcessErrorCallback = base::RepeatingCallback<void(const std::string&)>;

class BrokerHost : public ChannelDelegate, public base::CurrentThread::DestructionObserver {
 public:
  // On the IO thread. `connection_params` must hold the broker pipe (a failed
  // check otherwise); the channel over it starts at once. `client_process`
  // may be empty; `process_error_handler` may be null.
  BrokerHost(base::Process client_process, ConnectionParams connection_params,
             ProcessErrorCallback process_error_handler);
  BrokerHost(const BrokerHost&) = delete;
  BrokerHost& operator=(const BrokerHost&) = delete;

  // Sends the kBrokerInit that carries `pipe` (valid), moved into the
  // client's process. False, with the pipe closed and nothing sent, when
  // there is no client process, the process handle lacks the right to
  // duplicate handles, or the move fails.
  bool SendPipeHandle(PlatformHandle pipe);
  // Sends the kBrokerInit that names the server pipe `server_name`.
  void SendPipeName(std::u16string_view server_name);

  // ChannelDelegate:
  void OnMessageRead(const void* payload, uint64_t payload_size,
                     std::vector<PlatformHandle> handles) override;
  void OnChannelFailed(ChannelError error) override;

  // CurrentThread::DestructionObserver: the IO thread's loop is ending.
  void WillDestroyThreadLoop() override;

 private:
  ~BrokerHost() override;

  void HandleBufferRequest(uint32_t size);

  ProcessErrorCallback process_error_handler_;
  base::Process client_process_;
  base::RefPtr<Channel> channel_;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_BROKER_HOST_H_
