#include "base/task/observer_list_thread_safe.h"

#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/test/stub_task_runner.h"
#include "base/task/test/task_runner_thread.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Queues what is posted to it; the test runs the tasks by hand, on its own
// thread. Counts its destruction.
class ManualTaskRunner : public test::StubTaskRunner<SequencedTaskRunner> {
 public:
  using StubTaskRunner::StubTaskRunner;

  bool PostDelayedTask(const SourceLocation& from_here, OnceClosure task, TimeSpan) override {
    posted_from.push_back(from_here);
    tasks_.push_back(std::move(task));
    return true;
  }
  bool RunsTasksInCurrentSequence() const override { return true; }

  size_t pending() const { return tasks_.size(); }
  // Runs the queued tasks, and those they post, in order.
  void RunAll() {
    while (!tasks_.empty()) {
      OnceClosure task = std::move(tasks_.front());
      tasks_.pop_front();
      std::move(task).Run();
    }
  }

  std::vector<SourceLocation> posted_from;

 private:
  ~ManualTaskRunner() override = default;

  std::deque<OnceClosure> tasks_;
};

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnValue(int value) = 0;
};

using List = ObserverListThreadSafe<Observer>;

// Records each value with the thread it arrived on; may run an extra step
// inside the call.
class RecordingObserver : public Observer {
 public:
  struct Call {
    int value;
    PlatformThreadId thread;
  };

  void OnValue(int value) override {
    {
      AutoLock hold(lock_);
      calls_.push_back({value, PlatformThread::CurrentId()});
    }
    if (on_value) on_value();
  }

  std::vector<Call> calls() const {
    AutoLock hold(lock_);
    return calls_;
  }
  std::vector<int> values() const {
    std::vector<int> values;
    for (const Call& call : calls()) values.push_back(call.value);
    return values;
  }

  // Run inside OnValue (on the delivering thread), when set.
  std::function<void()> on_value;

 private:
  mutable Lock lock_;
  std::vector<Call> calls_;
};

List::NotificationCallback ValueCallback(int value) {
  return BindRepeating([](int v, Observer* observer) { observer->OnValue(v); }, value);
}

// A thread with a hand-run default runner: the test's own.
class ObserverListThreadSafeTest : public testing::Test {
 protected:
  RefPtr<ManualTaskRunner> runner_ = MakeRefCounted<ManualTaskRunner>();
  SequencedTaskRunner::CurrentDefaultScope scope_{runner_};
};

TEST_F(ObserverListThreadSafeTest, AddAnswersWhetherTheListHadEntriesAndIdsCountUp) {
  RefPtr<List> list = MakeRefCounted<List>();
  RecordingObserver a, b, absent;
  EXPECT_FALSE(list->AddObserver(&a));
  EXPECT_EQ(list->RegistrationIdForTesting(&a), 1u);
  EXPECT_TRUE(list->AddObserver(&b));
  EXPECT_EQ(list->RegistrationIdForTesting(&b), 2u);

  // Removing an observer that is not listed changes nothing.
  list->RemoveObserver(&absent);
  EXPECT_EQ(list->RegistrationIdForTesting(&a), 1u);
  EXPECT_EQ(list->RegistrationIdForTesting(&b), 2u);
  EXPECT_EQ(list->RegistrationIdForTesting(&absent), 0u);

  list->RemoveObserver(&a);
  list->RemoveObserver(&b);
  EXPECT_EQ(list->RegistrationIdForTesting(&a), 0u);
  // Empty again; ids keep counting.
  EXPECT_FALSE(list->AddObserver(&a));
  EXPECT_EQ(list->RegistrationIdForTesting(&a), 3u);
  // A re-add of the only observer finds the list not empty.
  EXPECT_TRUE(list->AddObserver(&a));
  EXPECT_EQ(list->RegistrationIdForTesting(&a), 4u);
}

TEST_F(ObserverListThreadSafeTest, NotifyPostsOneDeliveryPerObserverFromTheGivenLocation) {
  RefPtr<List> list = MakeRefCounted<List>();
  RecordingObserver a, b;
  list->AddObserver(&a);
  list->AddObserver(&b);
  const SourceLocation from = FROM_HERE;
  list->Notify(from, ValueCallback(7));
  // Nothing runs inline.
  EXPECT_TRUE(a.calls().empty());
  ASSERT_EQ(runner_->pending(), 2u);
  EXPECT_EQ(runner_->posted_from, (std::vector<SourceLocation>{from, from}));
  runner_->RunAll();
  EXPECT_EQ(a.values(), std::vector<int>{7});
  EXPECT_EQ(b.values(), std::vector<int>{7});
}

// A delivery checks the registration it was posted for when it runs.
TEST_F(ObserverListThreadSafeTest, PendingDeliveriesToRemovedOrReaddedObserversDoNothing) {
  RefPtr<List> list = MakeRefCounted<List>();
  RecordingObserver removed, readded, kept;
  list->AddObserver(&removed);
  list->AddObserver(&readded);
  list->AddObserver(&kept);
  list->Notify(FROM_HERE, ValueCallback(1));
  list->RemoveObserver(&removed);
  EXPECT_TRUE(list->AddObserver(&readded));  // one entry, newer id
  list->Notify(FROM_HERE, ValueCallback(2));
  runner_->RunAll();
  EXPECT_TRUE(removed.calls().empty());
  EXPECT_EQ(readded.values(), std::vector<int>{2});
  EXPECT_EQ(kept.values(), (std::vector<int>{1, 2}));
}

TEST_F(ObserverListThreadSafeTest, TheDeliveringThreadKnowsItsCurrentNotification) {
  RefPtr<List> list = MakeRefCounted<List>();
  RecordingObserver observer;
  const SourceLocation from = FROM_HERE;
  // The record lives only during the delivery: copy what it says.
  const internal::ObserverListThreadSafeBase* seen_list = nullptr;
  SourceLocation seen_from;
  observer.on_value = [&] {
    const auto* current = List::CurrentNotification();
    ASSERT_NE(current, nullptr);
    seen_list = current->observer_list.get();
    seen_from = current->from_here;
  };
  list->AddObserver(&observer);
  list->Notify(from, ValueCallback(1));
  EXPECT_EQ(List::CurrentNotification(), nullptr);
  runner_->RunAll();
  EXPECT_EQ(seen_list, list.get());
  EXPECT_EQ(seen_from, from);
  EXPECT_EQ(List::CurrentNotification(), nullptr);  // restored after the delivery
}

// An observer added from inside a delivery, on the delivering thread.
struct AddDuringNotificationCase {
  const char* name;
  ObserverListPolicy policy;
  bool add_to_other_list;
  bool newcomer_notified;
};

class AddDuringNotificationTest : public ObserverListThreadSafeTest,
                                  public testing::WithParamInterface<AddDuringNotificationCase> {};

TEST_P(AddDuringNotificationTest, NewcomerGetsTheNotificationOnlyUnderPolicyZeroOfTheSameList) {
  const AddDuringNotificationCase& c = GetParam();
  RefPtr<List> list = MakeRefCounted<List>(c.policy);
  RefPtr<List> other = MakeRefCounted<List>(c.policy);
  RecordingObserver first, newcomer;
  std::vector<const char*> order;
  first.on_value = [&] {
    order.push_back("first");
    (c.add_to_other_list ? other : list)->AddObserver(&newcomer);
    // The newcomer is told later, never inside this call.
    EXPECT_TRUE(newcomer.calls().empty());
  };
  newcomer.on_value = [&] {
    order.push_back("newcomer");
    // It arrives as the same notification.
    EXPECT_EQ(List::CurrentNotification()->observer_list.get(), list.get());
  };
  list->AddObserver(&first);
  const SourceLocation from = FROM_HERE;
  list->Notify(from, ValueCallback(5));
  runner_->RunAll();
  first.on_value = nullptr;
  if (c.newcomer_notified) {
    EXPECT_EQ(newcomer.values(), std::vector<int>{5});
    EXPECT_EQ(order, (std::vector<const char*>{"first", "newcomer"}));
    // Posted from the notification's location.
    ASSERT_EQ(runner_->posted_from.size(), 2u);
    EXPECT_EQ(runner_->posted_from[1], from);
  } else {
    EXPECT_TRUE(newcomer.calls().empty());
    EXPECT_EQ(runner_->posted_from.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddDuringNotificationTest,
    testing::Values(
        AddDuringNotificationCase{"AllObservers", ObserverListPolicy::kAllObservers, false, true},
        AddDuringNotificationCase{"ExistingOnly", ObserverListPolicy::kExistingObserversOnly,
                                  false, false},
        AddDuringNotificationCase{"OtherList", ObserverListPolicy::kAllObservers, true, false}),
    [](const testing::TestParamInfo<AddDuringNotificationCase>& info) {
      return std::string(info.param.name);
    });

TEST(ObserverListThreadSafeRunnerTest, EntriesHoldTheirRunnersUntilRemovedOrTheListGoes) {
  int first_destroyed = 0;
  int second_destroyed = 0;
  RefPtr<List> list = MakeRefCounted<List>();
  RecordingObserver a, b;
  {
    RefPtr<ManualTaskRunner> first = MakeRefCounted<ManualTaskRunner>(&first_destroyed);
    SequencedTaskRunner::CurrentDefaultScope scope(first);
    list->AddObserver(&a);
    list->AddObserver(&b);
  }
  EXPECT_EQ(first_destroyed, 0);
  {
    // Re-adding `a` elsewhere releases its old runner (b still holds it).
    RefPtr<ManualTaskRunner> second = MakeRefCounted<ManualTaskRunner>(&second_destroyed);
    SequencedTaskRunner::CurrentDefaultScope scope(second);
    list->AddObserver(&a);
  }
  list->RemoveObserver(&b);
  EXPECT_EQ(first_destroyed, 1);
  EXPECT_EQ(second_destroyed, 0);
  list.reset();
  EXPECT_EQ(second_destroyed, 1);
}

TEST(ObserverListThreadSafeDeathTest, AddingOnAThreadWithoutADefaultRunnerStopsTheProcess) {
  RefPtr<List> list = MakeRefCounted<List>();
  RecordingObserver observer;
  EXPECT_DEATH(list->AddObserver(&observer), "");
}

// Observers on several worker threads, notified from a thread that has no
// runner at all.
TEST(ObserverListThreadSafeThreadsTest, EachObserverIsNotifiedOnItsOwnSequence) {
  constexpr int kWorkers = 3;
  constexpr int kNotifications = 20;
  RefPtr<List> list = MakeRefCounted<List>();
  // Declared first, so that the workers stop before the observers go.
  std::vector<std::unique_ptr<RecordingObserver>> observers;
  std::vector<std::unique_ptr<test::TaskRunnerThread>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<test::TaskRunnerThread>());
    observers.push_back(std::make_unique<RecordingObserver>());
    RecordingObserver* observer = observers.back().get();
    workers.back()->RunAndWait(BindOnce(
        [](List* observed, RecordingObserver* added) { observed->AddObserver(added); },
        list.get(), observer));
  }
  for (int n = 0; n < kNotifications; ++n) list->Notify(FROM_HERE, ValueCallback(n));
  std::vector<int> expected;
  for (int n = 0; n < kNotifications; ++n) expected.push_back(n);
  for (int i = 0; i < kWorkers; ++i) {
    workers[i]->Flush();
    EXPECT_EQ(observers[i]->values(), expected);
    for (const RecordingObserver::Call& call : observers[i]->calls()) {
      ASSERT_EQ(call.thread, workers[i]->thread_id());
    }
  }

  // A delivery already posted to an observer removed meanwhile does
  // nothing: worker 1 is held busy while the notification and the removal
  // happen.
  WaitableEvent release(WaitableEventResetPolicy::kManual,
                        WaitableEventInitialState::kNotSignaled);
  workers[1]->task_runner()->PostTask(FROM_HERE, BindOnce(&WaitableEvent::Wait, &release));
  list->Notify(FROM_HERE, ValueCallback(200));
  list->RemoveObserver(observers[1].get());
  release.Signal();
  workers[0]->Flush();
  workers[1]->Flush();
  EXPECT_EQ(observers[0]->values().back(), 200);
  EXPECT_EQ(observers[1]->values(), expected);

  list->RemoveObserver(observers[2].get());
}

}  // namespace
}  // namespace base
