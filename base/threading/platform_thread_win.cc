/*
 * Creates, names, prioritizes and joins Windows threads and puts them to sleep. Creation hands a
 * heap-allocated parameter block to the new thread, which applies its type, registers its stack
 * top and handle, runs the delegate and then takes the registrations back. Creation, sleeping, the
 * clock, priorities and throttling go through a table behind an atomic pointer, which tests can
 * replace. A type change checks the type first and then acts on the calling thread.
 */
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "base/allocator/guarded_ptr.h"
#include "base/allocator/stack_top_registry.h"
#include "base/check.h"
#include "base/debug/crash_keys.h"
#include "base/location.h"
#include "base/process/memory.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/thread_id_name_manager.h"
#include "base/win/scoped_handle.h"

namespace base {

namespace {

constexpr internal::PlatformThreadSystemCalls kSystemCalls = {
    &::CreateThread,      &::Sleep,
    &TickTime::NowFromTickSource, &::SetThreadPriority,
    &::GetThreadPriority, &::SetThreadInformation,
};

// Never null: a null table given for testing is replaced by kSystemCalls. Only the pointer is
// kept, so an installed table must outlive its use.
std::atomic<const internal::PlatformThreadSystemCalls*> g_system_calls{&kSystemCalls};

const internal::PlatformThreadSystemCalls& SystemCalls() {
  return *g_system_calls.load(std::memory_order_acquire);
}

std::atomic<int32_t (*)()> g_message_pump_type_query{nullptr};

// Handed from the creating thread to the new one, which frees it.
struct ThreadParams {
  GuardedPtr<PlatformThreadDelegate> delegate;
  bool joinable;
  ThreadType thread_type;
  int32_t message_pump_type;
};

// Stops the process on a value outside the range, which a cast can produce. It runs on the thread
// whose type changes, so a bad type given at creation is caught on the new thread and not in the
// creating call.
void CheckThreadType(ThreadType thread_type) {
  const int32_t value = static_cast<int32_t>(thread_type);
  CHECK(value >= 0 && value <= static_cast<int32_t>(ThreadType::kTimeCritical))
      << "thread type " << value;
}

// For kBackgroundMode this is no priority level but the request to enter background mode, which
// SetThreadPriority also takes. kNormalThrottled and kNormalDefault share a priority and differ in
// the throttling set by ApplyThreadType.
int WindowsPriorityOf(ThreadType thread_type) {
  switch (thread_type) {
    case ThreadType::kBackgroundMode:
      return THREAD_MODE_BACKGROUND_BEGIN;
    case ThreadType::kBelowNormal:
      return THREAD_PRIORITY_BELOW_NORMAL;
    case ThreadType::kNormalThrottled:
    case ThreadType::kNormalDefault:
      return THREAD_PRIORITY_NORMAL;
    case ThreadType::kAboveNormal:
    case ThreadType::kAboveNormalSecond:
      return THREAD_PRIORITY_ABOVE_NORMAL;
    case ThreadType::kTimeCritical:
      return THREAD_PRIORITY_TIME_CRITICAL;
  }
  return THREAD_PRIORITY_NORMAL;
}

// Priorities that a thread may still read back after entering background
// mode did not lower it.
bool IsExpectedPriorityAfterBackgroundMode(int priority) {
  switch (priority) {
    case -1:
    case 0:
    case 1:
    case 2:
    case 5:
    case 6:
    case 15:
      return true;
    default:
      return false;
  }
}

// Background mode is left before the new priority is set, because leaving it restores the priority
// from before the thread entered it and would overwrite the new one.
void ApplyThreadType(ThreadType thread_type, int32_t /*message_pump_type*/) {
  const internal::PlatformThreadSystemCalls& calls = SystemCalls();
  const HANDLE current = ::GetCurrentThread();
  // Leaving background mode fails on a thread that was not in it; that is
  // fine.
  if (thread_type != ThreadType::kBackgroundMode) {
    calls.set_thread_priority(current, THREAD_MODE_BACKGROUND_END);
  }
  calls.set_thread_priority(current, WindowsPriorityOf(thread_type));
  if (thread_type == ThreadType::kBackgroundMode) {
    // A thread that reads back -4 is below -1 and needs nothing more. One that reads back 0 was
    // not lowered, so LOWEST (-2) is set explicitly; an unexpected value such as 3 is reported
    // first and then treated the same way.
    const int priority = calls.get_thread_priority(current);
    if (priority >= THREAD_PRIORITY_BELOW_NORMAL) {
      if (!IsExpectedPriorityAfterBackgroundMode(priority)) TriggerNotReached();
      calls.set_thread_priority(current, THREAD_PRIORITY_LOWEST);
    }
  }
  const bool throttled = thread_type == ThreadType::kBackgroundMode ||
                         thread_type == ThreadType::kBelowNormal ||
                         thread_type == ThreadType::kNormalThrottled;
  // With the bit in both masks the thread is throttled. With 0 in both, the choice goes back to
  // the system, which also undoes an earlier throttled type.
  const ULONG mask = throttled ? internal::kThreadPowerThrottlingExecutionSpeed : 0;
  internal::ThreadPowerThrottlingState state = {internal::kThreadPowerThrottlingCurrentVersion,
                                                mask, mask};
  calls.set_thread_information(current, ThreadPowerThrottling, &state, sizeof(state));
}

DWORD WINAPI ThreadFunc(void* parameter) {
  auto* params = static_cast<ThreadParams*>(parameter);
  PlatformThreadDelegate* const delegate = params->delegate.get();
  if (params->thread_type != ThreadType::kNormalDefault) {
    SetCurrentThreadTypeWithPump(params->thread_type, params->message_pump_type);
  }

  // GetCurrentThread returns a pseudo handle that means whichever thread uses it, so the manager
  // needs a real one. If duplication fails, the thread runs unregistered and the removal below is
  // skipped too.
  HANDLE duplicated = nullptr;
  const bool duplicated_ok =
      ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                        &duplicated, 0, FALSE, DUPLICATE_SAME_ACCESS) != FALSE;

  allocator::StackTopRegistry::Get().RegisterCurrentThread(allocator::GetCurrentStackAddress());

  win::ScopedHandle thread_handle;
  if (duplicated_ok) {
    thread_handle.Set(duplicated);
    ThreadIdNameManager::GetInstance()->RegisterThread(thread_handle.get(),
                                                       PlatformThread::CurrentId());
  }

  delete params;

  // `params` is gone by now, and `delegate` is not used after this call, so the delegate may be
  // destroyed once ThreadMain is done with it.
  delegate->ThreadMain();

  // The entry is removed while the handle is still open, because Windows may give a closed
  // handle's value to another object.
  if (duplicated_ok) {
    ThreadIdNameManager::GetInstance()->RemoveName(thread_handle.get(),
                                                   PlatformThread::CurrentId());
  }
  // Done before the return, so that slot destructors running at thread exit find no stack top.
  allocator::StackTopRegistry::Get().UnregisterCurrentThread();

  // The thread finishes at normal priority.
  if (SystemCalls().get_thread_priority(::GetCurrentThread()) < THREAD_PRIORITY_NORMAL) {
    PlatformThread::SetCurrentThreadType(ThreadType::kNormalDefault);
  }
  thread_handle.Close();
  return 0;
}

// A null out_thread_handle asks for a detached thread. After a successful start the new thread
// owns `params` and may already have freed them, so they are deleted here only on failure.
bool CreateThreadInternal(size_t stack_size, PlatformThreadDelegate* delegate,
                          PlatformThreadHandle* out_thread_handle, ThreadType thread_type,
                          int32_t message_pump_type) {
  auto* params =
      new ThreadParams{delegate, out_thread_handle != nullptr, thread_type, message_pump_type};
  const DWORD flags = stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
  const HANDLE handle =
      SystemCalls().create_thread(nullptr, stack_size, &ThreadFunc, params, flags, nullptr);
  if (handle) {
    if (out_thread_handle) {
      *out_thread_handle = PlatformThreadHandle(handle);
    } else {
      ::CloseHandle(handle);
    }
    return true;
  }

  const DWORD error = ::GetLastError();
  switch (error) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_MINIMUM:
    case ERROR_COMMITMENT_LIMIT:
      EndProcessForOutOfMemory(stack_size);
    default:
      break;
  }
  // A 32-bit code has at most 10 digits (4294967295), so 16 characters hold it with its
  // terminator.
  char text[16];
  snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(error));
  SetCrashKey(GetCrashKey(CrashKeyId::kCreateThreadLastError), text);
  delete params;
  return false;
}

LONG CALLBACK ContinueAfterThreadNaming(EXCEPTION_POINTERS* exception) {
  return exception->ExceptionRecord->ExceptionCode == internal::kThreadNamingExceptionCode
             ? EXCEPTION_CONTINUE_EXECUTION
             : EXCEPTION_CONTINUE_SEARCH;
}

// Tells an attached debugger the thread's name. The exception is handled
// here: a vectored handler, installed only around the raise, resumes after
// it once the debugger has seen it.
void RaiseThreadNamingException(const char* name) {
  internal::ThreadNameInfo info = {0x1000, name, ::GetCurrentThreadId(), 0};
  PVOID handler = ::AddVectoredExceptionHandler(1, &ContinueAfterThreadNaming);
  // Without the handler nothing here would resume execution after the exception, so it is not
  // raised at all.
  if (!handler) return;
  ::RaiseException(internal::kThreadNamingExceptionCode, 0, sizeof(info) / sizeof(ULONG_PTR),
                   reinterpret_cast<const ULONG_PTR*>(&info));
  ::RemoveVectoredExceptionHandler(handler);
}

// Not declared by every SDK; looked up at run time. Its result is not used:
// some systems answer success codes other than S_OK.
using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE thread, PCWSTR description);

}  // namespace

void PlatformThread::YieldCurrentThread() { SystemCalls().sleep(0); }

// Sleeps until a fixed end time, so waking early leads to another request for the rest. For 1.5 ms
// it asks for 2 ms; if only 1 ms has passed by then, 0.5 ms remains and it asks for 1 ms. A zero
// or negative duration skips the loop.
void PlatformThread::Sleep(TimeSpan duration) {
  const internal::PlatformThreadSystemCalls& calls = SystemCalls();
  TickTime now = calls.now();
  const TickTime end = now + duration;
  while (now < end) {
    const TimeSpan remaining = end - now;
    // Kept only when the remaining time is the maximum. A finite time is capped below, so it can
    // neither become an endless sleep nor lose its upper bits in the cast.
    DWORD milliseconds = INFINITE;
    if (!remaining.is_max()) {
      // Each request stays below INFINITE; the loop sleeps again for the
      // rest of a longer duration.
      const int64_t rounded_up = remaining.InMillisecondsRoundedUp();
      milliseconds = static_cast<DWORD>(std::min<int64_t>(rounded_up, INFINITE - 1));
    }
    calls.sleep(milliseconds);
    now = calls.now();
  }
}

bool PlatformThread::CreateWithType(size_t stack_size, PlatformThreadDelegate* delegate,
                                    PlatformThreadHandle* thread_handle, ThreadType thread_type,
                                    int32_t message_pump_type) {
  CHECK(thread_handle);
  return CreateThreadInternal(stack_size, delegate, thread_handle, thread_type,
                              message_pump_type);
}

bool PlatformThread::CreateNonJoinableWithType(size_t stack_size,
                                               PlatformThreadDelegate* delegate,
                                               ThreadType thread_type,
                                               int32_t message_pump_type) {
  return CreateThreadInternal(stack_size, delegate, nullptr, thread_type, message_pump_type);
}

// Waits without limit and then closes the handle, so a thread can be joined only once; the
// caller's copy still holds the closed value.
void PlatformThread::Join(PlatformThreadHandle thread_handle) {
  ScopedBlockingCallWithBaseSyncPrimitives blocking_scope(
      FIXED_LOCATION("Join", "..\\..\\base\\threading\\platform_thread_win.cc", 358),
      BlockingType::kMayBlock);
  const HANDLE handle = thread_handle.platform_handle();
  // Kept where a crash dump shows them.
  volatile DWORD thread_id = ::GetThreadId(handle);
  volatile DWORD last_error = 0;
  if (thread_id == 0) last_error = ::GetLastError();
  // The empty assembly counts as reading both variables from memory, so the compiler must have
  // stored them before the wait begins.
  asm volatile("" : : "m"(thread_id), "m"(last_error) : "memory");

  const DWORD result = ::WaitForSingleObject(handle, INFINITE);
  CHECK(result == WAIT_OBJECT_0) << "WaitForSingleObject on a thread: " << result
                                 << ", error " << ::GetLastError();
  ::CloseHandle(handle);
}

void PlatformThread::SetName(std::string_view name) {
  ThreadIdNameManager::GetInstance()->SetName(name);

  static const SetThreadDescriptionFunction set_thread_description =
      reinterpret_cast<SetThreadDescriptionFunction>(
          ::GetProcAddress(::GetModuleHandleW(L"Kernel32.dll"), "SetThreadDescription"));
  if (set_thread_description) {
    const std::u16string description = ConvertUtf8ToUtf16(name);
    set_thread_description(::GetCurrentThread(),
                           reinterpret_cast<PCWSTR>(description.c_str()));
  }

  if (::IsDebuggerPresent()) {
    // A string_view need not end in a zero byte, but the debugger is given a C string. The copy
    // lives until the raise has returned.
    const std::string terminated(name);
    RaiseThreadNamingException(terminated.c_str());
  }
}

void PlatformThread::SetCurrentThreadType(ThreadType thread_type) {
  CheckThreadType(thread_type);
  ApplyThreadType(thread_type, internal::CurrentThreadMessagePumpType());
}

void SetCurrentThreadTypeWithPump(ThreadType thread_type, int32_t message_pump_type) {
  CheckThreadType(thread_type);
  ApplyThreadType(thread_type, message_pump_type);
}

std::optional<TimeSpan> EmptyOptionalTimeSpan() { return std::nullopt; }

namespace internal {

// Null puts the real calls back. The previous table is returned so that the caller can restore it.
const PlatformThreadSystemCalls* SetPlatformThreadSystemCallsForTesting(
    const PlatformThreadSystemCalls* calls) {
  return g_system_calls.exchange(calls ? calls : &kSystemCalls, std::memory_order_acq_rel);
}

int32_t CurrentThreadMessagePumpType() {
  int32_t (*query)() = g_message_pump_type_query.load(std::memory_order_acquire);
  return query ? query() : kMessagePumpTypeDefault;
}

void SetCurrentThreadMessagePumpTypeQuery(int32_t (*query)()) {
  g_message_pump_type_query.store(query, std::memory_order_release);
}

}  // namespace internal

}  // namespace base
