/*
 * Swaps the Windows pumps' table of system calls for static functions that note each call and
 * then, unless told to fail or answer themselves, forward it to the system. The table holds plain
 * function pointers, so the functions find the live recorder through current_. They hold lock_
 * only while they update the records and read the settings, and release it before forwarding, so a
 * blocked wait does not hold up other threads or the accessors. The recorder must outlive the pump
 * calls that are routed through it.
 */
#include "base/task/test/recording_pump_system_calls.h"

#include <utility>

#include "base/check.h"

namespace base::test {

RecordingPumpSystemCalls* RecordingPumpSystemCalls::current_ = nullptr;

RecordingPumpSystemCalls::RecordingPumpSystemCalls() {
  CHECK(!current_) << "one recorder at a time";
  current_ = this;
  // Static, so the table stays valid after the constructor returns; the entries must follow the
  // order of the struct's fields.
  static const internal::MessagePumpWinSystemCalls calls = {
      &RecordingPumpSystemCalls::PostQueuedCompletionStatus,
      &RecordingPumpSystemCalls::GetQueuedCompletionStatus,
      &RecordingPumpSystemCalls::PostWindowMessage,
      &RecordingPumpSystemCalls::SetTimer,
      &RecordingPumpSystemCalls::MsgWaitForMultipleObjectsEx,
  };
  previous_ = internal::SetMessagePumpWinSystemCallsForTesting(&calls);
}

RecordingPumpSystemCalls::~RecordingPumpSystemCalls() {
  // The table goes back first, so that new calls are no longer routed here once current_ is null.
  internal::SetMessagePumpWinSystemCallsForTesting(previous_);
  current_ = nullptr;
}

void RecordingPumpSystemCalls::set_fail_posts(bool fail) {
  AutoLock hold(lock_);
  fail_posts_ = fail;
}

void RecordingPumpSystemCalls::set_fail_timers(bool fail) {
  AutoLock hold(lock_);
  fail_timers_ = fail;
}

void RecordingPumpSystemCalls::set_wait_override(WaitOverride wait_override) {
  AutoLock hold(lock_);
  wait_override_ = std::move(wait_override);
}

int RecordingPumpSystemCalls::packets_posted() const {
  AutoLock hold(lock_);
  return packets_posted_;
}

int RecordingPumpSystemCalls::messages_posted() const {
  AutoLock hold(lock_);
  return messages_posted_;
}

// Returns a copy made under the lock, as a pump on another thread may be adding to the list.
std::vector<DWORD> RecordingPumpSystemCalls::port_wait_timeouts() const {
  AutoLock hold(lock_);
  return port_wait_timeouts_;
}

std::vector<UINT> RecordingPumpSystemCalls::timer_delays() const {
  AutoLock hold(lock_);
  return timer_delays_;
}

std::vector<DWORD> RecordingPumpSystemCalls::message_wait_flags() const {
  AutoLock hold(lock_);
  return message_wait_flags_;
}

BOOL WINAPI RecordingPumpSystemCalls::PostQueuedCompletionStatus(HANDLE port, DWORD bytes,
                                                                 ULONG_PTR key,
                                                                 OVERLAPPED* overlapped) {
  RecordingPumpSystemCalls* self = current_;
  {
    AutoLock hold(self->lock_);
    ++self->packets_posted_;
    if (self->fail_posts_) {
      ::SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return FALSE;
    }
  }
  // Forwards to the system's own table, not to previous_, with the lock already released.
  return internal::SystemMessagePumpWinCalls().post_queued_completion_status(port, bytes, key,
                                                                             overlapped);
}

BOOL WINAPI RecordingPumpSystemCalls::GetQueuedCompletionStatus(HANDLE port, DWORD* bytes,
                                                                ULONG_PTR* key,
                                                                OVERLAPPED** overlapped,
                                                                DWORD timeout_ms) {
  RecordingPumpSystemCalls* self = current_;
  {
    AutoLock hold(self->lock_);
    // Recorded before the wait starts, so a test can see the timeout while the waiting thread is
    // still blocked.
    self->port_wait_timeouts_.push_back(timeout_ms);
  }
  return internal::SystemMessagePumpWinCalls().get_queued_completion_status(port, bytes, key,
                                                                            overlapped, timeout_ms);
}

BOOL WINAPI RecordingPumpSystemCalls::PostWindowMessage(HWND window, UINT message, WPARAM wparam,
                                                        LPARAM lparam) {
  RecordingPumpSystemCalls* self = current_;
  {
    AutoLock hold(self->lock_);
    ++self->messages_posted_;
    if (self->fail_posts_) {
      ::SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return FALSE;
    }
  }
  return internal::SystemMessagePumpWinCalls().post_message(window, message, wparam, lparam);
}

UINT_PTR WINAPI RecordingPumpSystemCalls::SetTimer(HWND window, UINT_PTR id, UINT elapse_ms,
                                                   TIMERPROC procedure) {
  RecordingPumpSystemCalls* self = current_;
  {
    AutoLock hold(self->lock_);
    self->timer_delays_.push_back(elapse_ms);
    if (self->fail_timers_) {
      ::SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      // 0 is how SetTimer reports failure.
      return 0;
    }
  }
  return internal::SystemMessagePumpWinCalls().set_timer(window, id, elapse_ms, procedure);
}

DWORD WINAPI RecordingPumpSystemCalls::MsgWaitForMultipleObjectsEx(DWORD count,
                                                                   const HANDLE* handles,
                                                                   DWORD timeout_ms,
                                                                   DWORD wake_mask, DWORD flags) {
  RecordingPumpSystemCalls* self = current_;
  WaitOverride wait_override;
  {
    AutoLock hold(self->lock_);
    self->message_wait_flags_.push_back(flags);
    // Copied under the lock but called after its release, so the override may block or use the
    // recorder's own methods, and replacing it meanwhile does not disturb this call.
    wait_override = self->wait_override_;
  }
  if (wait_override) {
    // The condition asks whether a value is present, so an answer of 0 (WAIT_OBJECT_0) is returned
    // too, while nullopt falls through to the real wait.
    if (const std::optional<DWORD> result = wait_override(timeout_ms, flags)) return *result;
  }
  return internal::SystemMessagePumpWinCalls().msg_wait_for_multiple_objects_ex(
      count, handles, timeout_ms, wake_mask, flags);
}

}  // namespace base::test
