// ConnectionParams: a transport endpoint and its options, carried from the
// API to the node controller, the node channel and the channel. Move-only.
#ifndef VYRO_PUBLIC_CPP_PLATFORM_CONNECTION_PARAMS_H_
#define VYRO_PUBLIC_CPP_PLATFORM_CONNECTION_PARAMS_H_

#include <cstdint>
#include <utility>

#include "vyro/public/cpp/platform/platform_channel_endpoint.h"

namespace vyro {

class ConnectionParams {
 public:
  // Flags 0, empty endpoint.
  ConnectionParams() = default;
  // Flags 0; the endpoint is taken.
  explicit ConnectionParams(PlatformChannelEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  // Flags copied, endpoint moved.
  ConnectionParams(ConnectionParams&&) noexcept = default;
  ConnectionParams& operator=(ConnectionParams&&) noexcept = default;
  ConnectionParams(const ConnectionParams&) = delete;
  ConnectionParams& operator=(const ConnectionParams&) = delete;
  // Closes the endpoint's pipe when still held.
  ~ConnectionParams() = default;

  // The transport is itself the node channel: no broker initialisation runs
  // over it first.
  bool is_direct_channel() const { return is_direct_channel_ != 0; }
  void set_is_direct_channel(bool value) { is_direct_channel_ = value ? 1 : 0; }

  // Handed to every transfer of a handle into the peer; nothing depends on
  // its value.
  bool transfer_mark() const { return transfer_mark_ != 0; }
  void set_transfer_mark(bool value) { transfer_mark_ = value ? 1 : 0; }

  // The node channel made on this transport keeps its pipe open at shut-down.
  bool leak_transport_handle() const { return leak_transport_handle_ != 0; }
  void set_leak_transport_handle(bool value) { leak_transport_handle_ = value ? 1 : 0; }

  const PlatformChannelEndpoint& endpoint() const { return endpoint_; }
  // The endpoint passes to the caller; the params are left with an empty one.
  PlatformChannelEndpoint TakeEndpoint() { return std::move(endpoint_); }

 private:
  uint8_t is_direct_channel_ = 0;
  uint8_t transfer_mark_ = 0;
  uint8_t leak_transport_handle_ = 0;
  PlatformChannelEndpoint endpoint_;
};

static_assert(sizeof(ConnectionParams) == 24, "three flag bytes and an endpoint");

}  // namespace vyro

#endif  // VYRO_PUBLIC_CPP_PLATFORM_CONNECTION_PARAMS_H_
