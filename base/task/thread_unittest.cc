#include "base/task/thread.h"

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_thread.h"
#include "base/task/io_handler.h"
#include "base/task/message_pump_win.h"
#include "base/task/run_loop.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task.h"
#include "base/task/sequence_manager_thread_delegate.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/test/pipe_pair.h"
#include "base/task/test/recording_pump_system_calls.h"
#include "base/threading/platform_thread.h"
#include "base/time/time_span.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr char kIOThreadName[] = "Vyro IPC";

Thread::Options IOOptions() { return Thread::Options(MessagePumpType::kIo, 0); }

class Event : public WaitableEvent {
 public:
  Event()
      : WaitableEvent(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled) {}
};

// Runs `task` on `thread` and returns once it has run.
template <typename Function>
void RunOnThread(const Thread& thread, Function task) {
  Event done;
  ASSERT_TRUE(thread.task_runner()->PostTask(FROM_HERE, BindOnce([&task, &done] {
                                               task();
                                               done.Signal();
                                             })));
  done.Wait();
}

std::wstring CurrentThreadDescription() {
  using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetThreadDescriptionFunction>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription"));
  if (!get_description) return L"<no GetThreadDescription>";
  PWSTR description = nullptr;
  if (FAILED(get_description(::GetCurrentThread(), &description))) return L"<failed>";
  std::wstring result(description);
  ::LocalFree(description);
  return result;
}

// Where and whether a closure's bound value went: it records the thread that
// destroyed it, and whether the closure ran.
struct Witness {
  std::atomic<bool> ran{false};
  std::atomic<PlatformThreadId> destroyed_on{0};
};
class WitnessToken {
 public:
  explicit WitnessToken(Witness* witness) : witness_(witness) {}
  WitnessToken(WitnessToken&& other) noexcept : witness_(std::exchange(other.witness_, nullptr)) {}
  WitnessToken(const WitnessToken&) = delete;
  ~WitnessToken() {
    if (witness_) witness_->destroyed_on = PlatformThread::CurrentId();
  }
  void MarkRan() const { witness_->ran = true; }

 private:
  Witness* witness_;
};
OnceClosure WitnessedTask(Witness* witness) {
  return BindOnce([](const WitnessToken& token) { token.MarkRan(); }, WitnessToken(witness));
}

// The IO thread as the IPC core starts it: named, with the IO pump, its
// runner the current default of both kinds there and nowhere else.
TEST(ThreadTest, TheIOThreadIsNamedAndOwnsAnIOLoop) {
  Thread thread(kIOThreadName);
  EXPECT_EQ(thread.task_runner(), nullptr);
  ASSERT_TRUE(thread.StartWithOptions(IOOptions()));
  const RefPtr<SingleThreadTaskRunner> runner = thread.task_runner();
  ASSERT_NE(runner, nullptr);

  std::wstring description;
  PlatformThreadId id = 0;
  bool io_thread = false, ui_thread = false, has_loop = false;
  bool single_thread_default = false, sequenced_default = false, runs_here = false;
  RunOnThread(thread, [&] {
    description = CurrentThreadDescription();
    id = PlatformThread::CurrentId();
    io_thread = CurrentIOThread::IsSet();
    ui_thread = CurrentUIThread::IsSet();
    has_loop = static_cast<bool>(CurrentThread::Get());
    single_thread_default = SingleThreadTaskRunner::GetCurrentDefault() == runner;
    sequenced_default =
        SequencedTaskRunner::GetCurrentDefault() == RefPtr<SequencedTaskRunner>(runner);
    runs_here = runner->RunsTasksInCurrentSequence() && runner->BelongsToCurrentThread();
  });
  EXPECT_EQ(description, L"Vyro IPC");
  EXPECT_NE(id, PlatformThread::CurrentId());
  EXPECT_EQ(id, thread.GetThreadIdForTesting());
  EXPECT_TRUE(io_thread);
  EXPECT_FALSE(ui_thread);
  EXPECT_TRUE(has_loop);
  EXPECT_TRUE(single_thread_default);
  EXPECT_TRUE(sequenced_default);
  EXPECT_TRUE(runs_here);

  EXPECT_FALSE(CurrentIOThread::IsSet());
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
  thread.Stop();
  EXPECT_EQ(thread.task_runner(), nullptr);
  EXPECT_EQ(thread.GetThreadIdForTesting(), 0u);
}

// A delegate that binds only once the test opens the gate, so that posts are
// known to come before the loop exists.
class GatedDelegate : public Thread::Delegate {
 public:
  explicit GatedDelegate(WaitableEvent* gate)
      : gate_(gate),
        inner_(MessagePumpType::kIo, BindRepeating(&MakePumpOfType, MessagePumpType::kIo)) {}
  RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() override {
    return inner_.GetDefaultTaskRunner();
  }
  void BindToCurrentThread() override {
    gate_->Wait();
    inner_.BindToCurrentThread();
  }

 private:
  WaitableEvent* gate_;
  SequenceManagerThreadDelegate inner_;
};

// Tasks posted after the start but before the new thread has bound its loop
// run once it does, in order: with a caller's delegate, and with a pump
// factory (whose loop is made for the custom pump type).
TEST(ThreadTest, TasksPostedBeforeTheLoopIsBoundRunInOrder) {
  for (const bool use_factory : {false, true}) {
    SCOPED_TRACE(use_factory ? "pump factory" : "delegate");
    Event gate;
    Thread::Options options = IOOptions();
    if (use_factory) {
      options.message_pump_factory = BindRepeating([](WaitableEvent* open) {
        open->Wait();
        return std::unique_ptr<MessagePump>(std::make_unique<MessagePumpForIO>());
      }, static_cast<WaitableEvent*>(&gate));
    } else {
      options.delegate = std::make_unique<GatedDelegate>(&gate);
    }
    Thread thread(kIOThreadName);
    ASSERT_TRUE(thread.StartWithOptions(std::move(options)));

    std::vector<int> order;
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(thread.task_runner()->PostTask(
          FROM_HERE,
          BindOnce([](std::vector<int>* seen, int n) { seen->push_back(n); }, &order, i)));
    }
    gate.Signal();
    bool io_thread = true;
    RunOnThread(thread, [&] { io_thread = CurrentIOThread::IsSet(); });
    std::vector<int> expected;
    for (int i = 0; i < 50; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
    // A factory's loop is of the custom type, not an IO one.
    EXPECT_EQ(io_thread, !use_factory);
  }
}

// Several threads posting thousands of tasks each: every task runs, each
// thread's in the order it posted them.
TEST(ThreadTest, PostsFromManyThreadsAllRunInEachPostersOrder) {
  constexpr int kPosters = 4;
  constexpr int kPostsEach = 2000;
  Thread thread(kIOThreadName);
  ASSERT_TRUE(thread.StartWithOptions(IOOptions()));
  const RefPtr<SingleThreadTaskRunner> runner = thread.task_runner();

  // Written only on the IO thread; read once it has run everything.
  std::vector<std::pair<int, int>> seen;
  seen.reserve(kPosters * kPostsEach);
  std::atomic<int> refused{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPostsEach; ++i) {
        const bool posted = runner->PostTask(
            FROM_HERE, BindOnce([](std::vector<std::pair<int, int>>* log, int poster, int n) {
              log->emplace_back(poster, n);
            }, &seen, p, i));
        if (!posted) ++refused;
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  RunOnThread(thread, [] {});

  EXPECT_EQ(refused.load(), 0);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kPosters * kPostsEach));
  std::vector<int> next(kPosters, 0);
  for (const auto& [poster, n] : seen) {
    ASSERT_EQ(n, next[poster]) << "poster " << poster << " out of order";
    ++next[poster];
  }
}

// Posts to an IO thread that is running a task wake nothing: no packet goes
// to its completion port however many arrive; the thread finds them when
// the task returns.
TEST(ThreadTest, PostsToABusyIOThreadQueueNoWakeUpPacket) {
  test::RecordingPumpSystemCalls calls;
  Thread thread(kIOThreadName);
  ASSERT_TRUE(thread.StartWithOptions(IOOptions()));
  const RefPtr<SingleThreadTaskRunner> runner = thread.task_runner();
  Event busy;
  Event release;
  ASSERT_TRUE(runner->PostTask(FROM_HERE, BindOnce([&] {
                                 busy.Signal();
                                 release.Wait();
                               })));
  busy.Wait();
  const int packets_before = calls.packets_posted();
  int ran = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(runner->PostTask(FROM_HERE, BindOnce([](int* count) { ++*count; }, &ran)));
  }
  EXPECT_EQ(calls.packets_posted(), packets_before);
  release.Signal();
  RunOnThread(thread, [] {});
  EXPECT_EQ(ran, 1000);
}

// Stop lets every ready task run, even those posted after the quit was
// asked for while the thread was busy; a delayed task not yet due never runs
// and is destroyed on the thread with its queue. Afterwards the runner
// refuses posts and further stops do nothing.
TEST(ThreadTest, StopRunsEveryReadyTaskButNoDelayedTaskNotYetDue) {
  Thread thread(kIOThreadName);
  ASSERT_TRUE(thread.StartWithOptions(IOOptions()));
  const RefPtr<SingleThreadTaskRunner> runner = thread.task_runner();
  const PlatformThreadId io_thread_id = thread.GetThreadIdForTesting();

  Event busy;
  Event release;
  ASSERT_TRUE(runner->PostTask(FROM_HERE, BindOnce([&] {
                                 busy.Signal();
                                 release.Wait();
                               })));
  busy.Wait();
  Witness delayed;
  ASSERT_TRUE(
      runner->PostDelayedTask(FROM_HERE, WitnessedTask(&delayed), TimeSpan::FromSeconds(3600)));
  std::vector<int> before_quit, after_quit;
  for (int i = 0; i < 10; ++i) {
    runner->PostTask(FROM_HERE, BindOnce([](std::vector<int>* v, int n) { v->push_back(n); },
                                         &before_quit, i));
  }
  thread.StopSoon();
  for (int i = 0; i < 10; ++i) {
    runner->PostTask(FROM_HERE, BindOnce([](std::vector<int>* v, int n) { v->push_back(n); },
                                         &after_quit, i));
  }
  release.Signal();
  thread.Stop();

  EXPECT_EQ(before_quit.size(), 10u);
  EXPECT_EQ(after_quit.size(), 10u);
  EXPECT_FALSE(delayed.ran);
  EXPECT_EQ(delayed.destroyed_on.load(), io_thread_id);

  Witness late;
  EXPECT_FALSE(runner->PostTask(FROM_HERE, WitnessedTask(&late)));
  EXPECT_FALSE(late.ran);
  EXPECT_EQ(late.destroyed_on.load(), PlatformThread::CurrentId());
  EXPECT_EQ(thread.task_runner(), nullptr);
  thread.StopSoon();
  thread.Stop();
}

// Records the locations of the tasks a loop runs.
class LocationRecorder : public sequence_manager::TaskQueue::TaskObserver {
 public:
  void WillProcessTask(const sequence_manager::Task&, bool) override {}
  void DidProcessTask(const sequence_manager::Task& task) override {
    locations.push_back(task.posted_from);
  }
  // Written on the observed thread; read after it has ended.
  std::vector<SourceLocation> locations;
};

// However often StopSoon is called before the quit has run, one quit task
// is posted, under the thread's fixed location.
TEST(ThreadTest, RepeatedStopSoonPostsOneQuitTask) {
  auto owned_delegate = std::make_unique<SequenceManagerThreadDelegate>(
      MessagePumpType::kIo, BindRepeating(&MakePumpOfType, MessagePumpType::kIo));
  SequenceManagerThreadDelegate* delegate = owned_delegate.get();
  Thread::Options options = IOOptions();
  options.delegate = std::move(owned_delegate);
  Thread thread(kIOThreadName);
  ASSERT_TRUE(thread.StartWithOptions(std::move(options)));

  LocationRecorder recorder;
  Event release;
  RunOnThread(thread,
              [&] { delegate->sequence_manager_for_testing()->AddTaskObserver(&recorder); });
  thread.task_runner()->PostTask(FROM_HERE, BindOnce([&] { release.Wait(); }));
  thread.StopSoon();
  thread.StopSoon();
  thread.StopSoon();
  release.Signal();
  thread.Stop();

  int quits = 0;
  for (const SourceLocation& location : recorder.locations) {
    if (std::string(location.function_name()) != "StopSoon") continue;
    ++quits;
    EXPECT_STREQ(location.file_name(), "base\\threading\\thread.cc");
    EXPECT_EQ(location.line_number(), 299);
  }
  EXPECT_EQ(quits, 1);
}

// The platform refuses the thread: the start answers false and nothing
// runs; the delegate stays, so its runner takes posts that never run, and
// Stop and the destruction still return at once, destroying those tasks.
const internal::PlatformThreadSystemCalls* g_real_thread_calls = nullptr;
HANDLE WINAPI RefuseThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                           LPDWORD) {
  ::SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}

TEST(ThreadTest, NeverStartedAndRefusedThreadsStopAtOnce) {
  {
    Thread never_started(kIOThreadName);
    never_started.StopSoon();
    never_started.Stop();
    EXPECT_EQ(never_started.task_runner(), nullptr);
  }

  g_real_thread_calls = internal::SetPlatformThreadSystemCallsForTesting(nullptr);
  internal::PlatformThreadSystemCalls refusing = *g_real_thread_calls;
  refusing.create_thread = &RefuseThread;
  internal::SetPlatformThreadSystemCallsForTesting(&refusing);
  Witness orphan;
  {
    Thread refused(kIOThreadName);
    const bool started = refused.StartWithOptions(IOOptions());
    internal::SetPlatformThreadSystemCallsForTesting(g_real_thread_calls);
    EXPECT_FALSE(started);
    ASSERT_NE(refused.task_runner(), nullptr);
    EXPECT_TRUE(refused.task_runner()->PostTask(FROM_HERE, WitnessedTask(&orphan)));
    refused.Stop();
    EXPECT_EQ(orphan.destroyed_on.load(), 0u);
  }
  EXPECT_FALSE(orphan.ran);
  EXPECT_EQ(orphan.destroyed_on.load(), PlatformThread::CurrentId());
}

// A Stop that joined nothing, after a start that the platform refused,
// leaves its quit request with a loop that is gone: the next start's Stop
// must still quit that start's loop and join it.
class LoopEndSignal : public CurrentThread::DestructionObserver {
 public:
  void WillDestroyThreadLoop() override { ended.Signal(); }
  Event ended;
};
class RunLoopRecordingThread : public Thread {
 public:
  using Thread::Thread;
  std::atomic<RunLoop*> run_loop{nullptr};

 protected:
  void Run(RunLoop* loop) override {
    run_loop = loop;
    Thread::Run(loop);
  }
};

TEST(ThreadTest, AStopAfterARefusedStartDoesNotSwallowTheNextStartsStop) {
  RunLoopRecordingThread thread(kIOThreadName);
  g_real_thread_calls = internal::SetPlatformThreadSystemCallsForTesting(nullptr);
  internal::PlatformThreadSystemCalls refusing = *g_real_thread_calls;
  refusing.create_thread = &RefuseThread;
  internal::SetPlatformThreadSystemCallsForTesting(&refusing);
  const bool refused_start = thread.StartWithOptions(IOOptions());
  internal::SetPlatformThreadSystemCallsForTesting(g_real_thread_calls);
  ASSERT_FALSE(refused_start);
  thread.Stop();

  ASSERT_TRUE(thread.StartWithOptions(IOOptions()));
  LoopEndSignal end;
  RunOnThread(thread, [&] { CurrentThread::Get().AddDestructionObserver(&end); });
  thread.StopSoon();
  // The bound only keeps a failure from hanging in the join.
  const bool ended = end.ended.TimedWait(TimeSpan::FromSeconds(10));
  EXPECT_TRUE(ended) << "the refused start's stop request swallowed this start's";
  if (!ended) {
    RunLoop* loop = thread.run_loop.load();
    thread.task_runner()->PostTask(FROM_HERE, BindOnce([loop] { loop->QuitWhenIdle(); }));
  }
  thread.Stop();
  EXPECT_EQ(thread.task_runner(), nullptr);
}

// Destruction observers are told on the thread, once, when posts to it are
// already refused; one may remove itself, another delete itself, while
// being told.
class ShutdownObserver : public CurrentThread::DestructionObserver {
 public:
  enum class Exit { kRemove, kDelete };
  ShutdownObserver(Exit exit, RefPtr<SingleThreadTaskRunner> runner, std::atomic<int>* calls,
                   std::atomic<PlatformThreadId>* thread, std::atomic<int>* posts_accepted)
      : exit_(exit), runner_(std::move(runner)), calls_(calls), thread_(thread),
        posts_accepted_(posts_accepted) {}

  void WillDestroyThreadLoop() override {
    ++*calls_;
    *thread_ = PlatformThread::CurrentId();
    if (runner_->PostTask(FROM_HERE, BindOnce([] {}))) ++*posts_accepted_;
    if (exit_ == Exit::kRemove) {
      CurrentThread::Get().RemoveDestructionObserver(this);
    } else {
      delete this;
    }
  }

 private:
  const Exit exit_;
  RefPtr<SingleThreadTaskRunner> runner_;
  std::atomic<int>* calls_;
  std::atomic<PlatformThreadId>* thread_;
  std::atomic<int>* posts_accepted_;
};

TEST(ThreadTest, DestructionObserversRunOnTheThreadOncePostsAreRefused) {
  Thread thread(kIOThreadName);
  ASSERT_TRUE(thread.StartWithOptions(IOOptions()));
  const RefPtr<SingleThreadTaskRunner> runner = thread.task_runner();
  const PlatformThreadId io_thread_id = thread.GetThreadIdForTesting();
  std::atomic<int> calls{0};
  std::atomic<PlatformThreadId> removing_thread{0}, deleting_thread{0};
  std::atomic<int> posts_accepted{0};
  std::atomic<int> deleting_calls{0};
  std::unique_ptr<ShutdownObserver> removing;
  RunOnThread(thread, [&] {
    removing = std::make_unique<ShutdownObserver>(ShutdownObserver::Exit::kRemove, runner, &calls,
                                                  &removing_thread, &posts_accepted);
    CurrentThread::Get().AddDestructionObserver(removing.get());
    CurrentThread::Get().AddDestructionObserver(new ShutdownObserver(
        ShutdownObserver::Exit::kDelete, runner, &deleting_calls, &deleting_thread,
        &posts_accepted));
  });
  EXPECT_EQ(calls.load(), 0);
  thread.Stop();

  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(deleting_calls.load(), 1);
  EXPECT_EQ(removing_thread.load(), io_thread_id);
  EXPECT_EQ(deleting_thread.load(), io_thread_id);
  EXPECT_EQ(posts_accepted.load(), 0);
}

// The server end of an echo: registered through the IO thread's pump, it
// answers each read with a task that writes the bytes back, and reads again
// when the write is done. It closes its pipe when the IO thread's loop goes,
// as a channel does.
class EchoEnd : public IOHandler, public CurrentThread::DestructionObserver {
 public:
  EchoEnd(win::ScopedHandle pipe, int writes_expected)
      : IOHandler(FROM_HERE), pipe_(std::move(pipe)), writes_expected_(writes_expected) {}

  // On the IO thread.
  void Start() {
    CurrentThread::Get().AddDestructionObserver(this);
    register_result_ = CurrentIOThread::Get().RegisterIOHandler(pipe_.get(), this);
    Read();
  }

  void OnIOCompleted(IOContext* context, uint32_t bytes, uint32_t error) override {
    if (!CurrentIOThread::IsSet()) ++completions_off_thread_;
    if (error != 0) {
      ++errors_;
      return;
    }
    if (context == &read_) {
      reply_.assign(buffer_, bytes);
      SingleThreadTaskRunner::GetCurrentDefault()->PostTask(
          FROM_HERE, BindOnce(&EchoEnd::WriteReply, this));
    } else if (context == &write_) {
      ++writes_done_;
      if (writes_done_ == writes_expected_) all_written_.Signal();
      Read();
    }
  }

  void WillDestroyThreadLoop() override {
    // Ends the read still pending (its completion is never dequeued) and
    // waits for its final status before the records can go.
    test::EndPendingIO(pipe_.get(), &read_.overlapped);
    test::EndPendingIO(pipe_.get(), &write_.overlapped);
    pipe_.Close();
  }

  void WaitForAllWrites() { all_written_.Wait(); }
  HRESULT register_result() const { return register_result_; }
  int writes_done() const { return writes_done_; }
  int errors() const { return errors_; }
  int completions_off_thread() const { return completions_off_thread_; }

 private:
  void Read() {
    ExpectStarted(::ReadFile(pipe_.get(), buffer_, sizeof(buffer_), nullptr, &read_.overlapped));
  }
  void WriteReply() {
    ExpectStarted(::WriteFile(pipe_.get(), reply_.data(), static_cast<DWORD>(reply_.size()),
                              nullptr, &write_.overlapped));
  }
  static void ExpectStarted(BOOL result) {
    if (result) return;
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }

  win::ScopedHandle pipe_;
  const int writes_expected_;
  Event all_written_;
  HRESULT register_result_ = E_FAIL;
  IOContext read_;
  IOContext write_;
  char buffer_[64];
  std::string reply_;
  int writes_done_ = 0;
  int errors_ = 0;
  int completions_off_thread_ = 0;
};

TEST(ThreadTest, IOHandlersReceiveTheirPipeCompletionsOnTheIOThread) {
  constexpr int kMessages = 10;
  test::PipePair pipes = test::MakePipePair();
  auto echo = std::make_unique<EchoEnd>(std::move(pipes.server), kMessages);
  {
    Thread thread(kIOThreadName);
    ASSERT_TRUE(thread.StartWithOptions(IOOptions()));
    RunOnThread(thread, [&] { echo->Start(); });
    for (int i = 0; i < kMessages; ++i) {
      const std::string message = "message " + std::to_string(i);
      DWORD done = 0;
      ASSERT_TRUE(::WriteFile(pipes.client.get(), message.data(),
                              static_cast<DWORD>(message.size()), &done, nullptr));
      std::string reply(message.size(), '\0');
      DWORD read = 0;
      ASSERT_TRUE(::ReadFile(pipes.client.get(), reply.data(), static_cast<DWORD>(reply.size()),
                             &read, nullptr));
      EXPECT_EQ(reply.substr(0, read), message);
    }
    // The client has read the last reply; its write completion may still be
    // on its way to the handler.
    echo->WaitForAllWrites();
  }
  EXPECT_EQ(echo->register_result(), S_OK);
  EXPECT_EQ(echo->writes_done(), kMessages);
  EXPECT_EQ(echo->errors(), 0);
  EXPECT_EQ(echo->completions_off_thread(), 0);
}

// A thread asked for a COM apartment holds it while its loop runs.
TEST(ThreadTest, TheLoopRunsInTheAskedForComApartment) {
  struct Case {
    Thread::ComMode mode;
    DWORD probe;
    HRESULT expected;
  };
  const Case cases[] = {
      {Thread::ComMode::kNone, COINIT_MULTITHREADED, S_OK},
      {Thread::ComMode::kSingleThreaded, COINIT_MULTITHREADED, RPC_E_CHANGED_MODE},
      {Thread::ComMode::kMultiThreaded, COINIT_APARTMENTTHREADED, RPC_E_CHANGED_MODE},
      {Thread::ComMode::kMultiThreaded, COINIT_MULTITHREADED, S_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Thread thread(kIOThreadName);
    thread.set_com_mode(c.mode);
    ASSERT_TRUE(thread.StartWithOptions(IOOptions()));
    HRESULT result = E_FAIL;
    RunOnThread(thread, [&] {
      result = ::CoInitializeEx(nullptr, c.probe);
      if (SUCCEEDED(result)) ::CoUninitialize();
    });
    EXPECT_EQ(result, c.expected);
  }
}

using ThreadDeathTest = testing::Test;

// Stop on the thread itself would wait for itself forever; it stops the
// process with a clear report instead.
TEST_F(ThreadDeathTest, StopOnTheThreadItselfStopsTheProcess) {
  EXPECT_DEATH(
      {
        Thread thread(kIOThreadName);
        thread.StartWithOptions(IOOptions());
        RunOnThread(thread, [&] { thread.Stop(); });
      },
      "Check failed: .*Thread::Stop on the thread \"Vyro IPC\" itself");
}

// A second start while the thread runs would destroy the delegate under it.
TEST_F(ThreadDeathTest, StartingARunningThreadAgainStopsTheProcess) {
  EXPECT_DEATH(
      {
        Thread thread(kIOThreadName);
        thread.StartWithOptions(IOOptions());
        thread.StartWithOptions(IOOptions());
      },
      "Check failed: .*Thread \"Vyro IPC\" started again before Stop");
}

// The delegate's pump factory makes one pump; a second bind finds it spent.
TEST_F(ThreadDeathTest, ThePumpFactoryRunsOnce) {
  EXPECT_DEATH(
      {
        SequenceManagerThreadDelegate delegate(
            MessagePumpType::kIo, BindRepeating(&MakePumpOfType, MessagePumpType::kIo));
        delegate.BindToCurrentThread();
        delegate.BindToCurrentThread();
      },
      "Check failed: .*the pump factory runs once");
}

}  // namespace
}  // namespace base
