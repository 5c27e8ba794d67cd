/*
 * Makes a uniquely named working directory and the security descriptor it is created with.
 * MakeUnpackDirectory first builds the fixed part of the path and checks that the longest tail
 * fits, then gets a descriptor from MakeWorkDirSecurity, then draws random names until
 * CreateDirectoryW accepts one. The descriptor goes from the token's owner SID through SDDL text
 * to binary form. Volume flags and random bytes come from CurrentStubPlatform, so both can be
 * replaced.
 */
#include "brevand/unpack_directory.h"

#include <sddl.h>

#include "brevand/stub_platform.h"
#include "brevand/text_functions.h"

namespace brevand {

namespace {

// The last entry is left open: BuildWorkDirSddl appends the owner SID and the closing parenthesis.
// The entries marked IO are inherit-only and do not apply to the directory itself.
constexpr wchar_t kSddlPrefix[] =
    L"D:PAI(A;;FA;;;BA)(A;OIIOCI;GA;;;BA)(A;;FA;;;SY)(A;OIIOCI;GA;;;SY)"
    L"(A;OIIOCI;GA;;;CO)(A;;FA;;;";

constexpr int kNameTries = 10;
constexpr size_t kNameDigits = 5;
// Five digits, ".tmp", the backslash and the terminator.
constexpr size_t kNameTailUnits = kNameDigits + 4 + 1 + 1;

}  // namespace

bool HexEncodeUpper(const unsigned char* bytes, size_t count, wchar_t* out,
                    size_t capacity) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  // The terminator needs a unit of its own: 4 bytes need a capacity of 9, and 8 is refused.
  if (2 * count >= capacity) return false;
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  out[2 * count] = 0;
  return true;
}

bool GetProcessOwnerSidString(wchar_t** sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  // This call is meant to fail: it only reports the size that the variable-length owner data
  // needs.
  GetTokenInformation(token, TokenOwner, nullptr, 0, &size);
  if (size == 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    CloseHandle(token);
    return false;
  }
  bool converted = false;
  void* owner = LocalAlloc(LPTR, size);
  if (owner) {
    if (GetTokenInformation(token, TokenOwner, owner, size, &size)) {
      converted = ConvertSidToStringSidW(
                      static_cast<TOKEN_OWNER*>(owner)->Owner, sid) != FALSE;
    }
    LocalFree(owner);
  }
  CloseHandle(token);
  return converted;
}

bool BuildWorkDirSddl(const wchar_t* owner_sid, wchar_t* out,
                      size_t capacity) {
  if (BoundedCopy(out, capacity, kSddlPrefix) &&
      BoundedAppend(out, capacity, owner_sid) &&
      BoundedAppend(out, capacity, L")")) {
    return true;
  }
  // A failed append would leave the prefix behind, so the partial descriptor text is cleared.
  if (capacity > 0) out[0] = 0;
  return false;
}

bool MakeWorkDirSecurity(const wchar_t* directory,
                         PSECURITY_DESCRIPTOR* descriptor) {
  *descriptor = nullptr;
  wchar_t volume[kPathCapacity];
  DWORD flags = 0;
  if (!GetVolumePathNameW(directory, volume, kPathCapacity) ||
      !CurrentStubPlatform().file_system_flags(volume, &flags) ||
      (flags & FILE_PERSISTENT_ACLS) == 0) {
    return true;
  }
  wchar_t* sid = nullptr;
  if (!GetProcessOwnerSidString(&sid)) return false;
  wchar_t sddl[kSddlCapacity];
  if (!BuildWorkDirSddl(sid, sddl, kSddlCapacity)) {
    LocalFree(sid);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  const BOOL converted = ConvertStringSecurityDescriptorToSecurityDescriptorW(
      sddl, SDDL_REVISION_1, descriptor, nullptr);
  // The error is saved across LocalFree because MakeUnpackDirectory reads it with GetLastError for
  // its result.
  const DWORD error = GetLastError();
  LocalFree(sid);
  SetLastError(error);
  return converted != FALSE;
}

StepResult MakeUnpackDirectory(const wchar_t* program_directory,
                               wchar_t* out_path) {
  if (!BoundedCopy(out_path, kPathCapacity, program_directory) ||
      !BoundedAppend(out_path, kPathCapacity, L"TX_")) {
    return {kExitPathTooLong, 0};
  }
  const size_t n = BoundedLength(out_path, kPathCapacity);
  // With the tail checked here, the appends in the loop cannot overflow. The 11 units also hold
  // the 8 digits and terminator that HexEncodeUpper writes before the cut.
  if (kPathCapacity - n < kNameTailUnits) return {kExitPathTooLong, 0};

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!MakeWorkDirSecurity(program_directory, &descriptor)) {
    return {kExitSecurityDescriptorFailed, GetLastError()};
  }
  SECURITY_ATTRIBUTES attributes;
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;

  StepResult result = {kExitNoFreeDirectoryName, 0};
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    unsigned char random[4];
    CurrentStubPlatform().fill_random(random, sizeof(random));
    HexEncodeUpper(random, sizeof(random), out_path + n, kPathCapacity - n);
    // Four bytes give eight digits and five are kept: 3F0A9BC4 becomes 3F0A9. The cut also drops
    // the ".tmp" of the previous attempt.
    out_path[n + kNameDigits] = 0;
    BoundedAppend(out_path, kPathCapacity, L".tmp");
    // Any failure leads to another name, not only a name that is taken. The backslash is added
    // only after success.
    if (CreateDirectoryW(out_path, descriptor ? &attributes : nullptr)) {
      BoundedAppend(out_path, kPathCapacity, L"\\");
      result = kStepSucceeded;
      break;
    }
  }
  if (descriptor) LocalFree(descriptor);
  return result;
}

}  // namespace brevand
