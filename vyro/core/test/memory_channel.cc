/*
 * Feeds bytes through the channel's own read path, as a platform read would: copied into its read
 * buffer, then consumed.
 */
#include "vyro/core/test/memory_channel.h"

#include <cstring>

namespace vyro::core::test {

bool MemoryChannel::Feed(const void* bytes, uint64_t size) {
  uint64_t requested = size;
  void* target = ReadTarget(&requested);
  // An empty feed skips the copy, so `bytes` may then be null, but ConsumeReadBytes still runs.
  if (size > 0) std::memcpy(target, bytes, size);
  return ConsumeReadBytes(size, &next_read_size);
}

bool MemoryChannel::CollectReadHandles(const void*, uint64_t, uint64_t count,
                                       const void* extra_header, uint64_t extra_header_size,
                                       std::vector<PlatformHandle>* handles, bool*) {
  return ReadHandleTableFromPeer(count, extra_header, extra_header_size, handles);
}

}  // namespace vyro::core::test
