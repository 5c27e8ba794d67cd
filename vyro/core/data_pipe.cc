/*
 * Holds the helpers that both ends of a data pipe call: packing an end's state for travel and
 * checking it on arrival, mapping the ring, copying bytes across its wrap point, and exchanging
 * the control messages that move the counts. Sending and draining mirror each other, since the
 * byte count one end sends becomes growth of the other end's count. Nothing here keeps state or
 * takes an end's lock. Callers pass in the offsets, counts and flags to be read or updated, so
 * guarding them is the caller's duty.
 */
#include "vyro/core/data_pipe.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/memory/platform_shared_region.h"
#include "base/random_token.h"
#include "base/trace_event/trace_event.h"
#include "base/win/scoped_handle.h"
#include "vyro/core/core.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/packed_fields.h"
#include "vyro/core/platform_handle_dispatcher.h"
#include "vyro/core/platform_handle_utils.h"
#include "vyro/core/ports/event.h"
#include "vyro/core/ports/node.h"
#include "vyro/core/user_message_impl.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {
namespace {

using packed::Load;
using packed::Store;

}  // namespace

void WriteDataPipeState(const DataPipeEndState& state, void* destination) {
  uint8_t* out = static_cast<uint8_t*>(destination);
  // Clearing first gives the seven tail bytes, which no field below covers, a fixed value instead
  // of whatever the buffer held.
  std::memset(out, 0, kSerializedDataPipeStateSize);
  std::memcpy(out + kSerializedDataPipeOptionsOffset, &state.options, sizeof(state.options));
  Store<uint64_t>(out, kSerializedDataPipeIdOffset, state.pipe_id);
  Store<uint32_t>(out, kSerializedDataPipeOffsetOffset, state.offset);
  Store<uint32_t>(out, kSerializedDataPipeCountOffset, state.count);
  Store<uint8_t>(out, kSerializedDataPipeFlagsOffset,
                 state.peer_closed ? kSerializedDataPipePeerClosed : 0);
  // The one-byte flags field before them puts the identity halves at offsets 33 and 41, neither a
  // multiple of 8, so they cannot go through a plain uint64_t pointer.
  Store<uint64_t>(out, kSerializedDataPipeGuidHighOffset, state.guid_high);
  Store<uint64_t>(out, kSerializedDataPipeGuidLowOffset, state.guid_low);
}

bool MapDataPipeRing(base::UnsafeSharedRegion* region, base::WritableSharedMapping* mapping,
                     uint32_t capacity) {
  *mapping = region->Map();
  // A view larger than the ring is accepted. On failure the caller's region is emptied as well, so
  // a later IsValid() check on it reports that there is no ring.
  if (mapping->IsValid() && mapping->size() >= capacity) return true;
  *mapping = base::WritableSharedMapping();
  *region = base::UnsafeSharedRegion();
  return false;
}

void StartSerializeDataPipeEnd(uint32_t* num_bytes, uint32_t* num_ports,
                               uint32_t* num_platform_handles) {
  *num_bytes = kSerializedDataPipeStateSize;
  *num_ports = 1;
  *num_platform_handles = 1;
}

// The caller must provide 56 bytes at `destination` and at least one slot in each array, as
// StartSerializeDataPipeEnd reports. `state` is taken by value so the section's identity can be
// filled in without changing the caller's copy.
bool SerializeDataPipeEnd(DataPipeEndState state, const base::UnsafeSharedRegion& region,
                          const ports::PortRef& control_port, void* destination,
                          ports::PortName* ports, PlatformHandle* platform_handles) {
  if (!region.IsValid()) return false;
  base::win::ScopedHandle copy = DuplicateHandleWithinProcess(
      region.GetPlatformRegion().GetHandle(), 0, DUPLICATE_SAME_ACCESS);
  // Both checks come before the first write, so failing here leaves the destination and the slots
  // untouched.
  if (!copy.is_valid()) return false;
  state.guid_high = region.GetGuid().high();
  state.guid_low = region.GetGuid().low();
  WriteDataPipeState(state, destination);
  ports[0] = control_port.name();
  PlatformHandle unused;
  RegionHandleToPlatformHandles(std::move(copy), &platform_handles[0], &unused);
  return platform_handles[0].is_valid();
}

bool ReadDataPipeState(const void* data, uint64_t num_bytes, const ports::PortName* ports,
                       uint64_t num_ports, PlatformHandle* platform_handles,
                       uint64_t num_platform_handles, DataPipeEndState* state,
                       ports::PortRef* control_port, base::UnsafeSharedRegion* region) {
  // The size must match exactly, which keeps each fixed-offset load below inside the buffer.
  if (num_bytes != kSerializedDataPipeStateSize || num_ports != 1 || num_platform_handles != 1 ||
      !data || !ports || !platform_handles) {
    return false;
  }
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // Parsed into a local so that a refusal at a later check leaves `*state` as the caller had it.
  DataPipeEndState parsed;
  std::memcpy(&parsed.options, in + kSerializedDataPipeOptionsOffset, sizeof(parsed.options));
  parsed.pipe_id = Load<uint64_t>(in, kSerializedDataPipeIdOffset);
  parsed.offset = Load<uint32_t>(in, kSerializedDataPipeOffsetOffset);
  parsed.count = Load<uint32_t>(in, kSerializedDataPipeCountOffset);
  parsed.peer_closed =
      (Load<uint8_t>(in, kSerializedDataPipeFlagsOffset) & kSerializedDataPipePeerClosed) != 0;
  parsed.guid_high = Load<uint64_t>(in, kSerializedDataPipeGuidHighOffset);
  parsed.guid_low = Load<uint64_t>(in, kSerializedDataPipeGuidLowOffset);

  const uint32_t capacity = parsed.options.capacity_num_bytes;
  // The other ring helpers rely on these ranges: a zero element size would divide by zero in
  // WholeElements, and an offset beyond the capacity would make `capacity - offset` wrap around.
  // With a capacity of 10, offset 9 and count 10 pass, because the counted bytes may wrap, while
  // offset 10 is refused.
  if (capacity == 0 || parsed.options.element_num_bytes == 0 ||
      parsed.options.element_num_bytes > capacity || parsed.offset >= capacity ||
      parsed.count > capacity) {
    return false;
  }
  ports::PortRef port;
  // The message carries only a port name; the lookup turns it into a reference and fails when this
  // node has no such port.
  if (GetCore()->GetNodeController()->node()->FindPort(ports[0], &port) != ports::kPortsOk) {
    return false;
  }
  const std::optional<base::RandomToken> guid =
      base::RandomToken::FromHalves(parsed.guid_high, parsed.guid_low);
  if (!guid) return false;

  base::win::ScopedHandle section;
  PlatformHandlesToRegionHandle(&section, std::move(platform_handles[0]), PlatformHandle());
  // Adopt refuses, rather than stops on, a section whose write access is not
  // what a shared writable region needs, or that is smaller than the ring.
  base::PlatformSharedRegion adopted = base::PlatformSharedRegion::Adopt(
      std::move(section), base::SharedRegionMode::kUnsafe, capacity, *guid);
  if (!adopted.IsValid()) return false;
  *region = base::UnsafeSharedRegion::FromPlatform(std::move(adopted));
  *control_port = port;
  *state = parsed;
  return true;
}

void SendRingControlMessage(NodeController* node_controller, const ports::PortRef& control_port,
                            uint32_t command, uint32_t num_bytes) {
  std::unique_ptr<ports::UserMessageEvent> event;
  if (UserMessageImpl::CreateSerialized(sizeof(DataPipeControlMessage), nullptr, 0, &event) !=
      kVyroResultOk) {
    return;
  }
  const DataPipeControlMessage message = {command, num_bytes};
  std::memcpy(UserMessageImpl::From(event.get())->user_payload(), &message, sizeof(message));
  node_controller->SendUserMessage(control_port, std::move(event));
}

void CopyIntoRing(void* ring, uint32_t capacity, uint32_t offset, const void* source, uint32_t n) {
  uint8_t* bytes = static_cast<uint8_t*>(ring);
  // With capacity 10, offset 7 and n 5, `first` is 3: three bytes fill the ring's tail and two go
  // to its start. The caller must keep offset below the capacity and n at most the capacity; then
  // the second copy ends at or before `offset` and never overwrites the first.
  const uint32_t first = std::min(n, capacity - offset);
  std::memcpy(bytes + offset, source, first);
  if (n > first) std::memcpy(bytes, static_cast<const uint8_t*>(source) + first, n - first);
}

void CopyFromRing(const void* ring, uint32_t capacity, uint32_t offset, void* destination,
                  uint32_t n) {
  const uint8_t* bytes = static_cast<const uint8_t*>(ring);
  // The same split as in CopyIntoRing, so bytes written across the ring's end come back in order.
  const uint32_t first = std::min(n, capacity - offset);
  std::memcpy(destination, bytes + offset, first);
  if (n > first) std::memcpy(static_cast<uint8_t*>(destination) + first, bytes, n - first);
}

uint32_t AdvanceRingOffset(uint32_t offset, uint32_t n, uint32_t capacity) {
  // The sum is widened first because it can exceed 32 bits: offset 4294967290 plus 10 with
  // capacity 4294967295 gives 5, while a 32-bit sum would wrap and give 4.
  return static_cast<uint32_t>((uint64_t{offset} + n) % capacity);
}

void DrainRingControlMessages(NodeController* node_controller, const ports::PortRef& control_port,
                              bool take_messages, uint32_t expected_command, uint32_t capacity,
                              const char* slice, uint32_t* count, bool* peer_closed,
                              bool* peer_remote) {
  ports::Node* node = node_controller->node();
  ports::PortStatus status;
  const bool have_status = node->GetPortStatus(control_port, &status) == ports::kPortsOk;
  *peer_remote = have_status && status.peer_remote;
  // The end counts as cut off from its peer here, and `count` keeps the value it had.
  if (!have_status || !status.receiving_messages) {
    *peer_closed = true;
    return;
  }
  // The peer flags above are refreshed even when messages may not be taken; the messages then stay
  // queued on the port for a later drain.
  if (!status.has_messages || !take_messages) return;
  for (;;) {
    std::unique_ptr<ports::UserMessageEvent> event;
    const int rv = node->TakeNextMessage(control_port, &event);
    // An error does not end the loop by itself. If an event came with it, the message is still
    // checked and counted, and the loop stops after that.
    if (rv != ports::kPortsOk) *peer_closed = true;
    // Without an error this is the normal way out: the queue is empty.
    if (!event) return;
    UserMessageImpl* message = UserMessageImpl::From(event.get());
    DataPipeControlMessage control;
    // The size is checked before the copy below reads the payload. A longer payload passes, and
    // its extra bytes are ignored.
    if (!message || !message->IsSerialized() ||
        message->user_payload_size() < sizeof(DataPipeControlMessage)) {
      *peer_closed = true;
      return;
    }
    std::memcpy(&control, message->user_payload(), sizeof(control));
    if (control.command != expected_command) {
      *peer_closed = true;
      return;
    }
    TRACE_EVENT("ipc", slice);
    const uint64_t grown = uint64_t{*count} + control.num_bytes;
    // The sum is taken in 64 bits so that a huge `num_bytes` cannot wrap past this test. With
    // capacity 16 and count 10, a message of 7 gives 17, so the peer is marked closed and the
    // count stays 10.
    if (grown > capacity) {
      *peer_closed = true;
      return;
    }
    *count = static_cast<uint32_t>(grown);
    if (rv != ports::kPortsOk) return;
  }
}

}  // namespace vyro::core
