// Starting the setup programs: the unpacked setup program, and for a patch
// payload first the previously installed setup program, which builds the new
// setup program from the patch.
//
// Command lines are built in buffers of kCommandLineCapacity units. Their
// fixed parts must fit (else 105 and nothing is started); the stub's own
// arguments after its program path are forwarded at the end, exactly as they
// were typed, and left out whole when they do not fit. A program is started
// without a window, with the stub's environment and current directory, and
// waited for without a time limit.

#ifndef BREVAND_SETUP_LAUNCHER_H_
#define BREVAND_SETUP_LAUNCHER_H_

#include <windows.h>

#include "brevand/registry_reader.h"
#include "brevand/step_result.h"
#include "brevand/stub_platform.h"
#include "brevand/stub_settings.h"

namespace brevand {

// Runs `setup_path` with the archive at `archive_path` ("install-archive"
// when the archive is compressed, else "uncompressed-archive") and the
// previous version when known. Results: the setup program's exit code, or
// 105, 107, 122, 123 or 124.
StepResult RunSetupProgram(const StubSettings& settings,
                           const wchar_t* archive_path,
                           const wchar_t* setup_path, bool archive_compressed);

// Runs the previously installed setup program to build `new_setup_path` from
// the patch at `patch_path`, then deletes the patch. Results: the previous
// setup program's exit code, or 105, 107, 108, 110, 111, 119, 120 or 121.
StepResult RunPatchSetup(const StubSettings& settings, const wchar_t* patch_path,
                         const wchar_t* new_setup_path);

// Reads the previous setup program's path from "UninstallString" of the
// product key into `out` (`capacity` units), without enclosing quotation
// marks. The value must contain `previous_version` when one is given.
StepResult FindPreviousSetup(bool system_level, const wchar_t* previous_version,
                             wchar_t* out, size_t capacity);

// Opens "Software\Vantorel" under `root` in the 32-bit registry view with
// `access` into `key`, closing what `key` held. Returns the Windows error.
DWORD OpenProductKey(RegistryRoot root, REGSAM access, RegKeyHolder* key);

// Appends the arguments of `command_line` after its first one, with the
// separator that followed it, to `buffer` (kCommandLineCapacity units).
void AppendForwardedArguments(const wchar_t* command_line, wchar_t* buffer);

// Starts `program_path` with `command_line` and waits for it. Its exit code
// on success; {file_not_found_code, attributes}, {path_not_found_code,
// attributes} or {other_code, error} when it cannot be started; {107, error}
// when waiting or reading the exit code fails.
StepResult LaunchAndWait(const wchar_t* program_path, wchar_t* command_line,
                         DWORD file_not_found_code, DWORD path_not_found_code,
                         DWORD other_code);

}  // namespace brevand

#endif  // BREVAND_SETUP_LAUNCHER_H_
