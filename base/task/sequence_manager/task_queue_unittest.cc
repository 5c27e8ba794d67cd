/*
 * Exercises a task queue on top of a fake sequence manager, mostly on one thread. Posted closures
 * append to a log the fixture owns, the fake's RunUntilIdle runs whatever is allowed to run and
 * returns how many ran, and the log then shows which tasks ran and in what order. Behaviour the
 * public handle does not expose, such as work queues, voter counts and the fence made from a
 * delayed fence, is read from the implementation object behind it. Time moves through the fake
 * clock, so delays, delayed fences and snapshot values can be compared exactly.
 */
#include "base/task/sequence_manager/task_queue.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/task_timing.h"
#include "base/task/sequence_manager/test/fake_sequence_manager.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/task/test/task_runner_thread.h"
#include "base/test/test_trace_session.h"
#include "base/threading/platform_thread.h"
#include "base/values.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::FakeSequenceManager;
using Position = TaskQueue::InsertFencePosition;

TimeSpan Ms(int64_t ms) { return TimeSpan::FromMilliseconds(ms); }

// Returns the keys in the dictionary's own iteration order. The snapshot tests compare the result
// with sorted lists, so they also depend on that order being ascending.
std::vector<std::string> Keys(const ValueDict& dict) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict) keys.push_back(key);
  return keys;
}

// Returns null for a missing key. The pointer refers into the dictionary, so the dictionary must
// outlive it and stay unmodified. Many callers dereference the result at once, so a key that
// disappears from a snapshot crashes the test instead of failing an expectation.
const Value* Find(const ValueDict& dict, std::string_view wanted) {
  for (const auto& [key, value] : dict) {
    if (key == wanted) return &value;
  }
  return nullptr;
}

class TaskQueueTest : public ::testing::Test {
 protected:
  // The default argument lets plain tests build a queue with an ordinary spec, while a derived
  // fixture passes its own. The queue is created in the initializer list, which works because
  // manager_ is declared before queue_.
  explicit TaskQueueTest(TaskQueue::Spec spec = TaskQueue::Spec(kDefaultQueueName))
      : queue_(manager_.CreateTaskQueue(spec)) {}

  // Goes through queue_, so it is for use while the handle is held. Tests that reset the handle
  // and still want to inspect the queue fetch this pointer first.
  TaskQueueImpl* queue() { return FakeSequenceManager::Impl(queue_); }
  RefPtr<SingleThreadTaskRunner> runner() { return queue_->task_runner(); }
  TickTime now() { return manager_.NowTicks(); }

  // The closure keeps only the character pointer, so the entry must live until the task runs; the
  // tests pass string literals. A failed ASSERT_TRUE leaves this helper, not the calling test.
  void Post(const char* entry) {
    ASSERT_TRUE(runner()->PostTask(
        FROM_HERE, BindOnce([](std::vector<std::string>* log, const char* e) { log->push_back(e); },
                            &log_, entry)));
  }
  // Hands over the entries and leaves the log empty, so each check sees only what ran since the
  // previous one.
  std::vector<std::string> TakeLog() { return std::exchange(log_, {}); }

  // Declaration order matters: the manager is constructed before the queue it creates and
  // destroyed after the handle, which passes its queue back to the manager on release.
  FakeSequenceManager manager_;
  TaskQueue::Handle queue_;
  std::vector<std::string> log_;
};

// Fences ----------------------------------------------------------------------

TEST_F(TaskQueueTest, ABlockingFenceHoldsBackEveryTaskUntilRemoved) {
  Post("a");
  Post("b");
  // Moves a and b into the work queue. The task posted next stays in the incoming queue, so the
  // fence has to hold back tasks in both places.
  manager_.ReloadEmptyWorkQueues();
  Post("c");  // still incoming
  const EnqueueOrder a_order = queue()->immediate_work_queue()->GetFrontTask()->enqueue_order;

  // This fence has the reserved enqueue order 1, while real tasks start at 2, so even tasks posted
  // before the fence are behind it.
  queue_->InsertFence(Position::kBeginningOfTime);
  EXPECT_TRUE(queue_->HasActiveFence());
  EXPECT_EQ(manager_.RunUntilIdle(), 0);
  EXPECT_TRUE(queue_->BlockedByFence());

  // The earlier posts may already have asked for work, so the count is taken as a baseline.
  // Removing the fence must then add exactly one request, since runnable tasks would otherwise
  // wait for an unrelated wake-up.
  const int wake_ups = manager_.schedule_work_calls();
  queue_->RemoveFence();
  EXPECT_EQ(manager_.schedule_work_calls(), wake_ups + 1);
  EXPECT_FALSE(queue_->HasActiveFence());
  // The tasks that waited behind the fence count as blocked.
  EXPECT_TRUE(queue()->WasBlockedOrLowPriority(a_order));
  // All three run in posting order, although a and b waited in the work queue and c in the
  // incoming queue.
  EXPECT_EQ(manager_.RunUntilIdle(), 3);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(TaskQueueTest, AFenceAtNowLetsEarlierTasksRunAndHoldsLaterOnes) {
  Post("before");
  queue_->InsertFence(Position::kNow);
  EXPECT_FALSE(queue_->BlockedByFence());  // "before" can still run
  // This task is posted after the fence and so gets a later enqueue order than the fence, which
  // puts it behind. Only the first task runs, and the queue counts as blocked once nothing in
  // front of the fence is left.
  Post("after");
  EXPECT_EQ(manager_.RunUntilIdle(), 1);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"before"});
  EXPECT_TRUE(queue_->BlockedByFence());

  // A post to a fenced, empty queue asks for a reload but does not wake the
  // thread: its task could not run.
  FakeSequenceManager manager;
  // A manager of its own starts with fresh counters, so the reload and wake-up counts below can be
  // checked as absolute numbers, unaffected by the posts above.
  TaskQueue::Handle fenced = manager.CreateTaskQueue();
  fenced->InsertFence(Position::kNow);
  fenced->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  EXPECT_EQ(manager.reload_requests(), 1);
  EXPECT_EQ(manager.schedule_work_calls(), 0);
  EXPECT_TRUE(fenced->BlockedByFence());

  queue_->RemoveFence();
  EXPECT_EQ(manager_.RunUntilIdle(), 1);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"after"});
}

// Inserts a second fence without removing the first. If, say, the first fence has order 5 and the
// task 6, a new fence at kNow gets 7: the task is now in front of it, so the thread is woken and
// one task runs. The blocking fence has order 1, so the task stays behind it and no wake-up is
// due.
TEST_F(TaskQueueTest, ReplacingAFence) {
  struct Case {
    const char* name;
    Position replacement;
    bool wakes;
    int runs;
  } cases[] = {
      // The later fence passes the task waiting in the incoming queue.
      {"by a later fence", Position::kNow, true, 1},
      // The blocking fence is earlier than the old one.
      {"by the blocking fence", Position::kBeginningOfTime, false, 0},
  };
  for (const Case& c : cases) {
    FakeSequenceManager manager;
    TaskQueue::Handle handle = manager.CreateTaskQueue();
    handle->InsertFence(Position::kNow);
    handle->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
    // Establishes that the post itself caused no wake-up, so a count of 1 after the replacement
    // can only come from the replacement.
    EXPECT_EQ(manager.schedule_work_calls(), 0) << c.name;
    handle->InsertFence(c.replacement);
    EXPECT_EQ(manager.schedule_work_calls(), c.wakes ? 1 : 0) << c.name;
    EXPECT_EQ(manager.RunUntilIdle(), c.runs) << c.name;
  }
}

class DelayedFenceTest : public TaskQueueTest {
 protected:
  // Static because it supplies the argument for the base constructor, which runs before any member
  // of this class could be used.
  static TaskQueue::Spec DelayedFenceSpec() {
    TaskQueue::Spec spec(kDefaultQueueName);
    spec.delayed_fence_allowed = true;
    return spec;
  }
  DelayedFenceTest() : TaskQueueTest(DelayedFenceSpec()) {}
};

// The fence time is 10 ms ahead. A task queued at 0 ms runs, the one queued at exactly 10 ms
// becomes the fence, so the boundary belongs to the blocked side, and the one queued at 11 ms
// waits behind it. A task that becomes the fence is itself held back, not dropped.
TEST_F(DelayedFenceTest, TheFirstTaskQueuedAtTheTimeBecomesTheFence) {
  const TickTime fence_time = now() + Ms(10);
  queue_->InsertFenceAt(fence_time);
  EXPECT_FALSE(queue_->HasActiveFence());
  Post("early");
  manager_.clock().Advance(Ms(10));
  Post("at the time");
  manager_.clock().Advance(Ms(1));
  // Active once the time has passed, before any task made it real.
  EXPECT_TRUE(queue_->HasActiveFence());
  EXPECT_FALSE(queue()->current_fence_for_testing());
  Post("late");

  // Running the queue is what turns the delayed fence into a real one: afterwards the delayed
  // fence is gone and a current fence stands in its place.
  EXPECT_EQ(manager_.RunUntilIdle(), 1);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"early"});
  EXPECT_FALSE(queue()->delayed_fence_for_testing());
  ASSERT_TRUE(queue()->current_fence_for_testing());
  EXPECT_TRUE(queue_->BlockedByFence());

  queue_->RemoveFence();
  EXPECT_EQ(manager_.RunUntilIdle(), 2);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"at the time", "late"}));
}

// For delayed tasks the due time is compared with the fence time, not the time of posting. With
// the fence at 5 ms, d1 due at 2 ms passes and d2 due at 6 ms becomes the fence, although both
// were posted before the fence was set.
TEST_F(DelayedFenceTest, ADelayedTaskDueAtOrAfterTheTimeBecomesTheFence) {
  runner()->PostDelayedTask(
      FROM_HERE, BindOnce([](std::vector<std::string>* log) { log->push_back("d1"); }, &log_),
      Ms(2));
  runner()->PostDelayedTask(
      FROM_HERE, BindOnce([](std::vector<std::string>* log) { log->push_back("d2"); }, &log_),
      Ms(6));
  queue_->InsertFenceAt(now() + Ms(5));
  // Makes both tasks due at once, so the fence has to separate them within a single batch.
  manager_.clock().Advance(Ms(6));
  EXPECT_EQ(manager_.RunUntilIdle(), 1);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"d1"});
  ASSERT_TRUE(queue()->current_fence_for_testing());
  // The fence made from d2 keeps a delayed run time in its task order. Run time is the second sort
  // key after the enqueue order, so tasks that share an enqueue order can still fall on different
  // sides of the fence.
  EXPECT_FALSE(queue()->current_fence_for_testing()->task_order().delayed_run_time().is_null());
  EXPECT_FALSE(queue()->delayed_fence_for_testing());
}

// Priorities ------------------------------------------------------------------

TEST_F(TaskQueueTest, Priorities) {
  EXPECT_EQ(queue_->GetQueuePriority(), manager_.GetDefaultPriority());

  // Setting the current priority does nothing: no enqueue order is drawn.
  const uint64_t before = manager_.GetNextSequenceNumber().value();
  queue_->SetQueuePriority(manager_.GetDefaultPriority());
  // Reading the sequence consumes a number, so an untouched sequence yields before + 1. A result
  // of before + 2 would mean that SetQueuePriority had drawn an order of its own.
  EXPECT_EQ(manager_.GetNextSequenceNumber().value(), before + 1);
  EXPECT_FALSE(queue()->WasBlockedOrLowPriority(EnqueueOrder::FromIntForTesting(before)));

  // Below the default every order counts as low priority.
  queue_->SetQueuePriority(3);
  EXPECT_EQ(queue_->GetQueuePriority(), 3);
  EXPECT_EQ(queue()->immediate_work_queue()->work_queue_set_index(), 3u);
  EXPECT_EQ(queue()->delayed_work_queue()->work_queue_set_index(), 3u);
  EXPECT_TRUE(queue()->WasBlockedOrLowPriority(EnqueueOrder::FromIntForTesting(before)));
  EXPECT_TRUE(queue()->WasBlockedOrLowPriority(manager_.GetNextSequenceNumber()));

  // Raised again: orders drawn before the raise still count, later ones not.
  queue_->SetQueuePriority(1);
  // Must be drawn after the priority is raised. The raise marks a point in the enqueue order
  // sequence, and this order has to fall past it to count as normal.
  const EnqueueOrder later = manager_.GetNextSequenceNumber();
  EXPECT_TRUE(queue()->WasBlockedOrLowPriority(EnqueueOrder::FromIntForTesting(before)));
  EXPECT_FALSE(queue()->WasBlockedOrLowPriority(later));

  // The selector serves the more urgent queue first.
  TaskQueue::Handle other = manager_.CreateTaskQueue();
  // Posted before the urgent task, so it is the older one. A selector that went by age alone would
  // choose it, which lets the last expectation show that priority outranks age.
  other->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  Post("urgent");
  manager_.ReloadEmptyWorkQueues();
  EXPECT_EQ(manager_.SelectWorkQueueToService(), queue()->immediate_work_queue());
}

// Observers and handlers --------------------------------------------------------

class RecordingObserver : public TaskQueue::TaskObserver {
 public:
  // With only a log and a name it just records. Given a queue and a second observer, it also
  // registers that observer from inside its first WillProcessTask call. All pointers are borrowed
  // and must outlive this object's use.
  explicit RecordingObserver(std::vector<std::string>* log, std::string name,
                             TaskQueueImpl* add_on_will = nullptr,
                             TaskQueue::TaskObserver* added = nullptr)
      : log_(log), name_(std::move(name)), add_on_will_(add_on_will), added_(added) {}
  void WillProcessTask(const Task&, bool was_blocked_or_low_priority) override {
    log_->push_back(name_ + " will " + (was_blocked_or_low_priority ? "blocked" : "plain"));
    // Adds to the queue's observer list while the queue is walking it, so the notification loop
    // has to tolerate growth during iteration.
    if (add_on_will_) add_on_will_->AddTaskObserver(std::exchange(added_, nullptr));
  }
  void DidProcessTask(const Task&) override { log_->push_back(name_ + " did"); }

 private:
  std::vector<std::string>* log_;
  std::string name_;
  TaskQueueImpl* add_on_will_;
  TaskQueue::TaskObserver* added_;
};

TEST_F(TaskQueueTest, TaskObserversAreToldInOrderIncludingOnesAddedMeanwhile) {
  RecordingObserver late(&log_, "late");
  RecordingObserver first(&log_, "first", queue(), &late);
  queue_->AddTaskObserver(&first);
  Post("x");
  manager_.ReloadEmptyWorkQueues();
  // The reference points into the work queue. It stays usable because the test calls the
  // notification methods directly and never runs or removes the task.
  const Task& task = *queue()->immediate_work_queue()->GetFrontTask();
  // The late observer is registered during this call and must still be told in the same round.
  // Otherwise it would receive a did without a matching will.
  queue()->NotifyWillProcessTask(task, true);
  queue()->NotifyDidProcessTask(task);
  EXPECT_EQ(TakeLog(),
            (std::vector<std::string>{"first will blocked", "late will blocked", "first did",
                                      "late did"}));
  // Both observers are locals, while the queue belongs to the fixture and lives longer, so they
  // have to be unregistered before the test returns.
  queue_->RemoveTaskObserver(&first);
  queue_->RemoveTaskObserver(&late);
  queue()->NotifyDidProcessTask(task);
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(TaskQueueTest, StartedAndCompletedHandlers) {
  EXPECT_FALSE(queue()->RequiresTaskTiming());
  Post("x");
  manager_.ReloadEmptyWorkQueues();
  const Task& task = *queue()->immediate_work_queue()->GetFrontTask();
  // Asks for wall time and no thread time, so start and end are read from the LazyNow alone.
  TaskTiming timing(true, false);
  LazyNow lazy_now(now());
  // Without handlers nothing runs.
  queue()->OnTaskStarted(task, timing);
  queue()->OnTaskCompleted(task, &timing, &lazy_now);

  queue_->SetOnTaskStartedHandler(BindRepeating(
      [](std::vector<std::string>* log, const Task&, const TaskTiming&) {
        log->push_back("started");
      },
      &log_));
  EXPECT_TRUE(queue()->RequiresTaskTiming());
  queue_->SetOnTaskCompletedHandler(BindRepeating(
      [](std::vector<std::string>* log, const Task&, TaskTiming* timing, LazyNow* lazy_now) {
        // The completed handler gets a mutable timing and ends it here, which is why the state is
        // kFinished afterwards. Ending it again would change nothing, since RecordTaskEnd returns
        // early once finished.
        timing->RecordTaskEnd(lazy_now);
        log->push_back("completed");
      },
      &log_));
  timing.RecordTaskStart(&lazy_now);
  queue()->OnTaskStarted(task, timing);
  queue()->OnTaskCompleted(task, &timing, &lazy_now);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"started", "completed"}));
  EXPECT_EQ(timing.state(), TaskTiming::State::kFinished);

  // A null callback uninstalls the handler. Either handler alone is enough to require timing, so
  // the requirement ends only when the second one is cleared too.
  queue_->SetOnTaskStartedHandler(TaskQueue::OnTaskStartedHandler());
  EXPECT_TRUE(queue()->RequiresTaskTiming());
  queue_->SetOnTaskCompletedHandler(TaskQueue::OnTaskCompletedHandler());
  EXPECT_FALSE(queue()->RequiresTaskTiming());
}

TEST_F(TaskQueueTest, OnTaskPostedHandlersRunOnThePostingThread) {
  struct Seen {
    // Guards the calls, which are appended on whichever thread posts: first the worker, later the
    // test thread.
    Lock lock;
    std::vector<std::pair<int, PlatformThreadId>> calls;
  } seen;
  auto handler = [&](int id) {
    return BindRepeating(
        [](Seen* seen, int id, const Task& task) {
          // The handler runs after the task has received its enqueue order, so it can already
          // identify the task by it.
          EXPECT_FALSE(task.enqueue_order.is_null());
          AutoLock lock(seen->lock);
          seen->calls.emplace_back(id, PlatformThread::CurrentId());
        },
        &seen, id);
  };
  std::unique_ptr<TaskQueue::OnTaskPostedHandle> one = queue_->AddOnTaskPostedHandler(handler(1));
  std::unique_ptr<TaskQueue::OnTaskPostedHandle> two = queue_->AddOnTaskPostedHandler(handler(2));
  EXPECT_EQ(queue()->on_task_posted_handler_count_for_testing(), 2u);

  base::test::TaskRunnerThread worker;
  // The expectations below need the post to have finished, hence the wait. The posted task itself
  // never has to run, because the handlers fire on posting.
  worker.RunAndWait(BindOnce(
      [](RefPtr<SingleThreadTaskRunner> runner) { runner->PostTask(FROM_HERE, BindOnce([] {})); },
      runner()));
  {
    AutoLock lock(seen.lock);
    ASSERT_EQ(seen.calls.size(), 2u);
    for (const auto& [id, thread] : seen.calls) EXPECT_EQ(thread, worker.thread_id()) << id;
    // Clears the two recorded calls so that the next post is counted alone.
    seen.calls.clear();
  }

  // Dropping a handle removes exactly its handler.
  one.reset();
  EXPECT_EQ(queue()->on_task_posted_handler_count_for_testing(), 1u);
  Post("x");
  {
    AutoLock lock(seen.lock);
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.calls[0].first, 2);
  }
  // A handle that outlives its queue does not touch it.
  TaskQueueImpl* impl = queue();
  // Releasing the handle unregisters the queue and drops the remaining handler. The saved pointer
  // is still readable because the manager keeps the unregistered queue.
  queue_.reset();
  EXPECT_EQ(impl->on_task_posted_handler_count_for_testing(), 0u);
  two.reset();
}

TEST_F(TaskQueueTest, Voters) {
  std::unique_ptr<TaskQueue::QueueEnabledVoter> voter = queue_->CreateQueueEnabledVoter();
  std::unique_ptr<TaskQueue::QueueEnabledVoter> another = queue_->CreateQueueEnabledVoter();
  // A new voter starts with a vote for enabling, so creating voters does not change whether the
  // queue is enabled.
  EXPECT_TRUE(voter->vote());
  EXPECT_EQ(queue()->voter_count_for_testing(), 2);
  EXPECT_EQ(queue()->enabled_voter_count_for_testing(), 2);
  EXPECT_TRUE(queue_->IsQueueEnabled());
  // A voter needs a live queue.
  EXPECT_DEATH(TaskQueue::QueueEnabledVoter{WeakPointer<TaskQueueImpl>()}, "");
}

// Snapshots -------------------------------------------------------------------

TEST_F(TaskQueueTest, SnapshotKeys) {
  // The keys of a registered queue without delayed tasks or fence, in ascending order as the
  // dictionary yields them. The two any_thread_ names really have no separator before their last
  // word.
  const std::vector<std::string> always = {
      "any_thread_.immediate_incoming_queuecapacity",
      "any_thread_.immediate_incoming_queuesize",
      "delayed_incoming_queue_size",
      "delayed_work_queue_capacity",
      "delayed_work_queue_size",
      "enabled",
      "immediate_work_queue_capacity",
      "immediate_work_queue_size",
      "name",
      "priority",
      "task_queue_id",
  };
  EXPECT_EQ(Keys(queue()->AsValue(now(), false)), always);

  // With a delayed task, a fence and a delayed fence, verbose.
  runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), Ms(250));
  Post("x");
  queue_->InsertFence(Position::kNow);
  ValueDict fenced = queue()->AsValue(now(), false);
  EXPECT_EQ(Find(fenced, "delay_to_next_task_ms")->GetDouble(), 250.0);
  const ValueDict& fence = Find(fenced, "current_fence")->GetDict();
  EXPECT_EQ(Keys(fence), (std::vector<std::string>{"activated_in_wake_up", "enqueue_order"}));
  EXPECT_FALSE(Find(fence, "activated_in_wake_up")->GetBool());
  EXPECT_EQ(Find(fenced, "any_thread_.immediate_incoming_queuesize")->GetInt(), 1);
  EXPECT_EQ(Find(fenced, "delayed_incoming_queue_size")->GetInt(), 1);
  EXPECT_EQ(Find(fenced, "priority")->GetInt(), manager_.GetDefaultPriority());
  EXPECT_EQ(*fenced.LookupString("name"), "DEFAULT_TQ");
  // The id is the queue's address in lower-case hexadecimal, which differs between runs, so the
  // expected text is built here. At most 16 digits and a terminator are written, well within the
  // 32 characters.
  EXPECT_EQ(*fenced.LookupString("task_queue_id"),
            "0x" + [&] {
              char text[32];
              snprintf(text, sizeof(text), "%llx",
                       static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(queue())));
              return std::string(text);
            }());

  // Setting a delayed fence drops the one inserted at kNow, which is why current_fence is absent
  // from the keys expected below. The fence distance is reported in seconds, so 1500 ms reads 1.5,
  // while the delay to the next task is in milliseconds.
  queue_->InsertFenceAt(now() + Ms(1500));
  ValueDict verbose = queue()->AsValue(now(), true);
  EXPECT_EQ(Find(verbose, "delayed_fence_seconds_from_now")->GetDouble(), 1.5);
  std::vector<std::string> expected = always;
  for (const char* key : {"delay_to_next_task_ms", "delayed_fence_seconds_from_now",
                          "delayed_incoming_queue", "delayed_work_queue",
                          "immediate_incoming_queue", "immediate_work_queue"}) {
    expected.push_back(key);
  }
  // The extra keys were appended at the end, so the list is sorted again to match the dictionary's
  // order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Keys(verbose), expected);
  EXPECT_EQ(Find(verbose, "immediate_incoming_queue")->GetList().size(), 1u);
  EXPECT_EQ(Find(verbose, "delayed_incoming_queue")->GetList().size(), 1u);

  // Unregistered: the name and the mark, nothing else.
  TaskQueueImpl* impl = queue();
  // After the release queue() has nothing to go through, hence the pointer saved above. The
  // verbose flag makes no difference for an unregistered queue.
  queue_.reset();
  ValueDict unregistered = impl->AsValue(now(), true);
  EXPECT_EQ(Keys(unregistered), (std::vector<std::string>{"name", "unregistered"}));
  EXPECT_TRUE(Find(unregistered, "unregistered")->GetBool());
}

TEST_F(TaskQueueTest, TaskSnapshots) {
  runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), Ms(20));
  Post("x");
  // Moves only x into the work queue. The other task is not due for 20 ms and stays in the delayed
  // incoming queue, where it is read further down.
  manager_.ReloadEmptyWorkQueues();
  const TickTime at = now();

  const Task& immediate = *queue()->immediate_work_queue()->GetFrontTask();
  ValueDict immediate_state = queue()->TaskAsValue(immediate, at);
  EXPECT_EQ(Keys(immediate_state),
            (std::vector<std::string>{"delayed_run_time", "delayed_run_time_milliseconds_from_now",
                                      "enqueue_order", "is_cancelled", "is_high_res", "nestable",
                                      "posted_from", "sequence_num"}));
  // The snapshot holds a 32-bit integer, so the 64-bit enqueue order is compared after the same
  // narrowing.
  EXPECT_EQ(Find(immediate_state, "enqueue_order")->GetInt(),
            static_cast<int32_t>(immediate.enqueue_order.value()));
  // An immediate task has no run time, and the snapshot reports 0 rather than a distance computed
  // from a null time.
  EXPECT_EQ(Find(immediate_state, "delayed_run_time_milliseconds_from_now")->GetDouble(), 0.0);
  EXPECT_EQ(*immediate_state.LookupString("posted_from"), immediate.posted_from.ToString());

  // A delayed task not yet moved has no enqueue order.
  const Task& delayed = queue()->delayed_incoming_queue_for_testing().top();
  ValueDict delayed_state = queue()->TaskAsValue(delayed, at);
  EXPECT_FALSE(Find(delayed_state, "enqueue_order"));
  EXPECT_EQ(Find(delayed_state, "delayed_run_time_milliseconds_from_now")->GetDouble(), 20.0);
  EXPECT_EQ(Find(delayed_state, "delayed_run_time")->GetDouble(),
            static_cast<double>(delayed.delayed_run_time.ToMicroseconds()) / 1000.0);
  EXPECT_FALSE(Find(delayed_state, "is_cancelled")->GetBool());
}

TEST_F(TaskQueueTest, QueueSizeCounter) {
  // Starts before the posts so that both counter samples are captured. Each post emits one event
  // named after the queue, and the second carries the size 2.
  base::test::TestTraceSession session({"disabled-by-default-sequence_manager"});
  Post("x");
  Post("y");
  std::vector<base::test::TraceEventRecord> events =
      base::test::EventsNamed(session.Stop(), "DEFAULT_TQ");
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[1].legacy_event);
  EXPECT_EQ(events[1].legacy_event->phase, 'C');
  const base::test::DebugAnnotationRecord* value = events[1].FindAnnotation("value");
  ASSERT_TRUE(value);
  // The value may be recorded as unsigned or signed, so both are tried. The fallback of -1 can
  // never equal 2, so a missing number fails the check.
  EXPECT_EQ(value->uint_value.value_or(value->int_value.value_or(-1)), 2u);
}

// Handles and names ---------------------------------------------------------

TEST_F(TaskQueueTest, AHandleHandsARegisteredQueueToItsManager) {
  EXPECT_EQ(manager_.unregistered_queues(), 0);
  // Moving transfers the duty to release the queue. The emptied source must not unregister
  // anything, so the count reaches 1 only when the new holder is reset.
  TaskQueue::Handle moved = std::move(queue_);
  EXPECT_FALSE(queue_);
  ASSERT_TRUE(moved);
  TaskQueueImpl* impl = FakeSequenceManager::Impl(moved);
  moved.reset();
  EXPECT_FALSE(moved);
  EXPECT_EQ(manager_.unregistered_queues(), 1);
  EXPECT_TRUE(impl->IsUnregistered());
  moved.reset();  // nothing held: nothing happens
}

// Values outside the known names, negative or too large, share one fallback text instead of
// indexing past a table.
TEST(QueueNameTest, Names) {
  struct Case {
    QueueName name;
    const char* text;
  } cases[] = {
      {0, "UNKNOWN_TQ"},
      {1, "DEFAULT_TQ"},
      {-1, "PBZERO_UNKNOWN_ENUM_VALUE"},
      {57, "PBZERO_UNKNOWN_ENUM_VALUE"},
  };
  for (const Case& c : cases) EXPECT_STREQ(QueueNameToString(c.name), c.text) << c.name;
}

}  // namespace
}  // namespace base::sequence_manager
