/*
 * Runs each typed test twice, once with observers stored as guarded pointers and once with
 * observers stored as weak pointers. NotifyAll walks a list; each Probe it reaches adds its letter
 * to the fixture's shared log and then runs its pending action, which may change the list in
 * mid-iteration. The log therefore shows who was visited and in what order, while the slot count
 * shows when null slots are erased. The last two tests use weak observers alone, since only their
 * entries can tell that an observer has died.
 */
#include "base/observer_list.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/weak_tracked_observer.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class PlainObserver {
 public:
  virtual ~PlainObserver() = default;
  virtual void OnEvent() = 0;
};

class WeakObserver : public WeakTrackedObserver {
 public:
  virtual void OnEvent() = 0;
};

// An observer that logs its name when notified and then runs a one-shot
// action (which may change the list being iterated).
template <typename Interface>
class Probe : public Interface {
 public:
  Probe(char name, std::string* log) : name_(name), log_(log) {}
  void OnEvent() override {
    *log_ += name_;
    if (!action_) return;
    // The action is taken out and cleared before it runs, because it may notify the same list and
    // reach this probe again; left in place, it would then recurse without end. A moved-from
    // std::function is in an unspecified state, so it is set to null explicitly.
    std::function<void()> action = std::move(action_);
    action_ = nullptr;
    action();
  }
  void set_action(std::function<void()> action) { action_ = std::move(action); }

 private:
  char name_;
  std::string* log_;
  std::function<void()> action_;
};

template <typename List>
void NotifyAll(List& list) {
  for (auto& observer : list) observer.OnEvent();
}

template <typename Interface>
class ObserverListTest : public testing::Test {
 public:
  using List = ObserverList<Interface>;
  using Observer = Probe<Interface>;

  static constexpr ObserverListPolicy kPolicies[] = {
      ObserverListPolicy::kAllObservers, ObserverListPolicy::kExistingObserversOnly};

  std::string log_;
  Observer a_{'a', &log_};
  Observer b_{'b', &log_};
  Observer c_{'c', &log_};
  Observer d_{'d', &log_};
};

using ObserverKinds = testing::Types<PlainObserver, WeakObserver>;
TYPED_TEST_SUITE(ObserverListTest, ObserverKinds);

TYPED_TEST(ObserverListTest, ChangesDuringAnIterationUnderBothPolicies) {
  using List = typename TestFixture::List;
  struct Case {
    const char* name;
    // Set up on a list holding a, b, c, before one notification.
    std::function<void(TestFixture&, List&)> arrange;
    const char* visited_under_all;
    const char* visited_under_existing;
    // Same under both policies, because a new iteration starts with the entries then present.
    const char* visited_next_time;
    uint64_t count_after;
  };
  const Case cases[] = {
      {"remove a later observer",
       [](TestFixture& t, List& list) { t.a_.set_action([&] { list.RemoveObserver(&t.c_); }); },
       "ab", "ab", "ab", 2},
      {"remove the one being notified",
       [](TestFixture& t, List& list) { t.b_.set_action([&] { list.RemoveObserver(&t.b_); }); },
       "abc", "abc", "ac", 2},
      {"remove an earlier observer",
       [](TestFixture& t, List& list) { t.c_.set_action([&] { list.RemoveObserver(&t.a_); }); },
       "abc", "abc", "bc", 2},
      {"add an observer",
       [](TestFixture& t, List& list) { t.b_.set_action([&] { list.AddObserver(&t.d_); }); },
       "abcd", "abc", "abcd", 4},
      {"add one and remove it again",
       [](TestFixture& t, List& list) {
         // d goes into slot 3 and is nulled there before the iteration reaches it. Under
         // kAllObservers the iterator skips that slot; under kExistingObserversOnly it stops at 3
         // anyway. Ending the iteration shrinks the array from 4 slots to 3.
         t.a_.set_action([&] {
           list.AddObserver(&t.d_);
           list.RemoveObserver(&t.d_);
         });
       },
       "abc", "abc", "abc", 3},
      {"remove everything",
       [](TestFixture& t, List& list) {
         // Slots 0 to 2 all become null while a is being notified, so the next step skips to the
         // end, and the ending iterator erases them.
         t.a_.set_action([&] {
           list.RemoveObserver(&t.a_);
           list.RemoveObserver(&t.b_);
           list.RemoveObserver(&t.c_);
         });
       },
       "a", "a", "", 0},
  };
  for (const Case& c : cases) {
    for (ObserverListPolicy policy : TestFixture::kPolicies) {
      SCOPED_TRACE(testing::Message() << c.name << ", policy " << static_cast<int>(policy));
      List list(policy);
      list.AddObserver(&this->a_);
      list.AddObserver(&this->b_);
      list.AddObserver(&this->c_);
      c.arrange(*this, list);
      this->log_.clear();
      NotifyAll(list);
      EXPECT_EQ(this->log_, policy == ObserverListPolicy::kAllObservers
                                ? c.visited_under_all
                                : c.visited_under_existing);
      // The iteration has ended: no null slot is left.
      EXPECT_EQ(list.slot_count_for_testing(), c.count_after);
      EXPECT_EQ(list.observer_count(), c.count_after);
      this->log_.clear();
      NotifyAll(list);
      EXPECT_EQ(this->log_, c.visited_next_time);
      this->a_.set_action(nullptr);
      this->b_.set_action(nullptr);
      this->c_.set_action(nullptr);
    }
  }
}

TYPED_TEST(ObserverListTest, OnlyTheLastIteratorCompacts) {
  typename TestFixture::List list;
  list.AddObserver(&this->a_);
  list.AddObserver(&this->b_);
  list.AddObserver(&this->c_);
  size_t slots_after_inner = 0;
  // The inner pass meets a again, whose action is already cleared, so it logs abc, and c's action
  // nulls slot 1. Two iterators are linked when the inner one ends, so it does not compact; the
  // outer one then skips slot 1 and goes on to c.
  this->a_.set_action([&] {
    // A nested notification that removes b.
    this->c_.set_action([&] { list.RemoveObserver(&this->b_); });
    NotifyAll(list);
    slots_after_inner = list.slot_count_for_testing();
  });
  NotifyAll(list);
  // Outer: a (inner: a b c), then b is gone, then c.
  EXPECT_EQ(this->log_, "aabcc");
  EXPECT_EQ(slots_after_inner, 3u);  // the outer iteration still held the slot
  EXPECT_EQ(list.slot_count_for_testing(), 2u);
  EXPECT_EQ(list.observer_count(), 2u);
}

TYPED_TEST(ObserverListTest, RemovalWithoutAnIterationErasesAtOnce) {
  typename TestFixture::List list;
  list.AddObserver(&this->a_);
  list.AddObserver(&this->b_);
  list.RemoveObserver(&this->a_);
  EXPECT_EQ(list.slot_count_for_testing(), 1u);
  list.RemoveObserver(&this->c_);  // absent: nothing happens
  EXPECT_EQ(list.observer_count(), 1u);
  EXPECT_FALSE(list.HasObserver(&this->a_));
  EXPECT_TRUE(list.HasObserver(&this->b_));
  NotifyAll(list);
  EXPECT_EQ(this->log_, "b");
}

TYPED_TEST(ObserverListTest, DestroyingTheListEndsTheIteration) {
  auto list = std::make_unique<typename TestFixture::List>();
  list->AddObserver(&this->a_);
  list->AddObserver(&this->b_);
  // The list's destructor detaches the running iterator, which then counts as at its end; without
  // that the loop would step through freed entries.
  this->a_.set_action([&] { list.reset(); });
  for (auto& observer : *list) observer.OnEvent();
  EXPECT_EQ(this->log_, "a");
}

TYPED_TEST(ObserverListTest, AddingTwiceReportsEachAttemptAndKeepsOneEntry) {
  typename TestFixture::List list;
  list.AddObserver(&this->a_);
  testing::internal::CaptureStderr();
  list.AddObserver(&this->a_);
  list.AddObserver(&this->a_);
  const std::string output = testing::internal::GetCapturedStderr();
  // The 297 is the fixed number passed by ReportObserverAddedTwice, so edits to observer_list.h do
  // not change this text.
  const std::string line =
      "ERROR:observer_list.h(297)] NOTREACHED hit. Observers can only be added once!\n";
  size_t reports = 0;
  for (size_t at = output.find(line); at != std::string::npos;
       at = output.find(line, at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 2u) << output;
  EXPECT_EQ(list.observer_count(), 1u);
  EXPECT_EQ(list.slot_count_for_testing(), 1u);
  NotifyAll(list);
  EXPECT_EQ(this->log_, "a");
}

// A null observer is accepted and ignored both ways, so the count stays
// right and no invisible entry is left behind.
TYPED_TEST(ObserverListTest, NullObserverChangesNothing) {
  typename TestFixture::List list;
  list.AddObserver(&this->a_);
  list.AddObserver(nullptr);
  EXPECT_EQ(list.observer_count(), 1u);
  list.RemoveObserver(nullptr);
  EXPECT_EQ(list.observer_count(), 1u);
  // Nor does removing null inside an iteration count a removed slot.
  this->a_.set_action([&] {
    list.RemoveObserver(&this->a_);
    // The slot of a is null by now and would match a null observer; without the early return the
    // unsigned count would wrap from 0 to its maximum.
    list.RemoveObserver(nullptr);
  });
  NotifyAll(list);
  EXPECT_EQ(list.observer_count(), 0u);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.slot_count_for_testing(), 0u);
}

using WeakObserverListDeathTest = ObserverListTest<WeakObserver>;

TEST_F(WeakObserverListDeathTest, ObserverDestroyedWhileListedStopsTheIteration) {
  // Building the list inside the statement keeps the dead entry in the child process. After a is
  // notified, stepping to the next slot finds the weak pointer's target gone and traps before
  // OnEvent is called on it.
  EXPECT_DEATH(
      {
        List list;
        auto doomed = std::make_unique<Observer>('x', &log_);
        list.AddObserver(&a_);
        list.AddObserver(doomed.get());
        doomed.reset();
        NotifyAll(list);
      },
      "");
}

TEST_F(WeakObserverListDeathTest, RemovedObserverMayDie) {
  List list;
  auto observer = std::make_unique<Observer>('x', &log_);
  list.AddObserver(observer.get());
  list.AddObserver(&a_);
  // Erases the weak entry while the observer is still alive, so none is left to trap on.
  list.RemoveObserver(observer.get());
  observer.reset();
  NotifyAll(list);
  EXPECT_EQ(log_, "a");
}

}  // namespace
}  // namespace base
