// PlatformSharedRegion: a section of shared memory (a pagefile-backed file
// mapping) with its access mode, the size it was made for and a 128-bit
// identity that names it in every process that holds it.
//
//   PlatformSharedRegion region = PlatformSharedRegion::CreateWritable(size);
//   if (!region.IsValid()) return;                  // creation failed
//   std::optional<std::span<uint8_t>> view = region.MapAt(0, size);
//
// Modes: a read-only region's handle cannot map for writing (nor be turned
// into one that can); a writable region is the only holder of write access
// and may be converted to read-only in place, but never duplicated; an
// unsafe region stays writable and may be duplicated.
//
// A region is valid while it holds a handle (neither 0 nor -1). Failures of
// the system give the empty region (handle 0, mode read-only, size 0, zero
// identity), never an error; contradicting a region's mode (creating a
// read-only region, duplicating a writable one, converting one that is not
// writable) stops the process. Regions are moved, never copied: a move
// takes the handle and copies mode, size and identity. The handle is closed
// through the handle verifier when the region is destroyed; views made from
// a region outlive it.
//
// Sections that come from another process go through Adopt, which refuses
// (with an empty region, never a stop) an image section, a section that is
// only reserved rather than committed, and a handle whose write access does
// not match the mode it is declared with.
//
// One thread at a time uses a region.
#ifndef BASE_MEMORY_PLATFORM_SHARED_REGION_H_
#define BASE_MEMORY_PLATFORM_SHARED_REGION_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>

#include "base/random_token.h"
#include "base/win/scoped_handle.h"

namespace base {

class SharedRegionMapper;

enum class SharedRegionMode : int32_t {
  kReadOnly = 0,
  kWritable = 1,
  kUnsafe = 2,
};

class PlatformSharedRegion {
 public:
  // Sizes above this are refused by Create.
  static constexpr uint64_t kMaxCreateSize = 0x7FFF0000;
  // Adopt refuses this size and larger.
  static constexpr uint64_t kAdoptSizeLimit = uint64_t{1} << 31;
  // Sections are made in multiples of this.
  static constexpr uint64_t kSectionSizeUnit = 0x10000;

  // The empty region.
  PlatformSharedRegion() = default;
  // Takes `handle` as it is, without any check.
  PlatformSharedRegion(win::ScopedHandle handle, SharedRegionMode mode, uint64_t size,
                       const RandomToken& guid);
  PlatformSharedRegion(PlatformSharedRegion&&) noexcept = default;
  PlatformSharedRegion& operator=(PlatformSharedRegion&&) noexcept = default;
  PlatformSharedRegion(const PlatformSharedRegion&) = delete;
  PlatformSharedRegion& operator=(const PlatformSharedRegion&) = delete;
  ~PlatformSharedRegion();

  // A new section of `size` bytes rounded up to 64 KiB, with a new random
  // identity; the region records `size` itself. Empty for size 0, sizes
  // above kMaxCreateSize and any failure. Mode read-only stops the process.
  static PlatformSharedRegion Create(SharedRegionMode mode, uint64_t size);
  static PlatformSharedRegion CreateWritable(uint64_t size);

  // Takes a section handle of unknown origin (one received from another
  // process, say). Empty, with `handle` closed, for an invalid handle, size
  // 0 or at least kAdoptSizeLimit, a section the system cannot describe, an
  // image section, a reserved (not committed) section, or write access that
  // contradicts `mode` (writable and unsafe regions must be writable,
  // read-only ones must not be).
  static PlatformSharedRegion Adopt(win::ScopedHandle handle, SharedRegionMode mode,
                                    uint64_t size, const RandomToken& guid);

  // A second handle to the same section, with the same access, mode, size and
  // identity. Empty for an invalid region or a failing duplication; a
  // writable region stops the process.
  PlatformSharedRegion Duplicate() const;

  // Turns a writable region into a read-only one in place: the handle is
  // replaced by one that can only read and query. False for an invalid
  // region, and on failure, which leaves the region invalid. A region that
  // is valid and not writable stops the process.
  bool MakeReadOnly();

  // Maps `size` bytes from `offset`: the view begins at the offset rounded
  // down to the allocation granularity and the result begins at `offset`,
  // its length the bytes usable from there to the end of the view. Empty for
  // an invalid region, size 0, a range past the region's size (or one whose
  // end overflows), a refused mapping budget or a failing mapper. The
  // caller unmaps through the same mapper (null: the default one) and
  // releases the budget's reservation of `size`; the region wrappers'
  // mappings do both.
  std::optional<std::span<uint8_t>> MapAt(uint64_t offset, uint64_t size,
                                          SharedRegionMapper* mapper = nullptr) const;

  HANDLE GetHandle() const { return handle_.get(); }
  bool IsValid() const { return handle_.is_valid(); }
  // Hands the handle out; mode, size and identity stay, the region is no
  // longer valid.
  win::ScopedHandle PassHandle() { return std::move(handle_); }

  SharedRegionMode GetMode() const { return mode_; }
  uint64_t GetSize() const { return size_; }
  const RandomToken& GetGuid() const { return guid_; }

 private:
  win::ScopedHandle handle_;
  SharedRegionMode mode_ = SharedRegionMode::kReadOnly;
  uint64_t size_ = 0;
  RandomToken guid_;
};

namespace internal {

// What the system says of a section.
struct SectionBasicInformation {
  void* base_address;
  ULONG allocation_attributes;
  LARGE_INTEGER maximum_size;
};
static_assert(sizeof(SectionBasicInformation) == 24);

// The section's basic information; empty when the handle cannot be queried
// (not a section, or no query access).
std::optional<SectionBasicInformation> QuerySection(HANDLE section);

}  // namespace internal

}  // namespace base

#endif  // BASE_MEMORY_PLATFORM_SHARED_REGION_H_
