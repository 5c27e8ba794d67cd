#include "vyro/core/ports/message_queue.h"

#include <utility>

namespace vyro::core::ports {

MessageQueue::MessageQueue(uint64_t next_sequence_num) : next_sequence_num_(next_sequence_num) {}

MessageQueue::~MessageQueue() = default;

bool MessageQueue::HasNextMessage() const {
  return !heap_.empty() && heap_[0]->sequence_num() == next_sequence_num_;
}

void MessageQueue::GetNextMessage(std::unique_ptr<UserMessageEvent>* message) {
  if (!HasNextMessage()) {
    message->reset();
    return;
  }
  *message = std::move(heap_[0]);
  // Sift the last element down from the root; on equal children the left
  // one moves up.
  std::unique_ptr<UserMessageEvent> last = std::move(heap_.back());
  heap_.pop_back();
  size_t size = heap_.size();
  if (size > 0) {
    size_t i = 0;
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= size) break;
      if (child + 1 < size && heap_[child + 1]->sequence_num() < heap_[child]->sequence_num())
        ++child;
      if (heap_[child]->sequence_num() >= last->sequence_num()) break;
      heap_[i] = std::move(heap_[child]);
      i = child;
    }
    heap_[i] = std::move(last);
  }
  queued_bytes_ -= (*message)->SerializedPayloadSize();
  // A burst gives its memory back; steady traffic does not reallocate.
  // (shrink_to_fit does nothing in a build without exceptions: copy into
  // a vector of the exact size instead.)
  if (heap_.size() > 16 && heap_.size() % 512 == 0) {
    std::vector<std::unique_ptr<UserMessageEvent>> smaller;
    smaller.reserve(heap_.size());
    for (auto& entry : heap_) smaller.push_back(std::move(entry));
    heap_.swap(smaller);
  }
}

void MessageQueue::AcceptMessage(std::unique_ptr<UserMessageEvent> message,
                                 bool* has_next_message) {
  queued_bytes_ += message->SerializedPayloadSize();
  heap_.push_back(std::move(message));
  size_t i = heap_.size() - 1;
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!(heap_[i]->sequence_num() < heap_[parent]->sequence_num())) break;
    std::swap(heap_[i], heap_[parent]);
    i = parent;
  }
  *has_next_message = signalable_ && HasNextMessage();
}

void MessageQueue::TakeAllMessages(std::vector<std::unique_ptr<UserMessageEvent>>* messages) {
  *messages = std::move(heap_);
  heap_.clear();
  queued_bytes_ = 0;
}

}  // namespace vyro::core::ports
