#include "base/process/terminate_on_no_memory.h"

namespace base {

void TerminateOnNoMemory() {
  // A breakpoint nobody handles ends the process; should a debugger resume
  // it, the illegal instruction after it still does.
  __asm__ volatile("int3");
  __builtin_trap();
}

}  // namespace base
