/*
 * Carries the parts of a pipe end's life that do not depend on its direction: setup, watchers,
 * closing and travel inside a message. A change on the control port reaches the end through its
 * listener and starts a drain, in which the derived class updates its count and notifies the
 * watchers. A transit starts with BeginTransit and finishes in either CancelTransit or
 * CompleteTransitAndClose. One lock guards the state, and it is not held during calls that change
 * the port's listener or close the port.
 */
#include "vyro/core/data_pipe_end_dispatcher.h"

#include <utility>

#include "vyro/core/core.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/port_status_listener.h"
#include "vyro/core/watcher_dispatcher.h"

namespace vyro::core {

// Kept with the control port; its reference keeps the end alive until the
// port lets go of it.
class DataPipeEndDispatcher::Listener : public PortStatusListener {
 public:
  explicit Listener(base::RefPtr<DataPipeEndDispatcher> dispatcher)
      : dispatcher_(std::move(dispatcher)) {}
  void OnPortStatusChanged() override { dispatcher_->OnPortStatusChanged(); }

 private:
  const base::RefPtr<DataPipeEndDispatcher> dispatcher_;
};

DataPipeEndDispatcher::DataPipeEndDispatcher(NodeController* node_controller,
                                             const ports::PortRef& control_port,
                                             base::UnsafeSharedRegion region,
                                             const VyroCreateDataPipeOptions& options,
                                             uint64_t pipe_id)
    : options_(options),
      node_controller_(node_controller),
      control_port_(control_port),
      pipe_id_(pipe_id),
      ring_region_(std::move(region)) {}

DataPipeEndDispatcher::~DataPipeEndDispatcher() = default;

// static
NodeController* DataPipeEndDispatcher::ReceivingNodeController() {
  return GetCore()->GetNodeController();
}

// `arrived` is null for an end with no travelled state to restore. False means that the ring could
// not be attached.
bool DataPipeEndDispatcher::SetUp(const DataPipeEndState* arrived) {
  base::AutoLock hold(lock_);
  if (arrived) {
    // The view is restored before attaching, because attaching installs the listener with the lock
    // released. A status change may drain messages at that moment, and their bytes must be added
    // to the restored count rather than be overwritten by it.
    RestoreRingViewLocked(*arrived);
    peer_closed_ = arrived->peer_closed;
  }
  if (!AttachRingLocked()) return false;
  // Messages may have been queued before the listener was installed, so they are taken now instead
  // of waiting for the next status change.
  if (arrived) DrainControlMessagesLocked();
  return true;
}

bool DataPipeEndDispatcher::AttachRingLocked() {
  if (!ring_region_.IsValid()) return false;
  if (!MapDataPipeRing(&ring_region_, &ring_mapping_, options_.capacity_num_bytes)) {
    // Marked closed so that later Close and watcher calls are refused; the region has already been
    // emptied by the failed mapping.
    closed_ = true;
    return false;
  }
  // OnPortStatusChanged takes this lock itself, so a notification fired from inside the call would
  // deadlock if it were held.
  lock_.Release();
  node_controller_->SetPortStatusListener(
      control_port_, base::MakeRefCounted<Listener>(base::RefPtr<DataPipeEndDispatcher>(this)));
  lock_.Acquire();
  return true;
}

bool DataPipeEndDispatcher::TakeControlMessagesLocked(uint32_t expected_command,
                                                      const char* slice, uint32_t* count) {
  const bool was_peer_closed = peer_closed_;
  const bool was_peer_remote = peer_remote_;
  const uint32_t was_count = *count;
  // While the end is in transit, control messages stay queued on the port: taking one would change
  // the count after it may already have been written into the message.
  DrainRingControlMessages(node_controller_, control_port_, !in_transit_, expected_command,
                           options_.capacity_num_bytes, slice, count, &peer_closed_,
                           &peer_remote_);
  // Tells the derived class whether its watchers need notifying; a drain that changed nothing can
  // stay quiet.
  return peer_closed_ != was_peer_closed || peer_remote_ != was_peer_remote ||
         *count != was_count;
}

void DataPipeEndDispatcher::OnPortStatusChanged() {
  base::AutoLock hold(lock_);
  // After a completed transit the control port serves the end's new holder, and a late
  // notification must not take messages meant for it.
  if (transferred_) return;
  DrainControlMessagesLocked();
}

void DataPipeEndDispatcher::NotifyStateLocked() {
  watchers_.NotifyState(GetSignalsStateLocked());
}

VyroResult DataPipeEndDispatcher::Close() {
  base::AutoLock hold(lock_);
  return CloseLocked();
}

VyroResult DataPipeEndDispatcher::CloseLocked() {
  // A second close is refused, and so is closing in mid-transit, which must first be cancelled or
  // completed.
  if (closed_ || in_transit_) return kVyroResultInvalidArgument;
  // Set before the lock is released below, so a concurrent Close is refused and the port is closed
  // only once.
  closed_ = true;
  ring_mapping_ = base::WritableSharedMapping();
  ring_region_ = base::UnsafeSharedRegion();
  watchers_.NotifyClosed();
  // The port went along with the message, so closing it here would cut off the end that now uses
  // it.
  if (transferred_) return kVyroResultOk;
  lock_.Release();
  node_controller_->ClosePort(control_port_);
  lock_.Acquire();
  return kVyroResultOk;
}

VyroSignalsState DataPipeEndDispatcher::GetSignalsState() const {
  base::AutoLock hold(lock_);
  return GetSignalsStateLocked();
}

VyroResult DataPipeEndDispatcher::AddWatcherRef(base::RefPtr<WatcherDispatcher> watcher,
                                                uint64_t context) {
  base::AutoLock hold(lock_);
  if (closed_ || in_transit_) return kVyroResultInvalidArgument;
  // The current signals are passed under the same lock hold, so no state change can slip in
  // between reading them and adding the watcher.
  return watchers_.Add(std::move(watcher), context, GetSignalsStateLocked());
}

VyroResult DataPipeEndDispatcher::RemoveWatcherRef(WatcherDispatcher* watcher,
                                                   uint64_t context) {
  base::AutoLock hold(lock_);
  if (closed_ || in_transit_) return kVyroResultInvalidArgument;
  return watchers_.Remove(watcher, context);
}

void DataPipeEndDispatcher::StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                                           uint32_t* num_platform_handles) {
  StartSerializeDataPipeEnd(num_bytes, num_ports, num_platform_handles);
}

bool DataPipeEndDispatcher::EndSerialize(void* destination, ports::PortName* ports,
                                         PlatformHandle* platform_handles) {
  // One lock hold covers the whole snapshot, so the offset, the count and the peer flag that
  // travel belong to the same moment.
  base::AutoLock hold(lock_);
  DataPipeEndState state;
  state.options = options_;
  state.pipe_id = pipe_id_;
  GetRingViewLocked(&state.offset, &state.count);
  state.peer_closed = peer_closed_;
  return SerializeDataPipeEnd(state, ring_region_, control_port_, destination, ports,
                              platform_handles);
}

bool DataPipeEndDispatcher::BeginTransit() {
  base::AutoLock hold(lock_);
  if (in_transit_) return false;
  // With a two-phase operation open, the flag stays false and the call fails, leaving the end in
  // normal use.
  in_transit_ = !InTwoPhaseLocked();
  return in_transit_;
}

void DataPipeEndDispatcher::CompleteTransitAndClose() {
  // Done before taking the lock, as in AttachRingLocked. Replacing the listener also lets go of
  // the reference that it holds on this end.
  node_controller_->SetPortStatusListener(control_port_, nullptr);
  base::AutoLock hold(lock_);
  // Both flags must be set before closing: `transferred_` makes CloseLocked leave the port open,
  // and CloseLocked would refuse to run while `in_transit_` is still true.
  transferred_ = true;
  in_transit_ = false;
  CloseLocked();
}

}  // namespace vyro::core
