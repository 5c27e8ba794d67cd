// A host whose GetHandleVerifier export is the library's own function (as
// when a program forwards the name to the library): no other module keeps a
// verifier, so the library's verifier tracks. With "track-twice" it tracks
// one handle twice, which stops the process with crash code 0.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "base/test/trap_report.h"
#include "base/win/handle_verifier.h"

asm(".section .drectve\n.ascii \" -export:GetHandleVerifier\"\n.text\n");

int main(int argc, char** argv) {
  base::test::InstallTrapReport();
  base::win::HandleVerifier* verifier = GetHandleVerifier();
  std::printf("tracking: %s\n", verifier->enabled_for_testing() ? "on" : "off");
  std::fflush(stdout);

  HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  verifier->TrackHandle(handle, &argc, nullptr, nullptr);
  if (argc > 1 && std::strcmp(argv[1], "track-twice") == 0) {
    verifier->TrackHandle(handle, &argc, nullptr, nullptr);
  }
  verifier->UntrackHandle(handle, &argc, nullptr, nullptr);
  base::win::VerifiedCloseHandle(handle);
  return 0;
}
