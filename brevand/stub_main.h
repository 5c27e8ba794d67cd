// The installer stub's run: read the configuration, refuse the switches the
// stub does not support, make a working directory beside the program, unpack
// the payload, let the previous setup program build the new one when the
// payload carries a patch, run the setup program, clean up, and report.
//
// The result's exit_code is the process's exit code: 0 when setup ended with
// 0, one of the stub's own codes (step_result.h) when a step failed, or the
// exit code of the program that the stub started. Clean-up runs after every
// outcome once a working directory exists (unless the per-user clean-up
// value turns it off) and never changes the result.

#ifndef BREVAND_STUB_MAIN_H_
#define BREVAND_STUB_MAIN_H_

#include <windows.h>

#include "brevand/step_result.h"

namespace brevand {

// The whole run for the image `module`.
StepResult StubMain(HMODULE module);

}  // namespace brevand

#endif  // BREVAND_STUB_MAIN_H_
