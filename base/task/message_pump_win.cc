/*
 * Runs a thread's loop on Windows in two forms: one takes packets from an IO completion port, the
 * other takes messages from the thread's window-message queue. Both alternate between at most one
 * native item and the delegate's DoWork, go idle only when neither promises more, then block until
 * input, a wake-up or the delayed run time DoWork answered. The flag work_scheduled_ keeps a
 * single wake-up outstanding and has to be cleared when that wake-up is consumed, or later
 * requests would post nothing. The UI pump also owns a window, through which a native loop that
 * knows nothing of the pump still reaches DoWork.
 */
#include "base/task/message_pump_win.h"

#include <algorithm>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/task/io_handler_registry.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

// Every kind of input, touch and pointer input included.
constexpr DWORD kWakeMask = QS_ALLINPUT;
// The headers leave touch and pointer bits out of QS_ALLINPUT when they target an older Windows,
// so such a build stops here instead of sleeping through that input.
static_assert(kWakeMask == 0x1CFF);
// GetQueueStatus's high word: the kinds of message now in the queue.
constexpr DWORD kSentMessagesPending = DWORD{QS_SENDMESSAGE} << 16;
static_assert(kSentMessagesPending == 0x400000);
// These equal SetTimer's own limits, so the delay asked for is the delay the system uses.
constexpr DWORD kMinTimerDelayMs = 10;
constexpr DWORD kMaxTimerDelayMs = 0x7FFFFFFF;

// This function and the four after it forward their arguments unchanged; their addresses fill
// kSystemCalls, which is initialized by position.
BOOL WINAPI SystemPostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key,
                                             OVERLAPPED* overlapped) {
  return ::PostQueuedCompletionStatus(port, bytes, key, overlapped);
}

BOOL WINAPI SystemGetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key,
                                            OVERLAPPED** overlapped, DWORD timeout_ms) {
  return ::GetQueuedCompletionStatus(port, bytes, key, overlapped, timeout_ms);
}

BOOL WINAPI SystemPostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return ::PostMessageW(window, message, wparam, lparam);
}

UINT_PTR WINAPI SystemSetTimer(HWND window, UINT_PTR id, UINT elapse_ms, TIMERPROC procedure) {
  return ::SetTimer(window, id, elapse_ms, procedure);
}

DWORD WINAPI SystemMsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD timeout_ms,
                                               DWORD wake_mask, DWORD flags) {
  return ::MsgWaitForMultipleObjectsEx(count, handles, timeout_ms, wake_mask, flags);
}

// Only these five calls can be replaced. PeekMessageW, GetQueueStatus, DispatchMessageW and
// KillTimer are called directly, so a replacement table does not see them.
constinit const internal::MessagePumpWinSystemCalls kSystemCalls = {
    &SystemPostQueuedCompletionStatus,
    &SystemGetQueuedCompletionStatus,
    &SystemPostMessage,
    &SystemSetTimer,
    &SystemMsgWaitForMultipleObjectsEx,
};

constinit std::atomic<const internal::MessagePumpWinSystemCalls*> g_calls_for_testing{nullptr};

// The table is looked up again for each call, so a replacement affects existing pumps from their
// next call on, on every thread. The acquire load pairs with the exchange that installs the table,
// which makes its contents visible here.
const internal::MessagePumpWinSystemCalls& Calls() {
  const internal::MessagePumpWinSystemCalls* calls =
      g_calls_for_testing.load(std::memory_order_acquire);
  return calls ? *calls : kSystemCalls;
}

}  // namespace

// MessagePumpWin --------------------------------------------------------------

MessagePumpWin::MessagePumpWin() = default;

MessagePumpWin::~MessagePumpWin() = default;

// Runs may nest: each has its own state on the stack, and the outer one is put back on return. A
// Quit therefore ends only the innermost Run.
void MessagePumpWin::Run(Delegate* delegate) {
  RunState state(delegate);
  RunState* const previous = run_state_;
  run_state_ = &state;
  DoRunLoop();
  run_state_ = previous;
}

// Only sets a flag and wakes nothing; the loop returns when it next tests should_quit between its
// steps.
void MessagePumpWin::Quit() {
  CHECK(run_state_) << "Quit outside Run";
  run_state_->should_quit = true;
}

// MessagePumpForIO ------------------------------------------------------------

MessagePumpForIO::MessagePumpForIO()
    : completion_port_(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {
  PCHECK(completion_port_.is_valid()) << "the IO completion port could not be made";
}

MessagePumpForIO::~MessagePumpForIO() = default;

// The flag is set before the packet is posted. In the other order the loop could consume the
// packet and clear the flag first, and the late set would then block every further request.
bool MessagePumpForIO::ScheduleWork() {
  bool expected = false;
  if (!work_scheduled_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return true;
  }
  if (Calls().post_queued_completion_status(completion_port_.get(), 0,
                                            reinterpret_cast<ULONG_PTR>(this),
                                            reinterpret_cast<OVERLAPPED*>(this))) {
    return true;
  }
  // Nothing is in the port to clear the flag later, so it is cleared here and the next request
  // tries again.
  work_scheduled_.store(false, std::memory_order_release);
  TRACE_EVENT_INSTANT("base", "Tarvix.MessageLoopProblem.COMPLETION_POST_ERROR");
  return false;
}

// Nothing to do: the delayed run time reaches the wait as DoWork's answer in DoRunLoop.
void MessagePumpForIO::ScheduleDelayedWork(const NextWorkInfo& /*next_work_info*/) {}

void MessagePumpForIO::DoRunLoop() {
  for (;;) {
    const NextWorkInfo next_work_info = delegate()->DoWork();
    if (should_quit()) return;

    // A timeout of 0 only polls, and takes at most one packet, so a busy port cannot keep DoWork
    // from running.
    const bool more_work_is_plausible = WaitForIOCompletion(0);
    if (should_quit()) return;
    if (more_work_is_plausible || next_work_info.is_immediate()) continue;

    delegate()->DoIdleWork();
    if (should_quit()) return;

    delegate()->BeforeWait();
    WaitForWork(next_work_info);
  }
}

// The key comes from the registry instead of being the handler's address, which lets
// WaitForIOCompletion recognize a packet that outlives its handler.
HRESULT MessagePumpForIO::RegisterIOHandler(HANDLE file, IOHandler* handler) {
  const uintptr_t key = internal::IOHandlerRegistry::Get().KeyFor(handler);
  if (::CreateIoCompletionPort(file, completion_port_.get(), key, 1)) return S_OK;
  return internal::HResultFromWin32Error(::GetLastError());
}

void MessagePumpForIO::WaitForWork(const NextWorkInfo& next_work_info) {
  WaitForIOCompletion(
      internal::PumpWaitMilliseconds(next_work_info.delayed_run_time, next_work_info.recent_now));
}

// Answers false when no packet was taken. A packet of a failed operation still answers true, with
// its error set and its byte count forced to 0, so the handler hears of the failure.
bool MessagePumpForIO::GetIOItem(DWORD timeout_ms, IOItem* item) {
  *item = IOItem();
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  if (!Calls().get_queued_completion_status(completion_port_.get(), &bytes, &key, &overlapped,
                                            timeout_ms)) {
    // No packet: the wait timed out (or the port failed).
    if (!overlapped) return false;
    // The packet of a failed operation.
    item->error = ::GetLastError();
    bytes = 0;
  }
  item->key = key;
  item->context = IOContext::FromOverlapped(overlapped);
  item->bytes_transferred = bytes;
  return true;
}

// ScheduleWork posts the pump's own address as both key and OVERLAPPED pointer, and both must
// match.
bool MessagePumpForIO::IsWakeUpPacket(const IOItem& item) const {
  const void* const self = this;
  return reinterpret_cast<const void*>(item.key) == self &&
         static_cast<const void*>(item.context) == self;
}

bool MessagePumpForIO::WaitForIOCompletion(DWORD timeout_ms) {
  IOItem item;
  if (!GetIOItem(timeout_ms, &item)) return false;

  if (IsWakeUpPacket(item)) {
    // Cleared before the loop goes back to DoWork, so a request made during that DoWork posts a
    // fresh packet.
    work_scheduled_.store(false, std::memory_order_release);
    return true;
  }

  // A packet whose key no longer names a live handler belongs to a handler
  // that is gone; its record may be gone with it, so nothing of the packet
  // is touched.
  IOHandler* const handler = internal::IOHandlerRegistry::Get().Resolve(item.key);
  if (!handler) return true;

  Delegate* const run_delegate = delegate();
  run_delegate->BeginNativeWorkBeforeDoWork();
  run_delegate->OnBeginWorkItem();
  const int32_t run_depth = run_delegate->RunDepth();
  {
    // The handler may destroy itself inside the call: the slice's end does
    // not look at it.
    TRACE_EVENT("base,toplevel", "IOHandler::OnIOCompleted",
                [handler](trace_event::EventContext& context) {
                  context.SetSourceLocation(handler->io_handler_location());
                });
    handler->OnIOCompleted(item.context, item.bytes_transferred, item.error);
  }
  run_delegate->OnEndWorkItem(run_depth);
  return true;
}

// MessagePumpForUI ------------------------------------------------------------

MessagePumpForUI::MessagePumpForUI() {
  const bool created = window_.Create(BindRepeating(&MessagePumpForUI::HandleWindowMessage, this));
  CHECK(created) << "the message pump's window could not be created";
}

MessagePumpForUI::~MessagePumpForUI() = default;

// Works like the IO pump's version, with a message to the pump's window in place of a packet:
// three requests before the loop gets to it still post one message.
bool MessagePumpForUI::ScheduleWork() {
  bool expected = false;
  if (!work_scheduled_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return true;
  }
  if (Calls().post_message(window_.hwnd(), kPumpWakeUpMessage, 0, 0)) return true;
  work_scheduled_.store(false, std::memory_order_release);
  TRACE_EVENT_INSTANT("base", "Tarvix.MessageLoopProblem.MESSAGE_POST_ERROR");
  return false;
}

void MessagePumpForUI::ScheduleDelayedWork(const NextWorkInfo& next_work_info) {
  // The pump's own loop waits with the right timeout; only a native loop
  // that runs application tasks needs the timer, and a pending wake-up will
  // reach DoWork anyway.
  if (!in_native_loop_with_application_tasks_) return;
  if (work_scheduled_.load(std::memory_order_acquire)) return;
  ScheduleNativeTimer(next_work_info);
}

bool MessagePumpForUI::AllowApplicationTasksInNativeLoop(bool allowed) {
  in_native_loop_with_application_tasks_ = allowed;
  // The wake-up gives the native loop about to start something to dispatch; HandleWork then runs
  // from it and arms the timer for later work.
  if (allowed) ScheduleWork();
  return true;
}

// Native work comes first in each pass. With two messages queued, the passes are message 1 and
// DoWork, message 2 and DoWork, then no message, DoWork and idle work.
void MessagePumpForUI::DoRunLoop() {
  for (;;) {
    // A dispatched message may enter a native loop that allows application
    // tasks; that permission ends with the message.
    in_native_loop_with_application_tasks_ = false;
    const bool more_work_is_plausible = ProcessNextWindowsMessage();
    in_native_loop_with_application_tasks_ = false;
    if (should_quit()) return;

    const NextWorkInfo next_work_info = delegate()->DoWork();
    if (should_quit()) return;

    // The timer only serves native loops; this loop waits by itself.
    if (installed_native_timer_) KillNativeTimer();
    if (more_work_is_plausible || next_work_info.is_immediate()) continue;

    delegate()->DoIdleWork();
    if (should_quit()) return;

    WaitForWork(next_work_info);
  }
}

// Reached when a message for the pump's window is dispatched, typically by a native loop, since
// the pump's own loop intercepts its wake-up in ProcessMessageHelper.
bool MessagePumpForUI::HandleWindowMessage(UINT message, WPARAM wparam, LPARAM /*lparam*/,
                                           LRESULT* /*result*/) {
  switch (message) {
    case WM_TIMER:
      // KillTimer does not remove a WM_TIMER already queued, so one may arrive with no timer
      // installed; it is ignored.
      if (wparam != timer_id() || !installed_native_timer_) return false;
      // A native timer repeats until killed. It is killed before HandleWork because that may
      // install the next one, which a later kill would remove.
      KillNativeTimer();
      if (run_state_) HandleWork();
      return false;
    case kPumpWakeUpMessage:
      // Outside any Run (a native loop of the thread dispatched it) the
      // wake-up is only consumed.
      if (!run_state_) {
        work_scheduled_.store(false, std::memory_order_release);
        return false;
      }
      ProcessPumpReplacementMessage();
      HandleWork();
      return false;
    default:
      return false;
  }
}

// One DoWork from inside a native loop. Immediate work is asked for through a new wake-up rather
// than a loop here, so the native loop gets to handle its own messages in between.
void MessagePumpForUI::HandleWork() {
  const NextWorkInfo next_work_info = delegate()->DoWork();
  if (next_work_info.is_immediate()) {
    ScheduleWork();
    return;
  }
  delegate()->BeforeWait();
  // Called directly, not through ScheduleDelayedWork, so the timer is armed whether or not
  // application tasks were allowed.
  ScheduleNativeTimer(next_work_info);
}

// Having no delayed work leaves an installed timer alone, and so does a time already due, which
// posts a wake-up instead. A new time replaces the old timer, because SetTimer reuses the same
// window and id.
void MessagePumpForUI::ScheduleNativeTimer(const NextWorkInfo& next_work_info) {
  if (installed_native_timer_ == next_work_info.delayed_run_time) return;
  if (next_work_info.delayed_run_time.is_max()) return;

  const DWORD delay_ms =
      internal::PumpWaitMilliseconds(next_work_info.delayed_run_time, next_work_info.recent_now);
  if (delay_ms == 0) {
    ScheduleWork();
    return;
  }
  // For example 3 ms becomes 10, 25 stays 25, and anything above the maximum becomes 0x7FFFFFFF.
  const UINT elapse_ms = std::max(kMinTimerDelayMs, std::min(delay_ms, kMaxTimerDelayMs));
  if (Calls().set_timer(window_.hwnd(), timer_id(), elapse_ms, nullptr)) {
    // Recorded only on success: after a failure the same run time does not match the early return
    // above and is tried again.
    installed_native_timer_ = next_work_info.delayed_run_time;
    return;
  }
  TRACE_EVENT_INSTANT("base", "Tarvix.MessageLoopProblem.SET_TIMER_ERROR");
}

void MessagePumpForUI::KillNativeTimer() {
  ::KillTimer(window_.hwnd(), timer_id());
  installed_native_timer_.reset();
}

void MessagePumpForUI::WaitForWork(const NextWorkInfo& next_work_info) {
  // With this flag the wait also returns for input that an earlier peek saw but left in the queue;
  // without it such input would not wake the pump.
  DWORD wait_flags = MWMO_INPUTAVAILABLE;
  DWORD timeout_ms =
      internal::PumpWaitMilliseconds(next_work_info.delayed_run_time, next_work_info.recent_now);
  if (timeout_ms == 0) return;

  bool tell_before_wait = true;
  for (;;) {
    if (tell_before_wait) delegate()->BeforeWait();

    const DWORD result =
        Calls().msg_wait_for_multiple_objects_ex(0, nullptr, timeout_ms, kWakeMask, wait_flags);
    // No handles are passed, so this result means input, not a signaled object.
    if (result == WAIT_OBJECT_0) {
      Delegate* const run_delegate = delegate();
      run_delegate->OnBeginWorkItem();
      const int32_t run_depth = run_delegate->RunDepth();
      bool sent_messages_pending;
      {
        TRACE_EVENT("disabled-by-default-base", "MessagePumpForUI::WaitForWork GetQueueStatus");
        sent_messages_pending = (::GetQueueStatus(QS_SENDMESSAGE) & kSentMessagesPending) != 0;
      }
      // The message is left for ProcessNextWindowsMessage, whose peek delivers it.
      if (sent_messages_pending) {
        run_delegate->OnEndWorkItem(run_depth);
        return;
      }
      MSG message;
      bool has_message;
      {
        TRACE_EVENT("disabled-by-default-base", "MessagePumpForUI::WaitForWork PeekMessage");
        has_message = ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE) != FALSE;
      }
      run_delegate->OnEndWorkItem(run_depth);
      if (has_message) return;
      // The input that woke the wait is gone (a native loop took it): wait
      // only for input that arrives from now on, or this would spin.
      wait_flags = 0;
      tell_before_wait = true;
    } else {
      TRACE_EVENT_INSTANT("base", "MessagePumpForUI::WaitForWork Spurious Wakeup", "wait_result",
                          result);
      // The system refused the wait: waiting again would fail again at
      // once, forever.
      PCHECK(result != WAIT_FAILED) << "MsgWaitForMultipleObjectsEx failed";
      // No work item ran since the delegate was last told of the wait, so it is not told again.
      // After a timeout the flags stay as they were.
      tell_before_wait = false;
    }
    // The null time makes the helper read the clock, as recent_now is stale after a wait.
    timeout_ms = internal::PumpWaitMilliseconds(next_work_info.delayed_run_time, TickTime());
    if (timeout_ms == 0) return;
  }
}

bool MessagePumpForUI::ProcessNextWindowsMessage() {
  Delegate* const run_delegate = delegate();
  run_delegate->OnBeginWorkItem();
  const int32_t run_depth = run_delegate->RunDepth();
  bool sent_messages_in_queue;
  {
    TRACE_EVENT("disabled-by-default-base",
                "MessagePumpForUI::ProcessNextWindowsMessage GetQueueStatus");
    // Must be read before the peek: PeekMessageW delivers sent messages itself without returning
    // them, so afterwards there would be no sign that work was done.
    sent_messages_in_queue = (::GetQueueStatus(QS_SENDMESSAGE) & kSentMessagesPending) != 0;
  }
  MSG message;
  bool has_message;
  {
    TRACE_EVENT("disabled-by-default-base",
                "MessagePumpForUI::ProcessNextWindowsMessage PeekMessage", "sent_messages_in_queue",
                sent_messages_in_queue);
    has_message = ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE;
  }
  run_delegate->OnEndWorkItem(run_depth);
  if (!has_message) return sent_messages_in_queue;
  return ProcessMessageHelper(message) || sent_messages_in_queue;
}

bool MessagePumpForUI::ProcessMessageHelper(const MSG& message) {
  // The window is compared too, since another window may use the same message number. The wake-up
  // is not dispatched; DoRunLoop calls DoWork right after this.
  if (message.message == kPumpWakeUpMessage && message.hwnd == window_.hwnd()) {
    return ProcessPumpReplacementMessage();
  }
  if (message.message == WM_QUIT) {
    // Quitting is the controller's business: a WM_QUIT that reaches this
    // loop is dropped.
    TRACE_EVENT_INSTANT("base", "Tarvix.MessageLoopProblem.RECEIVED_WM_QUIT_ERROR");
    return true;
  }

  Delegate* const run_delegate = delegate();
  run_delegate->BeginNativeWorkBeforeDoWork();
  run_delegate->OnBeginWorkItem();
  const int32_t run_depth = run_delegate->RunDepth();
  {
    TRACE_EVENT("base,toplevel", "MessagePumpForUI DispatchMessage", "message_id", message.message);
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  run_delegate->OnEndWorkItem(run_depth);
  return true;
}

// Windows hands out posted messages before input, paint and timer messages, so constant wake-ups
// could starve those. Taking another message for each consumed wake-up keeps them moving.
bool MessagePumpForUI::ProcessPumpReplacementMessage() {
  Delegate* const run_delegate = delegate();
  run_delegate->OnBeginWorkItem();
  const int32_t run_depth = run_delegate->RunDepth();
  MSG message;
  bool has_message;
  {
    TRACE_EVENT("disabled-by-default-base",
                "MessagePumpForUI::ProcessPumpReplacementMessage PeekMessage");
    // The flag is still set here, so ScheduleWork cannot have queued a second wake-up for this
    // peek to find.
    has_message = ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE;
  }
  run_delegate->OnEndWorkItem(run_depth);

  // The consumed wake-up is done with; the next request posts a new one.
  work_scheduled_.store(false, std::memory_order_release);
  // The queue is empty, but the wake-up is not lost: both callers go on to DoWork.
  if (!has_message) return false;

  if (message.message == WM_QUIT) {
    // Meant for a loop further out: it must still see it.
    ::PostQuitMessage(static_cast<int>(message.wParam));
    return true;
  }
  if (message.message == WM_TIMER && message.hwnd == window_.hwnd() &&
      message.wParam == timer_id()) {
    if (installed_native_timer_) {
      KillNativeTimer();
      if (run_state_) HandleWork();
    }
    return true;
  }
  // The message took the wake-up's place: ask for a new wake-up, then handle
  // the message.
  ScheduleWork();
  // The new wake-up is already queued, so a native loop entered by this dispatch can find it and
  // do the pump's work.
  return ProcessMessageHelper(message);
}

// Helpers ---------------------------------------------------------------------

namespace internal {

// Rounds up so that a wait does not end before the run time: 10,001 microseconds give 11 ms. A
// time already due gives 0, and a delay too large for a DWORD gives 0xFFFFFFFF, which equals
// INFINITE.
DWORD PumpWaitMilliseconds(TickTime delayed_run_time, TickTime recent_now) {
  if (delayed_run_time.is_max()) return INFINITE;
  const TickTime now = recent_now.is_null() ? TickTime::Now() : recent_now;
  const int64_t milliseconds = (delayed_run_time - now).InMillisecondsRoundedUp();
  if (milliseconds <= 0) return 0;
  if (milliseconds >= int64_t{0xFFFFFFFF}) return 0xFFFFFFFF;
  return static_cast<DWORD>(milliseconds);
}

// Zero stays S_OK and a value with the top bit set is kept as an HRESULT already;
// ERROR_ACCESS_DENIED, which is 5, becomes 0x80070005.
HRESULT HResultFromWin32Error(DWORD error) {
  const HRESULT as_hresult = static_cast<HRESULT>(error);
  if (as_hresult <= 0) return as_hresult;
  return static_cast<HRESULT>((error & 0xFFFF) | 0x80070000u);
}

// Returns the table installed before, so the caller can restore it; null brings back the system
// calls. The table is not copied and must outlive its use by any pump.
const MessagePumpWinSystemCalls* SetMessagePumpWinSystemCallsForTesting(
    const MessagePumpWinSystemCalls* calls) {
  return g_calls_for_testing.exchange(calls, std::memory_order_acq_rel);
}

// Gives the real calls even while a replacement is installed, so a replacement can forward to
// them.
const MessagePumpWinSystemCalls& SystemMessagePumpWinCalls() { return kSystemCalls; }

}  // namespace internal

}  // namespace base
