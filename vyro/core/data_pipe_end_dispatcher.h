// DataPipeEndDispatcher: what the producer and the consumer of a data pipe
// (data_pipe.h) do alike. It holds the fields both ends have (options, node
// controller, control port, pipe id, the lock, the watchers, the ring) and
// the flags both keep, and it carries the operations that are the same for
// both: close, watchers, serialization and transit, the port listener and
// the set-up of the ring. Each end adds its own view of the ring (offset
// and count), its two-phase state and its signals.
//
// Locking: `lock_` guards the fields below it. It is released around
// sending a control message, registering the port listener and closing the
// control port; the watchers only queue their events in the thread's
// request context.
#ifndef VYRO_CORE_DATA_PIPE_END_DISPATCHER_H_
#define VYRO_CORE_DATA_PIPE_END_DISPATCHER_H_

#include <cstdint>
#include <utility>

#include "base/memory/ref_ptr.h"
#include "base/memory/shared_region_mapping.h"
#include "base/memory/unsafe_shared_region.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "vyro/core/data_pipe.h"
#include "vyro/core/dispatcher.h"
#include "vyro/core/ports/port.h"
#include "vyro/core/watcher_set.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::core {

class NodeController;

class DataPipeEndDispatcher : public Dispatcher {
 public:
  // Dispatcher:
  VyroResult Close() override LOCKS_EXCLUDED(lock_);
  VyroSignalsState GetSignalsState() const override LOCKS_EXCLUDED(lock_);
  VyroResult AddWatcherRef(base::RefPtr<WatcherDispatcher> watcher, uint64_t context) override
      LOCKS_EXCLUDED(lock_);
  VyroResult RemoveWatcherRef(WatcherDispatcher* watcher, uint64_t context) override
      LOCKS_EXCLUDED(lock_);
  void StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                      uint32_t* num_platform_handles) override;
  bool EndSerialize(void* destination, ports::PortName* ports,
                    PlatformHandle* platform_handles) override LOCKS_EXCLUDED(lock_);
  // False when already in transit or during a two-phase read or write.
  bool BeginTransit() override LOCKS_EXCLUDED(lock_);
  void CompleteTransitAndClose() override LOCKS_EXCLUDED(lock_);

  const ports::PortRef& control_port_for_testing() const { return control_port_; }

 protected:
  DataPipeEndDispatcher(NodeController* node_controller, const ports::PortRef& control_port,
                        base::UnsafeSharedRegion region, const VyroCreateDataPipeOptions& options,
                        uint64_t pipe_id);
  ~DataPipeEndDispatcher() override;

  // A new `End` on `control_port` over `region`, its ring mapped and its
  // port listened to; null when the ring cannot be mapped.
  template <typename End>
  static base::RefPtr<End> CreateEnd(NodeController* node_controller,
                                     const ports::PortRef& control_port,
                                     base::UnsafeSharedRegion region,
                                     const VyroCreateDataPipeOptions& options, uint64_t pipe_id) {
    base::RefPtr<End> end(new End(node_controller, control_port, std::move(region), options,
                                  pipe_id));
    if (!static_cast<DataPipeEndDispatcher*>(end.get())->SetUp(nullptr)) return nullptr;
    return end;
  }

  // An `End` that arrived in a message (data_pipe.h says what is
  // accepted): it takes its ring view and peer closed from the state, maps
  // its ring, listens to its port and takes the control messages already
  // there. Null otherwise.
  template <typename End>
  static base::RefPtr<End> DeserializeEnd(const void* data, uint64_t num_bytes,
                                          const ports::PortName* ports, uint64_t num_ports,
                                          PlatformHandle* platform_handles,
                                          uint64_t num_platform_handles) {
    DataPipeEndState state;
    ports::PortRef port;
    base::UnsafeSharedRegion region;
    if (!ReadDataPipeState(data, num_bytes, ports, num_ports, platform_handles,
                           num_platform_handles, &state, &port, &region)) {
      return nullptr;
    }
    base::RefPtr<End> end(new End(ReceivingNodeController(), port, std::move(region),
                                  state.options, state.pipe_id));
    if (!static_cast<DataPipeEndDispatcher*>(end.get())->SetUp(&state)) return nullptr;
    return end;
  }

  // Takes the peer's control messages carrying `expected_command` into
  // `*count`; true when the count, peer closed or peer remote changed.
  bool TakeControlMessagesLocked(uint32_t expected_command, const char* slice, uint32_t* count)
      EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void NotifyStateLocked() EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // What each end answers for itself.
  // Takes the peer's control messages; tells the watchers when anything
  // changed.
  virtual void DrainControlMessagesLocked() EXCLUSIVE_LOCKS_REQUIRED(lock_) = 0;
  virtual VyroSignalsState GetSignalsStateLocked() const EXCLUSIVE_LOCKS_REQUIRED(lock_) = 0;
  virtual bool InTwoPhaseLocked() const EXCLUSIVE_LOCKS_REQUIRED(lock_) = 0;
  // The ring view that travels: offset and count (free space or readable
  // bytes).
  virtual void GetRingViewLocked(uint32_t* offset, uint32_t* count) const
      EXCLUSIVE_LOCKS_REQUIRED(lock_) = 0;
  // Takes the ring view of an arrived state.
  virtual void RestoreRingViewLocked(const DataPipeEndState& state)
      EXCLUSIVE_LOCKS_REQUIRED(lock_) = 0;

  const VyroCreateDataPipeOptions options_;
  NodeController* const node_controller_;
  const ports::PortRef control_port_;
  const uint64_t pipe_id_;

  mutable base::Lock lock_;
  WatcherSet watchers_ GUARDED_BY(lock_){this};
  base::UnsafeSharedRegion ring_region_ GUARDED_BY(lock_);
  base::WritableSharedMapping ring_mapping_ GUARDED_BY(lock_);
  bool in_transit_ GUARDED_BY(lock_) = false;
  bool closed_ GUARDED_BY(lock_) = false;
  bool peer_closed_ GUARDED_BY(lock_) = false;
  bool peer_remote_ GUARDED_BY(lock_) = false;
  bool transferred_ GUARDED_BY(lock_) = false;

 private:
  class Listener;

  // The node controller an arrived end works through.
  static NodeController* ReceivingNodeController();

  // Maps the ring and listens to the port; first, for an end that
  // `arrived`, takes its ring view and peer closed, and afterwards the
  // control messages already there. False when the ring cannot be mapped.
  bool SetUp(const DataPipeEndState* arrived) LOCKS_EXCLUDED(lock_);
  // Maps the ring and listens to the control port; releases the lock
  // around the registration. False (the end marked closed, nothing
  // registered) when the ring cannot be mapped whole.
  bool AttachRingLocked() EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void OnPortStatusChanged() LOCKS_EXCLUDED(lock_);
  VyroResult CloseLocked() EXCLUSIVE_LOCKS_REQUIRED(lock_);
};

}  // namespace vyro::core

#endif  // VYRO_CORE_DATA_PIPE_END_DISPATCHER_H_
