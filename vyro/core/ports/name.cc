/*
 * Writes names as hexadecimal text and hands out random port names from one block shared by the
 * whole process. A lock guards the block, which is refilled once its 256 names are used up.
 */
#include "vyro/core/ports/name.h"

#include <atomic>
#include <cstring>
#include <ios>

#include "base/lazy_instance.h"
#include "base/rand_util.h"
#include "base/synchronization/lock.h"

namespace vyro::core::ports {

namespace {

// One per process, made on first use and never destroyed.
struct PortNameCache {
  base::Lock lock;
  PortName names[256];
  // Starts at the end, so the first call fills the block before any name is taken from it.
  uint64_t next_index = 256;
};

constinit std::atomic<uintptr_t> g_port_name_cache_state{0};

PortNameCache* GetPortNameCache() {
  return base::GetOrCreateLazyInstance<PortNameCache>(g_port_name_cache_state,
                                                      [] { return new PortNameCache; });
}

}  // namespace

void AppendNameText(std::ostream& stream, const Name& name) {
  // Saved because std::hex and std::uppercase would otherwise stick to the caller's stream.
  std::ios_base::fmtflags flags = stream.flags();
  stream << std::uppercase << std::hex << name.v1;
  if (name.v2 != 0) stream << '.' << name.v2;
  stream.flags(flags);
}

std::ostream& operator<<(std::ostream& stream, const Name& name) {
  AppendNameText(stream, name);
  return stream;
}

void GenerateRandomPortName(PortName* out) {
  PortNameCache* cache = GetPortNameCache();
  base::AutoLock hold(cache->lock);
  static_assert(sizeof(cache->names) == 4096);
  if (cache->next_index == 256) {
    base::FillRandomBytes(cache->names, sizeof(cache->names));
    cache->next_index = 0;
  }
  *out = cache->names[cache->next_index++];
}

}  // namespace vyro::core::ports
