#include "base/task/thread_pool/task_deque.h"

#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A task that records its number when it runs.
ThreadPoolTask Numbered(int number, std::vector<int>* ran) {
  return ThreadPoolTask(FROM_HERE, BindOnce([](int n, std::vector<int>* out) { out->push_back(n); },
                                            number, ran),
                        TickTime::FromMicroseconds(number), TimeSpan(), TimeSpan(), number);
}

void RunFront(ThreadPoolTaskDeque& deque) { std::move(deque.TakeFront().task).Run(); }

TEST(ThreadPoolTaskDequeTest, KeepsPostingOrderAcrossWrapAndGrowth) {
  ThreadPoolTaskDeque deque;
  std::vector<int> ran;
  int next = 0;
  // Alternate bursts of pushes and takes so that the ring wraps and grows
  // while its begin is not at the buffer's start.
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 5 + round; ++i) deque.PushBack(Numbered(next++, &ran));
    for (int i = 0; i < 3; ++i) RunFront(deque);
  }
  while (!deque.empty()) RunFront(deque);
  ASSERT_EQ(ran.size(), static_cast<size_t>(next));
  for (int i = 0; i < next; ++i) EXPECT_EQ(ran[i], i);
}

TEST(ThreadPoolTaskDequeTest, GrowsByAQuarterFromThree) {
  ThreadPoolTaskDeque deque;
  std::vector<int> ran;
  EXPECT_EQ(deque.capacity(), 0u);
  const size_t expected[] = {3, 3, 3, 5, 5, 7, 7, 10, 10, 10, 13};
  for (size_t i = 0; i < std::size(expected); ++i) {
    deque.PushBack(Numbered(static_cast<int>(i), &ran));
    EXPECT_EQ(deque.capacity(), expected[i]) << "after " << i + 1 << " pushes";
  }
  EXPECT_EQ(deque.size(), std::size(expected));
}

TEST(ThreadPoolTaskDequeTest, ShrinksWhenAtLeastHalfEmptyAfterATake) {
  ThreadPoolTaskDeque deque;
  std::vector<int> ran;
  for (int i = 0; i < 17; ++i) deque.PushBack(Numbered(i, &ran));
  ASSERT_EQ(deque.capacity(), 17u);

  // Capacity after each take, by the size left: 17 until 8 tasks remain
  // (9 of 17 empty), then 10 until 5 remain (exactly half of 10 empty),
  // then 6 until 3 remain, then 3, which never shrinks further.
  struct Step {
    size_t size_left;
    size_t capacity;
  };
  const Step steps[] = {{16, 17}, {15, 17}, {14, 17}, {13, 17}, {12, 17}, {11, 17},
                        {10, 17}, {9, 17},  {8, 10},  {7, 10},  {6, 10},  {5, 6},
                        {4, 6},   {3, 3},   {2, 3},   {1, 3},   {0, 3}};
  for (const Step& step : steps) {
    RunFront(deque);
    ASSERT_EQ(deque.size(), step.size_left);
    EXPECT_EQ(deque.capacity(), step.capacity) << "with " << step.size_left << " left";
  }
  for (int i = 0; i < 17; ++i) EXPECT_EQ(ran[i], i);
}

TEST(ThreadPoolTaskDequeTest, ShrinkingAWrappedRingKeepsOrder) {
  ThreadPoolTaskDeque deque;
  std::vector<int> ran;
  for (int i = 0; i < 10; ++i) deque.PushBack(Numbered(i, &ran));  // capacity 10
  for (int i = 0; i < 4; ++i) RunFront(deque);
  for (int i = 10; i < 14; ++i) deque.PushBack(Numbered(i, &ran));  // wraps
  ASSERT_EQ(deque.capacity(), 10u);
  while (!deque.empty()) RunFront(deque);
  ASSERT_EQ(ran.size(), 14u);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_EQ(deque.capacity(), 3u);
}

struct DestructionLog {
  std::vector<int> order;
};

// A bound value that logs its number when the task holding it is
// destroyed.
struct LogsDestruction {
  LogsDestruction(int number, DestructionLog* log) : number(number), log(log) {}
  LogsDestruction(LogsDestruction&& other) noexcept
      : number(other.number), log(std::exchange(other.log, nullptr)) {}
  ~LogsDestruction() {
    if (log) log->order.push_back(number);
  }
  int number;
  DestructionLog* log;
};

TEST(ThreadPoolTaskDequeTest, DestroysFrontToBackAndMovesLeaveTheSourceEmpty) {
  DestructionLog log;
  {
    ThreadPoolTaskDeque deque;
    for (int i = 0; i < 6; ++i) {
      deque.PushBack(ThreadPoolTask(FROM_HERE, BindOnce([](LogsDestruction) {},
                                                        LogsDestruction(i, &log)),
                                    TickTime(), TimeSpan(), TimeSpan(), i));
    }
    deque.TakeFront();  // destroys 0
    ThreadPoolTaskDeque moved = std::move(deque);
    EXPECT_TRUE(deque.empty());  // NOLINT: the moved-from state is the point
    EXPECT_EQ(deque.capacity(), 0u);
    EXPECT_EQ(moved.size(), 5u);
  }
  EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(ThreadPoolTaskDequeDeathTest, TakingFromAnEmptyDequeStopsTheProcess) {
  ThreadPoolTaskDeque deque;
  EXPECT_DEATH(deque.TakeFront(), "the front of an empty task deque");
}

}  // namespace
}  // namespace base
