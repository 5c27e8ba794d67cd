// TestSharedRegionMapper: a mapper for tests that records what it is asked
// and can misbehave on request. It maps through the default mapper unless
// told to fail, and can shorten the views it hands out.
#ifndef BASE_TEST_TEST_SHARED_REGION_MAPPER_H_
#define BASE_TEST_TEST_SHARED_REGION_MAPPER_H_

#include <cstdint>
#include <vector>

#include "base/memory/shared_region_mapper.h"

namespace base::test {

class TestSharedRegionMapper final : public SharedRegionMapper {
 public:
  struct MapCall {
    bool write_allowed;
    uint64_t offset;
    uint64_t size;
  };

  std::optional<std::span<uint8_t>> Map(HANDLE section, bool write_allowed, uint64_t offset,
                                        uint64_t size) override;
  void Unmap(std::span<uint8_t> view) override;

  // Every Map that follows fails.
  void set_fail(bool fail) { fail_ = fail; }
  // Every view that follows is reported this much shorter (it is still
  // mapped, and unmapped at its real address).
  void set_shorten_by(uint64_t bytes) { shorten_by_ = bytes; }

  const std::vector<MapCall>& map_calls() const { return map_calls_; }
  const std::vector<uint8_t*>& unmapped() const { return unmapped_; }
  // The addresses of views mapped and not yet unmapped.
  const std::vector<uint8_t*>& live_views() const { return live_views_; }

 private:
  bool fail_ = false;
  uint64_t shorten_by_ = 0;
  std::vector<MapCall> map_calls_;
  std::vector<uint8_t*> unmapped_;
  std::vector<uint8_t*> live_views_;
};

}  // namespace base::test

#endif  // BASE_TEST_TEST_SHARED_REGION_MAPPER_H_
