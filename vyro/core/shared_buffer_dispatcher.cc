/*
 * Wraps a shared memory region as a dispatcher that can be created, duplicated, mapped and sent in
 * a message. The region's mode (read-only, writable or unsafe) decides which duplicates are
 * allowed and which kind of mapping is made. To send a buffer, BeginTransit marks it,
 * StartSerialize gives the sizes and EndSerialize writes the state and a copied section handle;
 * CompleteTransitAndClose then empties the buffer, or CancelTransit makes it usable again.
 * Deserialize rebuilds a dispatcher from that state on the receiving side. The region and the
 * transit flag are guarded by lock_.
 */
#include "vyro/core/shared_buffer_dispatcher.h"

#include <windows.h>

#include <cstring>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/memory/read_only_shared_region.h"
#include "base/memory/unsafe_shared_region.h"
#include "base/memory/writable_shared_region.h"
#include "base/random_token.h"
#include "vyro/core/buffer_mapping.h"
#include "vyro/core/configuration.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/packed_fields.h"
#include "vyro/core/platform_handle_dispatcher.h"
#include "vyro/core/platform_handle_utils.h"

namespace vyro::core {

namespace {

// The lines these reports have always carried; log readers match them.
constexpr int kBadSizeLine = 130;
constexpr int kZeroSizeLine = 138;
constexpr int kBadModeLine = 189;
constexpr int kNotAdoptedLine = 199;
constexpr int kMapFailedLine = 305;

// Reports under a fixed line number instead of the line of the call, and builds no message when
// errors are not being logged.
void LogErrorAt(int line, const char* text) {
  if (!base::ShouldEmitLogMessage(base::LOGGING_ERROR)) return;
  base::LogMessage(VYRO_FILE, line, base::LOGGING_ERROR).stream() << text;
}

// What a read-only section handle may do: map for reading and be queried.
constexpr DWORD kReadOnlySectionAccess = FILE_MAP_READ | SECTION_QUERY;

// EndSerialize asks this before a mode goes on the wire, where Deserialize would refuse a value
// above kUnsafe.
bool IsKnownMode(base::SharedRegionMode mode) {
  return mode == base::SharedRegionMode::kReadOnly || mode == base::SharedRegionMode::kWritable ||
         mode == base::SharedRegionMode::kUnsafe;
}

// A region over a second handle of `region`'s section with the same access,
// labelled `mode`; empty when the handle cannot be duplicated.
base::PlatformSharedRegion DuplicateRegion(const base::PlatformSharedRegion& region,
                                           base::SharedRegionMode mode) {
  // With DUPLICATE_SAME_ACCESS Windows ignores the access argument, hence the 0. The mode is only
  // a label here: a caller that wants less access must narrow the handle first.
  base::win::ScopedHandle copy =
      DuplicateHandleWithinProcess(region.GetHandle(), 0, DUPLICATE_SAME_ACCESS);
  if (!copy.is_valid()) return {};
  return base::PlatformSharedRegion(std::move(copy), mode, region.GetSize(), region.GetGuid());
}

using packed::Load;
using packed::Store;

}  // namespace

// static
VyroResult SharedBufferDispatcher::CheckCreateOptions(const VyroCreateSharedBufferOptions* options,
                                                      VyroCreateSharedBufferOptions* out) {
  *out = {sizeof(VyroCreateSharedBufferOptions), 0};
  // The output already holds the defaults, so a host that passes no options gets those.
  if (!options) return kVyroResultOk;
  // The record's own alignment: a host that placed it anywhere else broke
  // the interface.
  CHECK(reinterpret_cast<uintptr_t>(options) % alignof(VyroCreateSharedBufferOptions) == 0);
  // The size must at least cover the struct_size field itself. A size of 3 is refused; 4 is
  // accepted as a shorter record, and its flags are not read because they lie outside it.
  if (options->struct_size < sizeof(uint32_t)) return kVyroResultInvalidArgument;
  if (options->struct_size < sizeof(VyroCreateSharedBufferOptions)) return kVyroResultOk;
  // No flag is defined, so the only value accepted is the default already in the output, and
  // nothing has to be copied from the host's record.
  if (options->flags != 0) return kVyroResultUnimplemented;
  return kVyroResultOk;
}

// static
VyroResult SharedBufferDispatcher::CreateNew(const VyroCreateSharedBufferOptions&,
                                             NodeController* node_controller, uint64_t num_bytes,
                                             base::RefPtr<SharedBufferDispatcher>* out) {
  if (num_bytes == 0) return kVyroResultInvalidArgument;
  // The limit itself is allowed; one byte more is refused before any memory is requested.
  if (num_bytes > GetConfiguration().max_shared_memory_num_bytes) {
    return kVyroResultResourceExhausted;
  }
  // With a node controller the region comes from it; without one it is created directly in this
  // process.
  base::WritableSharedRegion region = node_controller
                                          ? node_controller->CreateSharedMemoryRegion(num_bytes)
                                          : base::WritableSharedRegion::Create(num_bytes);
  if (!region.IsValid()) return kVyroResultResourceExhausted;
  *out = FromRegion(base::WritableSharedRegion::TakePlatformRegion(std::move(region)));
  return kVyroResultOk;
}

// static
base::RefPtr<SharedBufferDispatcher> SharedBufferDispatcher::FromRegion(
    base::PlatformSharedRegion region) {
  // Does not check the region. The callers in this code test it for validity first, and WrapRegion
  // is the entry that does so for a region from outside.
  return base::RefPtr<SharedBufferDispatcher>(new SharedBufferDispatcher(std::move(region)));
}

// static
VyroResult SharedBufferDispatcher::WrapRegion(base::PlatformSharedRegion region,
                                              base::RefPtr<SharedBufferDispatcher>* out) {
  if (!region.IsValid()) return kVyroResultInvalidArgument;
  *out = FromRegion(std::move(region));
  return kVyroResultOk;
}

// static
base::RefPtr<SharedBufferDispatcher> SharedBufferDispatcher::Deserialize(
    const void* data, uint64_t num_bytes, const ports::PortName*, uint64_t num_ports,
    PlatformHandle* platform_handles, uint64_t num_platform_handles) {
  // The exact size is required before anything is loaded, because the loads below read at fixed
  // offsets without a bounds check of their own.
  if (num_bytes != kSerializedSharedBufferSize || !data) {
    LogErrorAt(kBadSizeLine, "Invalid serialized shared buffer dispatcher (bad size)");
    return nullptr;
  }
  const uint8_t* state = static_cast<const uint8_t*>(data);
  const uint64_t size = Load<uint64_t>(state, kSerializedSharedBufferSizeOffset);
  if (size == 0) {
    LogErrorAt(kZeroSizeLine, "Invalid serialized shared buffer dispatcher (invalid num_bytes)");
    return nullptr;
  }
  // Matches what StartSerialize announces: no ports and exactly one handle.
  if (num_ports != 0) return nullptr;
  if (num_platform_handles != 1 || !platform_handles) return nullptr;
  const std::optional<base::RandomToken> guid =
      base::RandomToken::FromHalves(Load<uint64_t>(state, kSerializedSharedBufferGuidHighOffset),
                                    Load<uint64_t>(state, kSerializedSharedBufferGuidLowOffset));
  if (!guid) return nullptr;
  const uint32_t mode = Load<uint32_t>(state, kSerializedSharedBufferModeOffset);
  // Checked as a raw number before the cast to the enum below, so an out-of-range value never
  // becomes a mode.
  if (mode > static_cast<uint32_t>(base::SharedRegionMode::kUnsafe)) {
    LogErrorAt(kBadModeLine, "Invalid serialized shared buffer access mode.");
    return nullptr;
  }

  base::win::ScopedHandle section;
  // The handle is taken only after the plain fields have passed, so the refusals above leave it
  // with the caller. From here on this function owns it, and a failed adoption does not give it
  // back. The region needs one handle, so the second is empty.
  PlatformHandlesToRegionHandle(&section, std::move(platform_handles[0]), PlatformHandle());
  // Adopt checks the section itself, its write access against the declared
  // mode included: a peer's section that is not what it claims is refused.
  base::PlatformSharedRegion region = base::PlatformSharedRegion::Adopt(
      std::move(section), static_cast<base::SharedRegionMode>(mode), size, *guid);
  if (!region.IsValid()) {
    LogErrorAt(kNotAdoptedLine, "Invalid serialized shared buffer dispatcher (invalid num_bytes?)");
    return nullptr;
  }
  return FromRegion(std::move(region));
}

SharedBufferDispatcher::SharedBufferDispatcher(base::PlatformSharedRegion region)
    : region_(std::move(region)) {}

SharedBufferDispatcher::~SharedBufferDispatcher() = default;

// Gives the region away and leaves this dispatcher empty. The result is an empty region when there
// is none to give or when a message in transit still depends on it.
base::PlatformSharedRegion SharedBufferDispatcher::TakeRegion() {
  base::AutoLock hold(lock_);
  if (!region_.IsValid() || in_transit_) return {};
  base::PlatformSharedRegion taken = std::move(region_);
  // Assigned explicitly, so that the emptiness of the buffer does not rest on what a move leaves
  // behind.
  region_ = base::PlatformSharedRegion();
  return taken;
}

DispatcherType SharedBufferDispatcher::GetType() const { return DispatcherType::kSharedBuffer; }

VyroResult SharedBufferDispatcher::Close() {
  // Declared before the lock so that it is destroyed after it: the section handle is closed once
  // lock_ has been released. CompleteTransitAndClose does the same.
  base::PlatformSharedRegion closing;
  base::AutoLock hold(lock_);
  if (in_transit_) return kVyroResultInvalidArgument;
  closing = std::move(region_);
  region_ = base::PlatformSharedRegion();
  return kVyroResultOk;
}

// Makes a second dispatcher for the same section and may change this one's mode to match. A
// writable buffer turns read-only or unsafe together with its duplicate; a read-only buffer can
// only be duplicated read-only, and an unsafe one only without the read-only flag.
VyroResult SharedBufferDispatcher::DuplicateBufferHandle(
    const VyroDuplicateBufferHandleOptions* options, base::RefPtr<Dispatcher>* new_dispatcher) {
  bool read_only = false;
  if (options) {
    CHECK(reinterpret_cast<uintptr_t>(options) % alignof(VyroDuplicateBufferHandleOptions) == 0);
    if (options->struct_size < sizeof(uint32_t)) return kVyroResultInvalidArgument;
    // A shorter record is accepted and its flags are not read, which means an ordinary duplicate.
    if (options->struct_size >= sizeof(VyroDuplicateBufferHandleOptions)) {
      if (options->flags > kVyroDuplicateBufferHandleFlagReadOnly) {
        return kVyroResultUnimplemented;
      }
      read_only = (options->flags & kVyroDuplicateBufferHandleFlagReadOnly) != 0;
    }
  }

  base::AutoLock hold(lock_);
  if (in_transit_) return kVyroResultInvalidArgument;
  const base::SharedRegionMode mode = region_.GetMode();
  // Other writable handles to an unsafe section may exist, so making these two read-only could not
  // promise that the contents stay unchanged.
  if (read_only && mode == base::SharedRegionMode::kUnsafe) return kVyroResultFailedPrecondition;
  if (!read_only && mode == base::SharedRegionMode::kReadOnly) {
    return kVyroResultFailedPrecondition;
  }

  // Every handle the duplicate needs is made before this buffer changes, so
  // that a refusal of the system leaves it exactly as it was.
  if (read_only && mode == base::SharedRegionMode::kWritable) {
    // Both handles become read-only: ours is replaced by one without write
    // access, and the copy is made from that.
    base::win::ScopedHandle read_only_handle =
        DuplicateHandleWithinProcess(region_.GetHandle(), kReadOnlySectionAccess, 0);
    if (!read_only_handle.is_valid()) return kVyroResultResourceExhausted;
    base::PlatformSharedRegion converted(std::move(read_only_handle),
                                         base::SharedRegionMode::kReadOnly, region_.GetSize(),
                                         region_.GetGuid());
    base::PlatformSharedRegion copy = DuplicateRegion(converted, base::SharedRegionMode::kReadOnly);
    if (!copy.IsValid()) return kVyroResultResourceExhausted;
    // Replacing the region drops the writable handle, so this dispatcher can no longer map the
    // buffer for writing.
    region_ = std::move(converted);
    *new_dispatcher = FromRegion(std::move(copy));
    return kVyroResultOk;
  }

  // A writable buffer shared writably is no longer the only writer: both
  // handles become unsafe. Read-only and unsafe buffers keep their mode.
  const base::SharedRegionMode shared_mode =
      mode == base::SharedRegionMode::kWritable ? base::SharedRegionMode::kUnsafe : mode;
  // The copy gets its final mode at once; this buffer is relabelled only after the copy has
  // succeeded.
  base::PlatformSharedRegion copy = DuplicateRegion(region_, shared_mode);
  if (!copy.IsValid()) return kVyroResultResourceExhausted;
  if (mode != shared_mode) {
    // Read in statements of their own, because the order in which a call's arguments are evaluated
    // is unspecified and PassHandle takes the handle out of the same region.
    const uint64_t size = region_.GetSize();
    const base::RandomToken guid = region_.GetGuid();
    region_ = base::PlatformSharedRegion(region_.PassHandle(), shared_mode, size, guid);
  }
  *new_dispatcher = FromRegion(std::move(copy));
  return kVyroResultOk;
}

VyroResult SharedBufferDispatcher::MapBuffer(uint64_t offset, uint64_t num_bytes,
                                             std::unique_ptr<BufferMapping>* mapping) {
  base::AutoLock hold(lock_);
  const uint64_t size = region_.GetSize();
  // Written so that no sum can wrap: a huge offset is out of range too.
  if (num_bytes == 0 || in_transit_ || num_bytes > size || offset > size - num_bytes) {
    // For a size of 100 and 40 bytes, offset 60 passes and 61 is refused. The test num_bytes >
    // size comes first, which keeps size - num_bytes from going below zero. The caller's mapping
    // is left untouched here.
    return kVyroResultInvalidArgument;
  }
  MapRegionRange(mapping, region_, offset, num_bytes);
  // MapRegionRange stores an object whenever it returns, so this can be dereferenced; a failed
  // mapping shows as an invalid object, not as null.
  if ((*mapping)->IsValid()) return kVyroResultOk;
  LogErrorAt(kMapFailedLine, "Failed to map shared memory region.");
  return kVyroResultResourceExhausted;
}

VyroResult SharedBufferDispatcher::GetBufferInfo(VyroSharedBufferInfo* info) {
  if (!info) return kVyroResultInvalidArgument;
  // The lock is needed even for reading, since closing or duplicating on another thread may
  // replace the region.
  base::AutoLock hold(lock_);
  info->struct_size = sizeof(VyroSharedBufferInfo);
  info->size = region_.GetSize();
  return kVyroResultOk;
}

// The counts are the same for every buffer, so neither the lock nor the region is needed.
void SharedBufferDispatcher::StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                                            uint32_t* num_platform_handles) {
  *num_bytes = kSerializedSharedBufferSize;
  *num_ports = 0;
  *num_platform_handles = 1;
}

bool SharedBufferDispatcher::EndSerialize(void* destination, ports::PortName*,
                                          PlatformHandle* platform_handles) {
  base::AutoLock hold(lock_);
  const base::SharedRegionMode mode = region_.GetMode();
  if (!IsKnownMode(mode)) {
    base::TriggerNotReached();
    return false;
  }
  // The message gets a copy of the section handle; ours stays until the
  // transit completes, so a message that is never built leaves the host a
  // working buffer.
  base::win::ScopedHandle copy =
      DuplicateHandleWithinProcess(region_.GetHandle(), 0, DUPLICATE_SAME_ACCESS);
  // Nothing has been written to the message yet, so a failure here leaves both outputs as they
  // were.
  if (!copy.is_valid()) return false;

  uint8_t* state = static_cast<uint8_t*>(destination);
  Store<uint64_t>(state, kSerializedSharedBufferSizeOffset, region_.GetSize());
  Store<uint32_t>(state, kSerializedSharedBufferModeOffset, static_cast<uint32_t>(mode));
  Store<uint64_t>(state, kSerializedSharedBufferGuidHighOffset, region_.GetGuid().high());
  Store<uint64_t>(state, kSerializedSharedBufferGuidLowOffset, region_.GetGuid().low());
  // Deserialize does not read this field; storing zero keeps its bytes defined on the wire.
  Store<uint32_t>(state, kSerializedSharedBufferZeroOffset, 0);
  // The helper fills two handles, but a buffer sends only the first, as Deserialize expects.
  PlatformHandle unused;
  RegionHandleToPlatformHandles(std::move(copy), &platform_handles[0], &unused);
  return true;
}

// Reserves the buffer for one message. Until the transit ends, closing, taking, duplicating,
// mapping and a second BeginTransit are refused, so the region stays in place for EndSerialize.
bool SharedBufferDispatcher::BeginTransit() {
  base::AutoLock hold(lock_);
  if (in_transit_) return false;
  // An empty buffer cannot be sent.
  in_transit_ = region_.IsValid();
  return in_transit_;
}

void SharedBufferDispatcher::CompleteTransitAndClose() {
  base::PlatformSharedRegion sent;
  base::AutoLock hold(lock_);
  in_transit_ = false;
  sent = std::move(region_);
  region_ = base::PlatformSharedRegion();
}

// Clearing the flag is enough: the region never left this dispatcher, because EndSerialize hands
// out only a copy of the handle.
void SharedBufferDispatcher::CancelTransit() {
  base::AutoLock hold(lock_);
  in_transit_ = false;
}

// The region is moved out and back during the call, so the caller must keep other threads away
// from it; MapBuffer does so by holding lock_.
void MapRegionRange(std::unique_ptr<BufferMapping>* mapping, base::PlatformSharedRegion& region,
                    uint64_t offset, uint64_t size) {
  // Each wrapper holds the region only for the mapping and hands it back.
  switch (region.GetMode()) {
    case base::SharedRegionMode::kReadOnly: {
      base::ReadOnlySharedRegion wrapper =
          base::ReadOnlySharedRegion::FromPlatform(std::move(region));
      base::ReadOnlySharedMapping view = wrapper.MapAt(offset, size);
      // The region goes back before the view is examined, so a failed mapping does not cost the
      // buffer its region.
      region = base::ReadOnlySharedRegion::TakePlatformRegion(std::move(wrapper));
      *mapping = std::make_unique<BufferMapping>(std::move(view));
      return;
    }
    case base::SharedRegionMode::kWritable: {
      base::WritableSharedRegion wrapper =
          base::WritableSharedRegion::FromPlatform(std::move(region));
      base::WritableSharedMapping view = wrapper.MapAt(offset, size);
      region = base::WritableSharedRegion::TakePlatformRegion(std::move(wrapper));
      *mapping = std::make_unique<BufferMapping>(std::move(view));
      return;
    }
    case base::SharedRegionMode::kUnsafe: {
      base::UnsafeSharedRegion wrapper = base::UnsafeSharedRegion::FromPlatform(std::move(region));
      // Unsafe regions give the same writable mapping type as writable ones; the two differ in who
      // else may write, not in this view.
      base::WritableSharedMapping view = wrapper.MapAt(offset, size);
      region = base::UnsafeSharedRegion::TakePlatformRegion(std::move(wrapper));
      *mapping = std::make_unique<BufferMapping>(std::move(view));
      return;
    }
  }
  // The switch has no default, so a mode outside the three cases ends up here and stops the
  // process.
  CHECK(false) << "a region of unknown mode " << static_cast<int>(region.GetMode());
}

}  // namespace vyro::core
