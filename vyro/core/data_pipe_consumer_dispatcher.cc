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
#include "vyro/core/port_status_listener.h"
#include "vyro/core/watcher_dispatcher.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {

// Kept with the control port; its reference keeps the consumer alive until
// the port lets go of it.
class DataPipeConsumerDispatcher::Listener : public PortStatusListener {
 public:
  explicit Listener(base::RefPtr<DataPipeConsumerDispatcher> dispatcher)
      : dispatcher_(std::move(dispatcher)) {}
  void OnPortStatusChanged() override { dispatcher_->OnPortStatusChanged(); }

 private:
  const base::RefPtr<DataPipeConsumerDispatcher> dispatcher_;
};

DataPipeConsumerDispatcher::DataPipeConsumerDispatcher(NodeController* node_controller,
                                                       const ports::PortRef& control_port,
                                                       base::UnsafeSharedRegion region,
                                                       const VyroCreateDataPipeOptions& options,
                                                       uint64_t pipe_id)
    : options_(options),
      node_controller_(node_controller),
      control_port_(control_port),
      pipe_id_(pipe_id),
      ring_region_(std::move(region)) {}

DataPipeConsumerDispatcher::~DataPipeConsumerDispatcher() = default;

// static
base::RefPtr<DataPipeConsumerDispatcher> DataPipeConsumerDispatcher::Create(
    NodeController* node_controller, const ports::PortRef& control_port,
    base::UnsafeSharedRegion region, const VyroCreateDataPipeOptions& options, uint64_t pipe_id) {
  base::RefPtr<DataPipeConsumerDispatcher> consumer(new DataPipeConsumerDispatcher(
      node_controller, control_port, std::move(region), options, pipe_id));
  base::AutoLock hold(consumer->lock_);
  if (!consumer->AttachRingLocked()) return nullptr;
  return consumer;
}

// static
base::RefPtr<DataPipeConsumerDispatcher> DataPipeConsumerDispatcher::Deserialize(
    const void* data, uint64_t num_bytes, const ports::PortName* ports, uint64_t num_ports,
    PlatformHandle* platform_handles, uint64_t num_platform_handles) {
  DataPipeEndState state;
  ports::PortRef port;
  base::UnsafeSharedRegion region;
  if (!ReadDataPipeState(data, num_bytes, ports, num_ports, platform_handles,
                         num_platform_handles, &state, &port, &region)) {
    return nullptr;
  }
  base::RefPtr<DataPipeConsumerDispatcher> consumer(new DataPipeConsumerDispatcher(
      GetCore()->GetNodeController(), port, std::move(region), state.options, state.pipe_id));
  base::AutoLock hold(consumer->lock_);
  consumer->read_offset_ = state.offset;
  consumer->readable_ = state.count;
  consumer->peer_closed_ = state.peer_closed;
  consumer->new_data_ = state.count != 0;
  if (!consumer->AttachRingLocked()) return nullptr;
  consumer->DrainControlMessagesLocked();
  return consumer;
}

bool DataPipeConsumerDispatcher::AttachRingLocked() {
  if (!ring_region_.IsValid()) return false;
  if (!MapDataPipeRing(&ring_region_, &ring_mapping_, options_.capacity_num_bytes)) {
    closed_ = true;
    return false;
  }
  lock_.Release();
  node_controller_->SetPortStatusListener(
      control_port_, base::MakeRefCounted<Listener>(base::RefPtr<DataPipeConsumerDispatcher>(this)));
  lock_.Acquire();
  return true;
}

void DataPipeConsumerDispatcher::DrainControlMessagesLocked() {
  const bool was_peer_closed = peer_closed_;
  const bool was_peer_remote = peer_remote_;
  const uint32_t was_readable = readable_;
  DrainRingControlMessages(node_controller_, control_port_, !in_transit_, kDataPipeDataWasWritten,
                           options_.capacity_num_bytes,
                           "DataPipeConsumerDispatcher received DATA_WAS_WRITTEN", &readable_,
                           &peer_closed_, &peer_remote_);
  if (readable_ != was_readable) new_data_ = true;
  if (peer_closed_ == was_peer_closed && peer_remote_ == was_peer_remote &&
      readable_ == was_readable) {
    return;
  }
  NotifyStateLocked();
}

void DataPipeConsumerDispatcher::OnPortStatusChanged() {
  base::AutoLock hold(lock_);
  if (transferred_) return;
  DrainControlMessagesLocked();
}

DispatcherType DataPipeConsumerDispatcher::GetType() const {
  return DispatcherType::kDataPipeConsumer;
}

VyroResult DataPipeConsumerDispatcher::Close() {
  base::AutoLock hold(lock_);
  return CloseLocked();
}

VyroResult DataPipeConsumerDispatcher::CloseLocked() {
  if (closed_ || in_transit_) return kVyroResultInvalidArgument;
  closed_ = true;
  ring_mapping_ = base::WritableSharedMapping();
  ring_region_ = base::UnsafeSharedRegion();
  watchers_.NotifyClosed();
  if (transferred_) return kVyroResultOk;
  lock_.Release();
  node_controller_->ClosePort(control_port_);
  lock_.Acquire();
  return kVyroResultOk;
}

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
  const bool had_new_data = new_data_;
  new_data_ = false;
  auto notify_if_new_data = [&]() EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    if (had_new_data) NotifyStateLocked();
  };
  const bool discard = (flags & kVyroReadDataFlagDiscard) != 0;
  const bool peek = (flags & kVyroReadDataFlagPeek) != 0;
  if (flags & kVyroReadDataFlagQuery) {
    if (discard || peek) return kVyroResultInvalidArgument;
    *num_bytes = readable_;
    notify_if_new_data();
    return kVyroResultOk;
  }
  if (discard && peek) return kVyroResultInvalidArgument;
  const uint32_t element = options_.element_num_bytes;
  if (*num_bytes % element != 0) return kVyroResultInvalidArgument;
  if ((flags & kVyroReadDataFlagAllOrNone) && *num_bytes > readable_) {
    notify_if_new_data();
    return peer_closed_ ? kVyroResultFailedPrecondition : kVyroResultOutOfRange;
  }
  // Whole elements only.
  const uint32_t n = WholeElements(std::min(*num_bytes, readable_), element);
  if (n == 0) {
    notify_if_new_data();
    return peer_closed_ ? kVyroResultFailedPrecondition : kVyroResultShouldWait;
  }
  if (!discard) {
    CopyFromRing(ring_mapping_.memory(), options_.capacity_num_bytes, read_offset_, elements, n);
  }
  *num_bytes = n;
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
  const bool valid = n <= two_phase_size_ && n % options_.element_num_bytes == 0;
  in_two_phase_read_ = false;
  two_phase_size_ = 0;
  if (valid) ConsumeLocked(n);
  NotifyStateLocked();
  return valid ? kVyroResultOk : kVyroResultInvalidArgument;
}

VyroSignalsState DataPipeConsumerDispatcher::GetSignalsState() const {
  base::AutoLock hold(lock_);
  return GetSignalsStateLocked();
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
  if (ring && (readable_ > 0 || !peer_closed_)) state.satisfiable_signals |= kVyroSignalReadable;
  if (ring && (new_data_ || !peer_closed_)) {
    state.satisfiable_signals |= kVyroSignalNewDataReadable;
  }
  return state;
}

void DataPipeConsumerDispatcher::NotifyStateLocked() {
  watchers_.NotifyState(GetSignalsStateLocked());
}

VyroResult DataPipeConsumerDispatcher::AddWatcherRef(base::RefPtr<WatcherDispatcher> watcher,
                                                     uint64_t context) {
  base::AutoLock hold(lock_);
  if (closed_ || in_transit_) return kVyroResultInvalidArgument;
  return watchers_.Add(std::move(watcher), context, GetSignalsStateLocked());
}

VyroResult DataPipeConsumerDispatcher::RemoveWatcherRef(WatcherDispatcher* watcher,
                                                        uint64_t context) {
  base::AutoLock hold(lock_);
  if (closed_ || in_transit_) return kVyroResultInvalidArgument;
  return watchers_.Remove(watcher, context);
}

void DataPipeConsumerDispatcher::StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                                                uint32_t* num_platform_handles) {
  StartSerializeDataPipeEnd(num_bytes, num_ports, num_platform_handles);
}

bool DataPipeConsumerDispatcher::EndSerialize(void* destination, ports::PortName* ports,
                                              PlatformHandle* platform_handles) {
  base::AutoLock hold(lock_);
  DataPipeEndState state;
  state.options = options_;
  state.pipe_id = pipe_id_;
  state.offset = read_offset_;
  state.count = readable_;
  state.peer_closed = peer_closed_;
  return SerializeDataPipeEnd(state, ring_region_, control_port_, destination, ports,
                              platform_handles);
}

bool DataPipeConsumerDispatcher::BeginTransit() {
  base::AutoLock hold(lock_);
  if (in_transit_) return false;
  in_transit_ = !in_two_phase_read_;
  return in_transit_;
}

void DataPipeConsumerDispatcher::CompleteTransitAndClose() {
  node_controller_->SetPortStatusListener(control_port_, nullptr);
  base::AutoLock hold(lock_);
  in_transit_ = false;
  transferred_ = true;
  CloseLocked();
}

void DataPipeConsumerDispatcher::CancelTransit() {
  base::AutoLock hold(lock_);
  in_transit_ = false;
  DrainControlMessagesLocked();
}

}  // namespace vyro::core
