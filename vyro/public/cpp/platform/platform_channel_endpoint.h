// PlatformChannelEndpoint: one end of a pipe, owned. Move-only; destroying it
// closes the pipe end it still holds.
#ifndef VYRO_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_ENDPOINT_H_
#define VYRO_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_ENDPOINT_H_

#include <utility>

#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro {

class PlatformChannelEndpoint {
 public:
  // Empty.
  PlatformChannelEndpoint() = default;
  explicit PlatformChannelEndpoint(PlatformHandle handle) : handle_(std::move(handle)) {}
  PlatformChannelEndpoint(PlatformChannelEndpoint&&) noexcept = default;
  PlatformChannelEndpoint& operator=(PlatformChannelEndpoint&&) noexcept = default;
  PlatformChannelEndpoint(const PlatformChannelEndpoint&) = delete;
  PlatformChannelEndpoint& operator=(const PlatformChannelEndpoint&) = delete;
  ~PlatformChannelEndpoint() = default;

  bool is_valid() const { return handle_.is_valid(); }
  const PlatformHandle& platform_handle() const { return handle_; }

  // The pipe end passes to the caller; the endpoint is left empty.
  PlatformHandle TakePlatformHandle() { return std::move(handle_); }

  // Closes the pipe end.
  void reset() { handle_.Close(); }

 private:
  PlatformHandle handle_;
};

}  // namespace vyro

#endif  // VYRO_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_ENDPOINT_H_
