/*
 * Creates message-only windows and routes their messages to the callbacks of the objects that own
 * them. DoCreate hands the object to the system as the creation parameter; WindowProc picks it up
 * at WM_CREATE, enters it in the calling thread's map and finds it there by handle for later
 * messages. WM_DESTROY removes the entry once the callback has run. The window class is built on
 * first use, shared through an atomic, and reset at exit.
 */
#include "base/win/message_window.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <utility>

#include "base/allocator/guarded_ptr.h"
#include "base/check.h"
#include "base/lazy_instance.h"
#include "base/logging.h"
#include "base/process/terminate_on_no_memory.h"
#include "base/threading/thread_local_slot.h"

// Supplied by the linker: its address is the module handle of the image this code is linked into,
// which also holds inside a DLL.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace base::win {

namespace {

// The windows of one thread.
using ThreadWindowMap = std::map<HWND, GuardedPtr<MessageWindow>>;

// Cleanup for a thread's slot value. The cast restores the type, without which the map's
// destructor would not run.
void DeleteThreadWindowMap(void* map) { delete static_cast<ThreadWindowMap*>(map); }

// One slot serves all threads, each with its own value in it. The static makes the first call
// create it, even when threads race.
ThreadLocalSlot& WindowMapSlot() {
  static ThreadLocalSlot slot(&DeleteThreadWindowMap);
  return slot;
}

// The calling thread's map, made on first use.
ThreadWindowMap& CurrentThreadWindowMap() {
  ThreadLocalSlot& slot = WindowMapSlot();
  auto* map = static_cast<ThreadWindowMap*>(slot.Get());
  if (!map) {
    map = new ThreadWindowMap;
    slot.Set(map);
  }
  return *map;
}

}  // namespace

// The registered window class of every message-only window: one per
// process, made on the first creation and unregistered at exit.
class MessageWindowClass {
 public:
  MessageWindowClass();
  MessageWindowClass(const MessageWindowClass&) = delete;
  MessageWindowClass& operator=(const MessageWindowClass&) = delete;
  ~MessageWindowClass();

  static MessageWindowClass& Get();

  ATOM atom() const { return atom_; }
  HINSTANCE instance() const { return instance_; }

 private:
  // Takes void* to fit the cleanup callback passed in Get.
  static void Destroy(void* window_class);

  // 0 while not registered.
  ATOM atom_ = 0;
  HINSTANCE instance_;
};

namespace {

// 0 means that no class object exists. Constant initialization makes it usable before any dynamic
// initializer has run.
constinit std::atomic<uintptr_t> g_message_window_class{0};

}  // namespace

MessageWindowClass::MessageWindowClass()
    : instance_(reinterpret_cast<HINSTANCE>(&__ImageBase)) {
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof(window_class);
  window_class.style = 0;
  window_class.lpfnWndProc = &MessageWindowProcThunk;
  window_class.cbClsExtra = 0;
  // No extra window memory is needed, since objects are found through the thread's map.
  window_class.cbWndExtra = 0;
  window_class.hInstance = instance_;
  window_class.hIcon = nullptr;
  window_class.hCursor = nullptr;
  window_class.hbrBackground = nullptr;
  window_class.lpszMenuName = nullptr;
  window_class.lpszClassName = kMessageWindowClassName;
  window_class.hIconSm = nullptr;
  atom_ = ::RegisterClassExW(&window_class);
  if (atom_ == 0) {
    PLOG(ERROR) << "Failed to register the window class for a message-only window";
    TerminateOnNoMemory();
  }
}

MessageWindowClass::~MessageWindowClass() {
  // The system refuses this while a window of the class exists, so the windows must be gone first.
  if (atom_ != 0) ::UnregisterClassW(MAKEINTATOM(atom_), instance_);
}

MessageWindowClass& MessageWindowClass::Get() {
  return *GetOrCreateLazyInstance<MessageWindowClass>(
      g_message_window_class, [] { return new MessageWindowClass; }, &Destroy);
}

// At exit: unregisters the class and lets a later creation register it
// anew.
void MessageWindowClass::Destroy(void* window_class) {
  // Unregister first, clear afterwards: in the other order, a new creation could try to register a
  // name that is still taken and end the process.
  delete static_cast<MessageWindowClass*>(window_class);
  g_message_window_class.store(0, std::memory_order_release);
}

MessageWindow::MessageWindow() = default;

MessageWindow::~MessageWindow() {
  // WM_DESTROY clears window_, so a window the system already destroyed is not destroyed twice.
  // DestroyWindow must run on the thread that created the window.
  if (window_) ::DestroyWindow(window_);
}

bool MessageWindow::Create(MessageCallback message_callback) {
  return DoCreate(std::move(message_callback), nullptr);
}

bool MessageWindow::DoCreate(MessageCallback message_callback, const wchar_t* window_name) {
  CHECK(!window_) << "a MessageWindow creates one window";
  // Stored before the window is created, because WM_CREATE runs the callback inside
  // CreateWindowExW.
  message_callback_ = std::move(message_callback);

  const MessageWindowClass& window_class = MessageWindowClass::Get();
  // WM_CREATE stores the handle in window_ before this returns it.
  HWND window = ::CreateWindowExW(0, MAKEINTATOM(window_class.atom()), window_name, 0, 0, 0, 0,
                                  0, HWND_MESSAGE, nullptr, window_class.instance(), this);
  if (!window && window_) {
    // The creation was refused after WM_CREATE. Not every system sends
    // WM_DESTROY then, so the entry made at WM_CREATE may still be there;
    // it must not outlive the window.
    ThreadWindowMap& windows = CurrentThreadWindowMap();
    auto found = windows.find(window_);
    // Erases only an entry that belongs to this object.
    if (found != windows.end() && found->second.get() == this) windows.erase(found);
  }
  window_ = window;
  if (!window_) PLOG(ERROR) << "Failed to create a message-only window";
  return window_ != nullptr;
}

LRESULT MessageWindow::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  ThreadWindowMap& windows = CurrentThreadWindowMap();

  auto found = windows.find(hwnd);
  if (found == windows.end()) {
    // Covers both ends of a window's life: WM_NCCREATE before the entry exists and WM_NCDESTROY
    // after it is gone.
    if (message != WM_CREATE) return ::DefWindowProcW(hwnd, message, wparam, lparam);
    auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* self = static_cast<MessageWindow*>(create->lpCreateParams);
    // Set before the callback runs, so hwnd() is already valid while it handles WM_CREATE.
    self->window_ = hwnd;
    auto [inserted, added] = windows.emplace(hwnd, GuardedPtr<MessageWindow>(self));
    CHECK(added) << "a window handle is mapped twice";
    found = inserted;
  }

  MessageWindow* self = found->second.get();
  LRESULT result = 0;
  if (!self->message_callback_.Run(message, wparam, lparam, &result)) {
    result = ::DefWindowProcW(hwnd, message, wparam, lparam);
  }

  // Done whether or not the callback handled the message. The object must survive the callback's
  // run here, because window_ is written afterwards.
  if (message == WM_DESTROY) {
    self->window_ = nullptr;
    const size_t erased = windows.erase(hwnd);
    CHECK(erased == 1) << "a destroyed window was mapped " << erased << " times";
  }
  return result;
}

size_t MessageWindow::CountOnCurrentThreadForTesting() {
  // Reads the slot directly, so that counting does not create a map.
  auto* map = static_cast<ThreadWindowMap*>(WindowMapSlot().Get());
  return map ? map->size() : 0;
}

LRESULT CALLBACK MessageWindowProcThunk(HWND hwnd, UINT message, WPARAM wparam,
                                        LPARAM lparam) {
  return MessageWindow::WindowProc(hwnd, message, wparam, lparam);
}

}  // namespace base::win
