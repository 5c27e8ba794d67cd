/*
 * Checks that threads get the type, name, stack size and registrations asked for, that they undo
 * the registrations on exit, and that failures are reported. Some tests run real threads and use
 * events to hold a thread at a known point; what a thread writes is read after Join or after the
 * event that follows the write. Others install a table of fake system calls, which record requests
 * in one locked FakeSystem and give chosen answers. Outcomes that end a process or need a debugger
 * are observed in a child process.
 */
#include "base/threading/platform_thread.h"

#include <windows.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/allocator/stack_top_registry.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/child_process.h"
#include "base/test/scoped_stderr_capture.h"
#include "base/test/test_crash_key_store.h"
#include "base/threading/scoped_blocking_call_internal.h"
#include "base/threading/thread_id_name_manager.h"
#include "base/threading/thread_local_slot.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A manual-reset event, not signaled.
class Event : public WaitableEvent {
 public:
  Event() : WaitableEvent(WaitableEventResetPolicy::kManual, WaitableEventInitialState::kNotSignaled) {}
};

// Lets a test write a thread's main function as a lambda. The thread gets only a pointer to the
// delegate, so the delegate and whatever the lambda captures by reference must live until
// ThreadMain has returned.
class FunctionDelegate final : public PlatformThreadDelegate {
 public:
  explicit FunctionDelegate(std::function<void()> body) : body_(std::move(body)) {}
  void ThreadMain() override { body_(); }

 private:
  std::function<void()> body_;
};

// The thread description as another thread reads it, or "?" when it cannot.
std::wstring DescriptionOf(HANDLE thread) {
  using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetThreadDescriptionFunction>(
      ::GetProcAddress(::GetModuleHandleW(L"Kernel32.dll"), "GetThreadDescription"));
  if (!get_description) return L"?";
  PWSTR description = nullptr;
  if (FAILED(get_description(thread, &description)) || !description) return L"?";
  std::wstring text(description);
  ::LocalFree(description);
  return text;
}

struct ThreadTypeCase {
  ThreadType type;
  // What the thread reads back once it runs; background mode may lower a
  // thread below -2, so type 0 is checked as "below -1".
  int priority;
};

// The thread reports through captured locals and then waits on `release`, which keeps it alive
// while the test reads its description from outside. After Join its id must have no registered
// handle, because the thread takes its entry out before it ends.
TEST(PlatformThreadTest, EveryTypeStartsNamedRunsAndJoins) {
  const ThreadTypeCase cases[] = {
      {ThreadType::kBackgroundMode, THREAD_PRIORITY_LOWEST},
      {ThreadType::kBelowNormal, THREAD_PRIORITY_BELOW_NORMAL},
      {ThreadType::kNormalThrottled, THREAD_PRIORITY_NORMAL},
      {ThreadType::kNormalDefault, THREAD_PRIORITY_NORMAL},
      {ThreadType::kAboveNormal, THREAD_PRIORITY_ABOVE_NORMAL},
      {ThreadType::kAboveNormalSecond, THREAD_PRIORITY_ABOVE_NORMAL},
      {ThreadType::kTimeCritical, THREAD_PRIORITY_TIME_CRITICAL},
  };
  for (const ThreadTypeCase& c : cases) {
    const int type = static_cast<int>(c.type);
    SCOPED_TRACE(type);
    const std::string name = "worker of type " + std::to_string(type);
    Event named;
    Event release;
    int priority = 99;
    PlatformThreadId id = 0;
    std::string registered_name;
    bool handle_registered = false;
    FunctionDelegate delegate([&] {
      id = PlatformThread::CurrentId();
      priority = ::GetThreadPriority(::GetCurrentThread());
      handle_registered = ThreadIdNameManager::GetInstance()->GetRegisteredHandle(id) != nullptr;
      PlatformThread::SetName(name);
      registered_name = ThreadIdNameManager::GetInstance()->GetName(id);
      named.Signal();
      release.Wait();
    });
    PlatformThreadHandle handle;
    ASSERT_TRUE(PlatformThread::CreateWithType(0, &delegate, &handle, c.type, 0));
    named.Wait();
    // `named` is signaled after SetName has returned, so the description is set by now. The name
    // is plain ASCII, so widening it char by char gives the same UTF-16 text.
    EXPECT_EQ(DescriptionOf(handle.platform_handle()), std::wstring(name.begin(), name.end()));
    release.Signal();
    PlatformThread::Join(handle);

    if (c.type == ThreadType::kBackgroundMode) {
      EXPECT_LT(priority, THREAD_PRIORITY_BELOW_NORMAL);
    } else {
      EXPECT_EQ(priority, c.priority);
    }
    EXPECT_TRUE(handle_registered);
    EXPECT_EQ(registered_name, name);
    EXPECT_EQ(ThreadIdNameManager::GetInstance()->GetRegisteredHandle(id), nullptr);
  }
}

// Reads the stack-top registry when the exiting thread's slot values are
// destroyed, after the thread's main function has returned.
void* g_stack_top_at_exit = reinterpret_cast<void*>(1);
// A null result proves something only because the variable starts as 1: had this callback not run,
// it would still hold 1.
void RecordStackTopAtExit(void*) {
  g_stack_top_at_exit = allocator::StackTopRegistry::Get().GetCurrentThreadStackTop();
}

// Takes one reading inside ThreadMain and one from the slot's callback during thread exit.
// ThreadFunc unregisters the stack top between the two, so the first must be set and the second
// null.
TEST(PlatformThreadTest, TheStackTopIsRegisteredOnlyWhileTheMainFunctionRuns) {
  static ThreadLocalSlot exit_probe(&RecordStackTopAtExit);
  void* stack_top = nullptr;
  void* local_address = nullptr;
  FunctionDelegate delegate([&] {
    int local = 0;
    local_address = &local;
    stack_top = allocator::StackTopRegistry::Get().GetCurrentThreadStackTop();
    exit_probe.Set(&exit_probe);
  });
  PlatformThreadHandle handle;
  ASSERT_TRUE(PlatformThread::CreateWithType(0, &delegate, &handle, ThreadType::kNormalDefault,
                                             kMessagePumpTypeIo));
  PlatformThread::Join(handle);
  ASSERT_NE(stack_top, nullptr);
  // The stack grows down from the top registered at entry.
  EXPECT_GT(reinterpret_cast<uintptr_t>(stack_top), reinterpret_cast<uintptr_t>(local_address));
  EXPECT_EQ(g_stack_top_at_exit, nullptr);
}

TEST(PlatformThreadTest, ADetachedThreadRunsOnItsOwn) {
  // Static because nothing joins this thread: the test can return as soon as `ran` is signaled,
  // while the thread is still on its way out of the delegate.
  static Event ran;
  static FunctionDelegate delegate([] { ran.Signal(); });
  ASSERT_TRUE(PlatformThread::CreateNonJoinableWithType(0, &delegate,
                                                        ThreadType::kNormalDefault, 0));
  ran.Wait();
}

class RecordingObserver final : public BlockingObserver {
 public:
  void BlockingStarted(BlockingType type) override {
    events.push_back(type == BlockingType::kMayBlock ? "started may-block" : "started will-block");
  }
  void BlockingTypeUpgraded() override { events.push_back("upgraded"); }
  void BlockingEnded() override { events.push_back("ended"); }
  std::vector<std::string> events;
};

TEST(PlatformThreadTest, JoinIsAMayBlockCall) {
  Event release;
  FunctionDelegate delegate([&] { release.Wait(); });
  PlatformThreadHandle handle;
  ASSERT_TRUE(PlatformThread::CreateWithType(0, &delegate, &handle, ThreadType::kNormalDefault, 0));
  // Signaled before the observer is installed, so that the recorded events come from Join alone.
  release.Signal();
  RecordingObserver observer;
  SetBlockingObserverForCurrentThread(&observer);
  PlatformThread::Join(handle);
  SetBlockingObserverForCurrentThread(nullptr);
  EXPECT_EQ(observer.events, (std::vector<std::string>{"started may-block", "ended"}));
}

// Both ways of setting the current thread's type go through the same range check. EXPECT_DEATH
// runs the statement in a child process, so the test's own thread keeps its type.
TEST(PlatformThreadDeathTest, ATypeAboveTimeCriticalStops) {
  EXPECT_DEATH(SetCurrentThreadTypeWithPump(static_cast<ThreadType>(7), 0), "thread type 7");
  EXPECT_DEATH(PlatformThread::SetCurrentThreadType(static_cast<ThreadType>(7)), "thread type 7");
}

// System calls that record what the layer asks for. Thread-safe: threads
// under test call them.
struct FakeSystem {
  // Guards the fields below while fakes run on several threads. The tests read and write them
  // without it, which works because they do so when no thread under test is running.
  Lock lock;
  // Clock and sleeps.
  int64_t clock_us = 1000000;
  int64_t first_sleep_short_by_us = 0;
  std::vector<DWORD> sleeps;
  // Thread creation.
  DWORD creation_error = 0;
  std::vector<DWORD> creation_flags;
  std::vector<SIZE_T> creation_stack_sizes;
  // Priorities and power throttling, with the thread that asked.
  bool forward_priorities = false;
  // What FakeGetThreadPriority answers while forward_priorities is false. When that is true, the
  // real thread's priority is set and read instead.
  int priority_read_back = 0;
  std::vector<std::pair<DWORD, int>> priorities_set;
  std::vector<std::pair<DWORD, internal::ThreadPowerThrottlingState>> throttling_set;
};

// The system calls are plain function pointers without a context argument, so the fakes reach
// their state through this global.
FakeSystem* g_fake = nullptr;

// Records the request, then either fails with creation_error as the last error or starts a real
// thread. The lock is released before the real call, so a new thread that uses other fakes need
// not wait for the creation to finish.
HANDLE WINAPI FakeCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                               LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                               LPDWORD thread_id) {
  {
    AutoLock hold(g_fake->lock);
    g_fake->creation_flags.push_back(flags);
    g_fake->creation_stack_sizes.push_back(stack_size);
    if (g_fake->creation_error != 0) {
      ::SetLastError(g_fake->creation_error);
      return nullptr;
    }
  }
  return ::CreateThread(attributes, stack_size, start, parameter, flags, thread_id);
}

// Moves the fake clock instead of waiting, so the caller's loop sees time pass. With
// first_sleep_short_by_us at 1000, a first request of 2 ms advances the clock by 2 * 1000 - 1000 =
// 1000 us; later requests count in full.
void WINAPI FakeSleep(DWORD milliseconds) {
  AutoLock hold(g_fake->lock);
  const bool first = g_fake->sleeps.empty();
  g_fake->sleeps.push_back(milliseconds);
  if (milliseconds == INFINITE) {
    // An endless sleep moves the clock to the largest time there is, so the caller finds its end
    // reached and leaves the loop.
    g_fake->clock_us = INT64_MAX;
    return;
  }
  g_fake->clock_us += int64_t{milliseconds} * 1000 - (first ? g_fake->first_sleep_short_by_us : 0);
}

TickTime FakeNow() {
  AutoLock hold(g_fake->lock);
  return TickTime::FromMicroseconds(g_fake->clock_us);
}

BOOL WINAPI FakeSetThreadPriority(HANDLE thread, int priority) {
  {
    AutoLock hold(g_fake->lock);
    g_fake->priorities_set.emplace_back(::GetCurrentThreadId(), priority);
    if (!g_fake->forward_priorities) return TRUE;
  }
  return ::SetThreadPriority(thread, priority);
}

int WINAPI FakeGetThreadPriority(HANDLE thread) {
  {
    AutoLock hold(g_fake->lock);
    if (!g_fake->forward_priorities) return g_fake->priority_read_back;
  }
  return ::GetThreadPriority(thread);
}

BOOL WINAPI FakeSetThreadInformation(HANDLE, THREAD_INFORMATION_CLASS information_class,
                                     LPVOID information, DWORD size) {
  AutoLock hold(g_fake->lock);
  EXPECT_EQ(information_class, ThreadPowerThrottling);
  EXPECT_EQ(size, sizeof(internal::ThreadPowerThrottlingState));
  g_fake->throttling_set.emplace_back(
      ::GetCurrentThreadId(), *static_cast<internal::ThreadPowerThrottlingState*>(information));
  return TRUE;
}

constexpr internal::PlatformThreadSystemCalls kFakeCalls = {
    &FakeCreateThread,      &FakeSleep,           &FakeNow, &FakeSetThreadPriority,
    &FakeGetThreadPriority, &FakeSetThreadInformation,
};

// Swaps the fake table in for the length of one test. Threads that a test starts must be joined
// before it ends, because the fake state is destroyed with the fixture.
class PlatformThreadFakeSystemTest : public testing::Test {
 protected:
  PlatformThreadFakeSystemTest() {
    // Set before the table is installed and cleared after it is taken out, so no fake runs with a
    // null g_fake.
    g_fake = &fake_;
    previous_ = internal::SetPlatformThreadSystemCallsForTesting(&kFakeCalls);
  }
  ~PlatformThreadFakeSystemTest() override {
    internal::SetPlatformThreadSystemCallsForTesting(previous_);
    g_fake = nullptr;
  }

  FakeSystem fake_;
  const internal::PlatformThreadSystemCalls* previous_ = nullptr;
};

struct SleepCase {
  TimeSpan duration;
  int64_t first_sleep_short_by_us;
  std::vector<DWORD> sleeps;
};

// The lists follow the loop in Sleep. 0xFFFFFFFF ms has the value of INFINITE, so the first
// request is cut to 0xFFFFFFFE and the 1 ms left over is asked for in a second round; for
// 0x100000005 ms the rest is 7. Zero and negative durations put the end at or before the current
// time, so nothing is asked.
TEST_F(PlatformThreadFakeSystemTest, SleepAsksForWholeMillisecondsUntilTheEnd) {
  const SleepCase cases[] = {
      {TimeSpan::FromMicroseconds(1500), 0, {2}},
      // Woken after 1 of 2 ms: 0.5 ms remain, asked as 1 ms.
      {TimeSpan::FromMicroseconds(1500), 1000, {2, 1}},
      {TimeSpan(), 0, {}},
      {TimeSpan::FromMilliseconds(-5), 0, {}},
      // A request never reaches INFINITE and never wraps around.
      {TimeSpan::FromMilliseconds(0x100000005), 0, {0xFFFFFFFE, 7}},
      {TimeSpan::FromMilliseconds(0xFFFFFFFF), 0, {0xFFFFFFFE, 1}},
      {TimeSpan::Max(), 0, {INFINITE}},
  };
  for (const SleepCase& c : cases) {
    SCOPED_TRACE(c.duration.InMicroseconds());
    fake_.sleeps.clear();
    fake_.clock_us = 1000000;
    fake_.first_sleep_short_by_us = c.first_sleep_short_by_us;
    PlatformThread::Sleep(c.duration);
    EXPECT_EQ(fake_.sleeps, c.sleeps);
  }
  fake_.sleeps.clear();
  PlatformThread::YieldCurrentThread();
  // Yielding is a sleep of 0 ms that has to reach the system, although Sleep with a zero duration
  // asks for nothing.
  EXPECT_EQ(fake_.sleeps, std::vector<DWORD>{0});
}

// Without STACK_SIZE_PARAM_IS_A_RESERVATION, CreateThread takes the size as memory to commit at
// the start. A size of 0 selects the executable's default and needs no flag. Both rounds add to
// the same lists, so the sizes end up as 0 and 1048576.
TEST_F(PlatformThreadFakeSystemTest, AStackSizeIsAReservationAndZeroPassesNoFlag) {
  fake_.forward_priorities = true;
  for (const size_t stack_size : {size_t{0}, size_t{1} << 20}) {
    FunctionDelegate delegate([] {});
    PlatformThreadHandle handle;
    ASSERT_TRUE(PlatformThread::CreateWithType(stack_size, &delegate, &handle,
                                               ThreadType::kNormalDefault, 0));
    PlatformThread::Join(handle);
  }
  EXPECT_EQ(fake_.creation_stack_sizes, (std::vector<SIZE_T>{0, SIZE_T{1} << 20}));
  EXPECT_EQ(fake_.creation_flags,
            (std::vector<DWORD>{0, STACK_SIZE_PARAM_IS_A_RESERVATION}));
}

// Joinable and detached creation share the failure path. ERROR_ACCESS_DENIED is 5, hence the
// decimal text in the crash key; 1234 is a code outside the out-of-memory ones and shows that a
// later failure replaces the key. The fake starts no thread here, so `ran` stays false.
TEST_F(PlatformThreadFakeSystemTest, AFailedCreationAnswersFalseAndKeepsTheError) {
  fake_.creation_error = ERROR_ACCESS_DENIED;
  bool ran = false;
  FunctionDelegate delegate([&] { ran = true; });
  PlatformThreadHandle handle;
  EXPECT_FALSE(PlatformThread::CreateWithType(0, &delegate, &handle,
                                              ThreadType::kNormalDefault, 0));
  EXPECT_TRUE(handle.is_null());
  EXPECT_EQ(test::TestCrashKeyStore::Get().ValueOf("create_thread_last_error"), "5");
  fake_.creation_error = 1234;
  EXPECT_FALSE(PlatformThread::CreateNonJoinableWithType(0, &delegate,
                                                         ThreadType::kNormalDefault, 0));
  EXPECT_EQ(test::TestCrashKeyStore::Get().ValueOf("create_thread_last_error"), "1234");
  EXPECT_FALSE(ran);
}

struct ApplyCase {
  ThreadType type;
  int priority_read_back;
  std::vector<int> priorities_set;
  ULONG throttling_mask;
  bool reports_not_reached;
};

// The rows follow ApplyThreadType. In background mode, -4 is already below
// THREAD_PRIORITY_BELOW_NORMAL (-1), so no second call is made; 0 is not, so LOWEST follows; 3 is
// in addition not an expected leftover, so a failed check is reported as well and the code goes
// on. The other types leave background mode first and do not read the priority back.
TEST_F(PlatformThreadFakeSystemTest, ThreadTypesMapToPrioritiesAndThrottling) {
  const ApplyCase cases[] = {
      // Background mode that did not lower the priority falls back to LOWEST.
      {ThreadType::kBackgroundMode, 0, {THREAD_MODE_BACKGROUND_BEGIN, THREAD_PRIORITY_LOWEST}, 1,
       false},
      {ThreadType::kBackgroundMode, -4, {THREAD_MODE_BACKGROUND_BEGIN}, 1, false},
      {ThreadType::kBackgroundMode, 3, {THREAD_MODE_BACKGROUND_BEGIN, THREAD_PRIORITY_LOWEST}, 1,
       true},
      {ThreadType::kBelowNormal, 0, {THREAD_MODE_BACKGROUND_END, THREAD_PRIORITY_BELOW_NORMAL}, 1,
       false},
      {ThreadType::kNormalThrottled, 0, {THREAD_MODE_BACKGROUND_END, THREAD_PRIORITY_NORMAL}, 1,
       false},
      {ThreadType::kNormalDefault, 0, {THREAD_MODE_BACKGROUND_END, THREAD_PRIORITY_NORMAL}, 0,
       false},
      {ThreadType::kAboveNormal, 0, {THREAD_MODE_BACKGROUND_END, THREAD_PRIORITY_ABOVE_NORMAL}, 0,
       false},
      {ThreadType::kAboveNormalSecond, 0,
       {THREAD_MODE_BACKGROUND_END, THREAD_PRIORITY_ABOVE_NORMAL}, 0, false},
      {ThreadType::kTimeCritical, 0, {THREAD_MODE_BACKGROUND_END, THREAD_PRIORITY_TIME_CRITICAL},
       0, false},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.type) << " " << c.priority_read_back);
    fake_.priorities_set.clear();
    fake_.throttling_set.clear();
    fake_.priority_read_back = c.priority_read_back;
    std::string output;
    {
      test::ScopedStderrCapture capture;
      SetCurrentThreadTypeWithPump(c.type, 0);
      output = capture.Text();
    }
    std::vector<int> priorities;
    for (const auto& [thread, priority] : fake_.priorities_set) priorities.push_back(priority);
    EXPECT_EQ(priorities, c.priorities_set);
    ASSERT_EQ(fake_.throttling_set.size(), 1u);
    const internal::ThreadPowerThrottlingState& state = fake_.throttling_set[0].second;
    EXPECT_EQ(state.version, 1u);
    EXPECT_EQ(state.control_mask, c.throttling_mask);
    EXPECT_EQ(state.state_mask, c.throttling_mask);
    EXPECT_EQ(output.find("Check failed: false.") != std::string::npos, c.reports_not_reached)
        << output;
  }
}

// The type is kNormalDefault, so nothing is applied at the start. A thread that ends at
// THREAD_PRIORITY_LOWEST (-2), below 0, gets kNormalDefault applied at its exit: two priority
// calls and one throttling record with mask 0. Forwarding is needed for this, since the fixed
// answer 0 would hide the lowered priority.
TEST_F(PlatformThreadFakeSystemTest, AThreadThatLoweredItsPriorityEndsAtNormal) {
  fake_.forward_priorities = true;
  for (const bool lower : {false, true}) {
    SCOPED_TRACE(lower);
    PlatformThreadId id = 0;
    FunctionDelegate delegate([&] {
      id = PlatformThread::CurrentId();
      // Calls Windows directly and not through the table, so this change is not among the recorded
      // priorities.
      if (lower) ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_LOWEST);
    });
    PlatformThreadHandle handle;
    ASSERT_TRUE(PlatformThread::CreateWithType(0, &delegate, &handle,
                                               ThreadType::kNormalDefault, 0));
    PlatformThread::Join(handle);
    std::vector<int> priorities;
    for (const auto& [thread, priority] : fake_.priorities_set) {
      // The lists grow over both rounds, so each round picks out the records of its own thread.
      if (thread == id) priorities.push_back(priority);
    }
    int throttling_records = 0;
    for (const auto& [thread, state] : fake_.throttling_set) {
      if (thread != id) continue;
      ++throttling_records;
      EXPECT_EQ(state.control_mask, 0u);
    }
    // A thread of the normal default type is left as the system made it,
    // unless it ends below normal priority.
    if (lower) {
      EXPECT_EQ(priorities,
                (std::vector<int>{THREAD_MODE_BACKGROUND_END, THREAD_PRIORITY_NORMAL}));
      EXPECT_EQ(throttling_records, 1);
    } else {
      EXPECT_TRUE(priorities.empty());
      EXPECT_EQ(throttling_records, 0);
    }
  }
}

// 1455 is ERROR_COMMITMENT_LIMIT and 8 is ERROR_NOT_ENOUGH_MEMORY, two of the codes that
// CreateThreadInternal treats as out of memory. The process ends then, so a child process makes
// the attempt.
TEST(PlatformThreadChildProcessTest, CreationFailingForLackOfMemoryEndsTheProcess) {
  for (const wchar_t* error : {L"1455", L"8"}) {
    SCOPED_TRACE(testing::Message() << error);
    const test::ChildResult result =
        test::RunFixture(L"platform_thread_fixture", std::wstring(L"create-fails ") + error);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0xE0000008u) << result.output;
    // The exception carries the stack size that was asked for.
    EXPECT_NE(result.output.find("exception E0000008 12345"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("created"), std::string::npos) << result.output;
  }
}

TEST(PlatformThreadDebuggerTest, AnAttachedDebuggerIsToldTheNameOnce) {
  int namings = 0;
  DWORD parameters = 0;
  internal::ThreadNameInfo info = {};
  DWORD raising_thread = 0;
  std::string name;
  // The program's own handler takes each exception on from the debugger.
  const test::ChildResult result = test::RunFixtureUnderDebugger(
      L"platform_thread_fixture", L"name",
      [&](HANDLE process, DWORD thread_id, const EXCEPTION_RECORD& record) {
        if (record.ExceptionCode != internal::kThreadNamingExceptionCode) return;
        ++namings;
        parameters = record.NumberParameters;
        // The exception's parameters are the structure itself, cut into pointer-sized values:
        // three of 8 bytes make 24 bytes on a 64-bit build.
        std::memcpy(&info, record.ExceptionInformation, sizeof(info));
        raising_thread = thread_id;
        // `info.name` is an address in the child, so the text has to be read from that process.
        // The read asks for one byte less than the buffer, which leaves the last byte zero as the
        // terminator.
        char text[64] = {};
        SIZE_T read = 0;
        ::ReadProcessMemory(process, info.name, text, sizeof(text) - 1, &read);
        name = text;
      });
  ASSERT_TRUE(result.started);

  EXPECT_EQ(namings, 1);
  EXPECT_EQ(parameters, 3u);
  EXPECT_EQ(info.type, 0x1000u);
  EXPECT_EQ(name, "debugged thread");
  EXPECT_EQ(info.thread_id, raising_thread);
  EXPECT_EQ(info.flags, 0u);
  // The program went on after the exception.
  EXPECT_EQ(result.exit_code, 0u) << result.output;
}

// A thread started with CreateThread directly does not pass through ThreadFunc, so it has a name
// but no registered handle. Nothing calls RemoveName for it either, so the name can still be read
// after the thread has ended.
TEST(ThreadIdNameManagerTest, AThreadTheLibraryDidNotStartIsTheUnregisteredNamedThread) {
  PlatformThreadId id = 0;
  HANDLE thread = ::CreateThread(
      nullptr, 0,
      [](void* out) -> DWORD {
        *static_cast<PlatformThreadId*>(out) = PlatformThread::CurrentId();
        PlatformThread::SetName("host thread");
        return 0;
      },
      &id, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  ThreadIdNameManager* manager = ThreadIdNameManager::GetInstance();
  EXPECT_EQ(manager->unregistered_thread_id(), id);
  EXPECT_STREQ(manager->GetName(id), "host thread");
  EXPECT_EQ(manager->GetRegisteredHandle(id), nullptr);
}

// Both threads are kept waiting until the pointers are fetched, because a thread removes its entry
// on exit and its id would no longer lead to the name.
TEST(ThreadIdNameManagerTest, ThreadsOfOneNameShareOneInternedCopy) {
  Event named[2];
  Event release;
  PlatformThreadId ids[2] = {};
  FunctionDelegate first([&] {
    ids[0] = PlatformThread::CurrentId();
    PlatformThread::SetName("shared name");
    named[0].Signal();
    release.Wait();
  });
  FunctionDelegate second([&] {
    ids[1] = PlatformThread::CurrentId();
    // Built at run time, so that equal pointers cannot come from one shared string literal.
    PlatformThread::SetName(std::string("shared ") + "name");
    named[1].Signal();
    release.Wait();
  });
  PlatformThreadHandle handles[2];
  ASSERT_TRUE(PlatformThread::CreateWithType(0, &first, &handles[0], ThreadType::kNormalDefault, 0));
  ASSERT_TRUE(
      PlatformThread::CreateWithType(0, &second, &handles[1], ThreadType::kNormalDefault, 0));
  named[0].Wait();
  named[1].Wait();
  ThreadIdNameManager* manager = ThreadIdNameManager::GetInstance();
  const char* first_name = manager->GetName(ids[0]);
  const char* second_name = manager->GetName(ids[1]);
  release.Signal();
  PlatformThread::Join(handles[0]);
  PlatformThread::Join(handles[1]);
  EXPECT_EQ(first_name, second_name);
  // Interned names outlive their threads.
  EXPECT_STREQ(first_name, "shared name");
}

// A new thread can get an id before the old thread's handle is removed. Here the id leads to
// 0x7770 and, after the second call, to 0x7774; removing 0x7770 must leave the second link in
// place. The handles are made-up values that serve only as keys.
TEST(ThreadIdNameManagerTest, RemovingAnOldHandleKeepsTheNewerThreadOfAReusedId) {
  ThreadIdNameManager* manager = ThreadIdNameManager::GetInstance();
  const PlatformThreadId id = 0xFFFFFFF0;
  const HANDLE older = reinterpret_cast<HANDLE>(0x7770);
  const HANDLE newer = reinterpret_cast<HANDLE>(0x7774);
  manager->RegisterThread(older, id);
  manager->RegisterThread(newer, id);
  manager->RemoveName(older, id);
  EXPECT_EQ(manager->GetRegisteredHandle(id), newer);
  // Null stands for an unknown handle, while the empty string below stands for a registered thread
  // that has no name yet.
  EXPECT_EQ(manager->GetNameForHandle(older), nullptr);
  EXPECT_STREQ(manager->GetNameForHandle(newer), "");
  manager->RemoveName(newer, id);
  EXPECT_EQ(manager->GetRegisteredHandle(id), nullptr);
}

// The handle is looked up first and the id second. The first case fails on the handle; the second
// registers it with 0xFFFFFFE4 and removes it with 0xFFFFFFE8, so only the id is missing. That
// registration happens in the death test's child process and leaves nothing behind here. The
// patterns also contain each check's place in its source, so moving those checks means changing
// the patterns.
TEST(ThreadIdNameManagerDeathTest, RemovingWhatWasNeverRegisteredStops) {
  ThreadIdNameManager* manager = ThreadIdNameManager::GetInstance();
  EXPECT_DEATH(manager->RemoveName(reinterpret_cast<HANDLE>(0x7780), 0xFFFFFFE0),
               "thread_id_name_manager.cc\\(130\\)\\] Check failed: handle_to_name_iter != "
               "thread_handle_to_interned_name_.end\\(\\)");
  EXPECT_DEATH(
      {
        manager->RegisterThread(reinterpret_cast<HANDLE>(0x7784), 0xFFFFFFE4);
        manager->RemoveName(reinterpret_cast<HANDLE>(0x7784), 0xFFFFFFE8);
      },
      "thread_id_name_manager.cc\\(135\\)\\] Check failed: id_to_handle_iter != "
      "thread_id_to_handle_.end\\(\\)");
}

TEST(PlatformThreadTest, ThreadsCarryNoLeewayOverride) {
  EXPECT_FALSE(EmptyOptionalTimeSpan().has_value());
  EXPECT_EQ(PlatformThread::CurrentRef(), PlatformThreadRef(::GetCurrentThreadId()));
  // GetCurrentThread returns a constant pseudo handle, so the two compare equal by value.
  EXPECT_EQ(PlatformThread::CurrentHandle().platform_handle(), ::GetCurrentThread());
}

}  // namespace
}  // namespace base
