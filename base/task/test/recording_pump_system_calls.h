// RecordingPumpSystemCalls: for the scope, the Windows pumps' system calls
// go through this recorder, which forwards them to the system unless told
// otherwise.
//
//   test::RecordingPumpSystemCalls calls;
//   pump.ScheduleWork();
//   pump.ScheduleWork();
//   EXPECT_EQ(calls.packets_posted(), 1);
//   calls.set_fail_posts(true);      // the next posts fail with an error
//
// It counts wake-up packets and messages posted, records the timeouts of the
// completion-port waits, the delays given to SetTimer and the flags of the
// message waits, and can make posts, timers and message waits fail or
// answer in place of the system. One recorder at a time; the counts and
// records may be read from any thread (they are under a lock).
#ifndef BASE_TASK_TEST_RECORDING_PUMP_SYSTEM_CALLS_H_
#define BASE_TASK_TEST_RECORDING_PUMP_SYSTEM_CALLS_H_

#include <windows.h>

#include <functional>
#include <optional>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/task/message_pump_win.h"

namespace base::test {

class RecordingPumpSystemCalls {
 public:
  // Answers a message wait in place of the system (given the timeout and
  // flags), or nullopt to let the system wait.
  using WaitOverride = std::function<std::optional<DWORD>(DWORD timeout_ms, DWORD flags)>;

  RecordingPumpSystemCalls();
  RecordingPumpSystemCalls(const RecordingPumpSystemCalls&) = delete;
  RecordingPumpSystemCalls& operator=(const RecordingPumpSystemCalls&) = delete;
  ~RecordingPumpSystemCalls();

  // Posts of wake-up packets and of messages fail (ERROR_NOT_ENOUGH_QUOTA)
  // while set; failed posts are counted too.
  void set_fail_posts(bool fail);
  // SetTimer fails while set; failed calls are recorded too.
  void set_fail_timers(bool fail);
  void set_wait_override(WaitOverride wait_override);

  int packets_posted() const;
  int messages_posted() const;
  std::vector<DWORD> port_wait_timeouts() const;
  std::vector<UINT> timer_delays() const;
  std::vector<DWORD> message_wait_flags() const;

 private:
  static BOOL WINAPI PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key,
                                                OVERLAPPED* overlapped);
  static BOOL WINAPI GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key,
                                               OVERLAPPED** overlapped, DWORD timeout_ms);
  static BOOL WINAPI PostWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static UINT_PTR WINAPI SetTimer(HWND window, UINT_PTR id, UINT elapse_ms, TIMERPROC procedure);
  static DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles,
                                                  DWORD timeout_ms, DWORD wake_mask, DWORD flags);

  static RecordingPumpSystemCalls* current_;

  const internal::MessagePumpWinSystemCalls* previous_;
  mutable Lock lock_;
  bool fail_posts_ = false;
  bool fail_timers_ = false;
  WaitOverride wait_override_;
  int packets_posted_ = 0;
  int messages_posted_ = 0;
  std::vector<DWORD> port_wait_timeouts_;
  std::vector<UINT> timer_delays_;
  std::vector<DWORD> message_wait_flags_;
};

}  // namespace base::test

#endif  // BASE_TASK_TEST_RECORDING_PUMP_SYSTEM_CALLS_H_
