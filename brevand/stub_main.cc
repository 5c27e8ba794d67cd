#include "brevand/stub_main.h"

#include "brevand/file_cleanup.h"
#include "brevand/payload_unpacker.h"
#include "brevand/setup_launcher.h"
#include "brevand/stub_settings.h"
#include "brevand/text_functions.h"
#include "brevand/unpack_directory.h"

namespace brevand {

namespace {

void TrimWorkingSet() {
  SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1),
                           static_cast<SIZE_T>(-1));
}

// The directory of the program file of `module`, with its trailing
// backslash. False when the path cannot be obtained whole or holds no
// backslash.
bool GetProgramDirectory(HMODULE module, wchar_t* directory) {
  wchar_t path[kPathCapacity];
  const DWORD length = GetModuleFileNameW(module, path, kPathCapacity);
  if (length == 0 || length >= kPathCapacity) return false;
  path[length] = 0;
  const wchar_t* after = AfterLastBackslash(path, length);
  if (after == path) return false;
  const size_t directory_length = static_cast<size_t>(after - path);
  for (size_t i = 0; i < directory_length; ++i) directory[i] = path[i];
  directory[directory_length] = 0;
  return true;
}

// Unpacks into `working_directory`, runs the patch and setup programs, and
// cleans up after every outcome.
StepResult RunInWorkingDirectory(const StubSettings& settings, HMODULE module,
                                 const wchar_t* working_directory) {
  wchar_t archive_path[kPathCapacity];
  wchar_t setup_path[kPathCapacity];
  wchar_t archive_type[kResourceTypeCapacity];
  wchar_t setup_type[kResourceTypeCapacity];
  // The patch of a patch run; deleted by the patch run once the previous
  // setup program has been started, and by clean-up otherwise.
  wchar_t patch_path[kPathCapacity];
  patch_path[0] = 0;

  StepResult result = UnpackPayload(module, working_directory, setup_path,
                                    archive_path, setup_type, archive_type);
  const bool archive_compressed = lstrcmpW(archive_type, L"B7") == 0;
  if (!Succeeded(result)) {
    TrimWorkingSet();
  } else if (lstrcmpW(setup_type, L"B7") != 0) {
    TrimWorkingSet();
    result = RunSetupProgram(settings, archive_path, setup_path,
                             archive_compressed);
  } else {
    // The setup resource is a patch: the previous setup program builds the
    // new setup program from it, whichever way the patch run ends the new
    // setup program's path is the one to clean up.
    BoundedCopy(patch_path, kPathCapacity, setup_path);
    if (!BoundedCopy(setup_path, kPathCapacity, working_directory) ||
        !BoundedAppend(setup_path, kPathCapacity, L"setup.exe")) {
      setup_path[0] = 0;
      result = {kExitPathTooLong, 0};
    } else {
      result = RunPatchSetup(settings, patch_path, setup_path);
      TrimWorkingSet();
      if (Succeeded(result)) {
        result = RunSetupProgram(settings, archive_path, setup_path,
                                 archive_compressed);
      }
    }
  }

  if (settings.remove_files) {
    if (patch_path[0] != 0) RemovePathWithRetries(patch_path);
    RemoveUnpackedFiles(archive_path, setup_path, working_directory);
  }
  return result;
}

}  // namespace

StepResult StubMain(HMODULE module) {
  StubSettings settings;
  ResetStubSettings(&settings);
  StepResult result = kStepSucceeded;
  if (!ReadStubSettings(&settings, module)) {
    result = {kExitCommandLineUnsplittable, GetLastError()};
  } else if (settings.unsupported_switch) {
    result = {kExitUnsupportedSwitch, 0};
  } else {
    wchar_t program_directory[kPathCapacity];
    wchar_t working_directory[kPathCapacity];
    if (!GetProgramDirectory(module, program_directory)) {
      // Nothing can be placed beside a program whose path is unknown.
      result = {kExitPathTooLong, 0};
    } else {
      result = MakeUnpackDirectory(program_directory, working_directory);
      if (Succeeded(result)) {
        result = RunInWorkingDirectory(settings, module, working_directory);
      }
    }
  }
  ResetStubSettings(&settings);
  return result;
}

}  // namespace brevand
