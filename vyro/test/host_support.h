// What the host test programs of vyro_core.dll share. They link no object
// of the library: each loads the DLL from the deliverables directory beside
// the tests directory and drives it only through what it exports. Here: the
// count of failed checks and the check that prints one line, the paths of
// the program and of the DLL, and the loading of the DLL's table getter.
#ifndef VYRO_TEST_HOST_SUPPORT_H_
#define VYRO_TEST_HOST_SUPPORT_H_

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vyro/public/c/vyro_system.h"

namespace vyro::host_test {

// The checks that did not hold in this process.
inline int g_failures = 0;

// Prints "<what>: ok" or "<what>: FAILED", counting a failure.
inline void Expect(bool condition, const std::string& what) {
  std::printf("%s: %s\n", what.c_str(), condition ? "ok" : "FAILED");
  if (!condition) ++g_failures;
}

inline void ExpectResult(VyroResult actual, VyroResult expected, const std::string& what) {
  char text[64];
  std::snprintf(text, sizeof(text), " (%u, expected %u)", actual, expected);
  Expect(actual == expected, what + text);
}

// A handle that a check will later expect the library to have closed is
// marked inheritable first: once closed, its value can be reused at once by
// a handle that another thread of this process (the library's IO thread)
// creates, and such a handle does not carry the mark.
inline HANDLE MarkedForClosingCheck(HANDLE handle) {
  ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

// Whether a handle marked by MarkedForClosingCheck is closed.
inline bool WasClosed(HANDLE handle) {
  DWORD flags = 0;
  return !::GetHandleInformation(handle, &flags) || !(flags & HANDLE_FLAG_INHERIT);
}

// The path of this program.
inline std::wstring ProgramPath() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, length);
}

// vyro_core.dll in the deliverables directory beside the tests directory.
inline std::wstring DllPath() {
  std::wstring directory = ProgramPath();
  directory = directory.substr(0, directory.find_last_of(L"\\/") + 1);
  return directory + L"..\\out\\vyro_core.dll";
}

// Loads the DLL and resolves VyroGetSystemThunks; prints why and returns
// null when the DLL cannot be used.
inline VyroGetSystemThunksFunction LoadGetSystemThunks() {
  HMODULE dll = ::LoadLibraryW(DllPath().c_str());
  if (!dll) {
    std::printf("cannot load vyro_core.dll: error %lu\n", ::GetLastError());
    return nullptr;
  }
  auto get_thunks =
      reinterpret_cast<VyroGetSystemThunksFunction>(::GetProcAddress(dll, "VyroGetSystemThunks"));
  if (!get_thunks) {
    std::printf("vyro_core.dll does not export VyroGetSystemThunks\n");
    return nullptr;
  }
  return get_thunks;
}

// The payload of the next message on `pipe`, or "<result n>" when none is
// read; the message's handles (up to 8) go to `handles`.
inline std::string ReadText(const VyroSystemThunks& t, VyroHandle pipe,
                            std::vector<VyroHandle>* handles = nullptr) {
  VyroMessageHandle message = 0;
  VyroResult result = t.ReadMessage(pipe, nullptr, &message);
  if (result != kVyroResultOk) return "<result " + std::to_string(result) + ">";
  void* buffer = nullptr;
  uint32_t num_bytes = 0;
  VyroHandle received[8] = {};
  uint32_t num_handles = 8;
  result = t.GetMessageData(message, nullptr, &buffer, &num_bytes, received, &num_handles);
  std::string text = result == kVyroResultOk
                         ? std::string(static_cast<const char*>(buffer), num_bytes)
                         : "<data " + std::to_string(result) + ">";
  if (handles && result == kVyroResultOk) handles->assign(received, received + num_handles);
  t.DestroyMessage(message);
  return text;
}

// A watcher handler that sets the event its context names.
inline void SetEventHandler(const VyroWatcherEvent* event) {
  ::SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(event->context)));
}

// Waits, through a watcher whose handler sets an event, until one of
// `signals` is satisfied on `handle` or none can be any more; false after
// `timeout_ms`.
inline bool WaitUntilSatisfiedOrNever(const VyroSystemThunks& t, VyroHandle handle,
                                      VyroSignals signals, DWORD timeout_ms) {
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  VyroHandle watcher = 0;
  t.CreateWatcher(&SetEventHandler, nullptr, &watcher);
  t.AddWatch(watcher, handle, signals, kVyroWatchConditionSignalsSatisfied,
             reinterpret_cast<uintptr_t>(event), nullptr);
  uint32_t num_ready = 1;
  VyroWatcherEvent ready = {};
  ready.struct_size = sizeof(ready);
  // Anything but 0 means the condition holds already or never will.
  const bool met = t.ArmWatcher(watcher, nullptr, &num_ready, &ready) != kVyroResultOk ||
                   ::WaitForSingleObject(event, timeout_ms) == WAIT_OBJECT_0;
  t.Close(watcher);
  ::CloseHandle(event);
  return met;
}

}  // namespace vyro::host_test

#endif  // VYRO_TEST_HOST_SUPPORT_H_
