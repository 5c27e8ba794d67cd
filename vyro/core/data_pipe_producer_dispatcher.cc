/*
 * Keeps the writing side of a ring as two numbers, the write offset and the count of free bytes. A
 * plain write or a committed two-phase write lowers the free space and advances the offset, then
 * announces the byte count to the consumer; counts the consumer sends back are drained into the
 * free space. BeginWriteData must be followed by EndWriteData, and until then other writes are
 * refused as busy. The base class supplies the lock, the ring mapping and the transit flag, and
 * calls back here for the ring view when an end is serialized or restored.
 */
#include "vyro/core/data_pipe_producer_dispatcher.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "vyro/core/core.h"
#include "vyro/core/data_pipe.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/platform_handle_dispatcher.h"
#include "vyro/core/platform_handle_utils.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {

// static
base::RefPtr<DataPipeProducerDispatcher> DataPipeProducerDispatcher::Create(
    NodeController* node_controller, const ports::PortRef& control_port,
    base::UnsafeSharedRegion region, const VyroCreateDataPipeOptions& options, uint64_t pipe_id) {
  return CreateEnd<DataPipeProducerDispatcher>(node_controller, control_port, std::move(region),
                                           options, pipe_id);
}

// static
base::RefPtr<DataPipeProducerDispatcher> DataPipeProducerDispatcher::Deserialize(
    const void* data, uint64_t num_bytes, const ports::PortName* ports, uint64_t num_ports,
    PlatformHandle* platform_handles, uint64_t num_platform_handles) {
  return DeserializeEnd<DataPipeProducerDispatcher>(data, num_bytes, ports, num_ports,
                                                platform_handles, num_platform_handles);
}

void DataPipeProducerDispatcher::DrainControlMessagesLocked() {
  // A true result can also mean that the peer closed or became remote, so the watchers are told
  // even when no space was gained.
  if (TakeControlMessagesLocked(kDataPipeDataWasRead,
                                "DataPipeProducerDispatcher received DATA_WAS_READ",
                                &free_space_)) {
    NotifyStateLocked();
  }
}

DispatcherType DataPipeProducerDispatcher::GetType() const {
  return DispatcherType::kDataPipeProducer;
}

void DataPipeProducerDispatcher::SendDataWasWrittenLocked(uint32_t num_bytes) {
  // Another thread can take the lock during the send, so callers must have finished updating the
  // offset and free space before they call this.
  lock_.Release();
  SendRingControlMessage(node_controller_, control_port_, kDataPipeDataWasWritten, num_bytes);
  lock_.Acquire();
}

VyroResult DataPipeProducerDispatcher::WriteData(const void* elements, uint32_t* num_bytes,
                                                 uint32_t flags) {
  base::AutoLock hold(lock_);
  // While in transit the offset and free space may already be serialized, so a write now would
  // leave the travelling state out of date.
  if (!ring_region_.IsValid() || in_transit_) return kVyroResultInvalidArgument;
  if (in_two_phase_write_) return kVyroResultBusy;
  if (peer_closed_) return kVyroResultFailedPrecondition;
  const uint32_t element = options_.element_num_bytes;
  if (*num_bytes % element != 0) return kVyroResultInvalidArgument;
  if (*num_bytes == 0) return kVyroResultOk;
  // With 10 bytes free and 4-byte elements, a 12-byte request fails here, where a plain write
  // would go on and copy 8.
  if ((flags & kVyroWriteDataFlagAllOrNone) && *num_bytes > free_space_) {
    return kVyroResultOutOfRange;
  }
  // Whole elements only, even where the free space ends inside one.
  const uint32_t n = WholeElements(std::min(*num_bytes, free_space_), element);
  if (n == 0) return kVyroResultShouldWait;
  *num_bytes = n;
  // The bytes must be in the ring before the announcement goes out, since the consumer may read as
  // soon as it hears of them.
  CopyIntoRing(ring_mapping_.memory(), options_.capacity_num_bytes, write_offset_, elements, n);
  free_space_ -= n;
  write_offset_ = AdvanceRingOffset(write_offset_, n, options_.capacity_num_bytes);
  NotifyStateLocked();
  SendDataWasWrittenLocked(n);
  return kVyroResultOk;
}

VyroResult DataPipeProducerDispatcher::BeginWriteData(void** buffer, uint32_t* buffer_num_bytes,
                                                      uint32_t) {
  base::AutoLock hold(lock_);
  if (!ring_region_.IsValid() || in_transit_) return kVyroResultInvalidArgument;
  if (in_two_phase_write_) return kVyroResultBusy;
  if (peer_closed_) return kVyroResultFailedPrecondition;
  if (free_space_ == 0) return kVyroResultShouldWait;
  // The offset and free space stay as they are until EndWriteData. With capacity 16, offset 12 and
  // 10 bytes free, the window is only 4 bytes.
  in_two_phase_write_ = true;
  // The window never wraps.
  *buffer_num_bytes = std::min(free_space_, options_.capacity_num_bytes - write_offset_);
  *buffer = static_cast<uint8_t*>(ring_mapping_.memory()) + write_offset_;
  return kVyroResultOk;
}

VyroResult DataPipeProducerDispatcher::EndWriteData(uint32_t num_bytes_produced) {
  base::AutoLock hold(lock_);
  if (closed_ || in_transit_) return kVyroResultInvalidArgument;
  if (!in_two_phase_write_) return kVyroResultFailedPrecondition;
  // The window ends even when the count below is refused; then nothing is committed or announced,
  // and the host has to begin again.
  in_two_phase_write_ = false;
  VyroResult result = kVyroResultInvalidArgument;
  const uint32_t n = num_bytes_produced;
  // With capacity 16, offset 12, 10 bytes free and 1-byte elements, a count of 6 passes the first
  // two tests but ends at 18 and is refused. The 64-bit sum keeps a huge count from wrapping past
  // the test.
  if (n <= free_space_ && n % options_.element_num_bytes == 0 &&
      uint64_t{write_offset_} + n <= options_.capacity_num_bytes) {
    free_space_ -= n;
    write_offset_ = AdvanceRingOffset(write_offset_, n, options_.capacity_num_bytes);
    SendDataWasWrittenLocked(n);
    result = kVyroResultOk;
  }
  // Needed on the refused path too, because closing the window can by itself make the producer
  // writable again.
  NotifyStateLocked();
  return result;
}

VyroSignalsState DataPipeProducerDispatcher::GetSignalsStateLocked() const {
  if (peer_closed_) return {kVyroSignalPeerClosed, kVyroSignalPeerClosed};
  VyroSignalsState state = {0, kVyroSignalWritable | kVyroSignalPeerClosed | kVyroSignalPeerRemote};
  // Writable only while a whole element fits: a copy never takes part of
  // one, so fewer free bytes than an element are no room to write.
  if (!in_two_phase_write_ && ring_region_.IsValid() &&
      free_space_ >= options_.element_num_bytes) {
    state.satisfied_signals |= kVyroSignalWritable;
  }
  if (peer_remote_) state.satisfied_signals |= kVyroSignalPeerRemote;
  return state;
}

bool DataPipeProducerDispatcher::InTwoPhaseLocked() const { return in_two_phase_write_; }

void DataPipeProducerDispatcher::GetRingViewLocked(uint32_t* offset, uint32_t* count) const {
  *offset = write_offset_;
  *count = free_space_;
}

void DataPipeProducerDispatcher::RestoreRingViewLocked(const DataPipeEndState& state) {
  // Replaces the full free space a new producer starts with. It has to happen before waiting
  // control messages are taken, so that their counts add to the restored value.
  write_offset_ = state.offset;
  free_space_ = state.count;
}

void DataPipeProducerDispatcher::CancelTransit() {
  base::AutoLock hold(lock_);
  in_transit_ = false;
  NotifyStateLocked();
}

}  // namespace vyro::core
