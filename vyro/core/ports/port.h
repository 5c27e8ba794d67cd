// A port: one end of a message pipe, or a forwarding stage left behind when
// an end moved to another node. Every field except the reference count is
// read and written under the port's `lock`, which callers take through a
// PortLocker or SinglePortLocker (port_locker.h).
#ifndef VYRO_CORE_PORTS_PORT_H_
#define VYRO_CORE_PORTS_PORT_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "vyro/core/ports/event.h"
#include "vyro/core/ports/message_queue.h"
#include "vyro/core/ports/name.h"

namespace vyro::core::ports {

// The caller's object kept on a port (the node controller keeps the port's
// status listener there).
class UserData : public base::RefCountedThreadSafe<UserData> {
 public:
  UserData() = default;
  virtual ~UserData();
};

// Between two changes of its peer a port passes on the requests to bypass
// the proxies in front of the port it points at, each once per round of
// asking (a proxy asks again each time a proxy in front of it goes); and it
// passes on a closure once or twice in its life (one from each end). Far
// more is a request or closure circling a cycle of ports, which the port
// stops passing on.
inline constexpr uint32_t kMaxBypassPasses = 256;
inline constexpr uint32_t kMaxClosurePasses = 4;

enum class PortState : uint32_t {
  kUninitialized = 0,
  kReceiving = 1,
  kBuffering = 2,
  kProxying = 3,
  kClosed = 4,
};

class Port : public base::RefCountedThreadSafe<Port> {
 public:
  // `next_seq_to_send` for the first user message this port sends,
  // `next_seq_to_receive` for the first it hands out.
  Port(uint64_t next_seq_to_send, uint64_t next_seq_to_receive);
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Ordering of arriving events (see Node::AcceptEvent): whether `event`
  // from `from` is the next one expected from the previous peer.
  bool IsNextEvent(const NodeName& from, const PortsEvent& event) const;
  // Holds back an event that arrived ahead of its turn.
  void BufferEvent(const NodeName& from, ScopedEvent event);
  // The number of events held back from ports of `from`.
  size_t HeldEventCount(const NodeName& from) const;
  // Takes out every event held back from ports of `from`: user messages go
  // to `messages` with their sender, the others to `others`.
  void TakeHeldEvents(const NodeName& from,
                      std::vector<std::pair<NodeName, std::unique_ptr<UserMessageEvent>>>* messages,
                      std::vector<ScopedEvent>* others);
  // The held-back event that is next from the previous peer, or none.
  void NextQueuedEvent(NodeName* from, ScopedEvent* event);
  // Moves the user messages held back for ordering, each with the node it
  // came from, into `messages` and destroys the other held-back events.
  void TakePendingMessages(
      std::vector<std::pair<NodeName, std::unique_ptr<UserMessageEvent>>>* messages);

  PortState state = PortState::kUninitialized;
  NodeName peer_node;
  PortName peer_port;
  NodeName prev_node;
  PortName prev_port;
  bool merge_pending = false;
  uint64_t next_control_seq_to_send = 1;
  uint64_t next_control_seq_to_receive = 1;
  uint64_t next_seq_to_send;
  uint64_t last_seq_acknowledged;
  uint64_t ack_request_interval = 0;
  uint64_t last_seq_to_receive = 0;
  uint64_t seq_to_acknowledge = 0;
  MessageQueue message_queue;
  // Events sent while kBuffering, flushed in order once kProxying.
  std::deque<std::pair<NodeName, ScopedEvent>> buffered_events;
  // One event to send when this proxy is removed.
  std::unique_ptr<std::pair<NodeName, ScopedEvent>> event_on_removal;
  base::RefPtr<UserData> user_data;
  bool remove_on_last_message = false;
  bool peer_closed = false;
  bool peer_lost = false;
  // Events held back for ordering, by their sender (node, port); each a
  // min-heap on control_seq.
  std::map<std::pair<NodeName, PortName>, std::vector<ScopedEvent>> control_event_queues;
  // How many of the held-back events came from each node.
  std::map<NodeName, size_t> held_event_counts;
  // Bypass requests this port passed on since its peer last changed, and
  // closures it passed on: requests or closures that keep coming back
  // circle a cycle of ports in which no port points at the proxy named, or
  // no port is missing (see Node::OnBypassProxy).
  uint32_t passed_bypasses = 0;
  uint32_t passed_closures = 0;

  base::Lock lock;

 private:
  friend struct base::DefaultRefCountedTraits<Port>;
  ~Port();
};

// A port's name with a counted reference to its record. The reference keeps
// the record alive after the node erased the port, so an operation through
// an old PortRef finds the final state (usually kClosed).
class PortRef {
 public:
  PortRef();
  // Takes over one reference to `port` (which must hold at least one).
  PortRef(const PortName& name, base::RefPtr<Port> port);
  PortRef(const PortRef& other);
  PortRef(PortRef&& other) noexcept;
  PortRef& operator=(const PortRef& other);
  PortRef& operator=(PortRef&& other) noexcept;
  ~PortRef();

  bool is_valid() const { return port_ != nullptr; }
  const PortName& name() const { return name_; }
  Port* port() const { return port_.get(); }

 private:
  PortName name_;
  base::RefPtr<Port> port_;
};

}  // namespace vyro::core::ports

#endif  // VYRO_CORE_PORTS_PORT_H_
