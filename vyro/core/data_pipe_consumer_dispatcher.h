// DataPipeConsumerDispatcher: the reading end of a data pipe (data_pipe.h).
// It copies bytes out of the ring, discards them, peeks at them, reports
// how many are readable, or lends the host a window of the ring for a
// two-phase read; after consuming bytes it tells the producer with
// DATA_WAS_READ. DATA_WAS_WRITTEN from the producer makes bytes readable
// and raises new data readable.
//
// Copies and discards move whole elements only: a read is cut to the
// readable bytes rounded down to the element size. A two-phase window is
// the readable bytes up to the ring's end (it never wraps) and is consumed
// in whole elements.
//
// Bytes already readable stay readable after the producer has gone; reads
// answer kVyroResultFailedPrecondition only once they are used up.
//
// Signals (R: the ring is held):
//   satisfied: readable while R, bytes are readable and no two-phase read
//              is open, together with new data readable while that flag is
//              set; peer closed; peer remote while the producer is open and
//              remote.
//   satisfiable: readable while R and (bytes remain or the producer is
//              open); new data readable while R and (the flag is set or the
//              producer is open); peer remote while the producer is open;
//              peer closed always.
//
// A message being built gets a duplicate of the section handle: the end
// keeps its ring until the transit completes, so a message that fails to
// build after this end was serialized leaves the host a working consumer.
//
// Locking: `lock_` guards the fields below it. It is released around
// sending a control message and closing the control port; the watchers only
// queue their events in the thread's request context.
#ifndef VYRO_CORE_DATA_PIPE_CONSUMER_DISPATCHER_H_
#define VYRO_CORE_DATA_PIPE_CONSUMER_DISPATCHER_H_

#include <cstdint>

#include "base/memory/ref_ptr.h"
#include "base/memory/shared_region_mapping.h"
#include "base/memory/unsafe_shared_region.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "vyro/core/dispatcher.h"
#include "vyro/core/ports/port.h"
#include "vyro/core/watcher_set.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::core {

class NodeController;

class DataPipeConsumerDispatcher final : public Dispatcher {
 public:
  // A new consumer on `control_port` reading from `region`, its ring mapped
  // and its port listened to; null when the ring cannot be mapped.
  static base::RefPtr<DataPipeConsumerDispatcher> Create(NodeController* node_controller,
                                                         const ports::PortRef& control_port,
                                                         base::UnsafeSharedRegion region,
                                                         const VyroCreateDataPipeOptions& options,
                                                         uint64_t pipe_id);

  // A consumer that arrived in a message (data_pipe.h says what is
  // accepted); null otherwise.
  static base::RefPtr<DataPipeConsumerDispatcher> Deserialize(const void* data,
                                                              uint64_t num_bytes,
                                                              const ports::PortName* ports,
                                                              uint64_t num_ports,
                                                              PlatformHandle* platform_handles,
                                                              uint64_t num_platform_handles);

  // Dispatcher:
  DispatcherType GetType() const override;
  VyroResult Close() override LOCKS_EXCLUDED(lock_);
  VyroResult ReadData(uint32_t flags, void* elements, uint32_t* num_bytes) override
      LOCKS_EXCLUDED(lock_);
  VyroResult BeginReadData(const void** buffer, uint32_t* buffer_num_bytes) override
      LOCKS_EXCLUDED(lock_);
  VyroResult EndReadData(uint32_t num_bytes_consumed) override LOCKS_EXCLUDED(lock_);
  VyroSignalsState GetSignalsState() const override LOCKS_EXCLUDED(lock_);
  VyroResult AddWatcherRef(base::RefPtr<WatcherDispatcher> watcher, uint64_t context) override
      LOCKS_EXCLUDED(lock_);
  VyroResult RemoveWatcherRef(WatcherDispatcher* watcher, uint64_t context) override
      LOCKS_EXCLUDED(lock_);
  void StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                      uint32_t* num_platform_handles) override;
  bool EndSerialize(void* destination, ports::PortName* ports,
                    PlatformHandle* platform_handles) override LOCKS_EXCLUDED(lock_);
  // False when already in transit or during a two-phase read.
  bool BeginTransit() override LOCKS_EXCLUDED(lock_);
  void CompleteTransitAndClose() override LOCKS_EXCLUDED(lock_);
  // Back in normal use; control messages that arrived meanwhile are taken.
  void CancelTransit() override LOCKS_EXCLUDED(lock_);

  const ports::PortRef& control_port_for_testing() const { return control_port_; }

 private:
  class Listener;

  DataPipeConsumerDispatcher(NodeController* node_controller, const ports::PortRef& control_port,
                             base::UnsafeSharedRegion region,
                             const VyroCreateDataPipeOptions& options, uint64_t pipe_id);
  ~DataPipeConsumerDispatcher() override;

  // Maps the ring and listens to the control port; releases the lock
  // around the registration. False (the end marked closed, nothing
  // registered) when the ring cannot be mapped whole.
  bool AttachRingLocked() EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Takes the producer's DATA_WAS_WRITTEN messages; tells the watchers when
  // anything changed.
  void DrainControlMessagesLocked() EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void OnPortStatusChanged() LOCKS_EXCLUDED(lock_);
  VyroSignalsState GetSignalsStateLocked() const EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void NotifyStateLocked() EXCLUSIVE_LOCKS_REQUIRED(lock_);
  VyroResult CloseLocked() EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Consumes `n` bytes at the read offset and sends DATA_WAS_READ with the
  // lock released.
  void ConsumeLocked(uint32_t n) EXCLUSIVE_LOCKS_REQUIRED(lock_);

  const VyroCreateDataPipeOptions options_;
  NodeController* const node_controller_;
  const ports::PortRef control_port_;
  const uint64_t pipe_id_;

  mutable base::Lock lock_;
  WatcherSet watchers_ GUARDED_BY(lock_){this};
  base::UnsafeSharedRegion ring_region_ GUARDED_BY(lock_);
  base::WritableSharedMapping ring_mapping_ GUARDED_BY(lock_);
  bool in_two_phase_read_ GUARDED_BY(lock_) = false;
  uint32_t two_phase_size_ GUARDED_BY(lock_) = 0;
  bool in_transit_ GUARDED_BY(lock_) = false;
  bool closed_ GUARDED_BY(lock_) = false;
  bool peer_closed_ GUARDED_BY(lock_) = false;
  bool peer_remote_ GUARDED_BY(lock_) = false;
  bool transferred_ GUARDED_BY(lock_) = false;
  uint32_t read_offset_ GUARDED_BY(lock_) = 0;
  uint32_t readable_ GUARDED_BY(lock_) = 0;
  bool new_data_ GUARDED_BY(lock_) = false;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_DATA_PIPE_CONSUMER_DISPATCHER_H_
