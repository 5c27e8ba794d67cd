// Plays the receiving process of a shared-memory region: adopts the section
// handle it inherited as the mode it is told, and reports what it finds.
//   shared_region_fixture <handle> <mode> <size> <guid high> <guid low>
// (numbers in hexadecimal, mode 0 read-only, 1 writable, 2 unsafe). Prints
// "refused" when the region is refused; otherwise "guid <32 digits>" and
// "read <text at offset 0>", and for a writable mode writes
// "reply from the peer" at offset 256. Exits 0 unless the arguments are bad.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory/read_only_shared_region.h"
#include "base/memory/unsafe_shared_region.h"
#include "base/memory/writable_shared_region.h"

namespace {

uint64_t Hex(const char* text) { return std::strtoull(text, nullptr, 16); }

template <typename Mapping>
void Report(const Mapping& mapping) {
  if (!mapping.IsValid()) {
    std::printf("map failed\n");
    return;
  }
  std::printf("read %s\n", static_cast<const char*>(mapping.raw_memory()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const auto handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(Hex(argv[1])));
  const auto mode = static_cast<base::SharedRegionMode>(Hex(argv[2]));
  const uint64_t size = Hex(argv[3]);
  std::optional<base::RandomToken> guid = base::RandomToken::FromHalves(Hex(argv[4]), Hex(argv[5]));
  if (!guid) return 2;

  base::PlatformSharedRegion region =
      base::PlatformSharedRegion::Adopt(base::win::ScopedHandle(handle), mode, size, *guid);
  if (!region.IsValid()) {
    std::printf("refused\n");
    return 0;
  }
  std::printf("guid %s\n", region.GetGuid().ToString().c_str());
  switch (mode) {
    case base::SharedRegionMode::kReadOnly: {
      auto read_only = base::ReadOnlySharedRegion::FromPlatform(std::move(region));
      Report(read_only.MapAt(0, size));
      break;
    }
    case base::SharedRegionMode::kWritable:
    case base::SharedRegionMode::kUnsafe: {
      base::WritableSharedMapping mapping =
          mode == base::SharedRegionMode::kWritable
              ? base::WritableSharedRegion::FromPlatform(std::move(region)).Map()
              : base::UnsafeSharedRegion::FromPlatform(std::move(region)).Map();
      Report(mapping);
      if (mapping.IsValid() && size > 300) {
        std::strcpy(static_cast<char*>(mapping.memory()) + 256, "reply from the peer");
      }
      break;
    }
  }
  return 0;
}
