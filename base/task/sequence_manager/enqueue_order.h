// EnqueueOrder: the number that orders tasks across all queues of one
// sequence manager, and the generator that issues it.
//
// Three values are reserved: 0 is "none" (a delayed task that has not yet
// reached a work queue), 1 is the blocking fence (it orders before every
// real task), and 2 is the first value the generator issues.
//
//   EnqueueOrderGenerator generator;           // owned by the manager
//   EnqueueOrder order = generator.GenerateNext();
//
// GenerateNext is one atomic fetch-and-add and may be called from any
// thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_ENQUEUE_ORDER_H_
#define BASE_TASK_SEQUENCE_MANAGER_ENQUEUE_ORDER_H_

#include <atomic>
#include <compare>
#include <cstdint>

namespace base::sequence_manager {

class EnqueueOrder {
 public:
  constexpr EnqueueOrder() = default;

  static constexpr EnqueueOrder none() { return EnqueueOrder(kNone); }
  static constexpr EnqueueOrder blocking_fence() { return EnqueueOrder(kBlockingFence); }
  // The largest order (all bits set): later than every order issued.
  static constexpr EnqueueOrder max() { return EnqueueOrder(~uint64_t{0}); }
  // For tests and for orders read back from a task order.
  static constexpr EnqueueOrder FromIntForTesting(uint64_t value) { return EnqueueOrder(value); }

  constexpr uint64_t value() const { return value_; }
  constexpr bool is_null() const { return value_ == kNone; }
  constexpr explicit operator bool() const { return !is_null(); }

  friend constexpr auto operator<=>(EnqueueOrder, EnqueueOrder) = default;

 private:
  friend class EnqueueOrderGenerator;

  static constexpr uint64_t kNone = 0;
  static constexpr uint64_t kBlockingFence = 1;
  static constexpr uint64_t kFirst = 2;

  explicit constexpr EnqueueOrder(uint64_t value) : value_(value) {}

  uint64_t value_ = kNone;
};

class EnqueueOrderGenerator {
 public:
  constexpr EnqueueOrderGenerator() = default;
  EnqueueOrderGenerator(const EnqueueOrderGenerator&) = delete;
  EnqueueOrderGenerator& operator=(const EnqueueOrderGenerator&) = delete;

  // The current value; the counter moves on by one.
  EnqueueOrder GenerateNext() {
    return EnqueueOrder(counter_.fetch_add(1, std::memory_order_seq_cst));
  }

 private:
  std::atomic<uint64_t> counter_{EnqueueOrder::kFirst};
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_ENQUEUE_ORDER_H_
