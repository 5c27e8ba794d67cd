/*
 * Holds back events that reach a port ahead of their turn and hands them out in control order.
 * BufferEvent files an event in a heap for its sending node and port, NextQueuedEvent pops the
 * front once its turn has come, and the two Take methods empty the queues of one node or of the
 * whole port. Queues and per-node counts change together, and neither map keeps an entry that has
 * run empty.
 */
#include "vyro/core/ports/port.h"

#include <algorithm>

namespace vyro::core::ports {

namespace {

// Orders a heap so that the smallest control number is on top.
bool LaterControlSeq(const ScopedEvent& a, const ScopedEvent& b) {
  return a->control_seq() > b->control_seq();
}

}  // namespace

UserData::~UserData() = default;

// Everything before the first number to send counts as acknowledged: a start at 5 gives
// last_seq_acknowledged 4.
Port::Port(uint64_t next_seq_to_send, uint64_t next_seq_to_receive)
    : next_seq_to_send(next_seq_to_send),
      last_seq_acknowledged(next_seq_to_send - 1),
      message_queue(next_seq_to_receive) {}

// Members go in this order: the held-back events, the user data, the event
// for removal, the buffered events, then the queue with its messages.
Port::~Port() {
  control_event_queues.clear();
  user_data = nullptr;
  event_on_removal.reset();
  buffered_events.clear();
}

bool Port::IsNextEvent(const NodeName& from, const PortsEvent& event) const {
  return from == prev_node && event.from_port() == prev_port &&
         event.control_seq() == next_control_seq_to_receive;
}

void Port::BufferEvent(const NodeName& from, ScopedEvent event) {
  // The key is read before the move below empties `event`. A sender that is not the previous peer
  // gets a queue too, which NextQueuedEvent leaves alone until prev_node and prev_port name it.
  std::vector<ScopedEvent>& heap = control_event_queues[{from, event->from_port()}];
  heap.push_back(std::move(event));
  std::push_heap(heap.begin(), heap.end(), &LaterControlSeq);
  ++held_event_counts[from];
}

size_t Port::HeldEventCount(const NodeName& from) const {
  auto it = held_event_counts.find(from);
  return it == held_event_counts.end() ? 0 : it->second;
}

void Port::TakeHeldEvents(
    const NodeName& from,
    std::vector<std::pair<NodeName, std::unique_ptr<UserMessageEvent>>>* messages,
    std::vector<ScopedEvent>* others) {
  // The map is ordered by node first: the senders of `from` are one run.
  auto it = control_event_queues.lower_bound({from, PortName()});
  while (it != control_event_queues.end() && it->first.first == from) {
    // Events leave in heap storage order, not by number: pushed as 4, 6, 5 they can come out as 4,
    // 6, 5.
    for (ScopedEvent& event : it->second) {
      if (event->type() == PortsEvent::Type::kUserMessage) {
        messages->emplace_back(from, static_cast<UserMessageEvent*>(event.release()));
      } else {
        others->push_back(std::move(event));
      }
    }
    it = control_event_queues.erase(it);
  }
  held_event_counts.erase(from);
}

void Port::NextQueuedEvent(NodeName* from, ScopedEvent* event) {
  auto it = control_event_queues.find({prev_node, prev_port});
  if (it == control_event_queues.end()) return;
  std::vector<ScopedEvent>& heap = it->second;
  // A queue in the map is never empty, so front() is valid. With 3 expected and 4 in front, both
  // outputs stay untouched.
  if (heap.front()->control_seq() != next_control_seq_to_receive) return;
  std::pop_heap(heap.begin(), heap.end(), &LaterControlSeq);
  *event = std::move(heap.back());
  heap.pop_back();
  *from = prev_node;
  if (heap.empty()) control_event_queues.erase(it);
  auto count = held_event_counts.find(prev_node);
  // BufferEvent raised this count for the event just popped, so the lookup finds it.
  if (--count->second == 0) held_event_counts.erase(count);
}

void Port::TakePendingMessages(
    std::vector<std::pair<NodeName, std::unique_ptr<UserMessageEvent>>>* messages) {
  for (auto& [sender, heap] : control_event_queues) {
    for (ScopedEvent& event : heap) {
      if (event->type() == PortsEvent::Type::kUserMessage) {
        messages->emplace_back(sender.first,
                               static_cast<UserMessageEvent*>(event.release()));
      }
    }
  }
  // Slots of released messages are null by now, so this destroys just the other events.
  control_event_queues.clear();
  held_event_counts.clear();
}

PortRef::PortRef() = default;

PortRef::PortRef(const PortName& name, base::RefPtr<Port> port)
    : name_(name), port_(std::move(port)) {}

PortRef::PortRef(const PortRef& other) = default;
PortRef::PortRef(PortRef&& other) noexcept = default;
PortRef& PortRef::operator=(const PortRef& other) = default;
PortRef& PortRef::operator=(PortRef&& other) noexcept = default;
PortRef::~PortRef() = default;

}  // namespace vyro::core::ports
