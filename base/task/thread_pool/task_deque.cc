/*
 * Keeps tasks in a ring of raw memory in which tasks are built and destroyed in place. One slot
 * always stays free, so equal begin_ and end_ can only mean empty. Appending grows the ring and
 * taking may shrink it, both through Reallocate, which moves the tasks to the start of a new
 * buffer.
 */
#include "base/task/thread_pool/task_deque.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "base/check.h"

namespace base {

namespace {

constexpr size_t kMinimumCapacity = 3;

// The capacity that holds `size` tasks with room to grow.
size_t CapacityFor(size_t size) { return std::max(kMinimumCapacity, size + size / 4); }

}  // namespace

ThreadPoolTaskDeque::ThreadPoolTaskDeque() = default;

ThreadPoolTaskDeque::ThreadPoolTaskDeque(ThreadPoolTaskDeque&& other) noexcept
    : buffer_(std::exchange(other.buffer_, nullptr)),
      slots_(std::exchange(other.slots_, 0)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)) {}

ThreadPoolTaskDeque& ThreadPoolTaskDeque::operator=(ThreadPoolTaskDeque&& other) noexcept {
  if (this == &other) return *this;
  DestroyAll();
  buffer_ = std::exchange(other.buffer_, nullptr);
  slots_ = std::exchange(other.slots_, 0);
  begin_ = std::exchange(other.begin_, 0);
  end_ = std::exchange(other.end_, 0);
  return *this;
}

ThreadPoolTaskDeque::~ThreadPoolTaskDeque() { DestroyAll(); }

size_t ThreadPoolTaskDeque::size() const {
  // After a wrap end_ lies before begin_: with 6 slots, begin_ 4 and end_ 1, the size is 6 - 4 + 1
  // = 3.
  return end_ >= begin_ ? end_ - begin_ : slots_ - begin_ + end_;
}

void ThreadPoolTaskDeque::PushBack(ThreadPoolTask task) {
  const size_t needed = size() + 1;
  if (needed > capacity()) {
    const size_t new_capacity = CapacityFor(needed);
    // The strict comparison leaves room for the extra free slot added below, so the byte count
    // cannot overflow.
    CHECK(new_capacity < std::numeric_limits<size_t>::max() / sizeof(ThreadPoolTask))
        << "a task deque outgrew the address space";
    Reallocate(new_capacity + 1);
  }
  new (&buffer_[end_]) ThreadPoolTask(std::move(task));
  end_ = end_ + 1 == slots_ ? 0 : end_ + 1;
}

const ThreadPoolTask& ThreadPoolTaskDeque::front() const {
  CHECK(!empty()) << "the front of an empty task deque";
  return buffer_[begin_];
}

ThreadPoolTask ThreadPoolTaskDeque::TakeFront() {
  CHECK(!empty()) << "the front of an empty task deque";
  ThreadPoolTask task = std::move(buffer_[begin_]);
  buffer_[begin_].~ThreadPoolTask();
  begin_ = begin_ + 1 == slots_ ? 0 : begin_ + 1;

  const size_t current = capacity();
  const size_t remaining = size();
  // With capacity 17 and 8 tasks left, 2 * 9 = 18 reaches 17 and the ring shrinks to 8 + 2 = 10;
  // with 9 left, 16 does not.
  if (current > kMinimumCapacity && 2 * (current - remaining) >= current) {
    const size_t shrunk = CapacityFor(remaining);
    if (shrunk < current) Reallocate(shrunk + 1);
  }
  return task;
}

void ThreadPoolTaskDeque::Reallocate(size_t new_slots) {
  const size_t count = size();
  auto* buffer = static_cast<ThreadPoolTask*>(::operator new(new_slots * sizeof(ThreadPoolTask)));
  size_t from = begin_;
  for (size_t i = 0; i < count; ++i) {
    new (&buffer[i]) ThreadPoolTask(std::move(buffer_[from]));
    // A moved-from task still needs its destructor, because freeing the old buffer releases only
    // memory.
    buffer_[from].~ThreadPoolTask();
    from = from + 1 == slots_ ? 0 : from + 1;
  }
  ::operator delete(buffer_);
  buffer_ = buffer;
  slots_ = new_slots;
  begin_ = 0;
  end_ = count;
}

void ThreadPoolTaskDeque::DestroyAll() {
  while (begin_ != end_) {
    buffer_[begin_].~ThreadPoolTask();
    begin_ = begin_ + 1 == slots_ ? 0 : begin_ + 1;
  }
  ::operator delete(buffer_);
  buffer_ = nullptr;
  slots_ = 0;
  begin_ = 0;
  end_ = 0;
}

}  // namespace base
