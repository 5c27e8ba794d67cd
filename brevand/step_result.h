// StepResult: what every step of the installer stub returns, and the exit
// codes of the stub's own failures.
//
// A step succeeds when `exit_code` is 0. `system_error` carries the Windows
// error number or other detail of a failure; it stays inside the process (the
// process ends with `exit_code` alone). Any exit code not listed here is the
// exit code of a program the stub started.
//
// The stub runs on one thread; these are plain values.

#ifndef BREVAND_STEP_RESULT_H_
#define BREVAND_STEP_RESULT_H_

#include <windows.h>

namespace brevand {

struct StepResult {
  DWORD exit_code;
  DWORD system_error;
};

inline constexpr StepResult kStepSucceeded = {0, 0};

inline bool Succeeded(StepResult result) { return result.exit_code == 0; }

// The stub's own exit codes.
inline constexpr DWORD kExitCommandLineUnsplittable = 101;
inline constexpr DWORD kExitCommandLineTooLong = 105;
inline constexpr DWORD kExitWaitFailed = 107;
inline constexpr DWORD kExitPathTooLong = 108;
inline constexpr DWORD kExitNoFreeDirectoryName = 109;
inline constexpr DWORD kExitProductKeyUnreadable = 110;
inline constexpr DWORD kExitPreviousVersionMismatch = 111;
inline constexpr DWORD kExitArchiveUnavailable = 112;
inline constexpr DWORD kExitSetupUnavailable = 115;
inline constexpr DWORD kExitSetupWriteFailed = 116;
inline constexpr DWORD kExitSecurityDescriptorFailed = 117;
inline constexpr DWORD kExitUnsupportedSwitch = 118;
inline constexpr DWORD kExitPreviousSetupFileNotFound = 119;
inline constexpr DWORD kExitPreviousSetupPathNotFound = 120;
inline constexpr DWORD kExitPreviousSetupStartFailed = 121;
inline constexpr DWORD kExitSetupFileNotFound = 122;
inline constexpr DWORD kExitSetupPathNotFound = 123;
inline constexpr DWORD kExitSetupStartFailed = 124;

// Capacities of the stub's fixed text buffers, in UTF-16 units including the
// terminator: a path holds at most 259 units, a command line 1039.
inline constexpr size_t kPathCapacity = 260;
inline constexpr size_t kCommandLineCapacity = 1040;

}  // namespace brevand

#endif  // BREVAND_STEP_RESULT_H_
