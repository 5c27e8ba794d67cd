// StubPlatform: the few platform services of the installer stub that tests
// replace.
//
// The stub calls the random source (working-directory names), the pause
// between clean-up attempts, the registry roots (the product key and the
// clean-up value) and the file-system flags of a volume through this table.
// In the stub image it is always the system table; a test installs its own
// with SetStubPlatformForTesting and restores the previous one afterwards.
// Single-threaded, like the stub: install a table before the code under test
// runs, not while it runs.

#ifndef BREVAND_STUB_PLATFORM_H_
#define BREVAND_STUB_PLATFORM_H_

#include <windows.h>

namespace brevand {

enum class RegistryRoot { kCurrentUser, kLocalMachine };

struct StubPlatform {
  // Fills `size` bytes at `buffer` with random bits.
  void (*fill_random)(void* buffer, ULONG size);
  // Pauses the thread for `milliseconds`.
  void (*sleep)(DWORD milliseconds);
  // The open key that stands for `root`; never closed by the stub.
  HKEY (*registry_root)(RegistryRoot root);
  // The file-system flags of the volume whose root is `volume`; false when
  // the volume cannot be queried.
  bool (*file_system_flags)(const wchar_t* volume, DWORD* flags);
};

// The table in effect.
const StubPlatform& CurrentStubPlatform();

// The table that calls the system.
const StubPlatform& SystemStubPlatform();

// Installs `platform` (null: the system table) and returns the table that was
// in effect.
const StubPlatform* SetStubPlatformForTesting(const StubPlatform* platform);

}  // namespace brevand

#endif  // BREVAND_STUB_PLATFORM_H_
