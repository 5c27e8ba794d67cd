// The IO thread as the IPC core drives it, through its one header: a
// reference-counted channel that lives on the "Vyro IPC" thread, registers
// its pipe with the thread's pump, reads from it, watches the loop's end and
// is released from another thread onto its own.
#include "base/task/io_thread.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/test/pipe_pair.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class Event : public WaitableEvent {
 public:
  Event()
      : WaitableEvent(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled) {}
};

struct ChannelLog {
  std::atomic<HRESULT> register_result{E_FAIL};
  std::atomic<int> off_thread_calls{0};
  std::string received;  // written on the IO thread, read after `received_all`
  Event received_all;
  std::atomic<bool> loop_end_seen{false};
  std::atomic<bool> destroyed_on_io_thread{false};
  Event destroyed;
};

class Channel : public RefCountedThreadSafe<Channel, DestructOnSequenceTraits<Channel>>,
                public IOHandler,
                public CurrentThread::DestructionObserver {
 public:
  Channel(win::ScopedHandle pipe, RefPtr<SingleThreadTaskRunner> io_task_runner, ChannelLog* log)
      : IOHandler(FROM_HERE),
        pipe_(std::move(pipe)), io_task_runner_(std::move(io_task_runner)), log_(log) {}

  const RefPtr<SingleThreadTaskRunner>& owning_task_runner() const { return io_task_runner_; }

  // IO thread.
  void Start() {
    CheckOnIOThread();
    CurrentThread::Get().AddDestructionObserver(this);
    log_->register_result = CurrentIOThread::Get().RegisterIOHandler(pipe_.get(), this);
    Read();
  }

  // IOHandler: IO thread.
  void OnIOCompleted(IOContext* context, uint32_t bytes, uint32_t error) override {
    CheckOnIOThread();
    EXPECT_EQ(context, &read_);
    if (error != 0) return;  // the peer is gone
    log_->received.append(buffer_, bytes);
    if (log_->received.size() >= kExpected.size()) {
      log_->received_all.Signal();
      return;
    }
    Read();
  }

  // CurrentThread::DestructionObserver: IO thread, as the loop ends.
  void WillDestroyThreadLoop() override {
    CheckOnIOThread();
    log_->loop_end_seen = true;
  }

  static inline const std::string kExpected = "hello over the IO thread";

 private:
  friend class RefCountedThreadSafe<Channel, DestructOnSequenceTraits<Channel>>;
  friend bool DestructOnSequence<Channel>(RefPtr<SequencedTaskRunner>, const Channel*);
  friend void internal::DeleteObjectOnSequence<Channel>(const void*);

  ~Channel() override {
    log_->destroyed_on_io_thread = io_task_runner_->RunsTasksInCurrentSequence();
    if (log_->destroyed_on_io_thread) CurrentThread::Get().RemoveDestructionObserver(this);
    log_->destroyed.Signal();
  }

  void Read() {
    read_.overlapped = OVERLAPPED{};
    if (!::ReadFile(pipe_.get(), buffer_, sizeof(buffer_), nullptr, &read_.overlapped)) {
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
  }

  void CheckOnIOThread() {
    if (!io_task_runner_->RunsTasksInCurrentSequence()) ++log_->off_thread_calls;
  }

  win::ScopedHandle pipe_;
  const RefPtr<SingleThreadTaskRunner> io_task_runner_;
  ChannelLog* const log_;
  IOContext read_;
  char buffer_[8] = {};
};

TEST(IOThreadTest, AChannelLivesReadsAndDiesOnTheIOThread) {
  test::PipePair pipes = test::MakePipePair();
  ChannelLog log;
  Thread io_thread("Vyro IPC");
  ASSERT_TRUE(io_thread.StartWithOptions(Thread::Options(MessagePumpType::kIo, 0)));
  RefPtr<SingleThreadTaskRunner> io_runner = io_thread.task_runner();
  ASSERT_TRUE(io_runner);
  EXPECT_FALSE(io_runner->RunsTasksInCurrentSequence());

  RefPtr<Channel> channel = MakeRefCounted<Channel>(std::move(pipes.server), io_runner, &log);
  ASSERT_TRUE(io_runner->PostTask(FROM_HERE, BindOnce(&Channel::Start, channel)));

  // Written in pieces smaller than the channel's buffer: each is one read
  // completion on the IO thread.
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(pipes.client.get(), Channel::kExpected.data(),
                          static_cast<DWORD>(Channel::kExpected.size()), &written, nullptr));
  log.received_all.Wait();
  EXPECT_EQ(log.register_result.load(), S_OK);
  EXPECT_EQ(log.received, Channel::kExpected);

  // The last reference dropped here sends the channel home to be deleted.
  channel.reset();
  log.destroyed.Wait();
  EXPECT_TRUE(log.destroyed_on_io_thread);
  io_thread.Stop();
  EXPECT_FALSE(log.loop_end_seen);  // it left before the loop ended
  EXPECT_EQ(log.off_thread_calls.load(), 0);
}

TEST(IOThreadTest, AChannelStillAliveAtShutDownSeesTheLoopEnd) {
  test::PipePair pipes = test::MakePipePair();
  ChannelLog log;
  RefPtr<Channel> channel;
  {
    Thread io_thread("Vyro IPC");
    ASSERT_TRUE(io_thread.StartWithOptions(Thread::Options(MessagePumpType::kIo, 0)));
    channel = MakeRefCounted<Channel>(std::move(pipes.server), io_thread.task_runner(), &log);
    ASSERT_TRUE(io_thread.task_runner()->PostTask(FROM_HERE, BindOnce(&Channel::Start, channel)));
  }  // destroying the Thread quits the loop when idle and joins it
  EXPECT_TRUE(log.loop_end_seen);
  EXPECT_EQ(log.off_thread_calls.load(), 0);
  // Its sequence is gone: the last release leaves it undeleted rather than
  // destroy it on the wrong thread (a leak at shut-down, by design).
  channel.reset();
  EXPECT_FALSE(log.destroyed.IsSignaled());
}

}  // namespace
}  // namespace base
