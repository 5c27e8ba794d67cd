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
// Close, watchers, serialization and transit are those of every end
// (data_pipe_end_dispatcher.h); so are the lock and its rules.
#ifndef VYRO_CORE_DATA_PIPE_CONSUMER_DISPATCHER_H_
#define VYRO_CORE_DATA_PIPE_CONSUMER_DISPATCHER_H_

#include <cstdint>

#include "base/memory/ref_ptr.h"
#include "base/memory/unsafe_shared_region.h"
#include "base/thread_annotations.h"
#include "vyro/core/data_pipe_end_dispatcher.h"
#include "vyro/core/ports/port.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::core {

class NodeController;

class DataPipeConsumerDispatcher final : public DataPipeEndDispatcher {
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
  VyroResult ReadData(uint32_t flags, void* elements, uint32_t* num_bytes) override
      LOCKS_EXCLUDED(lock_);
  VyroResult BeginReadData(const void** buffer, uint32_t* buffer_num_bytes) override
      LOCKS_EXCLUDED(lock_);
  VyroResult EndReadData(uint32_t num_bytes_consumed) override LOCKS_EXCLUDED(lock_);
  // Back in normal use; control messages that arrived meanwhile are taken.
  void CancelTransit() override LOCKS_EXCLUDED(lock_);

 private:
  friend class DataPipeEndDispatcher;
  using DataPipeEndDispatcher::DataPipeEndDispatcher;

  // DataPipeEndDispatcher:
  // Takes the producer's DATA_WAS_WRITTEN messages; tells the watchers when
  // anything changed.
  void DrainControlMessagesLocked() override EXCLUSIVE_LOCKS_REQUIRED(lock_);
  VyroSignalsState GetSignalsStateLocked() const override EXCLUSIVE_LOCKS_REQUIRED(lock_);
  bool InTwoPhaseLocked() const override EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void GetRingViewLocked(uint32_t* offset, uint32_t* count) const override
      EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Also raises new data when anything arrived readable.
  void RestoreRingViewLocked(const DataPipeEndState& state) override
      EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // Consumes `n` bytes at the read offset and sends DATA_WAS_READ with the
  // lock released.
  void ConsumeLocked(uint32_t n) EXCLUSIVE_LOCKS_REQUIRED(lock_);

  bool in_two_phase_read_ GUARDED_BY(lock_) = false;
  uint32_t two_phase_size_ GUARDED_BY(lock_) = 0;
  uint32_t read_offset_ GUARDED_BY(lock_) = 0;
  uint32_t readable_ GUARDED_BY(lock_) = 0;
  bool new_data_ GUARDED_BY(lock_) = false;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_DATA_PIPE_CONSUMER_DISPATCHER_H_
