// StubSettings: the installer stub's configuration for one run, and its
// readers.
//
// Sources, read once before the stub touches the disk, in this order: the
// previous-version resource of the image (RT_RCDATA 1), the per-user value
// "TarvixInstallerCleanup" under "Software\Vantorel", the command line, and
// the environment variable "QuelbyUpdateIsMachine". A missing or malformed
// source keeps its default; only a command line that cannot be split into
// arguments is an error.
//
// The record owns `argv` (released with LocalFree by ResetStubSettings);
// `command_line` and `previous_version` point into memory of the process
// (the command line, the loaded image) that outlives the run.

#ifndef BREVAND_STUB_SETTINGS_H_
#define BREVAND_STUB_SETTINGS_H_

#include <windows.h>

namespace brevand {

struct StubSettings {
  // The arguments as CommandLineToArgvW split them; owned.
  wchar_t** argv = nullptr;
  // The process command line; its tail is forwarded to the setup programs.
  const wchar_t* command_line = nullptr;
  int argc = 0;
  // Install for the whole machine: the product key is read under
  // HKEY_LOCAL_MACHINE.
  bool system_level = false;
  // "--cleanup" or "--tarvix-frame" was given; the run refuses them.
  bool unsupported_switch = false;
  // Delete the unpacked files at the end of the run.
  bool remove_files = true;
  // The installed version a patch applies to, or null.
  const wchar_t* previous_version = nullptr;
};

// Releases `argv` when held and sets every field to its default.
void ResetStubSettings(StubSettings* settings);

// Fills `settings` from the sources of `module` and of the process. False
// only when the command line cannot be split (GetLastError() tells why).
bool ReadStubSettings(StubSettings* settings, HMODULE module);

// Splits `command_line` into `argv`, reads the switches the stub knows, and
// reads "QuelbyUpdateIsMachine" unless "--system-level" was given. False when
// the text cannot be split.
bool ParseSwitches(StubSettings* settings, const wchar_t* command_line);

}  // namespace brevand

#endif  // BREVAND_STUB_SETTINGS_H_
