// A host with a handle verifier of its own, exported as GetHandleVerifier.
// The library must adopt it and send every close of its own there, and its
// verifier is made independently of the library's class: it matches only
// the table of six operations, as a host built by another compiler would.
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "base/win/handle_verifier.h"
#include "base/win/scoped_handle.h"

namespace {

class HostVerifier final {
 public:
  virtual bool CloseHandle(HANDLE handle) {
    ++closes;
    last_closed = handle;
    // This host answers a failed close with false and goes on.
    return ::CloseHandle(handle) != 0;
  }
  virtual void TrackHandle(HANDLE, const void*, const void*, const void*) {}
  virtual void UntrackHandle(HANDLE, const void*, const void*, const void*) {}
  virtual void Disable() {}
  virtual void ReportIfTracked(HANDLE, int32_t) {}
  virtual HMODULE GetModuleBase() { return ::GetModuleHandleW(nullptr); }

  int closes = 0;
  HANDLE last_closed = nullptr;
};

HostVerifier g_host_verifier;

const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

extern "C" void* HostGetHandleVerifier() { return &g_host_verifier; }
asm(".section .drectve\n.ascii \" -export:GetHandleVerifier=HostGetHandleVerifier\"\n.text\n");

int main() {
  void* verifier = GetHandleVerifier();
  std::printf("adopted: %s\n", YesNo(verifier == &g_host_verifier));

  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE other = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    base::win::ScopedHandle holder(event);
    ::SetLastError(0x4321);
    holder.Set(other);  // closes `event` through the host
    std::printf("last error kept: %s\n", YesNo(::GetLastError() == 0x4321));
  }  // closes `other` through the host
  std::printf("scoped handle closed by the host: %s\n",
              YesNo(g_host_verifier.closes == 2 && g_host_verifier.last_closed == other));

  // The library does not look at what the host's close answers.
  base::win::VerifiedCloseHandle(reinterpret_cast<HANDLE>(0x12345));
  std::printf("host's failed close ignored: %s\n", YesNo(g_host_verifier.closes == 3));

  base::win::InstallHandleVerifier(nullptr, true);
  std::printf("still adopted after a late installation: %s\n",
              YesNo(GetHandleVerifier() == verifier));
  return 0;
}
