// Ends itself for lack of memory. A vectored handler writes the exception
// code and its first argument to standard error first, then lets the
// exception end the process.
#include <windows.h>

#include <cstdio>

#include "base/process/memory.h"

namespace {

LONG CALLBACK ReportException(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  std::fprintf(stderr, "exception 0x%08lX flags %lu arguments %lu first %llu\n",
               record->ExceptionCode, record->ExceptionFlags, record->NumberParameters,
               static_cast<unsigned long long>(
                   record->NumberParameters > 0 ? record->ExceptionInformation[0] : 0));
  std::fflush(stderr);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

int main() {
  ::AddVectoredExceptionHandler(1, &ReportException);
  base::EndProcessForOutOfMemory(12345);
}
