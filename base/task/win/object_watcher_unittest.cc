#include "base/task/win/object_watcher.h"

#include <windows.h>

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
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

// A sequence that the test's own thread runs by hand: tasks posted from any
// thread queue up with the location and thread of their post, and the test
// takes them one at a time, waiting for the next one to arrive. Unlike a
// worker thread, it lets a test hold the watcher's posted task unrun while
// it stops or destroys the watcher.
class ManualSequence : public test::StubTaskRunner<SequencedTaskRunner> {
 public:
  struct Post {
    OnceClosure task;
    SourceLocation from_here;
    DWORD posting_thread = 0;
  };

  ManualSequence() : owner_(::GetCurrentThreadId()) {}

  bool PostDelayedTask(const SourceLocation& from_here, OnceClosure task, TimeSpan) override {
    {
      AutoLock lock(lock_);
      posts_.push_back({std::move(task), from_here, ::GetCurrentThreadId()});
    }
    posted_.Signal();
    return true;
  }
  bool PostNonNestableDelayedTask(const SourceLocation& from_here, OnceClosure task,
                                  TimeSpan delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  bool PostDelayedTaskAt(const SourceLocation& from_here, OnceClosure task, TickTime,
                         DelayPolicy) override {
    return PostDelayedTask(from_here, std::move(task), TimeSpan());
  }
  bool RunOrPostTask(const SourceLocation& from_here, OnceClosure task) override {
    return PostDelayedTask(from_here, std::move(task), TimeSpan());
  }
  bool RunsTasksInCurrentSequence() const override { return ::GetCurrentThreadId() == owner_; }
  bool DeleteOrReleaseSoon(const SourceLocation& from_here, void (*deleter)(const void*),
                           const void* object) override {
    return PostDelayedTask(from_here, BindOnce(deleter, object), TimeSpan());
  }

  // Waits until a post is queued and takes the oldest.
  Post WaitForPost() {
    for (;;) {
      {
        AutoLock lock(lock_);
        if (!posts_.empty()) {
          Post post = std::move(posts_.front());
          posts_.pop_front();
          return post;
        }
      }
      posted_.Wait();
    }
  }

  // Runs the queued tasks (not those they post) and says how many ran.
  size_t RunQueued() {
    std::deque<Post> posts;
    {
      AutoLock lock(lock_);
      posts.swap(posts_);
    }
    for (Post& post : posts) std::move(post.task).Run();
    return posts.size();
  }

  size_t pending() {
    AutoLock lock(lock_);
    return posts_.size();
  }

 private:
  ~ManualSequence() override = default;

  const DWORD owner_;
  Lock lock_;
  std::deque<Post> posts_;
  WaitableEvent posted_{WaitableEventResetPolicy::kAutomatic,
                        WaitableEventInitialState::kNotSignaled};
};

// Records its calls; may run a step of its own on each.
class RecordingDelegate : public ObjectWatcherDelegate {
 public:
  void OnObjectSignaled(HANDLE object) override {
    objects.push_back(object);
    threads.push_back(::GetCurrentThreadId());
    if (on_signaled) on_signaled(object);
  }

  std::vector<HANDLE> objects;
  std::vector<DWORD> threads;
  std::function<void(HANDLE object)> on_signaled;
};

ScopedHandle NewEvent() {
  return ScopedHandle(::CreateEventW(nullptr, /*manual_reset=*/TRUE, FALSE, nullptr));
}

// The way the library uses it: a watch started on a thread that owns a
// task runner.
TEST(ObjectWatcherWorkerTest, DelegateRunsOnceOnTheThreadThatStartedTheWatch) {
  struct Watch {
    ScopedHandle event = NewEvent();
    RecordingDelegate delegate;
    std::unique_ptr<ObjectWatcher> watcher;
    WaitableEvent called{WaitableEventResetPolicy::kManual,
                         WaitableEventInitialState::kNotSignaled};
    bool started = false;
    bool watching_after = true;
  } watch;
  watch.delegate.on_signaled = [&watch](HANDLE) { watch.called.Signal(); };

  test::TaskRunnerThread worker;
  worker.RunAndWait(BindOnce(
      [](Watch* w) {
        w->watcher = std::make_unique<ObjectWatcher>();
        w->started = w->watcher->StartWatchingOnce(w->event.get(), &w->delegate, FROM_HERE);
      },
      &watch));
  ASSERT_TRUE(watch.started);

  ASSERT_TRUE(::SetEvent(watch.event.get()));
  watch.called.Wait();
  // Anything a second signal would have posted runs before this.
  worker.Flush();
  worker.RunAndWait(BindOnce(
      [](Watch* w) {
        w->watching_after = w->watcher->IsWatching();
        w->watcher.reset();
      },
      &watch));

  ASSERT_EQ(watch.delegate.objects.size(), 1u);
  EXPECT_EQ(watch.delegate.objects[0], watch.event.get());
  EXPECT_EQ(watch.delegate.threads[0], worker.thread_id());
  EXPECT_FALSE(watch.watching_after);
}

class ObjectWatcherTest : public testing::Test {
 protected:
  RefPtr<ManualSequence> sequence_ = MakeRefCounted<ManualSequence>();
  SequencedTaskRunner::CurrentDefaultScope current_default_{sequence_};
};

TEST_F(ObjectWatcherTest, SignaledObjectCallsTheDelegateOnceOnTheStartingSequence) {
  ScopedHandle event = NewEvent();
  RecordingDelegate delegate;
  ObjectWatcher watcher;
  const SourceLocation here = FROM_HERE;
  ASSERT_TRUE(watcher.StartWatchingOnce(event.get(), &delegate, here));
  EXPECT_TRUE(watcher.IsWatching());

  // The event stays signaled: a watch that fired more than once would post
  // again.
  ASSERT_TRUE(::SetEvent(event.get()));
  ManualSequence::Post post = sequence_->WaitForPost();
  EXPECT_NE(post.posting_thread, ::GetCurrentThreadId());
  EXPECT_EQ(post.from_here, here);
  EXPECT_TRUE(delegate.objects.empty());

  std::move(post.task).Run();
  ASSERT_EQ(delegate.objects.size(), 1u);
  EXPECT_EQ(delegate.objects[0], event.get());
  EXPECT_EQ(delegate.threads[0], ::GetCurrentThreadId());
  EXPECT_FALSE(watcher.IsWatching());
  // The wait was unregistered and waited for before the delegate ran.
  EXPECT_EQ(sequence_->pending(), 0u);
  EXPECT_FALSE(watcher.StopWatching());
}

// The delegate runs after the watch has ended, so it may start the next
// one from there.
TEST_F(ObjectWatcherTest, DelegateMayStartANewWatchFromItsCall) {
  ScopedHandle first = NewEvent();
  ScopedHandle second = NewEvent();
  RecordingDelegate delegate;
  ObjectWatcher watcher;
  delegate.on_signaled = [&](HANDLE object) {
    if (object == first.get()) {
      EXPECT_TRUE(watcher.StartWatchingOnce(second.get(), &delegate, FROM_HERE));
    }
  };

  ASSERT_TRUE(watcher.StartWatchingOnce(first.get(), &delegate, FROM_HERE));
  ASSERT_TRUE(::SetEvent(first.get()));
  std::move(sequence_->WaitForPost().task).Run();
  EXPECT_TRUE(watcher.IsWatching());

  ASSERT_TRUE(::SetEvent(second.get()));
  std::move(sequence_->WaitForPost().task).Run();
  ASSERT_EQ(delegate.objects.size(), 2u);
  EXPECT_EQ(delegate.objects[0], first.get());
  EXPECT_EQ(delegate.objects[1], second.get());
  EXPECT_FALSE(watcher.IsWatching());
}

TEST_F(ObjectWatcherTest, StopWatchingAnIdleWatcherAnswersFalse) {
  ObjectWatcher watcher;
  EXPECT_FALSE(watcher.StopWatching());
  EXPECT_FALSE(watcher.IsWatching());
}

TEST_F(ObjectWatcherTest, StoppedOrDestroyedWatcherNeverCallsItsDelegate) {
  enum class End { kStopBeforeSignal, kStopAfterPost, kDestroyAfterPost };
  for (End end : {End::kStopBeforeSignal, End::kStopAfterPost, End::kDestroyAfterPost}) {
    ScopedHandle event = NewEvent();
    RecordingDelegate delegate;
    auto watcher = std::make_unique<ObjectWatcher>();
    ASSERT_TRUE(watcher->StartWatchingOnce(event.get(), &delegate, FROM_HERE));

    if (end == End::kStopBeforeSignal) {
      EXPECT_TRUE(watcher->StopWatching());
      EXPECT_FALSE(watcher->IsWatching());
      ASSERT_TRUE(::SetEvent(event.get()));
      // A stopped wait posts nothing, even though its object is signaled.
      EXPECT_EQ(sequence_->pending(), 0u);
    } else {
      ASSERT_TRUE(::SetEvent(event.get()));
      ManualSequence::Post post = sequence_->WaitForPost();
      if (end == End::kStopAfterPost) {
        EXPECT_TRUE(watcher->StopWatching());
      } else {
        watcher.reset();
      }
      // The queued task runs and does nothing.
      std::move(post.task).Run();
    }
    EXPECT_TRUE(delegate.objects.empty()) << static_cast<int>(end);
  }
}

TEST_F(ObjectWatcherTest, StopRacingTheWaitThreadNeverLetsTheDelegateRun) {
  // Each stop lands before, during or after the wait thread's post; in no
  // case may a stopped watch reach its delegate.
  ScopedHandle event = NewEvent();
  RecordingDelegate delegate;
  ObjectWatcher watcher;
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(::ResetEvent(event.get()));
    ASSERT_TRUE(watcher.StartWatchingOnce(event.get(), &delegate, FROM_HERE));
    ASSERT_TRUE(::SetEvent(event.get()));
    ASSERT_TRUE(watcher.StopWatching());
    sequence_->RunQueued();
  }
  EXPECT_TRUE(delegate.objects.empty());
}

// Stand-ins for the system's wait calls.
BOOL WINAPI RefuseRegistration(HANDLE*, HANDLE, WAITORTIMERCALLBACK, void*, ULONG, ULONG) {
  ::SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
BOOL WINAPI RefuseUnregistration(HANDLE, HANDLE) {
  ::SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
// Ends the wait but reports it as still completing, as the system does
// when its callback is running.
BOOL WINAPI UnregisterPending(HANDLE wait_object, HANDLE completion_event) {
  if (!::UnregisterWaitEx(wait_object, completion_event)) return FALSE;
  ::SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

class ScopedWatcherSystemCalls {
 public:
  explicit ScopedWatcherSystemCalls(internal::ObjectWatcherSystemCalls calls)
      : calls_(calls), previous_(internal::SetObjectWatcherSystemCallsForTesting(&calls_)) {}
  ~ScopedWatcherSystemCalls() { internal::SetObjectWatcherSystemCallsForTesting(previous_); }

 private:
  const internal::ObjectWatcherSystemCalls calls_;
  const internal::ObjectWatcherSystemCalls* previous_;
};

TEST_F(ObjectWatcherTest, RefusedRegistrationLeavesTheWatcherIdle) {
  ScopedHandle event = NewEvent();
  RecordingDelegate delegate;
  ObjectWatcher watcher;
  {
    ScopedWatcherSystemCalls calls({&RefuseRegistration, &::UnregisterWaitEx});
    EXPECT_FALSE(watcher.StartWatchingOnce(event.get(), &delegate, FROM_HERE));
  }
  EXPECT_FALSE(watcher.IsWatching());
  EXPECT_FALSE(watcher.StopWatching());

  // It can watch again afterwards.
  ASSERT_TRUE(watcher.StartWatchingOnce(event.get(), &delegate, FROM_HERE));
  ASSERT_TRUE(::SetEvent(event.get()));
  std::move(sequence_->WaitForPost().task).Run();
  EXPECT_EQ(delegate.objects.size(), 1u);
}

TEST_F(ObjectWatcherTest, UnregistrationResults) {
  struct Case {
    const char* name;
    BOOL(WINAPI* unregister)(HANDLE, HANDLE);
    bool stopped;
  };
  const Case kCases[] = {
      {"refused: the watch is kept", &RefuseUnregistration, false},
      {"still completing counts as done", &UnregisterPending, true},
  };
  for (const Case& c : kCases) {
    ScopedHandle event = NewEvent();
    RecordingDelegate delegate;
    ObjectWatcher watcher;
    ASSERT_TRUE(watcher.StartWatchingOnce(event.get(), &delegate, FROM_HERE)) << c.name;
    {
      ScopedWatcherSystemCalls calls({&::RegisterWaitForSingleObject, c.unregister});
      EXPECT_EQ(watcher.StopWatching(), c.stopped) << c.name;
    }
    EXPECT_EQ(watcher.IsWatching(), !c.stopped) << c.name;
    if (!c.stopped) {
      // The kept watch still works.
      ASSERT_TRUE(::SetEvent(event.get()));
      std::move(sequence_->WaitForPost().task).Run();
      EXPECT_EQ(delegate.objects.size(), 1u) << c.name;
    }
  }
}

TEST(ObjectWatcherDeathTest, StartingWhileWatchingStopsTheProcess) {
  EXPECT_DEATH(
      {
        RefPtr<ManualSequence> sequence = MakeRefCounted<ManualSequence>();
        SequencedTaskRunner::CurrentDefaultScope current_default(sequence);
        ScopedHandle event = NewEvent();
        RecordingDelegate delegate;
        ObjectWatcher watcher;
        watcher.StartWatchingOnce(event.get(), &delegate, FROM_HERE);
        watcher.StartWatchingOnce(event.get(), &delegate, FROM_HERE);
      },
      "already watching");
}

}  // namespace
}  // namespace base::win
