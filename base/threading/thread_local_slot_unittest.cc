/*
 * Checks the thread-local slots from taking a slot to the destructor passes at thread exit. Most
 * cases set values on a short-lived thread, wait for it to end, and then compare what the
 * destructors wrote to one shared log. Slots are function-local statics because a table entry is
 * never given back. Cases that use up the slots or need an untouched process run in a child
 * process.
 */
#include "base/threading/thread_local_slot.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "base/allocator/allocator_tls_callback.h"
#include "base/synchronization/lock.h"
#include "base/test/child_process.h"
#include "base/test/scoped_stderr_capture.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using internal::ThreadLocalStorageState;

// Runs `body` on a new thread and returns once that thread has ended
// completely, its TLS callbacks included.
void RunOnThreadToItsEnd(std::function<void()> body) {
  // The thread gets a pointer to body in this frame, so this function must not return before the
  // thread has finished with it; the infinite wait below ensures that.
  HANDLE thread = ::CreateThread(
      nullptr, 0,
      [](void* parameter) -> DWORD {
        (*static_cast<std::function<void()>*>(parameter))();
        return 0;
      },
      &body, 0, nullptr);
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  ::CloseHandle(thread);
}

// What destructors did, in order, across threads.
class DestructionLog {
 public:
  void Add(std::string entry) {
    AutoLock hold(lock_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Take() {
    AutoLock hold(lock_);
    // Moving the vector out leaves entries_ empty, so Take also clears the log. Tests call it
    // first and drop the result to discard entries of earlier tests.
    return std::move(entries_);
  }

 private:
  Lock lock_;
  std::vector<std::string> entries_;
};

DestructionLog& Log() {
  // Never deleted, so a slot destructor that runs late in process exit can still write to it.
  static DestructionLog* const log = new DestructionLog();
  return *log;
}

// A value whose destructor records its name.
void RecordName(void* data) { Log().Add(static_cast<const char*>(data)); }

std::vector<PIMAGE_TLS_CALLBACK> TlsCallbacksOf(HMODULE module) {
  auto* base = reinterpret_cast<const unsigned char*>(module);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
  std::vector<PIMAGE_TLS_CALLBACK> callbacks;
  if (entry.VirtualAddress == 0) return callbacks;
  // The directory entry holds an offset from the image base, but AddressOfCallBacks is already a
  // full address, so base is added here and not in the loop below. The list ends at a null
  // pointer.
  auto* tls = reinterpret_cast<const IMAGE_TLS_DIRECTORY64*>(base + entry.VirtualAddress);
  for (auto* list = reinterpret_cast<const PIMAGE_TLS_CALLBACK*>(tls->AddressOfCallBacks);
       list && *list; ++list) {
    callbacks.push_back(*list);
  }
  return callbacks;
}

TEST(ThreadLocalSlotImageTest, ThisImageCallsTheSlotDestructorsFirstAndTheAllocatorLast) {
  const std::vector<PIMAGE_TLS_CALLBACK> callbacks = TlsCallbacksOf(::GetModuleHandleW(nullptr));
  // front and back need a non-empty list, and two entries are the least that can hold both
  // callbacks.
  ASSERT_GE(callbacks.size(), 2u);
  EXPECT_EQ(callbacks.front(), &ThreadExitTlsCallback);
  EXPECT_EQ(callbacks.back(), &allocator::AllocatorTlsCallback);
}

TEST(ThreadLocalSlotTest, ValuesArePerThreadAndAThreadThatSetsNothingGetsNoVector) {
  static ThreadLocalSlot slot(nullptr);
  int main_value = 1;
  slot.Set(&main_value);
  RunOnThreadToItsEnd([] {
    EXPECT_EQ(slot.Get(), nullptr);
    // Null on a thread without a vector returns early, so the state stays kNone; the first
    // non-null Set below is what makes the vector.
    slot.Set(nullptr);
    EXPECT_EQ(internal::GetThreadLocalStorageState(), ThreadLocalStorageState::kNone);
    int value = 2;
    slot.Set(&value);
    EXPECT_EQ(internal::GetThreadLocalStorageState(), ThreadLocalStorageState::kInUse);
    EXPECT_EQ(slot.Get(), &value);
    slot.Set(nullptr);
    EXPECT_EQ(slot.Get(), nullptr);
  });
  EXPECT_EQ(slot.Get(), &main_value);
  // main_value is about to go out of scope while the static slot lives on, so the main thread's
  // pointer to it is cleared.
  slot.Set(nullptr);
}

TEST(ThreadLocalSlotTest, SlotsAreTakenInTurn) {
  static ThreadLocalSlot first(nullptr);
  static ThreadLocalSlot second(nullptr);
  EXPECT_LT(first.index(), kThreadLocalSlotCount);
  // The search starts one past the entry taken last. last_index begins at 0, so the first slot in
  // the process gets index 1, the next 2, and after 255 the remainder wraps to 0.
  EXPECT_EQ(second.index(), (first.index() + 1) % kThreadLocalSlotCount);
  EXPECT_EQ(second.version(), 0u);
}

TEST(ThreadLocalSlotTest, ExitDestroysTheNewestSlotFirst) {
  static ThreadLocalSlot older(&RecordName);
  static ThreadLocalSlot newer(&RecordName);
  static ThreadLocalSlot without_destructor(nullptr);
  Log().Take();
  RunOnThreadToItsEnd([] {
    // Static storage, because the destructors read these names after this lambda has returned.
    static char older_name[] = "older";
    static char newer_name[] = "newer";
    static char plain[] = "plain";
    older.Set(older_name);
    newer.Set(newer_name);
    without_destructor.Set(plain);
  });
  // "plain" is missing because the pass skips slots with a null destructor.
  EXPECT_EQ(Log().Take(), (std::vector<std::string>{"newer", "older"}));
}

ThreadLocalSlot& LateSlot();

// Sets the newer slot's value while the older one is destroyed: a value the
// first pass has already passed over.
void RecordAndSetLate(void* data) {
  Log().Add(static_cast<const char*>(data));
  static char late_name[] = "late";
  LateSlot().Set(late_name);
}

ThreadLocalSlot& EarlySlot() {
  static ThreadLocalSlot slot(&RecordAndSetLate);
  return slot;
}

ThreadLocalSlot& LateSlot() {
  static ThreadLocalSlot slot(&RecordName);
  return slot;
}

TEST(ThreadLocalSlotTest, AValueSetByADestructorIsDestroyedInAnotherPass) {
  // Creation order matters: the late slot must be the newer one. Pass 1 then skips it while it is
  // empty and destroys "early", which sets it; pass 2 destroys "late"; pass 3 calls nothing and
  // ends the loop. Created the other way round, both would be destroyed in pass 1.
  EarlySlot();
  LateSlot();
  Log().Take();
  RunOnThreadToItsEnd([] {
    static char early_name[] = "early";
    EarlySlot().Set(early_name);
  });
  EXPECT_EQ(Log().Take(), (std::vector<std::string>{"early", "late"}));
}

ThreadLocalSlot& StubbornSlot();
int g_stubborn_calls = 0;

// Keeps putting its value back.
void SetAgain(void* data) {
  ++g_stubborn_calls;
  // The pass nulls the entry before calling the destructor, so this value survives into the next
  // pass.
  StubbornSlot().Set(data);
}

ThreadLocalSlot& StubbornSlot() {
  static ThreadLocalSlot slot(&SetAgain);
  return slot;
}

TEST(ThreadLocalSlotTest, ADestructorThatKeepsSettingItsValueStopsAtThePassLimit) {
  StubbornSlot();
  g_stubborn_calls = 0;
  std::string output;
  {
    test::ScopedStderrCapture capture;
    // The thread must end inside the capture's scope, since the report is written during its exit.
    RunOnThreadToItsEnd([] {
      static int value = 0;
      StubbornSlot().Set(&value);
    });
    output = capture.Text();
  }
  // Each pass calls the destructor once, and the limit is tested after the calls, so pass 257
  // still counts.
  EXPECT_EQ(g_stubborn_calls, kThreadLocalStorageMaxDestructionPasses);
  EXPECT_NE(output.find("Check failed: false. NOTREACHED log messages are omitted"),
            std::string::npos)
      << output;
}

TEST(ThreadLocalSlotTest, AfterTheExitPassValuesAreGoneAndTheThreadExitsCleanly) {
  static ThreadLocalSlot slot(&RecordName);
  Log().Take();
  RunOnThreadToItsEnd([] {
    static char name[] = "direct";
    slot.Set(name);
    // A destructor sees the storage being destroyed; Get still works there.
    OnThreadLocalStorageExit();
    EXPECT_EQ(internal::GetThreadLocalStorageState(), ThreadLocalStorageState::kDestroyed);
    // The TLS value is now the bare state 2 with no pointer bits; Get returns null for values up
    // to 3.
    EXPECT_EQ(slot.Get(), nullptr);
    slot.Set(nullptr);
    // The thread's own exit runs the pass again, which must find nothing.
  });
  // A single entry shows that the second pass, at the real thread exit, returned early on
  // kDestroyed.
  EXPECT_EQ(Log().Take(), (std::vector<std::string>{"direct"}));
}

TEST(ThreadLocalSlotDeathTest, SettingAValueAfterTheStorageWasDestroyedStops) {
  // The constructor gives the calling thread its vector. Without one the exit pass would do
  // nothing, and the Set would simply create a vector instead of failing.
  static ThreadLocalSlot slot(nullptr);
  static int value = 0;
  EXPECT_DEATH(
      {
        OnThreadLocalStorageExit();
        slot.Set(&value);
      },
      "Check failed: .*used after its destruction");
}

TEST(ThreadLocalSlotChildProcessTest, TheProcessHas256Slots) {
  // Slots are never returned, so using them all up in this process would leave none for other
  // tests.
  const test::ChildResult result = test::RunFixture(L"thread_local_slot_fixture", L"exhaust");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0xC000001Du) << result.output;
  EXPECT_NE(result.output.find("took 256 slots"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("every thread-local slot is taken"), std::string::npos)
      << result.output;
}

TEST(ThreadLocalSlotChildProcessTest, ThreadsRacingForTheFirstSlotsShareOneIndex) {
  // The shared index is allocated once per process, so racing for it takes a process where no slot
  // has been used yet.
  const test::ChildResult result = test::RunFixture(L"thread_local_slot_fixture", L"race");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_NE(result.output.find("16 threads kept their values"), std::string::npos)
      << result.output;
}

}  // namespace
}  // namespace base
