// The entry point of the installer stub image. The image links no runtime
// library: the process starts here and ends with the run's exit code.

#include <windows.h>

#include "brevand/stub_main.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

extern "C" [[noreturn]] void StubEntry() {
  const brevand::StepResult result =
      brevand::StubMain(reinterpret_cast<HMODULE>(&__ImageBase));
  ExitProcess(result.exit_code);
}
