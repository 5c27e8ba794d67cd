#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/at_exit_manager.h"
#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/io_handler.h"
#include "base/task/io_handler_registry.h"
#include "base/task/message_pump.h"
#include "base/task/message_pump_win.h"
#include "base/task/test/pipe_pair.h"
#include "base/task/test/recording_pump_system_calls.h"
#include "base/task/test/scripted_pump_delegate.h"
#include "base/test/test_trace_session.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using test::kCallAgainNow;
using test::kNoDelayedWork;
using test::MakePipePair;
using test::PipePair;
using test::PumpLog;
using test::ScriptedPumpDelegate;

constexpr TimeSpan Ms(int64_t ms) { return TimeSpan::FromMilliseconds(ms); }
constexpr TimeSpan Us(int64_t us) { return TimeSpan::FromMicroseconds(us); }

void WriteAll(HANDLE file, const std::string& bytes) {
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  ASSERT_EQ(written, bytes.size());
}

std::string ReadExactly(HANDLE file, size_t size) {
  std::string bytes(size, '\0');
  size_t done = 0;
  while (done < size) {
    DWORD read = 0;
    if (!::ReadFile(file, bytes.data() + done, static_cast<DWORD>(size - done), &read, nullptr) ||
        read == 0) {
      ADD_FAILURE() << "read failed: " << ::GetLastError();
      break;
    }
    done += read;
  }
  return bytes;
}

// Starts an overlapped operation; fails the test unless it completed at once
// or is pending.
void ExpectStarted(BOOL result) {
  if (result) return;
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
}

struct Completion {
  IOContext* context;
  uint32_t bytes;
  uint32_t error;
  DWORD thread;
};

// A handler that records its completions and may act on each.
class RecordingHandler : public IOHandler {
 public:
  explicit RecordingHandler(PumpLog* log = nullptr, std::string name = "io")
      : IOHandler(FROM_HERE), log_(log), name_(std::move(name)) {}

  void OnIOCompleted(IOContext* context, uint32_t bytes, uint32_t error) override {
    completions.push_back({context, bytes, error, ::GetCurrentThreadId()});
    if (log_) log_->push_back(name_);
    if (on_completion) on_completion(completions.back());
  }

  std::vector<Completion> completions;
  std::function<void(const Completion&)> on_completion;

 private:
  PumpLog* log_;
  std::string name_;
};

// One pipe whose server end is read with a handler that records the
// completions (and journals them in `log`, when given).
struct PipeReader {
  explicit PipeReader(PumpLog* log = nullptr) : handler(log) {}
  ~PipeReader() { test::EndPendingIO(pipes.server.get(), &read.overlapped); }

  HRESULT RegisterWith(MessagePumpForIO& pump) {
    return pump.RegisterIOHandler(pipes.server.get(), &handler);
  }
  // Starts an overlapped read of the server end into `buffer`.
  BOOL StartRead() {
    return ::ReadFile(pipes.server.get(), buffer, sizeof(buffer), nullptr, &read.overlapped);
  }

  PipePair pipes = MakePipePair();
  RecordingHandler handler;
  IOContext read;
  char buffer[16];
};

// A pump with a scripted delegate on the test's thread.
class MessagePumpForIOTest : public testing::Test {
 protected:
  MessagePumpForIO pump_;
  PumpLog log_;
  ScriptedPumpDelegate delegate_{&log_};
};

TEST(MessagePumpWinTest, CreateMakesTheWindowsPumpsForTheirTypes) {
  AtExitManager exit_manager;
  std::unique_ptr<MessagePump> io = MessagePump::Create(MessagePumpType::kIo);
  EXPECT_NE(dynamic_cast<MessagePumpForIO*>(io.get()), nullptr);
  std::unique_ptr<MessagePump> ui = MessagePump::Create(MessagePumpType::kUi);
  EXPECT_NE(dynamic_cast<MessagePumpForUI*>(ui.get()), nullptr);
}

// A poll finds nothing on an empty port and returns at once; the wake-up
// packet comes back with the pump's address as key and record.
TEST_F(MessagePumpForIOTest, PollsWithoutWaitingAndNamesTheWakeUpPacketByThePump) {
  MessagePumpForIO::IOItem item;
  item.key = 99;
  EXPECT_FALSE(pump_.GetIOItem(0, &item));
  EXPECT_EQ(item.key, 0u);

  pump_.ScheduleWork();
  ASSERT_TRUE(pump_.GetIOItem(0, &item));
  EXPECT_EQ(item.key, reinterpret_cast<uintptr_t>(&pump_));
  EXPECT_EQ(static_cast<void*>(item.context), static_cast<void*>(&pump_));
  EXPECT_EQ(item.bytes_transferred, 0u);
  EXPECT_EQ(item.error, 0u);
  EXPECT_FALSE(pump_.GetIOItem(0, &item));
}

// Wake-up requests before the pump consumed the last packet post nothing;
// consuming it counts as work found (no idle step), reaches no handler, and
// lets the next request post again.
TEST_F(MessagePumpForIOTest, OneWakeUpPacketUntilItIsConsumedAndItReachesNoHandler) {
  test::RecordingPumpSystemCalls calls;
  PipeReader reader;
  ASSERT_EQ(reader.RegisterWith(pump_), S_OK);

  for (int i = 0; i < 50; ++i) pump_.ScheduleWork();
  EXPECT_EQ(calls.packets_posted(), 1);
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.AddStep([&] {
    for (int i = 0; i < 50; ++i) pump_.ScheduleWork();
    EXPECT_EQ(calls.packets_posted(), 2);
    return kNoDelayedWork;
  });
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.QuitWhenIdle(&pump_);
  pump_.Run(&delegate_);

  EXPECT_EQ(log_, (PumpLog{"W", "W", "W", "I"}));
  EXPECT_TRUE(reader.handler.completions.empty());
  EXPECT_EQ(delegate_.work_items_begun(), 0u);
  // A poll after every DoWork, and no blocking wait before the idle step.
  EXPECT_EQ(calls.port_wait_timeouts(), (std::vector<DWORD>{0, 0, 0}));
}

// A completion that arrives while tasks run is handled right after the
// current DoWork and before the pump blocks; the pass that found it does
// not go idle, whether or not DoWork asked to be called again.
TEST_F(MessagePumpForIOTest, ACompletionIsHandledBetweenTwoDoWorksAndSkipsTheIdleStep) {
  for (const NextWorkInfo& answer : {kCallAgainNow, kNoDelayedWork}) {
    SCOPED_TRACE(answer.is_immediate() ? "more tasks" : "no more tasks");
    PumpLog log;
    ScriptedPumpDelegate delegate(&log);
    PipeReader reader(&log);
    ASSERT_EQ(reader.RegisterWith(pump_), S_OK);
    WriteAll(reader.pipes.client.get(), "hello");

    delegate.AddStep([&] {
      log.push_back("task");
      ExpectStarted(reader.StartRead());
      return answer;
    });
    delegate.AddAnswer(kNoDelayedWork);
    delegate.QuitWhenIdle(&pump_);
    pump_.Run(&delegate);

    // The read may complete before the poll or only during the wait.
    const std::vector<Completion>& completions = reader.handler.completions;
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].context, &reader.read);
    EXPECT_EQ(completions[0].bytes, 5u);
    EXPECT_EQ(completions[0].error, 0u);
    EXPECT_EQ(std::string(reader.buffer, 5), "hello");
    EXPECT_EQ(log, (PumpLog{"W", "task", "N", "io", "W", "I"}));
  }
}

// A failed operation reaches its handler with its error and 0 bytes: a
// cancelled read (995) and a read whose peer closed the pipe (109). The
// handler runs on the pump's thread, between the delegate's work-item
// notifications, after BeginNativeWorkBeforeDoWork.
TEST_F(MessagePumpForIOTest, ErrorCompletionsCarryTheirErrorAndNoBytes) {
  struct Case {
    const char* name;
    bool cancel;  // else the client closes its end
    uint32_t error;
  };
  for (const Case& c : {Case{"cancelled", true, ERROR_OPERATION_ABORTED},
                        Case{"peer closed", false, ERROR_BROKEN_PIPE}}) {
    SCOPED_TRACE(c.name);
    PumpLog log;
    ScriptedPumpDelegate delegate(&log);
    PipeReader reader(&log);
    ASSERT_EQ(reader.RegisterWith(pump_), S_OK);

    delegate.AddStep([&] {
      EXPECT_FALSE(reader.StartRead());
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
      if (c.cancel) {
        EXPECT_TRUE(::CancelIo(reader.pipes.server.get()));
      } else {
        reader.pipes.client.Close();
      }
      return kNoDelayedWork;
    });
    delegate.AddQuitStep(&pump_);
    pump_.Run(&delegate);

    const std::vector<Completion>& completions = reader.handler.completions;
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].context, &reader.read);
    EXPECT_EQ(completions[0].error, c.error);
    EXPECT_EQ(completions[0].bytes, 0u);
    EXPECT_EQ(completions[0].thread, ::GetCurrentThreadId());
    EXPECT_EQ(delegate.work_items_begun(), 1u);
    // The completion is handled from the poll or from the wait; either way
    // it comes after native work began, and the next DoWork follows it.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[log.size() - 3], "N");
    EXPECT_EQ(log[log.size() - 2], "io");
    EXPECT_EQ(log.back(), "W");
  }
}

// The wait's timeout is the remaining time of the delegate's answer, and
// the pump waits at least that long.
TEST_F(MessagePumpForIOTest, WaitsUntilTheDelayedRunTime) {
  test::RecordingPumpSystemCalls calls;
  constexpr TimeSpan kDelay = Ms(20);
  TickTime asked;
  TickTime woken;
  delegate_.AddDelayedAnswer(kDelay, &asked);
  delegate_.AddStep([&] {
    woken = TickTime::Now();
    pump_.ScheduleWork();
    return kNoDelayedWork;
  });
  delegate_.AddQuitStep(&pump_);
  pump_.Run(&delegate_);

  EXPECT_EQ(log_, (PumpLog{"W", "I", "BW", "W", "W"}));
  EXPECT_GE(woken - asked, kDelay);
  EXPECT_EQ(calls.port_wait_timeouts(), (std::vector<DWORD>{0, 20, 0}));
}

TEST(MessagePumpWinHelpersTest, WaitMillisecondsRoundUpAndClamp) {
  const TickTime now = TickTime::FromMicroseconds(1'000'000'000);
  struct Case {
    TickTime run_time;
    DWORD expected;
  };
  const Case cases[] = {
      {TickTime::Max(), INFINITE},
      {now, 0},
      {now - Ms(5), 0},
      {TickTime::FromMicroseconds(1), 0},
      {now + Us(1), 1},
      {now + Us(1000), 1},
      {now + Us(1001), 2},
      {now + Us(5100), 6},
      {now + Ms(0x7FFFFFFF), 0x7FFFFFFF},
      {now + Ms(0xFFFFFFFE), 0xFFFFFFFE},
      {now + Ms(0xFFFFFFFF), 0xFFFFFFFF},
      {now + Ms(int64_t{1} << 40), 0xFFFFFFFF},
      {TickTime::FromMicroseconds(INT64_MAX - 1), 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::PumpWaitMilliseconds(c.run_time, now), c.expected)
        << c.run_time.ToMicroseconds();
  }
  // Without a reading of its own the delegate's answer is timed by the
  // clock.
  const DWORD from_clock = internal::PumpWaitMilliseconds(TickTime::Now() + Ms(10000), TickTime());
  EXPECT_LE(from_clock, 10000u);
  EXPECT_GE(from_clock, 9000u);
}

TEST(MessagePumpWinHelpersTest, Win32ErrorsBecomeHResults) {
  struct Case {
    DWORD error;
    uint32_t expected;
  };
  const Case cases[] = {
      {0, 0},
      {ERROR_ACCESS_DENIED, 0x80070005},
      {ERROR_INVALID_PARAMETER, 0x80070057},
      {0x12345, 0x80072345},
      {0x7FFFFFFF, 0x8007FFFF},
      {0x80004005, 0x80004005},
      {0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(internal::HResultFromWin32Error(c.error)), c.expected)
        << c.error;
  }
}

TEST_F(MessagePumpForIOTest, RegisterIOHandlerAnswersTheSystemErrorAsAnHResult) {
  PipeReader reader;
  EXPECT_EQ(reader.RegisterWith(pump_), S_OK);
  // A handle already associated with a port.
  EXPECT_EQ(static_cast<uint32_t>(reader.RegisterWith(pump_)), 0x80070057u);
  MessagePumpForIO other_pump;
  EXPECT_EQ(static_cast<uint32_t>(reader.RegisterWith(other_pump)), 0x80070057u);
  // No handle at all.
  EXPECT_EQ(static_cast<uint32_t>(pump_.RegisterIOHandler(nullptr, &reader.handler)), 0x80070006u);
}

// The handler that a file was registered for is gone; the file stayed open
// and is used for overlapped IO again, and another object lives at the old
// handler's address. The completion comes back under the old handler's key
// and must reach neither that object nor the handler that took over the
// old handler's registry slot.
class Tripwire : public IOHandler {
 public:
  Tripwire() : IOHandler(FROM_HERE) {}
  void OnIOCompleted(IOContext*, uint32_t, uint32_t) override {
    ADD_FAILURE() << "a completion reached the object at a destroyed handler's address";
  }
};

TEST_F(MessagePumpForIOTest, ACompletionForAHandlerThatIsGoneIsDropped) {
  PipePair kept_open = MakePipePair();
  PipePair other = MakePipePair();
  alignas(std::max_align_t) unsigned char storage[sizeof(RecordingHandler) + sizeof(Tripwire)];

  auto* first = new (storage) RecordingHandler(&log_, "first");
  ASSERT_EQ(pump_.RegisterIOHandler(kept_open.server.get(), first), S_OK);
  const uintptr_t old_key = internal::IOHandlerRegistry::Get().KeyFor(first);
  first->~RecordingHandler();
  auto* tripwire = new (storage) Tripwire();

  RecordingHandler second(&log_, "second");
  ASSERT_EQ(pump_.RegisterIOHandler(other.server.get(), &second), S_OK);
  const uintptr_t new_key = internal::IOHandlerRegistry::Get().KeyFor(&second);
  // The slot came back with a new generation.
  EXPECT_EQ(internal::IOHandlerRegistry::IndexOf(new_key),
            internal::IOHandlerRegistry::IndexOf(old_key));
  EXPECT_NE(new_key, old_key);
  // The kept-open file cannot be registered anew: it keeps the old key.
  EXPECT_EQ(static_cast<uint32_t>(pump_.RegisterIOHandler(kept_open.server.get(), &second)),
            0x80070057u);

  // Both reads complete at once; their packets are queued before the pump
  // runs, and the first idle step comes after both were dequeued.
  IOContext stale_read;
  IOContext read;
  char buffer[8];
  char other_buffer[8];
  WriteAll(kept_open.client.get(), "stale");
  WriteAll(other.client.get(), "fresh");
  ExpectStarted(
      ::ReadFile(kept_open.server.get(), buffer, sizeof(buffer), nullptr, &stale_read.overlapped));
  ExpectStarted(::ReadFile(other.server.get(), other_buffer, sizeof(other_buffer), nullptr,
                           &read.overlapped));
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.set_idle_action([&] {
    if (second.completions.empty()) return;  // the fresh read is still on its way
    pump_.Quit();
  });
  pump_.Run(&delegate_);

  ASSERT_EQ(second.completions.size(), 1u);
  EXPECT_EQ(second.completions[0].context, &read);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "N"), 1);
  tripwire->~Tripwire();
}

// ScheduleWork whose packet cannot be posted leaves the flag clear, so the
// next request tries again.
TEST_F(MessagePumpForIOTest, AFailedWakeUpPostIsReportedAndRetriedByTheNextRequest) {
  test::RecordingPumpSystemCalls calls;
  test::TestTraceSession session({"base"});
  calls.set_fail_posts(true);
  pump_.ScheduleWork();
  pump_.ScheduleWork();
  EXPECT_EQ(calls.packets_posted(), 2);
  MessagePumpForIO::IOItem item;
  EXPECT_FALSE(pump_.GetIOItem(0, &item));
  calls.set_fail_posts(false);
  pump_.ScheduleWork();
  pump_.ScheduleWork();
  EXPECT_EQ(calls.packets_posted(), 3);
  EXPECT_TRUE(pump_.GetIOItem(0, &item));
  EXPECT_EQ(
      test::EventsNamed(session.Stop(), "Tarvix.MessageLoopProblem.COMPLETION_POST_ERROR").size(),
      2u);
}

TEST_F(MessagePumpForIOTest, QuitEndsOnlyTheInnermostRun) {
  ScriptedPumpDelegate inner(&log_, "inner");
  test::ScriptQuitOfANestedRun(&pump_, &delegate_, &inner);
  pump_.Run(&delegate_);
  EXPECT_EQ(log_, (PumpLog{"W", "innerW", "innerW", "W", "I"}));
}

TEST_F(MessagePumpForIOTest, TheCompletionSliceCarriesTheHandlersLocation) {
  test::TestTraceSession session({"base"});
  PipeReader reader(&log_);
  ASSERT_EQ(reader.RegisterWith(pump_), S_OK);
  WriteAll(reader.pipes.client.get(), "x");
  ExpectStarted(reader.StartRead());
  delegate_.AddAnswer(kNoDelayedWork);
  delegate_.AddQuitStep(&pump_);
  pump_.Run(&delegate_);
  ASSERT_EQ(reader.handler.completions.size(), 1u);
  const std::vector<test::TraceEventRecord> slices =
      test::EventsNamed(session.Stop(), "IOHandler::OnIOCompleted");
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_TRUE(slices[0].source_location_iid.has_value());
}

// A controller stand-in for a real IO thread: tasks posted from any thread
// run one per DoWork, each post wakes the pump, and the loop quits when
// idle once asked to.
class FakeController : public MessagePump::Delegate {
 public:
  explicit FakeController(MessagePump* pump) : pump_(pump) {}

  void PostTask(std::function<void()> task) {
    {
      AutoLock hold(lock_);
      tasks_.push_back(std::move(task));
    }
    pump_->ScheduleWork();
  }
  void QuitWhenIdle() {
    PostTask([this] { quit_when_idle_ = true; });
  }
  // On the pump's thread: runs `action` at the next idle step.
  void set_next_idle_action(std::function<void()> action) { next_idle_action_ = std::move(action); }

  NextWorkInfo DoWork() override {
    native_work_pending_ = false;
    std::function<void()> task;
    {
      AutoLock hold(lock_);
      if (tasks_.empty()) return kNoDelayedWork;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    AutoLock hold(lock_);
    return tasks_.empty() ? kNoDelayedWork : kCallAgainNow;
  }
  void DoIdleWork() override {
    if (quit_when_idle_) {
      pump_->Quit();
      return;
    }
    if (next_idle_action_) std::exchange(next_idle_action_, nullptr)();
  }
  void BeforeWait() override { EXPECT_FALSE(native_work_pending_); }
  void BeginNativeWorkBeforeDoWork() override { native_work_pending_ = true; }
  int32_t RunDepth() override { return 1; }
  void OnBeginWorkItem() override {}
  void OnEndWorkItem(int32_t depth) override { EXPECT_EQ(depth, 1); }

 private:
  MessagePump* const pump_;
  Lock lock_;
  std::deque<std::function<void()>> tasks_;
  bool quit_when_idle_ = false;
  bool native_work_pending_ = false;
  std::function<void()> next_idle_action_;
};

// A thread that runs an IO pump with a FakeController until it is asked to
// quit; the pump is made on the thread.
class IOThread {
 public:
  IOThread() {
    WaitableEvent started(WaitableEventResetPolicy::kManual,
                          WaitableEventInitialState::kNotSignaled);
    thread_ = std::thread([&] {
      MessagePumpForIO pump;
      FakeController controller(&pump);
      pump_ = &pump;
      controller_ = &controller;
      thread_id_ = ::GetCurrentThreadId();
      started.Signal();
      pump.Run(&controller);
    });
    started.Wait();
  }
  ~IOThread() {
    controller_->QuitWhenIdle();
    thread_.join();
  }

  MessagePumpForIO* pump() const { return pump_; }
  FakeController* controller() const { return controller_; }
  DWORD thread_id() const { return thread_id_; }

  // Runs `task` on the thread and returns once it has.
  void RunAndWait(std::function<void()> task) {
    WaitableEvent done(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
    controller_->PostTask([&] {
      task();
      done.Signal();
    });
    done.Wait();
  }

 private:
  std::thread thread_;
  MessagePumpForIO* pump_ = nullptr;
  FakeController* controller_ = nullptr;
  DWORD thread_id_ = 0;
};

// An echo end of a pipe on the IO thread: each read is answered by a task
// that writes the bytes back; the next read starts when the write is done.
// Every step is journaled.
class EchoEnd : public IOHandler {
 public:
  EchoEnd(HANDLE pipe, IOThread* io_thread, int writes_expected)
      : IOHandler(FROM_HERE),
        pipe_(pipe),
        io_thread_(io_thread),
        writes_expected_(writes_expected) {}

  void Start() {
    EXPECT_EQ(io_thread_->pump()->RegisterIOHandler(pipe_, this), S_OK);
    Read();
  }

  void OnIOCompleted(IOContext* context, uint32_t bytes, uint32_t error) override {
    EXPECT_EQ(::GetCurrentThreadId(), io_thread_->thread_id());
    EXPECT_EQ(error, 0u);
    if (context == &read_) {
      Record("read " + std::to_string(bytes));
      std::string bytes_read(buffer_, bytes);
      io_thread_->controller()->PostTask([this, bytes_read] {
        Record("reply task");
        reply_ = bytes_read;
        ExpectStarted(::WriteFile(pipe_, reply_.data(), static_cast<DWORD>(reply_.size()), nullptr,
                                  &write_.overlapped));
      });
    } else if (context == &write_) {
      Record("write " + std::to_string(bytes));
      Read();
      if (++writes_done_ == writes_expected_) all_written_.Signal();
    } else {
      ADD_FAILURE() << "a completion for a record the handler never used";
    }
  }

  void Record(std::string entry) {
    AutoLock hold(lock_);
    journal_.push_back(std::move(entry));
  }
  std::vector<std::string> journal() {
    AutoLock hold(lock_);
    return journal_;
  }
  void WaitForAllWrites() { all_written_.Wait(); }

  // Ends the read still pending (with the IO thread gone, its completion is
  // never delivered) before the records go.
  ~EchoEnd() override {
    test::EndPendingIO(pipe_, &read_.overlapped);
    test::EndPendingIO(pipe_, &write_.overlapped);
  }

 private:
  void Read() {
    ExpectStarted(::ReadFile(pipe_, buffer_, sizeof(buffer_), nullptr, &read_.overlapped));
  }

  HANDLE pipe_;
  IOThread* io_thread_;
  const int writes_expected_;
  int writes_done_ = 0;
  IOContext read_;
  IOContext write_;
  char buffer_[64];
  std::string reply_;
  Lock lock_;
  std::vector<std::string> journal_;
  WaitableEvent all_written_{WaitableEventResetPolicy::kManual,
                             WaitableEventInitialState::kNotSignaled};
};

// Reads and writes of a real overlapped pipe complete on the IO thread, in
// turn with tasks posted from another thread and from the completions
// themselves.
TEST(MessagePumpForIOThreadTest, PipeCompletionsAndPostedTasksInterleaveOnTheIOThread) {
  constexpr int kMessages = 20;
  PipePair pipes = MakePipePair();
  std::unique_ptr<EchoEnd> echo;
  std::vector<std::string> journal;
  {
    IOThread io_thread;
    echo = std::make_unique<EchoEnd>(pipes.server.get(), &io_thread, kMessages);
    io_thread.RunAndWait([&] { echo->Start(); });
    for (int i = 0; i < kMessages; ++i) {
      const std::string message = "message " + std::to_string(i);
      io_thread.RunAndWait([&] { echo->Record("task"); });
      WriteAll(pipes.client.get(), message);
      EXPECT_EQ(ReadExactly(pipes.client.get(), message.size()), message);
    }
    echo->WaitForAllWrites();
    journal = echo->journal();
  }
  echo.reset();
  pipes.server.Close();

  // Each round: the task from the test's thread, then the read, the reply
  // task it posted and the write. A round's write completion may come after
  // the next round's task (the test reads the reply before the write
  // completion is dequeued), but never before its own reply task.
  std::vector<std::string> io_steps;
  std::vector<std::string> expected_io_steps;
  int tasks_seen = 0;
  int reads_seen = 0;
  for (const std::string& entry : journal) {
    if (entry == "task") {
      ++tasks_seen;
      continue;
    }
    if (entry.rfind("read ", 0) == 0) {
      ++reads_seen;
      EXPECT_EQ(tasks_seen, reads_seen) << "a read came before its round's task";
    }
    io_steps.push_back(entry);
  }
  for (int i = 0; i < kMessages; ++i) {
    const std::string size = std::to_string(("message " + std::to_string(i)).size());
    expected_io_steps.insert(expected_io_steps.end(),
                             {"read " + size, "reply task", "write " + size});
  }
  EXPECT_EQ(tasks_seen, kMessages);
  EXPECT_EQ(io_steps, expected_io_steps);
}

// A busy IO thread takes many wake-up requests from other threads for the
// price of one packet; once it has consumed it and gone idle, the next
// request posts again and wakes it from its wait without a deadline.
TEST(MessagePumpForIOThreadTest, RequestsWhileBusyCostOnePacketAndWakeTheIdleThread) {
  test::RecordingPumpSystemCalls calls;
  WaitableEvent busy(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
  WaitableEvent release(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
  WaitableEvent idle(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
  WaitableEvent woken(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled);
  IOThread io_thread;
  MessagePumpForIO* pump = io_thread.pump();

  io_thread.controller()->PostTask([&] {
    // Take the wake-up that brought this task (if it is still queued), so
    // that the requests below start from a pump with none pending.
    while (pump->WaitForIOCompletion(0)) {
    }
    busy.Signal();
    release.Wait();
    io_thread.controller()->set_next_idle_action([&] { idle.Signal(); });
  });
  busy.Wait();
  const int before = calls.packets_posted();
  std::vector<std::thread> wakers;
  for (int t = 0; t < 4; ++t) {
    wakers.emplace_back([pump] {
      for (int i = 0; i < 250; ++i) pump->ScheduleWork();
    });
  }
  for (std::thread& waker : wakers) waker.join();
  EXPECT_EQ(calls.packets_posted(), before + 1);
  release.Signal();
  idle.Wait();

  // The thread consumed the packet and went idle; it waits (or is about to)
  // without a deadline.
  const int idle_posts = calls.packets_posted();
  io_thread.controller()->PostTask([&] { woken.Signal(); });
  woken.Wait();
  EXPECT_EQ(calls.packets_posted(), idle_posts + 1);
  const std::vector<DWORD> timeouts = calls.port_wait_timeouts();
  EXPECT_NE(std::find(timeouts.begin(), timeouts.end(), INFINITE), timeouts.end());
}

}  // namespace
}  // namespace base
