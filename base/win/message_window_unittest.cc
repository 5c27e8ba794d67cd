/*
 * Tests message-only windows against the real system, with a MessageLog as the callback's target
 * that records each message and gives a preset answer. Sent messages and those of creation and
 * destruction reach the log directly, while posted messages and timers need PumpUntilSeen on the
 * window's thread. A log is declared before its window, because the window's destructor still
 * delivers WM_DESTROY to it. An AtExitManager around each test bounds the life of the window
 * class.
 */
#include "base/win/message_window.h"

#include <windows.h>

#include <thread>
#include <vector>

#include "base/at_exit_manager.h"
#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

// What a window's callback saw, and how it answers.
struct MessageLog {
  struct Entry {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    DWORD thread;
  };

  // Records first and answers afterwards, so unhandled messages are logged too. With write_result
  // off it claims the message but leaves *result as the caller set it.
  bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    entries.push_back({message, wparam, lparam, ::GetCurrentThreadId()});
    if (message != handled_message) return false;
    if (write_result) *result = handled_result;
    return true;
  }

  bool Saw(UINT message) const {
    for (const Entry& entry : entries) {
      if (entry.message == message) return true;
    }
    return false;
  }

  // Bound to this very object: the log must stay in place and outlive the window, and changes to
  // its fields affect the next message at once.
  MessageWindow::MessageCallback Callback() { return BindRepeating(&MessageLog::OnMessage, this); }

  std::vector<Entry> entries;
  // 0 is WM_NULL, so by default none of the messages these tests look for is claimed.
  UINT handled_message = 0;
  bool write_result = true;
  LRESULT handled_result = 0;
};

// Dispatches the calling thread's messages until `log` has seen `message`.
void PumpUntilSeen(const MessageLog& log, UINT message) {
  // Waits without a time limit, so a message that never comes hangs the test. The wait also
  // returns for input already in the queue.
  while (!log.Saw(message)) {
    ::MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    // Empties the queue before looking at the log again, so messages after the awaited one may be
    // logged as well.
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
}

// A class is looked up by the module that registered it; the library is linked into this
// executable, so its handle is the right one.
HINSTANCE ThisImage() { return ::GetModuleHandleW(nullptr); }

bool ClassIsRegistered() {
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof(window_class);
  return ::GetClassInfoExW(ThisImage(), kMessageWindowClassName, &window_class) != 0;
}

// The class is unregistered when the at-exit manager that was the top at
// its registration goes, so every test brings its own.
class MessageWindowTest : public testing::Test {
 protected:
  // Outlives the windows local to a test body, so the class is unregistered only after they are
  // gone.
  AtExitManager exit_manager_;
};

TEST_F(MessageWindowTest, CreateMakesAMessageOnlyWindowOfTheClass) {
  MessageLog log;
  MessageWindow window;
  EXPECT_EQ(window.hwnd(), nullptr);
  ASSERT_TRUE(window.Create(log.Callback()));
  ASSERT_NE(window.hwnd(), nullptr);

  // Message-only windows are found only under HWND_MESSAGE; the null title matches any window of
  // the class.
  EXPECT_EQ(::FindWindowExW(HWND_MESSAGE, nullptr, kMessageWindowClassName, nullptr),
            window.hwnd());
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof(window_class);
  ASSERT_TRUE(::GetClassInfoExW(ThisImage(), kMessageWindowClassName, &window_class));
  EXPECT_EQ(window_class.style, 0u);
  EXPECT_EQ(window_class.cbClsExtra, 0);
  EXPECT_EQ(window_class.cbWndExtra, 0);
  EXPECT_EQ(window_class.hCursor, nullptr);

  // Creation messages before WM_CREATE go to the default procedure (which
  // must accept WM_NCCREATE for the creation to succeed).
  ASSERT_FALSE(log.entries.empty());
  EXPECT_EQ(log.entries.front().message, static_cast<UINT>(WM_CREATE));
  EXPECT_FALSE(log.Saw(WM_NCCREATE));
  EXPECT_EQ(MessageWindow::CountOnCurrentThreadForTesting(), 1u);
}

TEST_F(MessageWindowTest, ClassLivesUntilExitAndIsRegisteredAgainAfterwards) {
  // The second round shows that cleanup also reset the shared class pointer: a stale one would
  // prevent a new registration.
  for (int round = 0; round < 2; ++round) {
    {
      // Declared first and so destroyed last: the window is gone by the time the class is
      // unregistered.
      AtExitManager inner;
      MessageLog log;
      MessageWindow window;
      ASSERT_TRUE(window.Create(log.Callback())) << round;
      EXPECT_TRUE(ClassIsRegistered());
    }
    EXPECT_FALSE(ClassIsRegistered()) << round;
  }
}

TEST_F(MessageWindowTest, MessagesPostedFromAnotherThreadReachTheCallbackOnTheWindowsThread) {
  MessageLog log;
  MessageWindow window;
  ASSERT_TRUE(window.Create(log.Callback()));
  const UINT kPing = WM_APP + 1;
  HWND hwnd = window.hwnd();
  // The join ensures that the message is in the queue before pumping starts. The handle is copied,
  // so the worker never touches the window object.
  std::thread([hwnd, kPing] { ::PostMessageW(hwnd, kPing, 7, 9); }).join();

  PumpUntilSeen(log, kPing);
  const MessageLog::Entry& ping = log.entries.back();
  EXPECT_EQ(ping.message, kPing);
  EXPECT_EQ(ping.wparam, 7u);
  EXPECT_EQ(ping.lparam, 9);
  EXPECT_EQ(ping.thread, ::GetCurrentThreadId());
}

TEST_F(MessageWindowTest, TimersArriveAsMessages) {
  MessageLog log;
  MessageWindow window;
  ASSERT_TRUE(window.Create(log.Callback()));
  ASSERT_NE(::SetTimer(window.hwnd(), 5, 1, nullptr), 0u);
  PumpUntilSeen(log, WM_TIMER);
  EXPECT_TRUE(::KillTimer(window.hwnd(), 5));
  // The timer may fire more than once before it is killed; each WM_TIMER must carry the timer's
  // id, 5, in wParam.
  for (const MessageLog::Entry& entry : log.entries) {
    if (entry.message == WM_TIMER) {
      EXPECT_EQ(entry.wparam, 5u);
    }
  }
}

TEST_F(MessageWindowTest, ResultComesFromTheCallbackOrTheDefaultProcedure) {
  struct Case {
    const char* name;
    UINT handled_message;
    bool write_result;
    LRESULT handled_result;
    LRESULT expected;
  };
  // WM_QUERYOPEN is one of the messages the default procedure answers with
  // TRUE.
  const Case kCases[] = {
      {"not handled: default procedure", 0, true, 0, TRUE},
      {"handled with a result", WM_QUERYOPEN, true, 42, 42},
      {"handled without writing: 0", WM_QUERYOPEN, false, 42, 0},
  };
  for (const Case& c : kCases) {
    MessageLog log;
    MessageWindow window;
    ASSERT_TRUE(window.Create(log.Callback())) << c.name;
    // In the last case the callback claims the message but does not write 42, so the sender gets
    // the 0 that the result started with.
    log.handled_message = c.handled_message;
    log.write_result = c.write_result;
    log.handled_result = c.handled_result;
    // Sending to a window of the same thread calls its procedure directly, so no pump is needed
    // and the result comes straight back.
    EXPECT_EQ(::SendMessageW(window.hwnd(), WM_QUERYOPEN, 0, 0), c.expected) << c.name;
    EXPECT_TRUE(log.Saw(WM_QUERYOPEN)) << c.name;
  }
}

TEST_F(MessageWindowTest, DestroyIsTheLastMessageAndEndsTheWindowEvenWhenHandled) {
  enum class DestroyBy { kSystem, kObject };
  for (DestroyBy by : {DestroyBy::kSystem, DestroyBy::kObject}) {
    MessageLog log;
    // Claiming WM_DESTROY keeps it from the default procedure, but must not keep the window from
    // being forgotten.
    log.handled_message = WM_DESTROY;
    HWND hwnd = nullptr;
    {
      MessageWindow window;
      ASSERT_TRUE(window.Create(log.Callback()));
      hwnd = window.hwnd();
      // In this case the object's destructor later finds no window and does nothing; in the other,
      // leaving the scope destroys the window.
      if (by == DestroyBy::kSystem) {
        ASSERT_TRUE(::DestroyWindow(hwnd));
        EXPECT_EQ(window.hwnd(), nullptr);
      }
    }
    EXPECT_FALSE(::IsWindow(hwnd));
    ASSERT_FALSE(log.entries.empty());
    EXPECT_EQ(log.entries.back().message, static_cast<UINT>(WM_DESTROY));
    // WM_NCDESTROY follows WM_DESTROY, when the map entry is already gone, so it goes to the
    // default procedure.
    EXPECT_FALSE(log.Saw(WM_NCDESTROY));
    EXPECT_EQ(MessageWindow::CountOnCurrentThreadForTesting(), 0u);
  }
}

TEST_F(MessageWindowTest, RefusedCreationReturnsFalseAndLeavesNoEntry) {
  MessageLog log;
  log.handled_message = WM_CREATE;
  // An answer of -1 to WM_CREATE makes the system abandon the creation and return a null handle.
  log.handled_result = -1;
  MessageWindow window;
  EXPECT_FALSE(window.Create(log.Callback()));
  EXPECT_EQ(window.hwnd(), nullptr);
  EXPECT_TRUE(log.Saw(WM_CREATE));
  // Holds whether or not the system sent WM_DESTROY for the refused window.
  EXPECT_EQ(MessageWindow::CountOnCurrentThreadForTesting(), 0u);

  // The object may try again.
  log.handled_message = 0;
  // With WM_CREATE no longer claimed, the -1 is not given again and the creation succeeds.
  EXPECT_TRUE(window.Create(log.Callback()));
  EXPECT_EQ(MessageWindow::CountOnCurrentThreadForTesting(), 1u);
}

TEST_F(MessageWindowTest, EachThreadKeepsItsOwnWindows) {
  MessageLog main_log;
  MessageWindow main_window;
  ASSERT_TRUE(main_window.Create(main_log.Callback()));
  const UINT kPing = WM_APP + 2;

  MessageLog worker_log;
  size_t worker_count_with_window = 0;
  size_t worker_count_after = 0;
  std::thread worker([&] {
    {
      MessageWindow window;
      // An early return leaves both counts at 0, so the check for 1 after the join reports the
      // failure.
      if (!window.Create(worker_log.Callback())) return;
      worker_count_with_window = MessageWindow::CountOnCurrentThreadForTesting();
      ::PostMessageW(window.hwnd(), kPing, 0, 0);
      PumpUntilSeen(worker_log, kPing);
    }
    // The thread's map still exists here but is empty.
    worker_count_after = MessageWindow::CountOnCurrentThreadForTesting();
  });
  // The worker's log and counts are read only after this, so they need no lock.
  worker.join();

  EXPECT_EQ(worker_count_with_window, 1u);
  EXPECT_EQ(worker_count_after, 0u);
  ASSERT_TRUE(worker_log.Saw(kPing));
  EXPECT_NE(worker_log.entries.front().thread, ::GetCurrentThreadId());
  EXPECT_FALSE(main_log.Saw(kPing));
  EXPECT_EQ(MessageWindow::CountOnCurrentThreadForTesting(), 1u);
}

// Uses no fixture, so the child makes its own exit manager. The first Create sets window_, and the
// second then fails the CHECK whose message is matched here.
TEST(MessageWindowDeathTest, CreatingASecondWindowOnOneObjectStopsTheProcess) {
  EXPECT_DEATH(
      {
        AtExitManager exit_manager;
        MessageLog log;
        MessageWindow window;
        window.Create(log.Callback());
        window.Create(log.Callback());
      },
      "creates one window");
}

}  // namespace
}  // namespace base::win
