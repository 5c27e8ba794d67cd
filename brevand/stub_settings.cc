/*
 * Gathers the configuration of a run into one StubSettings record. ReadStubSettings clears the
 * record, takes the image resource and the registry value, and then hands the process command line
 * to ParseSwitches, which also works alone on any text. The record must be initialized before its
 * first use, because clearing it frees a non-null argv.
 */
#include "brevand/stub_settings.h"

#include <shellapi.h>

#include "brevand/registry_reader.h"
#include "brevand/stub_platform.h"
#include "brevand/text_functions.h"

namespace brevand {

namespace {

// The previous version, when the image carries it as a terminated UTF-16
// string in RT_RCDATA resource 1.
const wchar_t* FindPreviousVersion(HMODULE module) {
  HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(1), RT_RCDATA);
  if (!info) return nullptr;
  HGLOBAL loaded = LoadResource(module, info);
  if (!loaded) return nullptr;
  const DWORD size = SizeofResource(module, info);
  const void* data = LockResource(loaded);
  // A non-zero even size is at least 2, which keeps both byte reads below in range. "1.2" with its
  // terminator is 8 bytes and passes; without it the last unit is "2" and the resource is ignored.
  if (!data || size == 0 || size % 2 != 0) return nullptr;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  if (bytes[size - 1] != 0 || bytes[size - 2] != 0) return nullptr;
  return static_cast<const wchar_t*>(data);
}

// False only when the per-user clean-up value is the string "0".
bool ReadRemoveFiles() {
  // Room for one character and the terminator. The longer string "00" has to fail the read, not
  // arrive cut to "0", for clean-up to stay on.
  wchar_t value[2];
  FillBytes(value, 0, sizeof(value));
  const HKEY root = CurrentStubPlatform().registry_root(RegistryRoot::kCurrentUser);
  if (!ReadRegStringAt(root, L"Software\\Vantorel", L"TarvixInstallerCleanup",
                       value, 2)) {
    return true;
  }
  return value[0] != L'0';
}

}  // namespace

void ResetStubSettings(StubSettings* settings) {
  if (settings->argv) LocalFree(settings->argv);
  *settings = StubSettings();
}

bool ReadStubSettings(StubSettings* settings, HMODULE module) {
  ResetStubSettings(settings);
  settings->previous_version = FindPreviousVersion(module);
  settings->remove_files = ReadRemoveFiles();
  return ParseSwitches(settings, GetCommandLineW());
}

bool ParseSwitches(StubSettings* settings, const wchar_t* command_line) {
  // Frees the array of an earlier call before it is replaced. The switch flags are not cleared
  // here; only ResetStubSettings does that.
  if (settings->argv) {
    LocalFree(settings->argv);
    settings->argv = nullptr;
    settings->argc = 0;
  }
  settings->command_line = command_line;
  if (!command_line) {
    // No text cannot be split (and some systems' splitters fault on it).
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(command_line, &argc);
  if (!argv) return false;
  settings->argv = argv;
  settings->argc = argc;
  // Argument 0 is the program path and is skipped, so "--cleanup --system-level" sets only
  // system_level. Arguments that match no switch are ignored.
  for (int i = 1; i < argc; ++i) {
    if (lstrcmpiW(argv[i], L"--system-level") == 0) {
      settings->system_level = true;
    } else if (lstrcmpiW(argv[i], L"--cleanup") == 0 ||
               lstrcmpiW(argv[i], L"--tarvix-frame") == 0) {
      settings->unsupported_switch = true;
    }
  }
  if (!settings->system_level) {
    wchar_t value[2];
    FillBytes(value, 0, sizeof(value));
    // The call returns the length without the terminator when the value fits, and the needed size
    // with it otherwise. "1" gives 1, "11" gives 3, and an empty or unset variable gives 0, so
    // only one-character values pass.
    if (GetEnvironmentVariableW(L"QuelbyUpdateIsMachine", value, 2) == 1 &&
        value[0] == L'1') {
      settings->system_level = true;
    }
  }
  return true;
}

}  // namespace brevand
