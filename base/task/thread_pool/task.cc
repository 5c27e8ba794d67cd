/*
 * Turns a queue time and a delay into the single run time that PendingTask stores, keeping a null
 * run time as the sign of an immediate task.
 */
#include "base/task/thread_pool/task.h"

#include <utility>

#include "base/task/delay_policy.h"

namespace base {

namespace {

TickTime DelayedRunTime(TickTime queue_time, TimeSpan delay) {
  // Returning the queue time here would make is_delayed() true, since it only tests for a null run
  // time.
  if (delay.is_zero()) return TickTime();
  return queue_time + delay;
}

}  // namespace

ThreadPoolTask::ThreadPoolTask() = default;

ThreadPoolTask::ThreadPoolTask(const SourceLocation& from_here, OnceClosure closure,
                               TickTime queue_time, TimeSpan delay, TimeSpan leeway,
                               int32_t sequence_num)
    : PendingTask(from_here, std::move(closure), queue_time, DelayedRunTime(queue_time, delay),
                  leeway, DelayPolicy::kFlexibleNoSooner) {
  this->sequence_num = sequence_num;
}

ThreadPoolTask::ThreadPoolTask(ThreadPoolTask&& other) noexcept = default;
ThreadPoolTask& ThreadPoolTask::operator=(ThreadPoolTask&& other) noexcept = default;
ThreadPoolTask::~ThreadPoolTask() = default;

}  // namespace base
