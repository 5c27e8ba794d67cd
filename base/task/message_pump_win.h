// The Windows message pumps: MessagePumpForIO on an IO completion port and
// MessagePumpForUI on the thread's window-message queue, with their shared
// base MessagePumpWin.
//
//   auto pump = std::make_unique<MessagePumpForIO>();
//   pump->RegisterIOHandler(pipe, &channel);   // completions reach the channel
//   pump->Run(&controller);                    // until controller code calls Quit
//   ... another thread: pump->ScheduleWork();
//
// MessagePumpWin keeps the run state of nested runs: each Run pushes a
// RunState {delegate, should_quit} for the time of its platform loop
// (DoRunLoop) and Quit ends only the innermost. A pump is woken from
// another thread by one wake-up per idle period: `work_scheduled` turns
// true on the successful request and false when the pump consumes the
// wake-up, and while it is true ScheduleWork costs one atomic load.
// When the system refuses the wake-up (a full completion port or message
// queue), `work_scheduled` is reset and ScheduleWork answers false.
//
// MessagePumpForIO. One pass of its loop: DoWork; then at most one IO
// completion, from a poll of the port that does not wait; only when
// neither found work, DoIdleWork, BeforeWait and a wait on the port until
// the delegate's delayed run time (INFINITE when it has none). The wake-up
// packet has the pump's own address as key and overlapped pointer and
// reaches no handler. Every other packet is a completion of a registered
// handler's IO: BeginNativeWorkBeforeDoWork, OnBeginWorkItem, the handler's
// OnIOCompleted inside the slice "IOHandler::OnIOCompleted", then
// OnEndWorkItem. A failed operation is delivered with its error and 0
// bytes. Packets whose handler no longer exists are dropped (io_handler.h).
// The port allows one concurrent thread, and only the pump's thread waits
// on it.
//
// MessagePumpForUI. One pass: one window message (the private wake-up
// message and WM_QUIT handled by the pump, anything else translated and
// dispatched), DoWork, then, only when neither found work, DoIdleWork and a
// wait for input or the delayed run time. A native nested loop (a modal
// loop run by a task or a window procedure) dispatches the pump's wake-up
// message and timer to the pump window, which then does the work. WM_QUIT
// met by the pump's own loop is dropped with the trace event
// "Tarvix.MessageLoopProblem.RECEIVED_WM_QUIT_ERROR"; met while the pump
// replaces a consumed wake-up message, it is posted again so that the loop
// it was meant for still sees it. The native timer (id: the pump's
// address, at least 10 ms) only serves native loops; the pump's own loop
// kills it. A wait that the system refuses stops the process (with the
// system error) rather than spinning.
//
// Threads: ScheduleWork may be called from any thread; everything else on
// the pump's thread (the UI pump is also made and destroyed there, its
// window belongs to that thread). Neither loop allocates.
#ifndef BASE_TASK_MESSAGE_PUMP_WIN_H_
#define BASE_TASK_MESSAGE_PUMP_WIN_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/allocator/guarded_ptr.h"
#include "base/task/io_handler.h"
#include "base/task/message_pump.h"
#include "base/time/tick_time.h"
#include "base/win/message_window.h"
#include "base/win/scoped_handle.h"

namespace base {

class MessagePumpWin : public MessagePump {
 public:
  MessagePumpWin();
  ~MessagePumpWin() override;

  // MessagePump:
  void Run(Delegate* delegate) override;
  // Ends the innermost Run; only while one is active.
  void Quit() override;

  // The platform loop of one Run.
  virtual void DoRunLoop() = 0;

 protected:
  struct RunState {
    explicit RunState(Delegate* run_delegate) : delegate(run_delegate) {}
    GuardedPtr<Delegate> delegate;
    bool should_quit = false;
  };

  bool should_quit() const { return run_state_->should_quit; }
  Delegate* delegate() const { return run_state_->delegate.get(); }

  // True from a successful wake-up request until the pump consumes it.
  std::atomic<bool> work_scheduled_{false};
  // The innermost active Run's state, on that call's stack; null outside Run.
  RunState* run_state_ = nullptr;
};

class MessagePumpForIO : public MessagePumpWin {
 public:
  // One dequeued packet: its completion key, overlapped record, bytes
  // transferred and error (0 for a successful operation).
  struct IOItem {
    uintptr_t key = 0;
    IOContext* context = nullptr;
    uint32_t bytes_transferred = 0;
    uint32_t error = 0;
  };

  // Creates the completion port (one concurrent thread); a port that the
  // system cannot make stops the process.
  MessagePumpForIO();
  // Closes the port; packets still queued are discarded with it.
  ~MessagePumpForIO() override;

  // MessagePump:
  bool ScheduleWork() override;
  // Nothing: the loop learns delayed run times from DoWork.
  void ScheduleDelayedWork(const NextWorkInfo& next_work_info) override;
  // MessagePumpWin:
  void DoRunLoop() override;

  // Associates `file` (opened for overlapped IO) with the port, so that its
  // completions reach `handler` on the pump's thread. 0 on success, else
  // the system error as an HRESULT (a handle already associated with a port
  // gives 0x80070057). There is no unregistration: the association ends
  // when the file is closed, and the handler's destruction retires its key.
  HRESULT RegisterIOHandler(HANDLE file, IOHandler* handler);

  // Inside Run: handles at most one packet, waiting up to `timeout_ms`;
  // true when a packet was dequeued (the wake-up, a completion, or one for a
  // handler that no longer exists).
  bool WaitForIOCompletion(DWORD timeout_ms);
  // Inside Run: waits for a packet until `next_work_info`'s run time.
  void WaitForWork(const NextWorkInfo& next_work_info);
  // Dequeues one packet into `item`, waiting up to `timeout_ms`; false when
  // none came (a poll with 0 returns at once).
  bool GetIOItem(DWORD timeout_ms, IOItem* item);

  HANDLE completion_port_for_testing() const { return completion_port_.get(); }

 private:
  bool IsWakeUpPacket(const IOItem& item) const;

  win::ScopedHandle completion_port_;
};

class MessagePumpForUI : public MessagePumpWin {
 public:
  // The private wake-up message (WM_USER + 1).
  static constexpr UINT kPumpWakeUpMessage = WM_USER + 1;

  // Creates the pump window; when that fails the process stops.
  MessagePumpForUI();
  // Destroys the window (and with it the native timer).
  ~MessagePumpForUI() override;

  // MessagePump:
  bool ScheduleWork() override;
  // Arms the native timer for the delayed run time, only while a native
  // loop may run application tasks and no wake-up is pending.
  void ScheduleDelayedWork(const NextWorkInfo& next_work_info) override;
  // Stores `allowed`; when allowed, requests a wake-up. Answers true.
  bool AllowApplicationTasksInNativeLoop(bool allowed) override;
  // MessagePumpWin:
  void DoRunLoop() override;

  // The pump window's message callback; answers false (not handled) for
  // every message.
  bool HandleWindowMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);

  HWND window_for_testing() const { return window_.hwnd(); }
  std::optional<TickTime> installed_native_timer_for_testing() const {
    return installed_native_timer_;
  }

 private:
  UINT_PTR timer_id() const { return reinterpret_cast<UINT_PTR>(this); }

  void HandleWork();
  void ScheduleNativeTimer(const NextWorkInfo& next_work_info);
  void KillNativeTimer();
  void WaitForWork(const NextWorkInfo& next_work_info);
  bool ProcessNextWindowsMessage();
  bool ProcessMessageHelper(const MSG& message);
  bool ProcessPumpReplacementMessage();

  win::MessageWindow window_;
  std::optional<TickTime> installed_native_timer_;
  bool in_native_loop_with_application_tasks_ = false;
};

namespace internal {

// The wait, in milliseconds, until `delayed_run_time` from `recent_now`
// (the clock, TickTime::Now, when null): INFINITE for the largest
// TickTime; otherwise rounded up to whole milliseconds and clamped to
// [0, 0xFFFFFFFF] (a run time already past gives 0).
DWORD PumpWaitMilliseconds(TickTime delayed_run_time, TickTime recent_now);

// A Win32 error as an HRESULT: the value itself when it is 0 or negative
// as an HRESULT, else 0x80070000 with its low 16 bits.
HRESULT HResultFromWin32Error(DWORD error);

// The system calls behind the pumps that can fail or that tests observe;
// tests replace them to reach the failure paths.
struct MessagePumpWinSystemCalls {
  BOOL(WINAPI* post_queued_completion_status)(HANDLE port, DWORD bytes, ULONG_PTR key,
                                              OVERLAPPED* overlapped);
  BOOL(WINAPI* get_queued_completion_status)(HANDLE port, DWORD* bytes, ULONG_PTR* key,
                                             OVERLAPPED** overlapped, DWORD timeout_ms);
  BOOL(WINAPI* post_message)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  UINT_PTR(WINAPI* set_timer)(HWND window, UINT_PTR id, UINT elapse_ms, TIMERPROC procedure);
  DWORD(WINAPI* msg_wait_for_multiple_objects_ex)(DWORD count, const HANDLE* handles,
                                                  DWORD timeout_ms, DWORD wake_mask,
                                                  DWORD flags);
};

// Installs `calls` (null restores the system's) and returns the previous
// set. Tests only; a set must stay valid while any pump may still call
// through it.
const MessagePumpWinSystemCalls* SetMessagePumpWinSystemCallsForTesting(
    const MessagePumpWinSystemCalls* calls);

// The system's own set, for test sets that forward to it.
const MessagePumpWinSystemCalls& SystemMessagePumpWinCalls();

}  // namespace internal

}  // namespace base

#endif  // BASE_TASK_MESSAGE_PUMP_WIN_H_
