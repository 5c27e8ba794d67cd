// A host program that loads vyro_core.dll from the deliverables directory
// beside the tests directory and checks the handle verifier the DLL serves,
// calling it only through the table of its six operations, as a host built
// by another compiler would.
//
// Built twice: as a host without a GetHandleVerifier export of its own (the
// DLL's verifier must not track), and, with VYRO_HOST_FORWARDS_VERIFIER, as
// a host whose export forwards the name to the DLL (the DLL's verifier must
// track, and untracking a handle twice must stop the process with crash
// code 1). Exits 0 when every check holds.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "vyro/test/host_support.h"

#if defined(VYRO_HOST_FORWARDS_VERIFIER)
asm(".section .drectve\n.ascii \" -export:GetHandleVerifier=vyro_core.GetHandleVerifier\"\n.text\n");
#endif

// The verifier's operations in their slot order. Not in an unnamed
// namespace: the compiler would then know that no class of this program
// implements it, and would not emit the calls.
class VerifierSlots {
 public:
  virtual bool CloseHandle(HANDLE handle) = 0;
  virtual void TrackHandle(HANDLE handle, const void* owner, const void* first,
                           const void* second) = 0;
  virtual void UntrackHandle(HANDLE handle, const void* owner, const void* first,
                             const void* second) = 0;
  virtual void Disable() = 0;
  virtual void ReportIfTracked(HANDLE handle, int32_t operation) = 0;
  virtual HMODULE GetModuleBase() = 0;

 protected:
  ~VerifierSlots() = default;
};
using GetFunction = VerifierSlots* (*)();

namespace {

using vyro::host_test::DllPath;
using vyro::host_test::Expect;
using vyro::host_test::g_failures;

bool g_stop_expected = false;

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
  if (!g_stop_expected || info->ExceptionRecord->ExceptionCode != EXCEPTION_ILLEGAL_INSTRUCTION) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const DWORD code = static_cast<DWORD>(info->ContextRecord->Rax);
  std::printf("stopped with crash code %lu\n", code);
  std::fflush(stdout);
  ::TerminateProcess(::GetCurrentProcess(), code == 1 && g_failures == 0 ? 0 : 1);
  return EXCEPTION_CONTINUE_SEARCH;
}

bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

}  // namespace

int main() {
  // Unbuffered: the expected stop ends the process without flushing.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  ::AddVectoredExceptionHandler(1, &OnException);
  HMODULE dll = ::LoadLibraryW(DllPath().c_str());
  if (!dll) {
    std::printf("cannot load vyro_core.dll: error %lu\n", ::GetLastError());
    return 2;
  }
  const auto get = reinterpret_cast<GetFunction>(::GetProcAddress(dll, "GetHandleVerifier"));
  if (!get) {
    std::printf("vyro_core.dll does not export GetHandleVerifier\n");
    return 3;
  }
  VerifierSlots* verifier = get();
  if (!verifier) {
    std::printf("no verifier\n");
    return 4;
  }
  Expect(get() == verifier, "one verifier");
  Expect(verifier->GetModuleBase() == dll, "the verifier is the DLL's own");
  const auto exported = reinterpret_cast<GetFunction>(
      ::GetProcAddress(::GetModuleHandleW(nullptr), "GetHandleVerifier"));
#if defined(VYRO_HOST_FORWARDS_VERIFIER)
  Expect(exported == get, "the host's export resolves to the DLL");
#else
  Expect(exported == nullptr, "the host exports nothing");
#endif

  int owner = 0;
  HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  verifier->TrackHandle(handle, &owner, nullptr, nullptr);
  verifier->UntrackHandle(handle, &owner, nullptr, nullptr);
#if defined(VYRO_HOST_FORWARDS_VERIFIER)
  Expect(verifier->CloseHandle(handle) && !IsOpen(handle), "closes");
  g_stop_expected = true;
  verifier->UntrackHandle(handle, &owner, nullptr, nullptr);  // untracked: stops
  std::printf("the tracking verifier did not stop on an untracked handle\n");
  return 1;
#else
  // Not tracking: a second untrack and a double track are let through.
  verifier->UntrackHandle(handle, &owner, nullptr, nullptr);
  verifier->TrackHandle(handle, &owner, nullptr, nullptr);
  verifier->TrackHandle(handle, &owner, nullptr, nullptr);
  verifier->ReportIfTracked(handle, 5);
  Expect(verifier->CloseHandle(handle) && !IsOpen(handle), "closes");
  return g_failures == 0 ? 0 : 1;
#endif
}
