// What the two ends of a data pipe share.
//
// A data pipe is a one-way byte stream from a DataPipeProducerDispatcher to
// a DataPipeConsumerDispatcher through a ring of C = capacity_num_bytes
// bytes at the start of one shared section, which both ends map whole. The
// ends share no counters in memory: the producer keeps its write offset and
// free space, the consumer its read offset and readable bytes, and each
// tells the other what it wrote or read with an 8-byte control message over
// a private port pair (each end holds one port, its control port):
//   {u32 command, u32 num_bytes}, command 0 DATA_WAS_WRITTEN (to the
//   consumer) or 1 DATA_WAS_READ (to the producer).
// The producer's free space plus the consumer's readable bytes make C once
// every control message in flight has arrived. Counts handed to the API are
// whole elements; C need not be, so an element may wrap around the ring's
// end.
//
// An end travels inside a user message as 56 packed little-endian bytes, one
// port (the control port) and one platform handle (the section):
//   0  16 options {struct_size, flags, element_num_bytes, capacity_num_bytes}
//   16 u64 pipe id
//   24 u32 write offset (producer) or read offset (consumer)
//   28 u32 free space (producer) or readable bytes (consumer)
//   32 u8  bit 0: the peer is closed
//   33 u64 the section's identity, high half
//   41 u64 the section's identity, low half
//   49 7 zero bytes
// What arrives is untrusted: ReadDataPipeState accepts it only when every
// count fits the ring, the port is on this node and the section is a
// writable section of at least C bytes; anything else is no end, never a
// stop.
#ifndef VYRO_CORE_DATA_PIPE_H_
#define VYRO_CORE_DATA_PIPE_H_

#include <cstddef>
#include <cstdint>

#include "base/memory/shared_region_mapping.h"
#include "base/memory/unsafe_shared_region.h"
#include "vyro/core/ports/port.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro {
class PlatformHandle;
}  // namespace vyro

namespace vyro::core {

class NodeController;

inline constexpr uint32_t kDataPipeDataWasWritten = 0;
inline constexpr uint32_t kDataPipeDataWasRead = 1;

// The user payload of a control message.
struct DataPipeControlMessage {
  uint32_t command;
  uint32_t num_bytes;
};
static_assert(sizeof(DataPipeControlMessage) == 8);

inline constexpr uint32_t kSerializedDataPipeStateSize = 56;
inline constexpr size_t kSerializedDataPipeOptionsOffset = 0;
inline constexpr size_t kSerializedDataPipeIdOffset = 16;
inline constexpr size_t kSerializedDataPipeOffsetOffset = 24;
inline constexpr size_t kSerializedDataPipeCountOffset = 28;
inline constexpr size_t kSerializedDataPipeFlagsOffset = 32;
inline constexpr size_t kSerializedDataPipeGuidHighOffset = 33;
inline constexpr size_t kSerializedDataPipeGuidLowOffset = 41;
inline constexpr size_t kSerializedDataPipeZeroOffset = 49;
inline constexpr uint8_t kSerializedDataPipePeerClosed = 1;

// One end's view of the ring, as it travels.
struct DataPipeEndState {
  VyroCreateDataPipeOptions options = {sizeof(VyroCreateDataPipeOptions), 0, 1, 0};
  uint64_t pipe_id = 0;
  uint32_t offset = 0;
  uint32_t count = 0;
  bool peer_closed = false;
  uint64_t guid_high = 0;
  uint64_t guid_low = 0;
};

// Writes `state` in its 56-byte form.
void WriteDataPipeState(const DataPipeEndState& state, void* destination);

// Checks an arrived state and takes what it names: exactly 56 bytes, one
// port and one handle; C not 0, the element size in [1, C], the offset
// below C and the count at most C; the port on this node; a non-zero
// identity; and a section that adopts as a writable, shared region of C
// bytes (the handle is taken from its slot only then). False for anything
// else; nothing is logged.
bool ReadDataPipeState(const void* data, uint64_t num_bytes, const ports::PortName* ports,
                       uint64_t num_ports, PlatformHandle* platform_handles,
                       uint64_t num_platform_handles, DataPipeEndState* state,
                       ports::PortRef* control_port, base::UnsafeSharedRegion* region);

// Maps `region` into `mapping`; when the view is not at least `capacity`
// bytes, empties both and returns false.
bool MapDataPipeRing(base::UnsafeSharedRegion* region, base::WritableSharedMapping* mapping,
                     uint32_t capacity);

// What an end's StartSerialize reports: the 56-byte state, one port and
// one handle.
void StartSerializeDataPipeEnd(uint32_t* num_bytes, uint32_t* num_ports,
                               uint32_t* num_platform_handles);

// Writes an end as it travels: `state` with the identity of `region`'s
// section, `control_port` in the first port slot and a duplicate of the
// section handle in the first handle slot. The ring stays with the end
// until the transit completes. False when the ring is gone or its handle
// cannot be duplicated.
bool SerializeDataPipeEnd(DataPipeEndState state, const base::UnsafeSharedRegion& region,
                          const ports::PortRef& control_port, void* destination,
                          ports::PortName* ports, PlatformHandle* platform_handles);

// Sends {command, num_bytes} to the other end; a message that cannot be
// sent is dropped. Call without the end's lock.
void SendRingControlMessage(NodeController* node_controller, const ports::PortRef& control_port,
                            uint32_t command, uint32_t num_bytes);

// Ring copies of `n` bytes at `offset` of a ring of `capacity` bytes,
// wrapping at the end.
void CopyIntoRing(void* ring, uint32_t capacity, uint32_t offset, const void* source, uint32_t n);
void CopyFromRing(const void* ring, uint32_t capacity, uint32_t offset, void* destination,
                  uint32_t n);

// (offset + n) mod capacity, without overflow.
uint32_t AdvanceRingOffset(uint32_t offset, uint32_t n, uint32_t capacity);

// The largest whole number of elements in `num_bytes`.
inline uint32_t WholeElements(uint32_t num_bytes, uint32_t element_num_bytes) {
  return num_bytes - num_bytes % element_num_bytes;
}

// What an end learns from its control port. `count` is its free space or
// readable bytes; each message with `expected_command` grows it. The peer
// is marked closed when the port's status cannot be read or it no longer
// receives, and on a message that is short, has another command or would
// push `count` past `capacity` (draining stops there). Messages are taken
// only when `take_messages` (the end is not in transit). `slice` names the
// trace slice of each accepted message.
void DrainRingControlMessages(NodeController* node_controller, const ports::PortRef& control_port,
                              bool take_messages, uint32_t expected_command, uint32_t capacity,
                              const char* slice, uint32_t* count, bool* peer_closed,
                              bool* peer_remote);

}  // namespace vyro::core

#endif  // VYRO_CORE_DATA_PIPE_H_
