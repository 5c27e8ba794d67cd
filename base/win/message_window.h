// MessageWindow: a message-only window (one that receives messages but is
// never shown) that hands every message it receives to a callback.
//
//   MessageWindow window;
//   if (!window.Create(BindRepeating(&Pump::HandleWindowMessage, pump))) ...
//   ::PostMessageW(window.hwnd(), kWakeUp, 0, 0);     // from any thread
//   ::SetTimer(window.hwnd(), 1, milliseconds, nullptr);
//
// The callback gets (message, wParam, lParam, &result) and answers whether
// it handled the message. `result` starts at 0; for a message the callback
// does not handle, the result is what DefWindowProcW gives. Messages that
// arrive before WM_CREATE (WM_NCCREATE and its kin) never reach the
// callback, and neither does anything after WM_DESTROY: the callback sees
// WM_CREATE first and WM_DESTROY last.
//
// All windows belong to one process-wide class, "Tarvix_MessageWindow",
// registered on the first creation and unregistered by the at-exit manager
// that was the top at the time (a later creation registers it again). The
// class cannot be registered only when the system has no room for it; the
// process then stops as out of memory.
//
// A window lives from a successful Create until the object is destroyed or
// the window gets WM_DESTROY, whichever comes first; hwnd() is null outside
// that span. Each thread keeps its own map from window handles to their
// objects, so a window is created, receives its messages and is destroyed
// on one thread, and the object must stay there too. An object holds at
// most one window at a time.
#ifndef BASE_WIN_MESSAGE_WINDOW_H_
#define BASE_WIN_MESSAGE_WINDOW_H_

#include <windows.h>

#include <cstddef>

#include "base/functional/callback.h"

namespace base::win {

// The class name of every message-only window.
inline constexpr wchar_t kMessageWindowClassName[] = L"Tarvix_MessageWindow";

class MessageWindow {
 public:
  // (message, wParam, lParam, result) -> handled.
  using MessageCallback = RepeatingCallback<bool(UINT message, WPARAM wparam, LPARAM lparam,
                                                 LRESULT* result)>;

  // No callback, no window.
  MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;
  // Destroys the window when one exists (its WM_DESTROY still reaches the
  // callback), then releases the callback.
  ~MessageWindow();

  // Creates the window and stores the callback, which already receives
  // WM_CREATE. False, with an ERROR log line, when the system refuses the
  // window. A call while the object holds a window stops the process.
  bool Create(MessageCallback message_callback);

  // The window, or null.
  HWND hwnd() const { return window_; }

  // Tests only: the number of windows the calling thread's map holds.
  static size_t CountOnCurrentThreadForTesting();

 private:
  friend LRESULT CALLBACK MessageWindowProcThunk(HWND hwnd, UINT message, WPARAM wparam,
                                                 LPARAM lparam);

  bool DoCreate(MessageCallback message_callback, const wchar_t* window_name);

  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  MessageCallback message_callback_;
  HWND window_ = nullptr;
};

// The window procedure of the class.
LRESULT CALLBACK MessageWindowProcThunk(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace base::win

#endif  // BASE_WIN_MESSAGE_WINDOW_H_
