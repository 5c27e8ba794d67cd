// A vectored exception handler for tests and fixtures: when the process
// stops on an illegal instruction (a trap), it writes
// "stopped with eax=[<value>]" to standard error first, then lets the
// exception end the process. The handle verifier's stops leave their crash
// code in eax, and a failed close the system error, so a death test can
// tell them apart. Header-only, so that fixture programs can use it too.
#ifndef BASE_TEST_TRAP_REPORT_H_
#define BASE_TEST_TRAP_REPORT_H_

#include <windows.h>

#include <cstdio>

namespace base::test {

inline LONG CALLBACK ReportTrapRegister(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ILLEGAL_INSTRUCTION) {
    std::fprintf(stderr, "stopped with eax=[%d]\n",
                 static_cast<int>(static_cast<DWORD>(info->ContextRecord->Rax)));
    std::fflush(stderr);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

inline void InstallTrapReport() { ::AddVectoredExceptionHandler(1, &ReportTrapRegister); }

}  // namespace base::test

#endif  // BASE_TEST_TRAP_REPORT_H_
