#include "base/task/destruct_on_sequence.h"

#include <atomic>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/thread.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// An object that lives on the IO thread's sequence, as a node channel does.
class SequenceBound
    : public RefCountedThreadSafe<SequenceBound, DestructOnSequenceTraits<SequenceBound>> {
 public:
  SequenceBound(RefPtr<SingleThreadTaskRunner> runner, std::atomic<PlatformThreadId>* destroyed_on,
                WaitableEvent* destroyed)
      : runner_(std::move(runner)), destroyed_on_(destroyed_on), destroyed_(destroyed) {}

  const RefPtr<SingleThreadTaskRunner>& owning_task_runner() const { return runner_; }

  ~SequenceBound() {
    *destroyed_on_ = PlatformThread::CurrentId();
    destroyed_->Signal();
  }

 private:
  RefPtr<SingleThreadTaskRunner> runner_;
  std::atomic<PlatformThreadId>* destroyed_on_;
  WaitableEvent* destroyed_;
};

class DestructOnSequenceTest : public testing::Test {
 protected:
  DestructOnSequenceTest() {
    EXPECT_TRUE(thread_.StartWithOptions(Thread::Options(MessagePumpType::kIo, 0)));
    runner_ = thread_.task_runner();
    io_thread_id_ = thread_.GetThreadIdForTesting();
  }

  RefPtr<SequenceBound> Make() {
    return MakeRefCounted<SequenceBound>(runner_, &destroyed_on_, &destroyed_);
  }

  Thread thread_{"Vyro IPC"};
  RefPtr<SingleThreadTaskRunner> runner_;
  PlatformThreadId io_thread_id_ = 0;
  std::atomic<PlatformThreadId> destroyed_on_{0};
  WaitableEvent destroyed_{WaitableEventResetPolicy::kManual,
                           WaitableEventInitialState::kNotSignaled};
};

// The last reference dropped on the object's own sequence deletes it there
// and then, inside the same task.
TEST_F(DestructOnSequenceTest, ReleasedOnItsSequenceItIsDeletedAtOnce) {
  RefPtr<SequenceBound> object = Make();
  WaitableEvent done(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
  bool deleted_inside_the_task = false;
  runner_->PostTask(FROM_HERE, BindOnce([&] {
                      object.reset();
                      deleted_inside_the_task = destroyed_.IsSignaled();
                      done.Signal();
                    }));
  done.Wait();
  EXPECT_TRUE(deleted_inside_the_task);
  EXPECT_EQ(destroyed_on_.load(), io_thread_id_);
}

// Dropped elsewhere, the deletion is posted to the sequence.
TEST_F(DestructOnSequenceTest, ReleasedElsewhereItIsDeletedOnItsSequence) {
  RefPtr<SequenceBound> object = Make();
  object.reset();
  destroyed_.Wait();
  EXPECT_EQ(destroyed_on_.load(), io_thread_id_);
}

// Once the sequence is gone the post is refused and the object is left
// alone rather than destroyed on a thread it does not belong to.
TEST_F(DestructOnSequenceTest, ARefusedDeletionLeavesTheObject) {
  struct Plain {
    explicit Plain(bool* deleted) : deleted(deleted) {}
    ~Plain() { *deleted = true; }
    bool* deleted;
  };
  thread_.Stop();
  bool deleted = false;
  auto* object = new Plain(&deleted);
  EXPECT_FALSE(DestructOnSequence(RefPtr<SequencedTaskRunner>(runner_), object));
  EXPECT_FALSE(deleted);
  delete object;
}

}  // namespace
}  // namespace base
