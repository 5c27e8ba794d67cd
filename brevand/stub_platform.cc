/*
 * Holds the system implementation of each service and the single pointer that selects the table in
 * effect. While that pointer is null, callers get the system table, so the stub needs no set-up
 * call.
 */
#include "brevand/stub_platform.h"

#include <ntsecapi.h>

namespace brevand {

namespace {

void SystemFillRandom(void* buffer, ULONG size) {
  // A failure only repeats directory names, which the name tries absorb.
  RtlGenRandom(buffer, size);
}

void SystemSleep(DWORD milliseconds) { Sleep(milliseconds); }

HKEY SystemRegistryRoot(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? HKEY_LOCAL_MACHINE
                                             : HKEY_CURRENT_USER;
}

bool SystemFileSystemFlags(const wchar_t* volume, DWORD* flags) {
  return GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, flags,
                               nullptr, 0) != FALSE;
}

// The initializers are positional and must keep the member order of StubPlatform. Constant
// initialization means that no start-up code has to fill the table.
constinit const StubPlatform kSystemPlatform = {
    &SystemFillRandom,
    &SystemSleep,
    &SystemRegistryRoot,
    &SystemFileSystemFlags,
};

constinit const StubPlatform* g_platform = nullptr;

}  // namespace

const StubPlatform& CurrentStubPlatform() {
  return g_platform ? *g_platform : kSystemPlatform;
}

const StubPlatform& SystemStubPlatform() { return kSystemPlatform; }

const StubPlatform* SetStubPlatformForTesting(const StubPlatform* platform) {
  // Never null: with no table installed this is the system table, so a caller can pass the result
  // back to restore what was in effect.
  const StubPlatform* previous = g_platform ? g_platform : &kSystemPlatform;
  g_platform = platform;
  return previous;
}

}  // namespace brevand
