#include "base/task/thread_pool/delayed_task_heap.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/delay_policy.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A delayed task due at `run_time_us` (queued at 0) with the given leeway
// and sequence number; `tag` goes into its location's line, to tell equal
// tasks apart.
ThreadPoolTask Delayed(int64_t run_time_us, int32_t sequence_num, int tag = 0,
                       TimeSpan leeway = TimeSpan()) {
  return ThreadPoolTask(SourceLocation::CreateForTesting("Delayed", "heap", tag, nullptr), OnceClosure(),
                        TickTime(), TimeSpan::FromMicroseconds(run_time_us), leeway,
                        sequence_num);
}

std::vector<int> DrainTags(ThreadPoolDelayedTaskHeap& heap) {
  std::vector<int> tags;
  while (!heap.empty()) tags.push_back(heap.TakeTop().posted_from.line_number());
  return tags;
}

TEST(ThreadPoolDelayedTaskHeapTest, TakesByLatestRunTimeThenSequenceNumber) {
  // A fixed pseudo-random order over few distinct run times, so that many
  // ties fall back on the sequence number.
  struct Key {
    int64_t run_time;
    int32_t sequence_num;
  };
  std::vector<Key> keys;
  uint32_t state = 12345;
  for (int i = 0; i < 300; ++i) {
    state = state * 1103515245 + 12345;
    keys.push_back({static_cast<int64_t>((state >> 16) % 7) + 1, i - 150});
  }
  std::vector<Key> shuffled = keys;
  for (size_t i = shuffled.size(); i > 1; --i) {
    state = state * 1103515245 + 12345;
    std::swap(shuffled[i - 1], shuffled[(state >> 16) % i]);
  }

  ThreadPoolDelayedTaskHeap heap;
  for (const Key& key : shuffled) heap.Push(Delayed(key.run_time, key.sequence_num));
  ASSERT_EQ(heap.size(), keys.size());

  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.run_time != b.run_time ? a.run_time < b.run_time : a.sequence_num < b.sequence_num;
  });
  for (const Key& key : keys) {
    ASSERT_FALSE(heap.empty());
    const ThreadPoolTask top = heap.TakeTop();
    EXPECT_EQ(top.delayed_run_time.ToMicroseconds(), key.run_time);
    EXPECT_EQ(top.sequence_num, key.sequence_num);
  }
  EXPECT_TRUE(heap.empty());
}

TEST(ThreadPoolDelayedTaskHeapTest, OrdersByLatestRunTimeWithPlainSignedSequenceNumbers) {
  ThreadPoolDelayedTaskHeap heap;
  // No-sooner at 100 ms with 10 ms leeway is latest at 110 ms: after a
  // precise task at 105 ms.
  heap.Push(Delayed(100000, 0, 1, TimeSpan::FromMilliseconds(10)));
  ThreadPoolTask precise = Delayed(105000, 5, 2, TimeSpan::FromMilliseconds(10));
  precise.delay_policy = DelayPolicy::kPrecise;
  heap.Push(std::move(precise));
  // Equal latest times: the sequence numbers compare as plain signed
  // values, with no wrap-around.
  heap.Push(Delayed(200000, INT32_MAX, 4));
  heap.Push(Delayed(200000, INT32_MIN, 3));
  EXPECT_EQ(DrainTags(heap), (std::vector<int>{2, 1, 3, 4}));
}

TEST(ThreadPoolDelayedTaskHeapTest, EqualTasksNeverPassEachOther) {
  // Sifting up stops at an equal parent, and taking the top moves the hole
  // into the left child unless the right one comes strictly first: four
  // equal tasks pushed as 1, 2, 3, 4 sit as [1, 2, 3, 4] and leave as 1, 2,
  // then 4 (moved up into 2's old place), then 3.
  ThreadPoolDelayedTaskHeap heap;
  for (int tag = 1; tag <= 4; ++tag) heap.Push(Delayed(50, 9, tag));
  EXPECT_EQ(heap.top().posted_from.line_number(), 1);
  EXPECT_EQ(DrainTags(heap), (std::vector<int>{1, 2, 4, 3}));

  // A strictly earlier right child is chosen.
  heap.Push(Delayed(10, 0, 1));
  heap.Push(Delayed(30, 0, 2));
  heap.Push(Delayed(20, 0, 3));
  heap.Push(Delayed(40, 0, 4));
  EXPECT_EQ(DrainTags(heap), (std::vector<int>{1, 3, 2, 4}));
}

TEST(ThreadPoolDelayedTaskHeapTest, MovingHandsTheTasksOver) {
  ThreadPoolDelayedTaskHeap heap;
  heap.Push(Delayed(20, 0, 2));
  heap.Push(Delayed(10, 0, 1));
  ThreadPoolDelayedTaskHeap moved = std::move(heap);
  EXPECT_TRUE(heap.empty());  // NOLINT: the moved-from state is the point
  EXPECT_EQ(DrainTags(moved), (std::vector<int>{1, 2}));
}

TEST(ThreadPoolDelayedTaskHeapDeathTest, TheTopOfAnEmptyHeapStopsTheProcess) {
  ThreadPoolDelayedTaskHeap heap;
  EXPECT_DEATH(heap.TakeTop(), "the top of an empty delayed task heap");
}

}  // namespace
}  // namespace base
