// MemoryChannel: a Channel without a pipe, for tests and fuzz targets that
// play the platform half and feed the read path from memory.
#ifndef VYRO_CORE_TEST_MEMORY_CHANNEL_H_
#define VYRO_CORE_TEST_MEMORY_CHANNEL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vyro/core/channel.h"

namespace vyro::core::test {

class MemoryChannel : public Channel {
 public:
  MemoryChannel(ChannelDelegate* delegate, HandlePolicy policy) : Channel(delegate, policy) {}

  void Start() override {}
  void Write(std::unique_ptr<ChannelMessage>) override {}
  void KeepPipeOpen() override {}

  // One read delivering `size` bytes where the channel asks for them; false
  // when the channel found the data malformed. `next_read_size` is then
  // what the channel asks for next.
  bool Feed(const void* bytes, uint64_t size);
  bool Feed(const std::string& bytes) { return Feed(bytes.data(), bytes.size()); }

  using Channel::ReportError;

  uint64_t next_read_size = 0;

 protected:
  ~MemoryChannel() override = default;
  void ShutDownImpl() override {}
  bool CollectReadHandles(const void* payload, uint64_t payload_size, uint64_t count,
                          const void* extra_header, uint64_t extra_header_size,
                          std::vector<PlatformHandle>* handles, bool* deferred) override;
};

}  // namespace vyro::core::test

#endif  // VYRO_CORE_TEST_MEMORY_CHANNEL_H_
