// RingDeque<T>: a double-ended queue over one ring buffer, the growth and
// shrink rules of which every ring buffer of the library shares.
//
//   RingDeque<OnceClosure> stack;
//   stack.push_back(std::move(task));
//   OnceClosure newest = std::move(stack.back());
//   stack.pop_back();
//
// A buffer of n places holds at most n - 1 elements (begin == end means
// empty); without a buffer the capacity is 0. The buffer grows on a push
// that would fill it, by the deque's RingDequeGrowth, and shrinks after a
// pop when it has at least 4 usable places (usable = places - 1) and at
// least as many free places as elements, to max(size + size / 4, 3)
// elements when that is fewer than it has. Both move the elements, in
// order, to the start of the new buffer. A size the address space cannot
// hold stops the process; running out of memory ends it with the
// out-of-memory exception.
//
// Not thread-safe: one thread at a time uses a deque (its owner locks).
#ifndef BASE_CONTAINERS_RING_DEQUE_H_
#define BASE_CONTAINERS_RING_DEQUE_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "base/check.h"
#include "base/process/memory.h"

namespace base {

// How many elements the new buffer of a push into a full one holds.
enum class RingDequeGrowth {
  // max(size + 1, usable + usable / 4, 3): a quarter more than the old
  // buffer held. The rule of every ring buffer of the library (the at-exit
  // callback stack, the deferred non-nestable tasks).
  kQuarterMoreThanTheBuffer,
  // max(needed + needed / 4, 3), needed = size + 1: a quarter more than the
  // deque holds after the push. A thread-pool sequence's immediate tasks
  // grow by this rule.
  kQuarterMoreThanNeeded,
};

template <typename T, RingDequeGrowth kGrowth = RingDequeGrowth::kQuarterMoreThanTheBuffer>
class RingDeque {
 public:
  constexpr RingDeque() = default;
  RingDeque(RingDeque&& other) noexcept { swap(other); }
  RingDeque& operator=(RingDeque&& other) noexcept {
    if (this != &other) {
      RingDeque taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  RingDeque(const RingDeque&) = delete;
  RingDeque& operator=(const RingDeque&) = delete;
  ~RingDeque() {
    while (begin_ != end_) {
      buffer_[begin_].~T();
      begin_ = Next(begin_);
    }
    std::free(buffer_);
  }

  void swap(RingDeque& other) noexcept {
    std::swap(buffer_, other.buffer_);
    std::swap(capacity_, other.capacity_);
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
  }

  bool empty() const { return begin_ == end_; }
  size_t size() const { return end_ >= begin_ ? end_ - begin_ : end_ + capacity_ - begin_; }
  // Places in the buffer, one more than the elements it can hold; 0 without
  // a buffer.
  size_t buffer_capacity() const { return capacity_; }

  // The elements the buffer holds before it grows (buffer_capacity() - 1;
  // 0 without a buffer).
  size_t capacity() const { return Usable(); }

  // Element `index` counted from the front. The deque must hold more.
  T& operator[](size_t index) { return buffer_[Place(index)]; }
  const T& operator[](size_t index) const { return buffer_[Place(index)]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size() - 1]; }

  void push_back(T value) {
    const size_t count = size();
    if (Usable() < count + 1) MoveToBuffer(GrownCapacity(count + 1));
    new (&buffer_[end_]) T(std::move(value));
    end_ = Next(end_);
  }

  void pop_back() {
    CHECK(!empty());
    end_ = end_ == 0 ? capacity_ - 1 : end_ - 1;
    buffer_[end_].~T();
    ShrinkIfSparse();
  }

  void pop_front() {
    CHECK(!empty());
    buffer_[begin_].~T();
    begin_ = Next(begin_);
    ShrinkIfSparse();
  }

 private:
  // Elements the buffer can hold; capacity 0 has no buffer and holds none.
  size_t Usable() const { return capacity_ == 0 ? 0 : capacity_ - 1; }
  size_t Next(size_t place) const { return place + 1 == capacity_ ? 0 : place + 1; }
  size_t Place(size_t index) const {
    CHECK(index < size());
    const size_t place = begin_ + index;
    return place < capacity_ ? place : place - capacity_;
  }

  // The elements a new buffer holds when `needed` do not fit.
  size_t GrownCapacity(size_t needed) const {
    size_t wanted = kGrowth == RingDequeGrowth::kQuarterMoreThanTheBuffer
                        ? Usable() + Usable() / 4
                        : needed + needed / 4;
    if (wanted < needed) wanted = needed;
    if (wanted < 3) wanted = 3;
    return wanted;
  }

  void ShrinkIfSparse() {
    const size_t usable = Usable();
    const size_t count = size();
    if (usable < 4 || usable - count < count) return;
    size_t wanted = count + count / 4;
    if (wanted < 3) wanted = 3;
    if (wanted < usable) MoveToBuffer(wanted);
  }

  // Moves the elements, in order, to the start of a new buffer that holds
  // `elements` of them.
  void MoveToBuffer(size_t elements) {
    CHECK(elements < SIZE_MAX / sizeof(T)) << "ring buffer of " << elements << " elements";
    const size_t places = elements + 1;
    const size_t bytes = places * sizeof(T);
    T* buffer = static_cast<T*>(std::malloc(bytes));
    if (!buffer) EndProcessForOutOfMemory(bytes);
    size_t count = 0;
    while (begin_ != end_) {
      new (&buffer[count++]) T(std::move(buffer_[begin_]));
      buffer_[begin_].~T();
      begin_ = Next(begin_);
    }
    std::free(buffer_);
    buffer_ = buffer;
    capacity_ = places;
    begin_ = 0;
    end_ = count;
  }

  T* buffer_ = nullptr;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace base

#endif  // BASE_CONTAINERS_RING_DEQUE_H_
