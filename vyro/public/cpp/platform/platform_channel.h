// PlatformChannel: a connected pair of pipe ends, made from a single-instance
// named pipe with a random name.
//
//   PlatformChannel channel;
//   PlatformChannelEndpoint remote = channel.TakeRemoteEndpoint();  // for the child
//   PlatformChannelEndpoint local = channel.TakeLocalEndpoint();
//
// The local end is the server end of the pipe; the remote end is the client
// end and is inheritable, meant for another process (while it is in this
// process, a child started with handle inheritance gets it too). Both ends
// are opened for overlapped IO in byte mode. A pair the system refuses to
// make stops the process.
#ifndef VYRO_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_H_
#define VYRO_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_H_

#include <utility>

#include "vyro/public/cpp/platform/platform_channel_endpoint.h"

namespace vyro {

class PlatformChannel {
 public:
  PlatformChannel();
  PlatformChannel(PlatformChannel&&) noexcept = default;
  PlatformChannel& operator=(PlatformChannel&&) noexcept = default;
  PlatformChannel(const PlatformChannel&) = delete;
  PlatformChannel& operator=(const PlatformChannel&) = delete;
  // Closes what the pair still holds, the remote end first.
  ~PlatformChannel();

  const PlatformChannelEndpoint& local_endpoint() const { return local_endpoint_; }
  const PlatformChannelEndpoint& remote_endpoint() const { return remote_endpoint_; }
  PlatformChannelEndpoint TakeLocalEndpoint() { return std::move(local_endpoint_); }
  PlatformChannelEndpoint TakeRemoteEndpoint() { return std::move(remote_endpoint_); }

 private:
  PlatformChannelEndpoint local_endpoint_;
  PlatformChannelEndpoint remote_endpoint_;
};

}  // namespace vyro

#endif  // VYRO_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_H_
