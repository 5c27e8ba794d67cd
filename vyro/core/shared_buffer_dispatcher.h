// SharedBufferDispatcher: the handle object of a shared buffer, one section
// of shared memory (a PlatformSharedRegion) with its size, access mode and
// 128-bit identity.
//
//   base::RefPtr<SharedBufferDispatcher> buffer;
//   VyroCreateSharedBufferOptions options;
//   if (SharedBufferDispatcher::CheckCreateOptions(nullptr, &options) == kVyroResultOk &&
//       SharedBufferDispatcher::CreateNew(options, node_controller, 4096, &buffer) ==
//           kVyroResultOk) {
//     std::unique_ptr<BufferMapping> mapping;
//     buffer->MapBuffer(0, 4096, &mapping);
//   }
//
// Made by VyroCreateSharedBuffer, VyroWrapSharedMemoryRegion and
// deserialization; duplicated read-only or writable, mapped, asked for its
// size, unwrapped back into a region, and sent inside a message as 32 bytes
// of state plus the section handle. A closed or sent dispatcher holds an
// empty region (no closed flag).
//
// Modes follow the buffer through duplication: a read-only duplicate makes
// every handle of a writable buffer read-only, a writable one makes them all
// unsafe (writable and shared); a writable region is never duplicated while
// it is the only one that can write. A duplicate either succeeds completely
// or changes nothing: a conversion or duplication the system refuses
// answers kVyroResultResourceExhausted and leaves this buffer as it was.
//
// A message being built gets a duplicate of the section handle: the buffer
// keeps its region until the transit completes, so a message that fails to
// build after this buffer was serialized hands the sender back a working
// buffer.
//
// Every operation on an existing dispatcher but GetType holds its lock for
// its whole length; making and deserializing touch only objects nobody else
// sees yet.
#ifndef VYRO_CORE_SHARED_BUFFER_DISPATCHER_H_
#define VYRO_CORE_SHARED_BUFFER_DISPATCHER_H_

#include <cstdint>
#include <memory>

#include "base/memory/platform_shared_region.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "vyro/core/dispatcher.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::core {

class BufferMapping;
class NodeController;

// The serialized state: little-endian and packed, 32 bytes; the one platform
// handle is the section handle.
inline constexpr uint32_t kSerializedSharedBufferSize = 32;
inline constexpr size_t kSerializedSharedBufferSizeOffset = 0;       // u64 region size
inline constexpr size_t kSerializedSharedBufferModeOffset = 8;       // u32 access mode
inline constexpr size_t kSerializedSharedBufferGuidHighOffset = 12;  // u64
inline constexpr size_t kSerializedSharedBufferGuidLowOffset = 20;   // u64
inline constexpr size_t kSerializedSharedBufferZeroOffset = 28;      // u32, 0

class SharedBufferDispatcher final : public Dispatcher {
 public:
  // Validates VyroCreateSharedBuffer's options into `out`, which starts as
  // {8, 0}: null is fine; a record not aligned to 8 bytes stops the process;
  // struct_size below 4 answers 3; 4 to 7 bytes are accepted without
  // reading the flags; otherwise flags must be 0, else 12.
  static VyroResult CheckCreateOptions(const VyroCreateSharedBufferOptions* options,
                                       VyroCreateSharedBufferOptions* out);

  // A new writable buffer of `num_bytes`: 3 for 0 bytes, 8 above the
  // configured maximum or when no region can be made. The region comes from
  // `node_controller` (the broker, or made here), or without one is made
  // here.
  static VyroResult CreateNew(const VyroCreateSharedBufferOptions& validated_options,
                              NodeController* node_controller, uint64_t num_bytes,
                              base::RefPtr<SharedBufferDispatcher>* out);

  // Takes `region` as it is.
  static base::RefPtr<SharedBufferDispatcher> FromRegion(base::PlatformSharedRegion region);

  // 3 for an invalid region; else FromRegion and 0.
  static VyroResult WrapRegion(base::PlatformSharedRegion region,
                               base::RefPtr<SharedBufferDispatcher>* out);

  // Rebuilds a buffer that arrived in a message, taking the section handle
  // from the handle slot; null for any state that does not describe a
  // buffer (with an ERROR line for a wrong size, a zero size field, an
  // unknown mode, and a section that cannot be adopted as declared).
  static base::RefPtr<SharedBufferDispatcher> Deserialize(const void* data, uint64_t num_bytes,
                                                          const ports::PortName* ports,
                                                          uint64_t num_ports,
                                                          PlatformHandle* platform_handles,
                                                          uint64_t num_platform_handles);

  // Moves the region out when it is valid and not in transit; else the
  // empty region. The dispatcher is left empty.
  base::PlatformSharedRegion TakeRegion() LOCKS_EXCLUDED(lock_);

  // Dispatcher:
  DispatcherType GetType() const override;
  // 3 when in transit; else the region is emptied (its handle closed), 0.
  VyroResult Close() override LOCKS_EXCLUDED(lock_);
  VyroResult DuplicateBufferHandle(const VyroDuplicateBufferHandleOptions* options,
                                   base::RefPtr<Dispatcher>* new_dispatcher) override
      LOCKS_EXCLUDED(lock_);
  VyroResult MapBuffer(uint64_t offset, uint64_t num_bytes,
                       std::unique_ptr<BufferMapping>* mapping) override LOCKS_EXCLUDED(lock_);
  VyroResult GetBufferInfo(VyroSharedBufferInfo* info) override LOCKS_EXCLUDED(lock_);
  // 32 bytes, no ports, one handle.
  void StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                      uint32_t* num_platform_handles) override;
  // Writes the state and a duplicate of the section handle into the first
  // slot; false when the handle cannot be duplicated.
  bool EndSerialize(void* destination, ports::PortName* ports,
                    PlatformHandle* platform_handles) override LOCKS_EXCLUDED(lock_);
  // False when already in transit or empty.
  bool BeginTransit() override LOCKS_EXCLUDED(lock_);
  // The message carries the section now: the buffer's own handle is closed.
  void CompleteTransitAndClose() override LOCKS_EXCLUDED(lock_);
  // Back in normal use, with its region.
  void CancelTransit() override LOCKS_EXCLUDED(lock_);

 private:
  explicit SharedBufferDispatcher(base::PlatformSharedRegion region);
  ~SharedBufferDispatcher() override;

  base::Lock lock_;
  bool in_transit_ GUARDED_BY(lock_) = false;
  base::PlatformSharedRegion region_ GUARDED_BY(lock_);
};

// Maps `size` bytes of `region` from `offset` with the wrapper of the
// region's mode (read-only, writable or unsafe); `region` stays with its
// owner. An invalid mapping when the region refuses.
void MapRegionRange(std::unique_ptr<BufferMapping>* mapping, base::PlatformSharedRegion& region,
                    uint64_t offset, uint64_t size);

}  // namespace vyro::core

#endif  // VYRO_CORE_SHARED_BUFFER_DISPATCHER_H_
