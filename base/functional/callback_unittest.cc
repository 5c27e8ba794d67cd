/*
 * Exercises callbacks end to end: binding, running, copying, cancelling and dropping them, on one
 * thread and on several. Lifetime is observed from outside through bound values that count their
 * live instances, so a count of 1 means the record still exists and 0 means it was destroyed. Weak
 * and reference-counted receivers show how a bound object's life and the callback's affect each
 * other. The threaded tests use events and joins to fix the order in which references are dropped.
 */
#include "base/functional/callback.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A bound value that counts its live copies and remembers the thread that
// destroyed the last one.
class Tracked {
 public:
  explicit Tracked(std::atomic<int>* live, std::atomic<DWORD>* destroyed_on = nullptr)
      : live_(live), destroyed_on_(destroyed_on) {
    ++*live_;
  }
  Tracked(const Tracked& other) : live_(other.live_), destroyed_on_(other.destroyed_on_) {
    ++*live_;
  }
  // A moved-from instance still counts until its own destructor runs. Binding a temporary takes
  // the count from 1 to 2 and back to 1 when the full expression ends, leaving just the record's
  // instance.
  Tracked(Tracked&& other) noexcept
      : live_(other.live_), destroyed_on_(other.destroyed_on_) {
    ++*live_;
  }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    // Only the decrement that reaches zero writes the thread id, so temporaries destroyed earlier
    // on the binding thread leave it unset while the record's instance lives.
    if (--*live_ == 0 && destroyed_on_) *destroyed_on_ = ::GetCurrentThreadId();
  }

 private:
  std::atomic<int>* live_;
  std::atomic<DWORD>* destroyed_on_;
};

int Add(int a, int b) { return a + b; }
void Store(int* out, int value) { *out = value; }
int Take(std::unique_ptr<int> value) { return *value; }

class Counter {
 public:
  void Increment(int by) { value_ += by; }
  int value() const { return value_; }
  int Plus(int other) const { return value_ + other; }

 private:
  int value_ = 0;
};

class SharedCounter : public RefCountedThreadSafe<SharedCounter> {
 public:
  explicit SharedCounter(bool* destroyed) : destroyed_(destroyed) {}
  void Increment() { ++value_; }
  int value() const { return value_; }

 private:
  // The destructor is private, so this friend needs access to delete the object when its last
  // reference goes.
  friend struct DefaultRefCountedTraits<SharedCounter>;
  ~SharedCounter() { *destroyed_ = true; }

  bool* destroyed_;
  int value_ = 0;
};

class WeakTarget {
 public:
  void Increment() { ++value_; }
  int value() const { return value_; }
  WeakPointer<WeakTarget> AsWeak() { return factory_.GetWeakPointer(); }
  void InvalidateAll() { factory_.InvalidateAll(); }

 private:
  int value_ = 0;
  // Declared last and therefore destroyed first, so weak pointers are invalidated before the other
  // members go.
  WeakPointerFactory<WeakTarget> factory_{this};
};

// The typed callback classes must add no field or virtual function to the single pointer in
// CallbackBase.
static_assert(sizeof(OnceClosure) == sizeof(void*));
static_assert(sizeof(RepeatingCallback<int(int, int)>) == sizeof(void*));

TEST(CallbackTest, BindingFormsPassBoundThenRunArguments) {
  EXPECT_EQ(BindOnce(&Add, 2).Run(3), 5);
  EXPECT_EQ(BindOnce(&Add, 2, 3).Run(), 5);
  EXPECT_EQ(BindRepeating(&Add).Run(4, 5), 9);

  int out = 0;
  BindOnce(&Store, &out).Run(7);
  EXPECT_EQ(out, 7);

  Counter counter;
  RepeatingCallback<void(int)> increment = BindRepeating(&Counter::Increment, &counter);
  increment.Run(2);
  increment.Run(3);
  EXPECT_EQ(counter.value(), 5);
  // The two runs above left 2 + 3 = 5 in the counter, and the run argument adds 1. Plus is const,
  // so this also covers the const method form.
  EXPECT_EQ(BindOnce(&Counter::Plus, &counter).Run(1), 6);

  int captured = 10;
  EXPECT_EQ(BindOnce([&captured](int a) { return a + captured; }, 1).Run(), 11);
  // Binding an lvalue copies the lambda into the record. The runs count up in that copy, and the
  // local lambda's own counter stays at 0.
  auto mutable_lambda = [calls = 0]() mutable { return ++calls; };
  RepeatingCallback<int()> calls = BindRepeating(mutable_lambda);
  EXPECT_EQ(calls.Run(), 1);
  EXPECT_EQ(calls.Run(), 2);  // the record's functor keeps its state
}

TEST(CallbackTest, OnceHandsMoveOnlyValuesOver) {
  // The once path passes the stored pointer as an rvalue, which lets Take's by-value parameter be
  // move-constructed from it. A repeating callback would pass an lvalue, which a move-only type
  // cannot be copied from.
  OnceCallback<int()> take = BindOnce(&Take, std::make_unique<int>(42));
  EXPECT_EQ(std::move(take).Run(), 42);
  EXPECT_TRUE(take.is_null());
}

TEST(CallbackTest, OnceRunNullsTheHandleBeforeTheCallAndDestroysAfter) {
  std::atomic<int> live{0};
  // Declared ahead of the binding so that the lambda can capture the very handle that will run it.
  OnceClosure callback;
  bool handle_null_during_run = false;
  int live_during_run = 0;
  callback = BindOnce(
      [&](const Tracked&) {
        handle_null_during_run = callback.is_null();
        live_during_run = live;
      },
      Tracked(&live));
  EXPECT_EQ(live, 1);
  std::move(callback).Run();
  EXPECT_TRUE(handle_null_during_run);
  // The lambda takes its argument by reference, so the one live instance is the record's own,
  // still present during the call.
  EXPECT_EQ(live_during_run, 1);
  EXPECT_EQ(live, 0);
}

TEST(CallbackTest, RepeatingRunKeepsTheRecordAndCopiesShareIt) {
  std::atomic<int> live{0};
  int runs = 0;
  RepeatingClosure callback = BindRepeating([&runs](const Tracked&) { ++runs; }, Tracked(&live));
  RepeatingClosure copy = callback;
  EXPECT_TRUE(copy == callback);
  callback.Run();
  copy.Run();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(live, 1);  // one record, its bound value untouched by the runs
  // Drops one of two references; the copy still holds the record, so it can run below.
  callback.Reset();
  EXPECT_TRUE(callback.is_null());
  EXPECT_EQ(live, 1);
  copy.Run();
  copy = RepeatingClosure();
  EXPECT_EQ(live, 0);
}

TEST(CallbackTest, OnceFromRepeatingSharesTheRecord) {
  int runs = 0;
  RepeatingClosure repeating = BindRepeating([&runs] { ++runs; });
  // The conversion copies the repeating handle, bringing the count to 2, and the once run gives
  // back only its own reference. The record was bound as repeating, so it lends its bound values
  // even when run through the once handle.
  OnceClosure once = repeating;
  std::move(once).Run();
  repeating.Run();
  EXPECT_EQ(runs, 2);
}

TEST(CallbackTest, AssignmentRules) {
  std::atomic<int> live_a{0};
  std::atomic<int> live_b{0};
  RepeatingClosure a = BindRepeating([](const Tracked&) {}, Tracked(&live_a));
  RepeatingClosure b = BindRepeating([](const Tracked&) {}, Tracked(&live_b));

  // Self-assignment keeps the only reference alive.
  RepeatingClosure& a_alias = a;
  // The count goes 1, 2, 1. Releasing before adding would destroy the record midway.
  a = a_alias;
  EXPECT_EQ(live_a, 1);
  a.Run();

  // Copy-assigning over the last handle of a record destroys that record.
  b = a;
  EXPECT_EQ(live_b, 0);
  EXPECT_EQ(live_a, 1);

  // Moving leaves the source null; move-assigning to self changes nothing.
  RepeatingClosure moved = std::move(a);
  EXPECT_TRUE(a.is_null());
  moved = std::move(moved);
  EXPECT_FALSE(moved.is_null());
  moved.Run();

  // Move-assigning over a handle releases what it held.
  std::atomic<int> live_c{0};
  OnceClosure c = BindOnce([](const Tracked&) {}, Tracked(&live_c));
  c = OnceClosure();
  EXPECT_EQ(live_c, 0);

  // Both remaining references to the first record are here: b copied one and moved took over the
  // one from a. The bound value goes only after the second reset.
  b.Reset();
  moved.Reset();
  EXPECT_EQ(live_a, 0);
}

TEST(CallbackTest, RefPtrReceiverKeepsTheObjectAliveUntilTheRecordGoes) {
  bool destroyed = false;
  RepeatingClosure callback;
  {
    RefPtr<SharedCounter> counter = MakeRefCounted<SharedCounter>(&destroyed);
    // The counter is copied into the record as a second RefPtr, so the end of this scope leaves
    // one reference to the object.
    callback = BindRepeating(&SharedCounter::Increment, counter);
  }
  EXPECT_FALSE(destroyed);
  callback.Run();
  callback.Reset();
  EXPECT_TRUE(destroyed);
}

TEST(CallbackTest, CancellationQueries) {
  RepeatingClosure plain = BindRepeating([] {});
  EXPECT_FALSE(plain.IsCancelled());
  EXPECT_TRUE(plain.MayStillRun());

  WeakTarget target;
  RepeatingClosure weak = BindRepeating(&WeakTarget::Increment, target.AsWeak());
  EXPECT_FALSE(weak.IsCancelled());
  EXPECT_TRUE(weak.MayStillRun());
  weak.Run();
  EXPECT_EQ(target.value(), 1);

  // Invalidation reaches the already bound callback because each query and run consults the weak
  // pointer afresh.
  target.InvalidateAll();
  EXPECT_TRUE(weak.IsCancelled());
  EXPECT_FALSE(weak.MayStillRun());
  weak.Run();  // does nothing
  EXPECT_EQ(target.value(), 1);

  // A weak pointer that is valid but has no target is cancelled, yet its
  // flag says it may still run.
  WeakPointerFactory<WeakTarget> null_factory(nullptr);
  OnceClosure null_target = BindOnce(&WeakTarget::Increment, null_factory.GetWeakPointer());
  EXPECT_TRUE(null_target.IsCancelled());
  EXPECT_TRUE(null_target.MayStillRun());
  // The receiver comes back null, so the call returns before the method is invoked.
  std::move(null_target).Run();
}

TEST(CallbackTest, WeakReceiverOutlivedByItsCallback) {
  OnceClosure callback;
  {
    // The target dies at the end of this scope while the callback lives on; the later run must not
    // touch it.
    WeakTarget target;
    callback = BindOnce(&WeakTarget::Increment, target.AsWeak());
  }
  EXPECT_TRUE(callback.IsCancelled());
  std::move(callback).Run();
}

// The last handle of a repeating callback is dropped by another thread while
// the callback runs: the record must survive until the run has returned.
TEST(CallbackTest, RepeatingReleasedElsewhereDuringARun) {
  std::atomic<int> live{0};
  std::atomic<DWORD> destroyed_on{0};
  // Both events are manual-reset and start unsignalled, so a signal set before the other thread
  // begins waiting is not lost.
  HANDLE started = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE resume = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(started && resume);

  auto callback = std::make_unique<RepeatingClosure>(BindRepeating(
      [](const Tracked&, HANDLE started, HANDLE resume, std::atomic<int>* live) {
        ::SetEvent(started);
        ::WaitForSingleObject(resume, INFINITE);
        // Still alive: this run holds its own reference.
        EXPECT_EQ(*live, 1);
      },
      Tracked(&live, &destroyed_on), started, resume, &live));

  DWORD runner_id = 0;
  // The id is written on the runner and read here only after join, which orders the two accesses.
  std::thread runner([&] {
    runner_id = ::GetCurrentThreadId();
    callback->Run();
  });
  // Once this returns, the runner is inside the lambda, so Run has already added its reference and
  // dropping the handle is no race with that step.
  ASSERT_EQ(::WaitForSingleObject(started, INFINITE), WAIT_OBJECT_0);
  callback.reset();  // the only handle
  EXPECT_EQ(live, 1);
  ::SetEvent(resume);
  runner.join();
  EXPECT_EQ(live, 0);
  // The run's reference was the last one, so the bound value is destroyed on the runner and not on
  // the thread that dropped the handle.
  EXPECT_EQ(destroyed_on, runner_id);
  ::CloseHandle(started);
  ::CloseHandle(resume);
}

// Handles to one record copied and dropped on several threads at once
// destroy it exactly once, after the last drop.
TEST(CallbackTest, ReferencesFromManyThreads) {
  std::atomic<int> live{0};
  RepeatingClosure callback = BindRepeating([](const Tracked&) {}, Tracked(&live));
  std::thread threads[4];
  for (std::thread& thread : threads) {
    // Each thread captures a handle of its own, copied before it starts, since a single handle
    // belongs to one thread at a time. Every pass then adds and drops two references, one for the
    // local copy and one for its run, so the four threads contend on the same count.
    thread = std::thread([copy = callback] {
      for (int i = 0; i < 2000; ++i) {
        RepeatingClosure local = copy;
        local.Run();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(live, 1);
  callback.Reset();
  EXPECT_EQ(live, 0);
}

TEST(CallbackDeathTest, RunningANullCallbackStopsTheProcess) {
  // The null check in Run comes before the record is read. Each statement dies in a child process,
  // so the test itself carries on.
  EXPECT_DEATH(OnceClosure().Run(), "");
  EXPECT_DEATH(RepeatingClosure().Run(), "");
}

}  // namespace
}  // namespace base
