// DataPipeProducerDispatcher: the writing end of a data pipe (data_pipe.h).
// It copies the host's bytes into the ring, or lends the host a window of
// the ring for a two-phase write, and tells the consumer what it wrote with
// DATA_WAS_WRITTEN; DATA_WAS_READ from the consumer gives it free space.
//
// Copies move whole elements only: a write is cut to the free space rounded
// down to the element size, so the host never gets back a count that splits
// an element. A two-phase window is the free space up to the ring's end
// (it never wraps) and is committed in whole elements.
//
// Signals: peer closed {4, 4} once the consumer is gone or misbehaved;
// otherwise writable while no two-phase write is open and a whole element
// is free, peer remote while the consumer lives on another node;
// satisfiable 0x16.
//
// A message being built gets a duplicate of the section handle: the end
// keeps its ring until the transit completes, so a message that fails to
// build after this end was serialized leaves the host a working producer.
//
// Close, watchers, serialization and transit are those of every end
// (data_pipe_end_dispatcher.h); so are the lock and its rules.
#ifndef VYRO_CORE_DATA_PIPE_PRODUCER_DISPATCHER_H_
#define VYRO_CORE_DATA_PIPE_PRODUCER_DISPATCHER_H_

#include <cstdint>

#include "base/memory/ref_ptr.h"
#include "base/memory/unsafe_shared_region.h"
#include "base/thread_annotations.h"
#include "vyro/core/data_pipe_end_dispatcher.h"
#include "vyro/core/ports/port.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::core {

class NodeController;

class DataPipeProducerDispatcher final : public DataPipeEndDispatcher {
 public:
  // A new producer on `control_port` writing into `region`, its ring mapped
  // and its port listened to; null when the ring cannot be mapped.
  static base::RefPtr<DataPipeProducerDispatcher> Create(NodeController* node_controller,
                                                         const ports::PortRef& control_port,
                                                         base::UnsafeSharedRegion region,
                                                         const VyroCreateDataPipeOptions& options,
                                                         uint64_t pipe_id);

  // A producer that arrived in a message (data_pipe.h says what is
  // accepted); null otherwise.
  static base::RefPtr<DataPipeProducerDispatcher> Deserialize(const void* data,
                                                              uint64_t num_bytes,
                                                              const ports::PortName* ports,
                                                              uint64_t num_ports,
                                                              PlatformHandle* platform_handles,
                                                              uint64_t num_platform_handles);

  // Dispatcher:
  DispatcherType GetType() const override;
  VyroResult WriteData(const void* elements, uint32_t* num_bytes, uint32_t flags) override
      LOCKS_EXCLUDED(lock_);
  VyroResult BeginWriteData(void** buffer, uint32_t* buffer_num_bytes, uint32_t flags) override
      LOCKS_EXCLUDED(lock_);
  VyroResult EndWriteData(uint32_t num_bytes_produced) override LOCKS_EXCLUDED(lock_);
  void CancelTransit() override LOCKS_EXCLUDED(lock_);

 private:
  friend class DataPipeEndDispatcher;
  using DataPipeEndDispatcher::DataPipeEndDispatcher;

  // DataPipeEndDispatcher:
  // Takes the consumer's DATA_WAS_READ messages; tells the watchers when
  // anything changed.
  void DrainControlMessagesLocked() override EXCLUSIVE_LOCKS_REQUIRED(lock_);
  VyroSignalsState GetSignalsStateLocked() const override EXCLUSIVE_LOCKS_REQUIRED(lock_);
  bool InTwoPhaseLocked() const override EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void GetRingViewLocked(uint32_t* offset, uint32_t* count) const override
      EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void RestoreRingViewLocked(const DataPipeEndState& state) override
      EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // Sends DATA_WAS_WRITTEN with the lock released.
  void SendDataWasWrittenLocked(uint32_t num_bytes) EXCLUSIVE_LOCKS_REQUIRED(lock_);

  bool in_two_phase_write_ GUARDED_BY(lock_) = false;
  uint32_t write_offset_ GUARDED_BY(lock_) = 0;
  uint32_t free_space_ GUARDED_BY(lock_) = options_.capacity_num_bytes;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_DATA_PIPE_PRODUCER_DISPATCHER_H_
