/*
 * Builds command lines for the setup programs, starts them and turns the outcome into a
 * StepResult. RunSetupProgram starts the unpacked program directly, while RunPatchSetup first asks
 * FindPreviousSetup for the installed one in the registry. Both quote the paths they insert, add
 * the stub's own arguments last and hand over to LaunchAndWait. The exit codes passed to it tell
 * which of the two programs could not be started.
 */
#include "brevand/setup_launcher.h"

#include "brevand/file_cleanup.h"
#include "brevand/text_functions.h"

namespace brevand {

namespace {

constexpr wchar_t kProductKey[] = L"Software\\Vantorel";

// Appends every piece in turn; false at the first that does not fit.
bool AppendAll(wchar_t* buffer, const wchar_t* const* pieces, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!BoundedAppend(buffer, kCommandLineCapacity, pieces[i])) return false;
  }
  return true;
}

}  // namespace

DWORD OpenProductKey(RegistryRoot root, REGSAM access, RegKeyHolder* key) {
  wchar_t subkey[kPathCapacity];
  BoundedCopy(subkey, kPathCapacity, kProductKey);
  // Receive hands out the address of the stored key, so a key still held would be overwritten and
  // never closed.
  key->Close();
  return static_cast<DWORD>(
      RegOpenKeyExW(CurrentStubPlatform().registry_root(root), subkey, 0,
                    access | KEY_WOW64_32KEY, key->Receive()));
}

StepResult FindPreviousSetup(bool system_level, const wchar_t* previous_version,
                             wchar_t* out, size_t capacity) {
  RegKeyHolder key;
  DWORD error = OpenProductKey(
      system_level ? RegistryRoot::kLocalMachine : RegistryRoot::kCurrentUser,
      KEY_QUERY_VALUE, &key);
  if (error != ERROR_SUCCESS) return {kExitProductKeyUnreadable, error};
  error = ReadRegString(key.Get(), L"UninstallString", out, capacity);
  if (error != ERROR_SUCCESS) return {kExitProductKeyUnreadable, error};
  // The version is looked for in the value as stored, before the quotation marks come off. Without
  // a previous version any value is accepted.
  if (previous_version && !FindNoCase(out, previous_version)) {
    return {kExitPreviousVersionMismatch, 0};
  }
  if (capacity != 0 && out[0] == L'"') {
    const size_t length = BoundedLength(out, capacity);
    // Marks are removed only as a pair around the whole value. For "abc" in marks the length is 5;
    // after the shift the closing mark sits at index 3, which is length - 2, and becomes the
    // terminator. A value with text after the closing mark stays as it is.
    if (length >= 2 && out[length - 1] == L'"') {
      if (!BoundedCopy(out, capacity, out + 1)) return {kExitPathTooLong, 0};
      out[length - 2] = 0;
    }
  }
  return kStepSucceeded;
}

void AppendForwardedArguments(const wchar_t* command_line, wchar_t* buffer) {
  if (!command_line) return;
  const wchar_t* at = command_line;
  // Skips the program path. A quoted path ends at the next quotation mark and may contain spaces;
  // an unquoted one ends at the first tab or space. With no closing mark there is nothing to
  // forward.
  if (*at == L'"') {
    ++at;
    while (*at != 0 && *at != L'"') ++at;
    if (*at == 0) return;
    ++at;
  } else {
    while (*at != 0 && *at != L'\t' && *at != L' ') ++at;
  }
  if (*at == 0) return;
  // The separator is copied along with the arguments: stub.exe --x appends " --x", so none has to
  // be added.
  if (*at == L'\t' || *at == L' ') {
    BoundedAppend(buffer, kCommandLineCapacity, at);
    return;
  }
  // A closing quotation mark followed directly by text.
  if (!BoundedAppend(buffer, kCommandLineCapacity, L" ")) return;
  BoundedAppend(buffer, kCommandLineCapacity, at);
}

StepResult LaunchAndWait(const wchar_t* program_path, wchar_t* command_line,
                         DWORD file_not_found_code, DWORD path_not_found_code,
                         DWORD other_code) {
  STARTUPINFOW startup;
  FillBytes(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process;
  FillBytes(&process, 0, sizeof(process));
  // command_line is not const because CreateProcessW may modify the buffer it is given. Naming
  // program_path separately keeps Windows from searching for the program by the command line's
  // first word.
  if (!CreateProcessW(program_path, command_line, nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    // The error is read first because GetFileAttributesW can replace it. The attributes become the
    // detail for the two not-found codes, and are INVALID_FILE_ATTRIBUTES when the file cannot be
    // queried.
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(program_path);
    if (error == ERROR_FILE_NOT_FOUND) return {file_not_found_code, attributes};
    if (error == ERROR_PATH_NOT_FOUND) return {path_not_found_code, attributes};
    return {other_code, error};
  }
  CloseHandle(process.hThread);
  DWORD exit_code = 0;
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.hProcess, &exit_code)) {
    return {kExitWaitFailed, GetLastError()};
  }
  CloseHandle(process.hProcess);
  // The program's own exit code becomes the step's code, so a nonzero code from the program is
  // passed on with detail 0.
  return {exit_code, 0};
}

StepResult RunSetupProgram(const StubSettings& settings,
                           const wchar_t* archive_path,
                           const wchar_t* setup_path, bool archive_compressed) {
  wchar_t program[kPathCapacity];
  if (!BoundedCopy(program, kPathCapacity, setup_path)) {
    return {kExitCommandLineTooLong, 0};
  }
  wchar_t command[kCommandLineCapacity];
  command[0] = 0;
  // A compressed archive gives "C:\t\setup.exe" --install-archive="C:\t\a.7z", and a known version
  // adds --previous-version="1.2" behind it.
  const wchar_t* const pieces[] = {
      L"\"", program, L"\"", L" --",
      archive_compressed ? L"install-archive" : L"uncompressed-archive",
      L"=\"", archive_path, L"\"",
  };
  if (!AppendAll(command, pieces, sizeof(pieces) / sizeof(pieces[0]))) {
    return {kExitCommandLineTooLong, 0};
  }
  if (settings.previous_version) {
    const wchar_t* const version[] = {
        L" --", L"previous-version", L"=\"", settings.previous_version, L"\"",
    };
    if (!AppendAll(command, version, sizeof(version) / sizeof(version[0]))) {
      return {kExitCommandLineTooLong, 0};
    }
  }
  // Whether the arguments fit is not reported, so the program starts even when they were left out.
  AppendForwardedArguments(settings.command_line, command);
  return LaunchAndWait(program, command, kExitSetupFileNotFound,
                       kExitSetupPathNotFound, kExitSetupStartFailed);
}

StepResult RunPatchSetup(const StubSettings& settings, const wchar_t* patch_path,
                         const wchar_t* new_setup_path) {
  wchar_t previous_setup[kPathCapacity];
  const StepResult found =
      FindPreviousSetup(settings.system_level, settings.previous_version,
                        previous_setup, kPathCapacity);
  if (!Succeeded(found)) return found;

  wchar_t command[kCommandLineCapacity];
  command[0] = 0;
  const wchar_t* const pieces[] = {
      L"\"", previous_setup,
      L"\" --", L"update-setup-exe", L"=\"", patch_path,
      L"\" --", L"new-setup-exe", L"=\"", new_setup_path, L"\"",
  };
  if (!AppendAll(command, pieces, sizeof(pieces) / sizeof(pieces[0]))) {
    return {kExitCommandLineTooLong, 0};
  }
  AppendForwardedArguments(settings.command_line, command);
  const StepResult launched =
      LaunchAndWait(previous_setup, command, kExitPreviousSetupFileNotFound,
                    kExitPreviousSetupPathNotFound,
                    kExitPreviousSetupStartFailed);
  // The patch is deleted after the previous setup program has ended, whatever its result, and that
  // result is returned unchanged.
  RemovePathWithRetries(patch_path);
  return launched;
}

}  // namespace brevand
