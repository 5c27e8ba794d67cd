// The incoming user messages of one port, handed out in sequence order. It
// lives inside a Port and is guarded by the port's lock.
#ifndef VYRO_CORE_PORTS_MESSAGE_QUEUE_H_
#define VYRO_CORE_PORTS_MESSAGE_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vyro/core/ports/event.h"

namespace vyro::core::ports {

class MessageQueue {
 public:
  explicit MessageQueue(uint64_t next_sequence_num);
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;
  ~MessageQueue();

  uint64_t next_sequence_num() const { return next_sequence_num_; }
  void set_signalable(bool signalable) { signalable_ = signalable; }
  bool signalable() const { return signalable_; }

  // The message numbered next_sequence_num() is queued.
  bool HasNextMessage() const;
  // Pops the in-order message, if there is one (none otherwise); the
  // expected number moves on only with MessageProcessed().
  void GetNextMessage(std::unique_ptr<UserMessageEvent>* message);
  void MessageProcessed() { ++next_sequence_num_; }
  // Queues `message`; `has_next_message` tells whether the user should be
  // told (the queue is signalable and now holds its next message).
  void AcceptMessage(std::unique_ptr<UserMessageEvent> message, bool* has_next_message);
  // Moves every queued message out (what `messages` held is destroyed).
  void TakeAllMessages(std::vector<std::unique_ptr<UserMessageEvent>>* messages);

  size_t queued_message_count() const { return heap_.size(); }
  size_t queued_num_bytes() const { return queued_bytes_; }
  size_t heap_capacity_for_testing() const { return heap_.capacity(); }

 private:
  // Min-heap on sequence_num, as a complete tree in the vector.
  std::vector<std::unique_ptr<UserMessageEvent>> heap_;
  uint64_t next_sequence_num_;
  bool signalable_ = true;
  size_t queued_bytes_ = 0;
};

}  // namespace vyro::core::ports

#endif  // VYRO_CORE_PORTS_MESSAGE_QUEUE_H_
