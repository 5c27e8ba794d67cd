/*
 * Checks the task deque's order and its memory layout together: tasks carry numbers that are read
 * back front to back, and the list of ring capacities shows where growth, popping and shrinking
 * left the storage. Small helpers fill, drain and inspect a deque, and each test builds its own.
 * Tests that depend on the shrink hold-off install a fake clock first, because the deque reads the
 * global clock and not one passed in. Expected capacities are worked out from the growth and
 * shrink formulas, so a change to either formula changes the literals here.
 */
#include "base/task/sequence_manager/task_deque.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/sequence_manager/test/fake_task_queue.h"
#include "base/test/scoped_fake_tick_clock.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using ::base::test::ScopedFakeTickClock;
using test::MakeTestTask;

// The number given as sequence_order is read back by the tests as the task's sequence_num, which
// is how they tell tasks apart.
Task NumberedTask(uint64_t number) { return MakeTestTask({.sequence_order = number}); }

std::vector<size_t> RingCapacities(const TaskDeque& deque) {
  std::vector<size_t> capacities;
  deque.ForEachRingCapacityForTesting([&](size_t capacity) { capacities.push_back(capacity); });
  return capacities;
}

// Walks the deque with its const iterator, so the order is read without popping anything and ring
// crossings in the iterator are exercised too.
std::vector<int32_t> Numbers(const TaskDeque& deque) {
  std::vector<int32_t> numbers;
  for (const Task& task : deque) numbers.push_back(task.sequence_num);
  return numbers;
}

// Numbers run upwards from `first`; with the default, 100 pushes give tasks 2 to 101.
void PushBack(TaskDeque& deque, int count, uint64_t first = 2) {
  for (int i = 0; i < count; ++i) deque.push_back(NumberedTask(first + i));
}

void PopAll(TaskDeque& deque) {
  while (!deque.empty()) deque.pop_front();
}

TEST(TaskDequeTest, BackPushesGrowByRingsOfOneAndAHalfTimesTheTail) {
  // The counts sit on ring boundaries. A ring of 4 holds 3 tasks, so the 4th push opens one of 2 +
  // 4 + 2 = 8; together they hold 3 + 7 = 10, so the 11th push opens one of 2 + 8 + 4 = 14.
  struct Case {
    int pushes;
    std::vector<size_t> rings;
  };
  const Case cases[] = {
      {0, {}},
      {3, {4}},
      {4, {4, 8}},
      {10, {4, 8}},
      {11, {4, 8, 14}},
      {100, {4, 8, 14, 23, 36, 56}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pushes);
    TaskDeque deque;
    PushBack(deque, c.pushes);
    EXPECT_EQ(RingCapacities(deque), c.rings);
    EXPECT_EQ(deque.size(), static_cast<size_t>(c.pushes));
    size_t total = 0;
    for (size_t capacity : c.rings) total += capacity;
    EXPECT_EQ(deque.capacity(), total);
  }
}

TEST(TaskDequeTest, PoppingEverythingKeepsOnlyTheLastRing) {
  TaskDeque deque;
  PushBack(deque, 100);
  for (int32_t expected = 2; expected < 102; ++expected) {
    ASSERT_EQ(deque.front().sequence_num, expected);
    deque.pop_front();
  }
  EXPECT_TRUE(deque.empty());
  // Each ring is freed as its last task leaves, except the tail, which has no successor and stays
  // allocated while empty. Popping does not lower the high-water mark either, so it still reads
  // 100.
  EXPECT_EQ(RingCapacities(deque), std::vector<size_t>({56}));
  EXPECT_EQ(deque.max_size_for_testing(), 100u);
}

TEST(TaskDequeTest, FrontPushOnAFullHeadAddsARingOfFour) {
  TaskDeque deque;
  PushBack(deque, 20);  // rings 4, 8, 14; the head ring is full
  deque.push_front(NumberedTask(100));
  EXPECT_EQ(RingCapacities(deque), std::vector<size_t>({4, 4, 8, 14}));
  deque.push_front(NumberedTask(101));
  deque.push_front(NumberedTask(102));
  deque.push_front(NumberedTask(103));  // the new head holds three
  EXPECT_EQ(RingCapacities(deque), std::vector<size_t>({4, 4, 4, 8, 14}));
  EXPECT_EQ(deque.front().sequence_num, 103);
  EXPECT_EQ(deque.size(), 24u);
}

// Random pushes at both ends and pops, against a reference deque: the order
// of the tasks and the capacity bookkeeping always agree.
TEST(TaskDequeTest, MatchesAReferenceDequeUnderRandomOperations) {
  std::mt19937 random(20240611);
  TaskDeque deque;
  std::deque<int32_t> model;
  uint64_t next = 2;
  for (int step = 0; step < 3000; ++step) {
    // Three draws in eight push at the back, two push at the front and three pop, so the deque
    // tends to grow and spans several rings. A pop drawn while the model is empty does nothing,
    // since front() and pop_front() need a task. The fixed seed makes a failure repeatable.
    const unsigned op = random() % 8;
    if (op < 3) {
      deque.push_back(NumberedTask(next));
      model.push_back(static_cast<int32_t>(next++));
    } else if (op < 5) {
      deque.push_front(NumberedTask(next));
      model.push_front(static_cast<int32_t>(next++));
    } else if (!model.empty()) {
      ASSERT_EQ(deque.front().sequence_num, model.front());
      deque.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(deque.size(), model.size());
    // The full comparison walks every task, so it runs only on every 97th step; the size and the
    // front task are checked as they change.
    if (step % 97 == 0) {
      ASSERT_EQ(Numbers(deque), std::vector<int32_t>(model.begin(), model.end()));
      size_t total = 0;
      for (size_t capacity : RingCapacities(deque)) total += capacity;
      ASSERT_EQ(deque.capacity(), total);
    }
  }
  EXPECT_EQ(Numbers(deque), std::vector<int32_t>(model.begin(), model.end()));
}

TEST(TaskDequeTest, SetCapacityKeepsTheOrderInOneRing) {
  TaskDeque deque;
  PushBack(deque, 12);
  deque.push_front(NumberedTask(50));
  deque.SetCapacity(20);
  EXPECT_EQ(RingCapacities(deque), std::vector<size_t>({20}));
  std::vector<int32_t> expected = {50};
  for (int32_t n = 2; n < 14; ++n) expected.push_back(n);
  EXPECT_EQ(Numbers(deque), expected);
  // The single ring grows like any tail.
  PushBack(deque, 7, 200);
  // The ring of 20 holds 19 tasks and already has 13, so six of the seven pushes fit and the last
  // opens a ring of 2 + 20 + 10 = 32.
  EXPECT_EQ(RingCapacities(deque), std::vector<size_t>({20, 32}));
}

TEST(TaskDequeTest, SetCapacityNotAboveTheSizeStops) {
  TaskDeque deque;
  PushBack(deque, 5);
  // A ring of 5 has room for only 4 tasks, so five tasks need a capacity of at least 6.
  EXPECT_DEATH(deque.SetCapacity(5), "");
}

// The shrink rule under a controllable global clock: memory goes back only
// when more than 16 slots would be freed, and then not again for 5 seconds.
TEST(TaskDequeTest, ShrinksWhenAQueueEmptiesAtMostOncePerFiveSeconds) {
  const TickTime start = ScopedFakeTickClock::FreshStart();
  ScopedFakeTickClock clock(start);
  TaskDeque deque;

  PushBack(deque, 100);
  PopAll(deque);
  // The mark is 100, and 101 + 16 is not below the 56 slots left. The check still restarts the
  // mark at 0, but sets no hold-off because nothing was freed.
  deque.MaybeShrinkQueue();  // wants 101 slots: nothing to give back
  EXPECT_EQ(deque.capacity(), 56u);
  EXPECT_EQ(deque.max_size_for_testing(), 0u);
  EXPECT_TRUE(deque.next_resize_time_for_testing().is_null());

  // At most 3 tasks meanwhile: one ring of 4, and a hold-off.
  PushBack(deque, 3);
  PopAll(deque);
  // The mark is now 3, so 4 slots are wanted, and 4 + 16 = 20 is below 56.
  deque.MaybeShrinkQueue();
  EXPECT_EQ(RingCapacities(deque), std::vector<size_t>({4}));
  EXPECT_EQ(deque.next_resize_time_for_testing(), start + TimeSpan::FromSeconds(5));

  // Within the hold-off nothing changes, not even the high-water mark.
  PushBack(deque, 100);
  PopAll(deque);
  clock.Advance(TimeSpan::FromSeconds(1));
  deque.MaybeShrinkQueue();
  PushBack(deque, 3);
  PopAll(deque);
  // Brings the clock to one microsecond before the hold-off ends, to pin the exact boundary.
  clock.Advance(TimeSpan::FromMicroseconds(3999999));
  deque.MaybeShrinkQueue();
  EXPECT_EQ(deque.capacity(), 56u);
  EXPECT_EQ(deque.max_size_for_testing(), 100u);

  // At the end of the hold-off the check runs again: the 100 tasks still
  // count, so nothing shrinks, but the mark restarts.
  clock.Advance(TimeSpan::FromMicroseconds(1));
  deque.MaybeShrinkQueue();
  EXPECT_EQ(deque.capacity(), 56u);
  EXPECT_EQ(deque.max_size_for_testing(), 0u);

  // 40 tasks meanwhile: 41 + 16 is not below 56.
  PushBack(deque, 40);
  PopAll(deque);
  deque.MaybeShrinkQueue();
  EXPECT_EQ(deque.capacity(), 56u);

  // The clock has not moved since the last two checks. This one can shrink at once because those
  // freed nothing and so started no new hold-off.
  PushBack(deque, 3);
  PopAll(deque);
  deque.MaybeShrinkQueue();
  EXPECT_EQ(deque.capacity(), 4u);
}

TEST(TaskDequeTest, AFreshDequeHasNothingToShrink) {
  ScopedFakeTickClock clock(ScopedFakeTickClock::FreshStart());
  TaskDeque deque;
  // With no rings, 1 + 16 is not below a capacity of 0, so no ring is allocated and no hold-off
  // starts.
  deque.MaybeShrinkQueue();
  EXPECT_EQ(deque.capacity(), 0u);
  EXPECT_TRUE(deque.next_resize_time_for_testing().is_null());
}

// Records the order in which tasks die. Each closure owns a marker that appends its id when
// destroyed, so an id appears once its task's closure is gone, without the closure ever running.
// Markers point into this object, so it must stay in place and outlive every task holding one.
class DestructionLog {
 public:
  struct Marker {
    Marker(int id, std::vector<int>* log) : id(id), log(log) {}
    ~Marker() { log->push_back(id); }
    int id;
    std::vector<int>* log;
  };

  OnceClosure Closure(int id) {
    return BindOnce([](const std::unique_ptr<Marker>&) {}, std::make_unique<Marker>(id, &log));
  }

  std::vector<int> log;
};

TEST(TaskDequeTest, DestroysItsTasksFrontToBack) {
  DestructionLog destructions;
  {
    TaskDeque deque;
    for (int id = 10; id < 20; ++id) {
      deque.push_back(MakeTestTask({.sequence_order = 2}, destructions.Closure(id)));
    }
    // The head ring is full with 10, 11 and 12, so 9, 8 and 7 go into a new ring in front and 6
    // into another. The expected order 6 to 19 therefore crosses four rings.
    for (int id = 9; id > 5; --id) {
      deque.push_front(MakeTestTask({.sequence_order = 2}, destructions.Closure(id)));
    }
    EXPECT_TRUE(destructions.log.empty());
  }
  std::vector<int> expected;
  for (int id = 6; id < 20; ++id) expected.push_back(id);
  EXPECT_EQ(destructions.log, expected);
}

TEST(TaskDequeTest, SwapAndMoveExchangeTheWholeState) {
  ScopedFakeTickClock clock(ScopedFakeTickClock::FreshStart());
  TaskDeque a;
  PushBack(a, 30);
  PopAll(a);
  // Thirty tasks leave a ring of 23, and 31 + 16 is too many to shrink. This call is needed to
  // restart the mark; otherwise the 30 would still count at the next check, which now wants 4
  // slots and frees the rest.
  a.MaybeShrinkQueue();
  PushBack(a, 2);
  PopAll(a);
  a.MaybeShrinkQueue();  // shrinks, and a hold-off starts
  PushBack(a, 2, 30);
  TaskDeque b;
  PushBack(b, 5, 40);

  a.swap(b);
  EXPECT_EQ(Numbers(a), std::vector<int32_t>({40, 41, 42, 43, 44}));
  EXPECT_EQ(Numbers(b), std::vector<int32_t>({30, 31}));
  // The hold-off travels with the contents: `b` never shrank, so `a` now has a null time, while
  // `b` carries the one `a` had started.
  EXPECT_TRUE(a.next_resize_time_for_testing().is_null());
  EXPECT_FALSE(b.next_resize_time_for_testing().is_null());
  EXPECT_EQ(a.max_size_for_testing(), 5u);

  TaskDeque moved(std::move(b));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(Numbers(moved), std::vector<int32_t>({30, 31}));
}

}  // namespace
}  // namespace base::sequence_manager
