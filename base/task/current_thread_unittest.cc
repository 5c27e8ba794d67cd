/*
 * Checks what a thread with no sequence manager sees: null handles, false queries and the default
 * pump type, with process death when a handle is used for real work. The tests register no manager
 * themselves, so they rely on the test thread having none.
 */
#include "base/task/current_thread.h"

#include <thread>

#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class Observer : public CurrentThread::DestructionObserver {
 public:
  void WillDestroyThreadLoop() override {}
};

TEST(CurrentThreadTest, ThreadWithoutSequenceManager) {
  EXPECT_FALSE(CurrentThread::Get());
  EXPECT_FALSE(CurrentThread::IsSet());
  EXPECT_FALSE(CurrentUIThread::IsSet());
  EXPECT_FALSE(CurrentIOThread::IsSet());
  EXPECT_EQ(GetCurrentSequenceManager(), nullptr);
  // Both handles hold null, and the inherited comparison looks only at that pointer.
  EXPECT_TRUE(CurrentThread::Get() == CurrentIOThread::Get());
  std::thread([] {
    EXPECT_FALSE(CurrentIOThread::IsSet());
    EXPECT_FALSE(CurrentUIThread::IsSet());
  }).join();
  // With no sequence manager ever registered, the thread layer's pump-type
  // query answers the default type.
  EXPECT_EQ(internal::CurrentThreadMessagePumpType(), 0);
}

TEST(CurrentThreadDeathTest, ObserversNeedATaskLoop) {
  Observer observer;
  EXPECT_DEATH(CurrentThread::Get().AddDestructionObserver(&observer),
               "the calling thread has no task loop");
  // The manager check comes first, so the invalid file handle and null handler are not reached.
  EXPECT_DEATH(CurrentIOThread::Get().RegisterIOHandler(INVALID_HANDLE_VALUE, nullptr),
               "the calling thread has no task loop");
}

TEST(ThreadPoolInstanceTest, NoPoolExists) { EXPECT_EQ(GetThreadPoolInstance(), nullptr); }

}  // namespace
}  // namespace base
