/*
 * Checks the order, the reported positions, the high-resolution count and the moment of
 * destruction in DelayedIncomingQueue. A TrackedTask builds a task whose sequence number is its id
 * and keeps the delegate that is told the task's position, so a map from id to TrackedTask serves
 * as the model of a queue. ExpectConsistent compares a queue with such a map, while TakeAll and
 * ArrayOrder turn a queue into a list of sequence numbers. In the tests that use both, the map is
 * declared before the queue and so outlives it.
 */
#include "base/task/sequence_manager/delayed_incoming_queue.h"

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/weak_pointer.h"
#include "base/task/sequence_manager/delayed_task_handle_delegate.h"
#include "base/task/sequence_manager/test/fake_task_queue.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::MakeTestTask;
using test::T;

constexpr DelayPolicy kNoSooner = DelayPolicy::kFlexibleNoSooner;
constexpr DelayPolicy kPreferEarly = DelayPolicy::kFlexiblePreferEarly;
constexpr DelayPolicy kPrecise = DelayPolicy::kPrecise;

// Empties the queue, so checks of its positions or array order must come first.
std::vector<int32_t> TakeAll(DelayedIncomingQueue& queue) {
  std::vector<int32_t> order;
  while (!queue.empty()) order.push_back(queue.take_top().sequence_num);
  return order;
}

// Array order is sorted only from parent to child, not from slot to slot; the queue is left
// unchanged.
std::vector<int32_t> ArrayOrder(const DelayedIncomingQueue& queue) {
  std::vector<int32_t> order;
  for (const Task& task : queue) order.push_back(task.sequence_num);
  return order;
}

TEST(DelayedIncomingQueueTest, TasksLeaveByLatestRunTimeThenSequence) {
  struct Push {
    int64_t run_time_us;
    int64_t leeway_us;
    DelayPolicy policy;
    uint64_t sequence;
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    std::vector<int32_t> order;
  };
  // Latest run times explain the expected orders. In the second case task 2 has 100000 + 10000 =
  // 110000, against 105000 for the precise task 3. In the third, task 3 is at 99000, tasks 2 and 4
  // are both at 100000 and fall back to their sequence numbers, and the no-sooner task 1 is at
  // 110000.
  const Case cases[] = {
      {"equal run times leave in sequence order",
       {{100, 0, kNoSooner, 5}, {100, 0, kNoSooner, 3}, {100, 0, kNoSooner, 4}},
       {3, 4, 5}},
      {"a no-sooner task's leeway counts",
       {{100000, 10000, kNoSooner, 2}, {105000, 10000, kPrecise, 3}},
       {3, 2}},
      {"a prefer-early task sorts at its run time",
       {{100000, 10000, kPreferEarly, 2}, {99000, 0, kPrecise, 3}, {100000, 0, kNoSooner, 4},
        {100000, 10000, kNoSooner, 1}},
       {3, 2, 4, 1}},
      {"a precise task ignores its leeway",
       {{200, 500, kPrecise, 7}, {300, 0, kNoSooner, 6}},
       {7, 6}},
      {"many, pushed in reverse",
       {{90, 0, kNoSooner, 9}, {80, 0, kNoSooner, 8}, {70, 0, kNoSooner, 7}, {60, 0, kNoSooner, 6},
        {50, 0, kNoSooner, 5}, {40, 0, kNoSooner, 4}, {30, 0, kNoSooner, 3}},
       {3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DelayedIncomingQueue queue;
    for (const Push& push : c.pushes) {
      queue.push(MakeTestTask({.sequence_order = push.sequence,
                               .delayed_run_time = T(push.run_time_us),
                               .leeway = TimeSpan::FromMicroseconds(push.leeway_us),
                               .delay_policy = push.policy}));
    }
    EXPECT_EQ(queue.size(), c.pushes.size());
    EXPECT_EQ(TakeAll(queue), c.order);
  }
}

// A task with a handle delegate and a closure that can be cancelled on its
// own.
struct TrackedTask {
  struct Receiver {
    void Run() {}
    // Weak pointers refer to this object, so an entry must not change its address; the tests hold
    // entries by unique_ptr. InvalidateAll makes the closure bound to it report itself cancelled.
    WeakPointerFactory<Receiver> weak_factory{this};
  };

  explicit TrackedTask(int id)
      : id(id), delegate(std::make_unique<DelayedTaskHandleDelegate>(nullptr)) {}

  Task Make(int64_t run_time_us, int64_t leeway_us, DelayPolicy policy, bool high_res) {
    return MakeTestTask({.sequence_order = static_cast<uint64_t>(id),
                         .delayed_run_time = T(run_time_us),
                         .leeway = TimeSpan::FromMicroseconds(leeway_us),
                         .delay_policy = policy,
                         .high_res = high_res,
                         .delegate = delegate->GetWeakPtr()},
                        BindOnce(&Receiver::Run, receiver.weak_factory.GetWeakPointer()));
  }

  int id;
  std::unique_ptr<DelayedTaskHandleDelegate> delegate;
  Receiver receiver;
  // Filled in by the random test before the push, because it needs the sort key after the task has
  // been moved into the queue.
  TickTime latest;
  bool high_res = false;
};

// Walks the queue and not the map, so a caller that needs both to hold the same tasks must also
// compare their sizes. An id absent from `tracked` makes `at` throw.
void ExpectConsistent(const DelayedIncomingQueue& queue,
                      const std::map<int, std::unique_ptr<TrackedTask>>& tracked) {
  for (size_t i = 0; i < queue.size(); ++i) {
    const Task& task = queue.at_for_testing(i);
    const TrackedTask& entry = *tracked.at(task.sequence_num);
    ASSERT_EQ(entry.delegate->GetHeapHandle(), HeapHandle(static_cast<int64_t>(i)));
    if (i == 0) continue;
    const Task& parent = queue.at_for_testing((i - 1) / 2);
    ASSERT_FALSE(std::make_tuple(task.latest_delayed_run_time(), task.sequence_num) <
                 std::make_tuple(parent.latest_delayed_run_time(), parent.sequence_num))
        << "at " << i;
  }
}

// Pushes, top removals, removals at the positions the handles know, and
// sweeps of randomly cancelled closures, against a reference map. After every
// step the heap order holds, every delegate knows its task's position, the
// top is the model's smallest, and the high-resolution count is right.
TEST(DelayedIncomingQueueTest, MatchesAReferenceModelUnderRandomOperations) {
  std::mt19937 random(4242);
  std::map<int, std::unique_ptr<TrackedTask>> in_queue;
  DelayedIncomingQueue queue;
  int next_id = 1;
  const DelayPolicy policies[] = {kNoSooner, kPreferEarly, kPrecise};

  for (int step = 0; step < 3000; ++step) {
    // Of the ten draws, 0 to 4 push, 5 and 6 take the top, 7 and 8 remove by position, and 9
    // sweeps. An empty queue gets a push whatever the draw, since taking and removing need an
    // entry.
    const unsigned op = random() % 10;
    if (op < 5 || in_queue.empty()) {
      auto tracked = std::make_unique<TrackedTask>(next_id++);
      const DelayPolicy policy = policies[random() % 3];
      tracked->high_res = random() % 4 == 0;
      // Run times are multiples of 1000 and leeways are 0, 500 or 1000, so keys can tie: a
      // no-sooner task at 3000 with leeway 1000 meets one at 4000 without leeway, and the sequence
      // number decides.
      Task task = tracked->Make(1000 * (random() % 20), 500 * (random() % 3), policy,
                                tracked->high_res);
      tracked->latest = task.latest_delayed_run_time();
      queue.push(std::move(task));
      in_queue.emplace(tracked->id, std::move(tracked));
    } else if (op < 7) {
      // The model's smallest (latest run time, sequence) must be the top.
      auto smallest = in_queue.begin();
      for (auto it = in_queue.begin(); it != in_queue.end(); ++it) {
        if (std::make_tuple(it->second->latest, it->first) <
            std::make_tuple(smallest->second->latest, smallest->first)) {
          smallest = it;
        }
      }
      ASSERT_EQ(queue.top().sequence_num, smallest->first);
      const Task taken = queue.take_top();
      ASSERT_EQ(taken.sequence_num, smallest->first);
      // `taken` is still alive here, so it was the removal, not the task's destruction, that
      // cleared the position.
      ASSERT_FALSE(smallest->second->delegate->GetHeapHandle().IsValid());
      in_queue.erase(smallest);
    } else if (op < 9) {
      auto victim = in_queue.begin();
      std::advance(victim, random() % in_queue.size());
      const Task removed = queue.remove(victim->second->delegate->GetHeapHandle());
      ASSERT_EQ(removed.sequence_num, victim->first);
      ASSERT_FALSE(victim->second->delegate->GetHeapHandle().IsValid());
      in_queue.erase(victim);
    } else {
      // Keeps the invalidated entries alive past the sweep, so that their delegates can still be
      // asked for a position.
      std::vector<std::unique_ptr<TrackedTask>> swept;
      for (auto it = in_queue.begin(); it != in_queue.end();) {
        if (random() % 3 == 0) {
          it->second->receiver.weak_factory.InvalidateAll();
          swept.push_back(std::move(it->second));
          it = in_queue.erase(it);
        } else {
          ++it;
        }
      }
      queue.SweepCancelledTasks();
      for (const auto& gone : swept) ASSERT_FALSE(gone->delegate->GetHeapHandle().IsValid());
    }

    ASSERT_EQ(queue.size(), in_queue.size());
    ExpectConsistent(queue, in_queue);
    int high_res = 0;
    for (const auto& [id, tracked] : in_queue) high_res += tracked->high_res ? 1 : 0;
    ASSERT_EQ(queue.pending_high_res_tasks_for_testing(), high_res);
    ASSERT_EQ(queue.has_pending_high_resolution_tasks(), high_res != 0);
  }
}

TEST(DelayedIncomingQueueTest, ASweepThatRemovesNothingRewritesNothing) {
  std::map<int, std::unique_ptr<TrackedTask>> tracked;
  DelayedIncomingQueue queue;
  for (int id = 1; id <= 9; ++id) {
    tracked.emplace(id, std::make_unique<TrackedTask>(id));
    // The nine ids share five run times (2000, 4000, 1000, 3000 and 0, then the first four again),
    // so there are ties and the array differs from push order.
    queue.push(tracked.at(id)->Make(1000 * ((id * 7) % 5), 0, kNoSooner, false));
  }
  const std::vector<int32_t> before = ArrayOrder(queue);
  // Positions nobody would write: any rewrite shows.
  for (auto& [id, entry] : tracked) entry->delegate->SetHeapHandle(HeapHandle(1000 + id));

  queue.SweepCancelledTasks();
  EXPECT_EQ(ArrayOrder(queue), before);
  for (auto& [id, entry] : tracked) {
    EXPECT_EQ(entry->delegate->GetHeapHandle(), HeapHandle(1000 + id));
  }
}

TEST(DelayedIncomingQueueTest, ASweepRebuildsTheHeapBeforeDestroyingTheCancelledTasks) {
  struct Probe {
    Probe(const DelayedIncomingQueue* queue, std::vector<size_t>* sizes)
        : queue(queue), sizes(sizes) {}
    // Runs when the closure that owns the probe is destroyed, and records how many tasks the queue
    // holds at that moment.
    ~Probe() { sizes->push_back(queue->size()); }
    const DelayedIncomingQueue* queue;
    std::vector<size_t>* sizes;
  };
  struct Receiver {
    void Run(std::unique_ptr<Probe>) {}
    WeakPointerFactory<Receiver> weak_factory{this};
  };
  // Shared by the four tasks to be cancelled: a single InvalidateAll cancels them together, while
  // the other entries' own receivers stay valid.
  Receiver doomed;
  std::vector<size_t> sizes_at_destruction;
  std::map<int, std::unique_ptr<TrackedTask>> tracked;
  DelayedIncomingQueue queue;
  for (int id = 1; id <= 12; ++id) {
    tracked.emplace(id, std::make_unique<TrackedTask>(id));
    // Ids 3, 6, 9 and 12 get a probe and the high-resolution mark. Run times fall as ids rise, so
    // id 12, at 1000, is the top of the heap and is among the cancelled.
    if (id % 3 == 0) {
      queue.push(MakeTestTask(
          {.sequence_order = static_cast<uint64_t>(id),
           .delayed_run_time = T(1000 * (13 - id)),
           .high_res = true,
           .delegate = tracked.at(id)->delegate->GetWeakPtr()},
          BindOnce(&Receiver::Run, doomed.weak_factory.GetWeakPointer(),
                   std::make_unique<Probe>(&queue, &sizes_at_destruction))));
    } else {
      queue.push(tracked.at(id)->Make(1000 * (13 - id), 0, kNoSooner, false));
    }
  }
  EXPECT_EQ(queue.pending_high_res_tasks_for_testing(), 4);
  doomed.weak_factory.InvalidateAll();
  queue.SweepCancelledTasks();

  // All four probes saw 12 - 4 = 8 tasks, so none was destroyed while the array still had slots
  // for the cancelled ones.
  EXPECT_EQ(sizes_at_destruction, std::vector<size_t>(4, 8u));
  EXPECT_EQ(queue.size(), 8u);
  EXPECT_FALSE(queue.has_pending_high_resolution_tasks());
  for (int id = 3; id <= 12; id += 3) {
    EXPECT_FALSE(tracked.at(id)->delegate->GetHeapHandle().IsValid());
    tracked.erase(id);
  }
  ExpectConsistent(queue, tracked);
  EXPECT_EQ(TakeAll(queue), std::vector<int32_t>({11, 10, 8, 7, 5, 4, 2, 1}));
}

TEST(DelayedIncomingQueueTest, MovingAQueueClearsTheDestinationsOwnTasks) {
  std::map<int, std::unique_ptr<TrackedTask>> tracked;
  for (int id = 1; id <= 6; ++id) tracked.emplace(id, std::make_unique<TrackedTask>(id));
  DelayedIncomingQueue destination;
  DelayedIncomingQueue source;
  for (int id = 1; id <= 3; ++id) {
    destination.push(tracked.at(id)->Make(100 * id, 0, kNoSooner, false));
  }
  for (int id = 4; id <= 6; ++id) source.push(tracked.at(id)->Make(100 * id, 0, kNoSooner, true));

  destination = std::move(source);
  for (int id = 1; id <= 3; ++id) {
    EXPECT_FALSE(tracked.at(id)->delegate->GetHeapHandle().IsValid());
    tracked.erase(id);
  }
  EXPECT_TRUE(source.empty());
  EXPECT_FALSE(source.has_pending_high_resolution_tasks());
  // The count is the one taken from the source: its three tasks were high-resolution, the
  // destination's own were not.
  EXPECT_EQ(destination.pending_high_res_tasks_for_testing(), 3);
  ExpectConsistent(destination, tracked);
  // The source was filled in ascending run time, so no push moved a task, and the assignment takes
  // the array as it is.
  EXPECT_EQ(ArrayOrder(destination), std::vector<int32_t>({4, 5, 6}));

  // Destroying a queue clears the positions its tasks' delegates hold.
  {
    DelayedIncomingQueue doomed;
    // The entries left in `tracked` outlive `doomed`, so their delegates can be asked after its
    // destructor has run.
    doomed = std::move(destination);
  }
  for (auto& [id, entry] : tracked) EXPECT_FALSE(entry->delegate->GetHeapHandle().IsValid());
}

TEST(DelayedIncomingQueueTest, HeapMisuseStops) {
  DelayedIncomingQueue queue;
  Task without_closure = MakeTestTask({.sequence_order = 2, .delayed_run_time = T(10)});
  without_closure.task.Reset();
  // EXPECT_DEATH runs its statement in a child process, so in this process the queue is unchanged
  // and still empty for the next push.
  EXPECT_DEATH(queue.push(std::move(without_closure)), "");
  queue.push(MakeTestTask({.sequence_order = 3, .delayed_run_time = T(10)}));
  // Position 1 is the first one past the end of a queue with one task.
  EXPECT_DEATH(queue.remove(HeapHandle(1)), "");
  EXPECT_DEATH(queue.remove(HeapHandle::Invalid()), "");
  queue.take_top();
  EXPECT_DEATH(queue.top(), "");
}

}  // namespace
}  // namespace base::sequence_manager
