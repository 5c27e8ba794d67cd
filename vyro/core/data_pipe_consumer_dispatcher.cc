/*
 * Implements reading from the ring, either by copying bytes out in one call or by lending a window
 * between BeginReadData and EndReadData. The readable count grows as the producer's control
 * messages are drained and shrinks in ConsumeLocked, where both kinds of read meet and the
 * producer is told how much space came free. While a window is open, other reads answer busy. Read
 * attempts lower the new-data flag, and later arrivals raise it again. The state is guarded by the
 * lock inherited from the base class.
 */
#include "vyro/core/data_pipe_consumer_dispatcher.h"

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
base::RefPtr<DataPipeConsumerDispatcher> DataPipeConsumerDispatcher::Create(
    NodeController* node_controller, const ports::PortRef& control_port,
    base::UnsafeSharedRegion region, const VyroCreateDataPipeOptions& options, uint64_t pipe_id) {
  return CreateEnd<DataPipeConsumerDispatcher>(node_controller, control_port, std::move(region),
                                           options, pipe_id);
}

// static
base::RefPtr<DataPipeConsumerDispatcher> DataPipeConsumerDispatcher::Deserialize(
    const void* data, uint64_t num_bytes, const ports::PortName* ports, uint64_t num_ports,
    PlatformHandle* platform_handles, uint64_t num_platform_handles) {
  return DeserializeEnd<DataPipeConsumerDispatcher>(data, num_bytes, ports, num_ports,
                                                platform_handles, num_platform_handles);
}

void DataPipeConsumerDispatcher::DrainControlMessagesLocked() {
  const uint32_t was_readable = readable_;
  const bool changed = TakeControlMessagesLocked(
      kDataPipeDataWasWritten, "DataPipeConsumerDispatcher received DATA_WAS_WRITTEN", &readable_);
  // The count is compared separately because `changed` is also true when only the peer's closed or
  // remote state moved, which must not announce new data.
  if (readable_ != was_readable) new_data_ = true;
  if (changed) NotifyStateLocked();
}

DispatcherType DataPipeConsumerDispatcher::GetType() const {
  return DispatcherType::kDataPipeConsumer;
}

// Offset and count are updated before the lock is dropped, so another thread entering during the
// send sees the bytes as already consumed. The lock must be released because
// SendRingControlMessage is to be called without it; callers should therefore not rely on values
// read before this call. With capacity 10, offset 8 and n 5, the new offset is 3.
void DataPipeConsumerDispatcher::ConsumeLocked(uint32_t n) {
  read_offset_ = AdvanceRingOffset(read_offset_, n, options_.capacity_num_bytes);
  readable_ -= n;
  lock_.Release();
  SendRingControlMessage(node_controller_, control_port_, kDataPipeDataWasRead, n);
  lock_.Acquire();
}

VyroResult DataPipeConsumerDispatcher::ReadData(uint32_t flags, void* elements,
                                                uint32_t* num_bytes) {
  base::AutoLock hold(lock_);
  if (!ring_region_.IsValid() || in_transit_) return kVyroResultInvalidArgument;
  if (in_two_phase_read_) return kVyroResultBusy;
  // The old flag is remembered because lowering it changes the signals; watchers then need telling
  // even on paths that consume nothing.
  const bool had_new_data = new_data_;
  new_data_ = false;
  auto notify_if_new_data = [&]() EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    if (had_new_data) NotifyStateLocked();
  };
  const bool discard = (flags & kVyroReadDataFlagDiscard) != 0;
  const bool peek = (flags & kVyroReadDataFlagPeek) != 0;
  // A query uses `*num_bytes` for output only, so it is answered before the element-size check on
  // that value.
  if (flags & kVyroReadDataFlagQuery) {
    if (discard || peek) return kVyroResultInvalidArgument;
    *num_bytes = readable_;
    notify_if_new_data();
    return kVyroResultOk;
  }
  if (discard && peek) return kVyroResultInvalidArgument;
  const uint32_t element = options_.element_num_bytes;
  if (*num_bytes % element != 0) return kVyroResultInvalidArgument;
  // A request that passes this test is a multiple of the element size and fits the readable bytes,
  // so the rounding below leaves it whole. With 4-byte elements and 10 readable bytes, 8 passes
  // and 12 is refused.
  if ((flags & kVyroReadDataFlagAllOrNone) && *num_bytes > readable_) {
    notify_if_new_data();
    return peer_closed_ ? kVyroResultFailedPrecondition : kVyroResultOutOfRange;
  }
  // Whole elements only.
  const uint32_t n = WholeElements(std::min(*num_bytes, readable_), element);
  // Reached also when less than one element is readable, or when zero bytes were asked for: with
  // 4-byte elements and 3 readable bytes, n is 0.
  if (n == 0) {
    notify_if_new_data();
    return peer_closed_ ? kVyroResultFailedPrecondition : kVyroResultShouldWait;
  }
  if (!discard) {
    CopyFromRing(ring_mapping_.memory(), options_.capacity_num_bytes, read_offset_, elements, n);
  }
  *num_bytes = n;
  // A peek leaves the offset and the count alone, so the next read returns the same bytes, but the
  // new-data flag stays lowered.
  if (peek) {
    NotifyStateLocked();
    return kVyroResultOk;
  }
  ConsumeLocked(n);
  NotifyStateLocked();
  return kVyroResultOk;
}

VyroResult DataPipeConsumerDispatcher::BeginReadData(const void** buffer,
                                                     uint32_t* buffer_num_bytes) {
  base::AutoLock hold(lock_);
  if (!ring_region_.IsValid() || in_transit_) return kVyroResultInvalidArgument;
  if (in_two_phase_read_) return kVyroResultBusy;
  const bool had_new_data = new_data_;
  new_data_ = false;
  // With capacity 10, read offset 7 and 6 readable bytes, the window is 3 bytes long; the 3 at the
  // ring's start need another BeginReadData once these are consumed. The size is kept as the limit
  // for EndReadData.
  if (readable_ > 0) {
    in_two_phase_read_ = true;
    *buffer = static_cast<const uint8_t*>(ring_mapping_.memory()) + read_offset_;
    // The window never wraps.
    *buffer_num_bytes = std::min(options_.capacity_num_bytes - read_offset_, readable_);
    two_phase_size_ = *buffer_num_bytes;
    if (had_new_data) NotifyStateLocked();
    return kVyroResultOk;
  }
  if (had_new_data) NotifyStateLocked();
  return peer_closed_ ? kVyroResultFailedPrecondition : kVyroResultShouldWait;
}

VyroResult DataPipeConsumerDispatcher::EndReadData(uint32_t num_bytes_consumed) {
  base::AutoLock hold(lock_);
  if (!in_two_phase_read_) return kVyroResultFailedPrecondition;
  if (in_transit_) return kVyroResultInvalidArgument;
  const uint32_t n = num_bytes_consumed;
  // Zero is a valid count: nothing is consumed, though a control message with zero bytes is still
  // sent.
  const bool valid = n <= two_phase_size_ && n % options_.element_num_bytes == 0;
  // The window closes even when the count is refused; in that case the bytes stay readable and a
  // new read may start.
  in_two_phase_read_ = false;
  two_phase_size_ = 0;
  if (valid) ConsumeLocked(n);
  // Needed on both outcomes, because closing the window can satisfy the readable signal again.
  NotifyStateLocked();
  return valid ? kVyroResultOk : kVyroResultInvalidArgument;
}

VyroSignalsState DataPipeConsumerDispatcher::GetSignalsStateLocked() const {
  const bool ring = ring_region_.IsValid();
  VyroSignalsState state = {0, kVyroSignalPeerClosed};
  if (ring && readable_ > 0 && !in_two_phase_read_) {
    state.satisfied_signals |= kVyroSignalReadable;
    if (new_data_) state.satisfied_signals |= kVyroSignalNewDataReadable;
  }
  if (peer_closed_) {
    state.satisfied_signals |= kVyroSignalPeerClosed;
  } else {
    state.satisfiable_signals |= kVyroSignalPeerRemote;
    if (peer_remote_) state.satisfied_signals |= kVyroSignalPeerRemote;
  }
  // An open two-phase read is not tested here: it only withholds the readable signal until it
  // ends, so the signal remains satisfiable.
  if (ring && (readable_ > 0 || !peer_closed_)) state.satisfiable_signals |= kVyroSignalReadable;
  if (ring && (new_data_ || !peer_closed_)) {
    state.satisfiable_signals |= kVyroSignalNewDataReadable;
  }
  return state;
}

// BeginTransit asks this so that an end does not travel while the host holds a pointer into its
// mapping.
bool DataPipeConsumerDispatcher::InTwoPhaseLocked() const { return in_two_phase_read_; }

void DataPipeConsumerDispatcher::GetRingViewLocked(uint32_t* offset, uint32_t* count) const {
  *offset = read_offset_;
  *count = readable_;
}

void DataPipeConsumerDispatcher::RestoreRingViewLocked(const DataPipeEndState& state) {
  read_offset_ = state.offset;
  readable_ = state.count;
  // The flag itself does not travel, so it is derived from the count: any bytes that arrive
  // readable count as new.
  new_data_ = state.count != 0;
}

void DataPipeConsumerDispatcher::CancelTransit() {
  base::AutoLock hold(lock_);
  in_transit_ = false;
  // The transit flag must be cleared first, because the drain leaves messages queued while it is
  // set.
  DrainControlMessagesLocked();
}

}  // namespace vyro::core
