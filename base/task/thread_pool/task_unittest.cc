/*
 * Checks how a ThreadPoolTask derives its run time from queue time and delay, and what a move
 * leaves behind. A table covers immediate, delayed and saturating cases, where a null run time
 * means immediate. One delayed task is then followed through its leeway bounds and a move, and a
 * death test covers a sum that has no usable result.
 */
#include "base/task/thread_pool/task.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/task/delay_policy.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr TickTime At(int64_t microseconds) { return TickTime::FromMicroseconds(microseconds); }

TEST(ThreadPoolTaskTest, RunTimeFollowsFromQueueTimeAndDelay) {
  struct Case {
    TickTime queue_time;
    TimeSpan delay;
    TickTime expected_run_time;
  };
  // A negative delay is not treated as zero: 10 - 4 gives a run time of 6. In the last row the
  // queue time is 3 below the maximum, so adding 100 clamps to Max instead of wrapping.
  const Case cases[] = {
      // A zero delay is immediate, whatever the queue time.
      {At(0), TimeSpan(), TickTime()},
      {At(10), TimeSpan(), TickTime()},
      {TickTime::Max(), TimeSpan(), TickTime()},
      {TickTime::Min(), TimeSpan(), TickTime()},
      {At(10), TimeSpan::FromMicroseconds(5), At(15)},
      {At(10), TimeSpan::FromMicroseconds(-4), At(6)},
      // Saturating sums.
      {At(10), TimeSpan::Max(), TickTime::Max()},
      {At(10), TimeSpan::Min(), TickTime::Min()},
      {TickTime::Max(), TimeSpan::FromMicroseconds(5), TickTime::Max()},
      {At(INT64_MAX - 3), TimeSpan::FromMicroseconds(100), TickTime::Max()},
  };
  for (const Case& c : cases) {
    const ThreadPoolTask task(FROM_HERE, BindOnce([] {}), c.queue_time, c.delay,
                              TimeSpan::FromMilliseconds(16), 7);
    SCOPED_TRACE(testing::Message() << "queue time " << c.queue_time.ToMicroseconds()
                                    << ", delay " << c.delay.InMicroseconds());
    EXPECT_EQ(task.delayed_run_time, c.expected_run_time);
    // Being delayed is the same as having a non-null run time, so the table needs no separate
    // column for it.
    EXPECT_EQ(task.is_delayed(), !c.expected_run_time.is_null());
    EXPECT_EQ(task.queue_time, c.queue_time);
  }
}

TEST(ThreadPoolTaskTest, KeepsLeewaySequenceNumberAndRunsNoSooner) {
  const SourceLocation here = FROM_HERE;
  ThreadPoolTask task(here, BindOnce([] {}), At(100), TimeSpan::FromMicroseconds(50),
                      TimeSpan::FromMicroseconds(8), -3);
  EXPECT_EQ(task.posted_from, here);
  EXPECT_EQ(task.delay_policy, DelayPolicy::kFlexibleNoSooner);
  EXPECT_EQ(task.leeway, TimeSpan::FromMicroseconds(8));
  EXPECT_EQ(task.sequence_num, -3);
  EXPECT_EQ(task.earliest_delayed_run_time(), At(150));
  // Leeway widens only the late side: the earliest time stays 100 + 50 = 150, and the latest is
  // 150 + 8 = 158.
  EXPECT_EQ(task.latest_delayed_run_time(), At(158));

  ThreadPoolTask moved = std::move(task);
  EXPECT_TRUE(moved.task);
  EXPECT_FALSE(task.task);  // NOLINT: the moved-from state is the point
  EXPECT_EQ(moved.delayed_run_time, At(150));
}

TEST(ThreadPoolTaskDeathTest, OppositeInfinitiesStopTheProcess) {
  EXPECT_DEATH(ThreadPoolTask(FROM_HERE, BindOnce([] {}), TickTime::Min(), TimeSpan::Max(),
                              TimeSpan(), 0),
               "");
}

}  // namespace
}  // namespace base
