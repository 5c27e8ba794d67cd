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
#include "vyro/core/port_status_listener.h"
#include "vyro/core/watcher_dispatcher.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {

// Kept with the control port; its reference keeps the producer alive until
// the port lets go of it.
class DataPipeProducerDispatcher::Listener : public PortStatusListener {
 public:
  explicit Listener(base::RefPtr<DataPipeProducerDispatcher> dispatcher)
      : dispatcher_(std::move(dispatcher)) {}
  void OnPortStatusChanged() override { dispatcher_->OnPortStatusChanged(); }

 private:
  const base::RefPtr<DataPipeProducerDispatcher> dispatcher_;
};

DataPipeProducerDispatcher::DataPipeProducerDispatcher(NodeController* node_controller,
                                                       const ports::PortRef& control_port,
                                                       base::UnsafeSharedRegion region,
                                                       const VyroCreateDataPipeOptions& options,
                                                       uint64_t pipe_id)
    : options_(options),
      node_controller_(node_controller),
      control_port_(control_port),
      pipe_id_(pipe_id),
      ring_region_(std::move(region)),
      free_space_(options.capacity_num_bytes) {}

DataPipeProducerDispatcher::~DataPipeProducerDispatcher() = default;

// static
base::RefPtr<DataPipeProducerDispatcher> DataPipeProducerDispatcher::Create(
    NodeController* node_controller, const ports::PortRef& control_port,
    base::UnsafeSharedRegion region, const VyroCreateDataPipeOptions& options, uint64_t pipe_id) {
  base::RefPtr<DataPipeProducerDispatcher> producer(new DataPipeProducerDispatcher(
      node_controller, control_port, std::move(region), options, pipe_id));
  base::AutoLock hold(producer->lock_);
  if (!producer->AttachRingLocked()) return nullptr;
  return producer;
}

// static
base::RefPtr<DataPipeProducerDispatcher> DataPipeProducerDispatcher::Deserialize(
    const void* data, uint64_t num_bytes, const ports::PortName* ports, uint64_t num_ports,
    PlatformHandle* platform_handles, uint64_t num_platform_handles) {
  DataPipeEndState state;
  ports::PortRef port;
  base::UnsafeSharedRegion region;
  if (!ReadDataPipeState(data, num_bytes, ports, num_ports, platform_handles,
                         num_platform_handles, &state, &port, &region)) {
    return nullptr;
  }
  base::RefPtr<DataPipeProducerDispatcher> producer(new DataPipeProducerDispatcher(
      GetCore()->GetNodeController(), port, std::move(region), state.options, state.pipe_id));
  base::AutoLock hold(producer->lock_);
  producer->write_offset_ = state.offset;
  producer->free_space_ = state.count;
  producer->peer_closed_ = state.peer_closed;
  if (!producer->AttachRingLocked()) return nullptr;
  producer->DrainControlMessagesLocked();
  return producer;
}

bool DataPipeProducerDispatcher::AttachRingLocked() {
  if (!ring_region_.IsValid()) return false;
  if (!MapDataPipeRing(&ring_region_, &ring_mapping_, options_.capacity_num_bytes)) return false;
  lock_.Release();
  node_controller_->SetPortStatusListener(control_port_,
                                          base::MakeRefCounted<Listener>(base::RefPtr<DataPipeProducerDispatcher>(this)));
  lock_.Acquire();
  return true;
}

void DataPipeProducerDispatcher::DrainControlMessagesLocked() {
  const bool was_peer_closed = peer_closed_;
  const bool was_peer_remote = peer_remote_;
  const uint32_t was_free_space = free_space_;
  DrainRingControlMessages(node_controller_, control_port_, !in_transit_, kDataPipeDataWasRead,
                           options_.capacity_num_bytes,
                           "DataPipeProducerDispatcher received DATA_WAS_READ", &free_space_,
                           &peer_closed_, &peer_remote_);
  if (peer_closed_ == was_peer_closed && peer_remote_ == was_peer_remote &&
      free_space_ == was_free_space) {
    return;
  }
  NotifyStateLocked();
}

void DataPipeProducerDispatcher::OnPortStatusChanged() {
  base::AutoLock hold(lock_);
  if (transferred_) return;
  DrainControlMessagesLocked();
}

DispatcherType DataPipeProducerDispatcher::GetType() const {
  return DispatcherType::kDataPipeProducer;
}

VyroResult DataPipeProducerDispatcher::Close() {
  base::AutoLock hold(lock_);
  return CloseLocked();
}

VyroResult DataPipeProducerDispatcher::CloseLocked() {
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

void DataPipeProducerDispatcher::SendDataWasWrittenLocked(uint32_t num_bytes) {
  lock_.Release();
  SendRingControlMessage(node_controller_, control_port_, kDataPipeDataWasWritten, num_bytes);
  lock_.Acquire();
}

VyroResult DataPipeProducerDispatcher::WriteData(const void* elements, uint32_t* num_bytes,
                                                 uint32_t flags) {
  base::AutoLock hold(lock_);
  if (!ring_region_.IsValid() || in_transit_) return kVyroResultInvalidArgument;
  if (in_two_phase_write_) return kVyroResultBusy;
  if (peer_closed_) return kVyroResultFailedPrecondition;
  const uint32_t element = options_.element_num_bytes;
  if (*num_bytes % element != 0) return kVyroResultInvalidArgument;
  if (*num_bytes == 0) return kVyroResultOk;
  if ((flags & kVyroWriteDataFlagAllOrNone) && *num_bytes > free_space_) {
    return kVyroResultOutOfRange;
  }
  // Whole elements only, even where the free space ends inside one.
  const uint32_t n = WholeElements(std::min(*num_bytes, free_space_), element);
  if (n == 0) return kVyroResultShouldWait;
  *num_bytes = n;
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
  in_two_phase_write_ = false;
  VyroResult result = kVyroResultInvalidArgument;
  const uint32_t n = num_bytes_produced;
  if (n <= free_space_ && n % options_.element_num_bytes == 0 &&
      uint64_t{write_offset_} + n <= options_.capacity_num_bytes) {
    free_space_ -= n;
    write_offset_ = AdvanceRingOffset(write_offset_, n, options_.capacity_num_bytes);
    SendDataWasWrittenLocked(n);
    result = kVyroResultOk;
  }
  NotifyStateLocked();
  return result;
}

VyroSignalsState DataPipeProducerDispatcher::GetSignalsState() const {
  base::AutoLock hold(lock_);
  return GetSignalsStateLocked();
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

void DataPipeProducerDispatcher::NotifyStateLocked() {
  watchers_.NotifyState(GetSignalsStateLocked());
}

VyroResult DataPipeProducerDispatcher::AddWatcherRef(base::RefPtr<WatcherDispatcher> watcher,
                                                     uint64_t context) {
  base::AutoLock hold(lock_);
  if (closed_ || in_transit_) return kVyroResultInvalidArgument;
  return watchers_.Add(std::move(watcher), context, GetSignalsStateLocked());
}

VyroResult DataPipeProducerDispatcher::RemoveWatcherRef(WatcherDispatcher* watcher,
                                                        uint64_t context) {
  base::AutoLock hold(lock_);
  if (closed_ || in_transit_) return kVyroResultInvalidArgument;
  return watchers_.Remove(watcher, context);
}

void DataPipeProducerDispatcher::StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                                                uint32_t* num_platform_handles) {
  StartSerializeDataPipeEnd(num_bytes, num_ports, num_platform_handles);
}

bool DataPipeProducerDispatcher::EndSerialize(void* destination, ports::PortName* ports,
                                              PlatformHandle* platform_handles) {
  base::AutoLock hold(lock_);
  DataPipeEndState state;
  state.options = options_;
  state.pipe_id = pipe_id_;
  state.offset = write_offset_;
  state.count = free_space_;
  state.peer_closed = peer_closed_;
  return SerializeDataPipeEnd(state, ring_region_, control_port_, destination, ports,
                              platform_handles);
}

bool DataPipeProducerDispatcher::BeginTransit() {
  base::AutoLock hold(lock_);
  if (in_transit_) return false;
  in_transit_ = !in_two_phase_write_;
  return in_transit_;
}

void DataPipeProducerDispatcher::CompleteTransitAndClose() {
  node_controller_->SetPortStatusListener(control_port_, nullptr);
  base::AutoLock hold(lock_);
  transferred_ = true;
  in_transit_ = false;
  CloseLocked();
}

void DataPipeProducerDispatcher::CancelTransit() {
  base::AutoLock hold(lock_);
  in_transit_ = false;
  NotifyStateLocked();
}

}  // namespace vyro::core
