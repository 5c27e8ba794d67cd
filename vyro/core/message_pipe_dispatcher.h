// MessagePipeDispatcher: the handle object behind one end of a message
// pipe. It holds one port of the process's ports node and turns the port's
// status into the signals readable, writable, peer closed, peer remote and
// quota exceeded; it writes and reads user messages through the node
// controller; it keeps three optional quotas; and it travels inside a user
// message as 16 bytes of state and its port:
//   0 u64 pipe id, 8 i8 endpoint, 9 seven zero bytes; one port, no handles.
//
// Locking: `lock_` guards the fields below it and is taken before the
// port's lock (the status is read under it). It is never held while a port
// is closed or merged, nor while a message is written or read; watch
// handlers never run under it (the watchers only queue their events in the
// thread's request context). The closed and in-transit flags are atomic
// because writes and reads test them without the lock.
#ifndef VYRO_CORE_MESSAGE_PIPE_DISPATCHER_H_
#define VYRO_CORE_MESSAGE_PIPE_DISPATCHER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "vyro/core/dispatcher.h"
#include "vyro/core/port_status_listener.h"
#include "vyro/core/ports/port.h"
#include "vyro/core/watcher_set.h"

namespace vyro::core {

class NodeController;

class MessagePipeDispatcher : public Dispatcher {
 public:
  // The pipe id of both ends of a pipe that is half made by an invitation.
  static constexpr uint64_t kPartialPipeId = 0x7f7f7f7f7f7f7f7f;
  static constexpr uint32_t kSerializedStateSize = 16;

  // A new end on `port`, registered as the port's status listener.
  static base::RefPtr<MessagePipeDispatcher> Create(NodeController* node_controller,
                                                    const ports::PortRef& port,
                                                    uint64_t pipe_id, int32_t endpoint);

  // A dispatcher for a pipe end that arrived in a message: exactly 16 bytes
  // of state, one port that is on this node, and no platform handles; null
  // otherwise.
  static base::RefPtr<MessagePipeDispatcher> Deserialize(const void* data, uint64_t num_bytes,
                                                         const ports::PortName* ports,
                                                         uint64_t num_ports,
                                                         uint64_t num_platform_handles);

  // Joins the far ends of this pipe and `other`'s; both ends here are
  // closed. True when the ports merged.
  bool Fuse(MessagePipeDispatcher* other);

  // Dispatcher:
  DispatcherType GetType() const override;
  VyroResult Close() override;
  VyroResult WriteMessage(std::unique_ptr<ports::UserMessageEvent>&& message) override;
  VyroResult ReadMessage(std::unique_ptr<ports::UserMessageEvent>* message) override;
  VyroResult SetQuota(VyroQuotaType type, uint64_t limit) override;
  VyroResult QueryQuota(VyroQuotaType type, uint64_t* limit, uint64_t* usage) override;
  VyroSignalsState GetSignalsState() const override;
  VyroResult AddWatcherRef(base::RefPtr<WatcherDispatcher> watcher, uint64_t context) override;
  VyroResult RemoveWatcherRef(WatcherDispatcher* watcher, uint64_t context) override;
  void StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                      uint32_t* num_platform_handles) override;
  bool EndSerialize(void* destination, ports::PortName* ports,
                    PlatformHandle* platform_handles) override;
  bool BeginTransit() override;
  void CompleteTransitAndClose() override;
  void CancelTransit() override;

  const ports::PortRef& port_for_testing() const { return port_; }

 private:
  class Listener;

  MessagePipeDispatcher(NodeController* node_controller, const ports::PortRef& port,
                        uint64_t pipe_id, int32_t endpoint);
  ~MessagePipeDispatcher() override;

  // The signals from the port's status; remembers the satisfied ones.
  VyroSignalsState GetSignalsStateLocked() const EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Closes the end: 3 when already closed or in transit. Releases the lock
  // around closing the port.
  VyroResult CloseLocked() EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Recomputes the signals and tells the watchers.
  void NotifyStateLocked() EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // The same after this end's own write or read, skipped while no watcher
  // watches the end: then nobody can learn the new state but a caller who
  // computes it afresh. (A peer's closure always reaches the listener,
  // which recomputes for it whether watched or not.)
  void NotifyStateAfterTransfer() LOCKS_EXCLUDED(lock_);
  // Tells the watchers that this end is closed (their watches end).
  void NotifyClosedLocked() EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void OnPortStatusChanged() LOCKS_EXCLUDED(lock_);

  NodeController* const node_controller_;
  const ports::PortRef port_;
  const uint64_t pipe_id_;
  const int32_t endpoint_;

  mutable base::Lock lock_;
  std::atomic<bool> in_transit_{false};
  mutable uint32_t last_known_satisfied_signals_ GUARDED_BY(lock_) = 0;
  bool port_transferred_ GUARDED_BY(lock_) = false;
  std::atomic<bool> port_closed_{false};
  WatcherSet watchers_ GUARDED_BY(lock_){this};
  // Whether `watchers_` may hold a watcher; read without the lock after a
  // write or read and by the listener. Set under the lock before a new watcher's
  // first state is computed, so that a write or read whose port change that
  // computation missed is sure to see it set and notify.
  std::atomic<bool> watched_{false};
  std::optional<uint64_t> receive_queue_length_limit_ GUARDED_BY(lock_);
  std::optional<uint64_t> receive_queue_bytes_limit_ GUARDED_BY(lock_);
  std::optional<uint64_t> unacknowledged_messages_limit_ GUARDED_BY(lock_);
};

}  // namespace vyro::core

#endif  // VYRO_CORE_MESSAGE_PIPE_DISPATCHER_H_
