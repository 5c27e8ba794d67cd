// PlatformThread: the operating-system thread layer.
//
//   class Worker : public PlatformThreadDelegate {
//     void ThreadMain() override { PlatformThread::SetName("Worker"); ... }
//   };
//   PlatformThreadHandle handle;
//   if (!PlatformThread::CreateWithType(0, &worker, &handle,
//                                       ThreadType::kNormalDefault, 0)) ...
//   ...
//   PlatformThread::Join(handle);  // exactly once for a joinable thread
//
// A new thread applies its thread type (kNormalDefault leaves it as the
// system made it), registers its stack top with the allocator's registry
// and its handle with the thread-name registry, runs the delegate's
// ThreadMain, then unregisters both, returns to normal priority when it was
// lowered, and closes its own handle. The delegate must outlive ThreadMain.
//
// Thread types map to Windows priorities, background processing mode and
// power throttling (ApplyThreadType); a type above kTimeCritical stops the
// process wherever it is applied. Creation failing for lack of memory ends
// the process with the out-of-memory exception carrying the stack size;
// other failures answer false and set the crash key
// "create_thread_last_error". Failures to set priorities, power throttling
// or the thread description are ignored.
//
// Every function acts on the calling thread unless it names another; all
// may be called from any thread.
#ifndef BASE_THREADING_PLATFORM_THREAD_H_
#define BASE_THREADING_PLATFORM_THREAD_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base {

// The Windows thread id.
using PlatformThreadId = uint32_t;

// A thread's identity as a comparable value.
class PlatformThreadRef {
 public:
  constexpr PlatformThreadRef() = default;
  explicit constexpr PlatformThreadRef(PlatformThreadId id) : id_(id) {}

  bool is_null() const { return id_ == 0; }
  friend bool operator==(PlatformThreadRef, PlatformThreadRef) = default;

 private:
  PlatformThreadId id_ = 0;
};

// A Windows thread handle: the real handle of a joinable thread, or the
// pseudo handle of the current thread.
class PlatformThreadHandle {
 public:
  constexpr PlatformThreadHandle() = default;
  explicit constexpr PlatformThreadHandle(HANDLE handle) : handle_(handle) {}

  bool is_null() const { return handle_ == nullptr; }
  HANDLE platform_handle() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// What a new thread runs. The thread never destroys its delegate.
class PlatformThreadDelegate {
 public:
  virtual void ThreadMain() = 0;

 protected:
  virtual ~PlatformThreadDelegate() = default;
};

// The seven priority classes.
enum class ThreadType : int32_t {
  kBackgroundMode = 0,
  kBelowNormal = 1,
  kNormalThrottled = 2,
  kNormalDefault = 3,
  kAboveNormal = 4,
  kAboveNormalSecond = 5,
  kTimeCritical = 6,
};

// Message pump types travel with the thread type as their integer value:
// 0 default, 1 UI, 3 IO.
inline constexpr int32_t kMessagePumpTypeDefault = 0;
inline constexpr int32_t kMessagePumpTypeUi = 1;
inline constexpr int32_t kMessagePumpTypeIo = 3;

class PlatformThread {
 public:
  PlatformThread() = delete;

  static PlatformThreadId CurrentId() { return ::GetCurrentThreadId(); }
  static PlatformThreadRef CurrentRef() { return PlatformThreadRef(CurrentId()); }
  static PlatformThreadHandle CurrentHandle() {
    return PlatformThreadHandle(::GetCurrentThread());
  }

  // Sleep(0).
  static void YieldCurrentThread();

  // Sleeps until `duration` has passed on the tick source, asking the
  // system for whole milliseconds (rounded up) and again when woken early.
  // A duration of 0 or less returns at once.
  static void Sleep(TimeSpan duration);

  // A joinable thread; its handle goes to `thread_handle`. A stack size of
  // 0 is the executable's default, any other is a reservation.
  static bool CreateWithType(size_t stack_size, PlatformThreadDelegate* delegate,
                             PlatformThreadHandle* thread_handle, ThreadType thread_type,
                             int32_t message_pump_type);
  // A detached thread (its handle is closed at once).
  static bool CreateNonJoinableWithType(size_t stack_size, PlatformThreadDelegate* delegate,
                                        ThreadType thread_type, int32_t message_pump_type);

  // Waits for the thread to end and closes its handle. A wait that does not
  // end with the thread stops the process.
  static void Join(PlatformThreadHandle thread_handle);

  // Names the calling thread (UTF-8) in the thread-name registry, in its
  // thread description, and, only while a debugger is attached, through the
  // debugger's thread-naming exception.
  static void SetName(std::string_view name);

  // Applies `thread_type` with the message pump type of the calling thread.
  static void SetCurrentThreadType(ThreadType thread_type);
};

// Applies `thread_type` to the calling thread.
void SetCurrentThreadTypeWithPump(ThreadType thread_type, int32_t message_pump_type);

// The per-thread timer leeway override asked for by message pumps: threads
// carry none.
std::optional<TimeSpan> EmptyOptionalTimeSpan();

namespace internal {

// The system calls of this layer, replaceable by tests.
struct PlatformThreadSystemCalls {
  HANDLE(WINAPI* create_thread)
  (LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
   LPVOID parameter, DWORD flags, LPDWORD thread_id);
  void(WINAPI* sleep)(DWORD milliseconds);
  TickTime (*now)();
  BOOL(WINAPI* set_thread_priority)(HANDLE thread, int priority);
  int(WINAPI* get_thread_priority)(HANDLE thread);
  BOOL(WINAPI* set_thread_information)(HANDLE thread, THREAD_INFORMATION_CLASS information_class,
                                       LPVOID information, DWORD size);
};

// Installs `calls` (null: the real ones) and returns the previous table.
// Tests only; the table must outlive its use, threads included.
const PlatformThreadSystemCalls* SetPlatformThreadSystemCallsForTesting(
    const PlatformThreadSystemCalls* calls);

// The record of a thread's power throttling setting.
struct ThreadPowerThrottlingState {
  ULONG version;
  ULONG control_mask;
  ULONG state_mask;
};
static_assert(sizeof(ThreadPowerThrottlingState) == 12);
inline constexpr ULONG kThreadPowerThrottlingCurrentVersion = 1;
inline constexpr ULONG kThreadPowerThrottlingExecutionSpeed = 1;

// The message pump type of the calling thread: what the installed query
// answers, 0 without one. The task system installs the query that looks at
// the calling thread's sequence manager.
int32_t CurrentThreadMessagePumpType();
void SetCurrentThreadMessagePumpTypeQuery(int32_t (*query)());

// The record raised with the debugger's thread-naming exception.
inline constexpr DWORD kThreadNamingExceptionCode = 0x406D1388;
struct ThreadNameInfo {
  DWORD type;             // 0x1000
  const char* name;       // the 8-bit name, at the next 8-byte boundary
  DWORD thread_id;        // the named thread
  DWORD flags;            // 0
};

}  // namespace internal

}  // namespace base

#endif  // BASE_THREADING_PLATFORM_THREAD_H_
