// The installer stub's working directory: a fresh directory beside the
// program, named "TX_" + five upper-case hexadecimal digits + ".tmp", made
// with a restricted security descriptor when the volume keeps access control
// lists.
//
// The descriptor grants full access to the administrators, the system and
// the owner of the process token on the directory itself, hands generic-all
// access down to the administrators, the system and the creator of each
// object inside it, and blocks inheritance from the parent. CreateDirectoryW
// fails on a name that exists, so a directory someone made beforehand is
// never taken over: the stub tries another name.

#ifndef BREVAND_UNPACK_DIRECTORY_H_
#define BREVAND_UNPACK_DIRECTORY_H_

#include <windows.h>

#include "brevand/step_result.h"

namespace brevand {

// Capacity of the descriptor text, in units including the terminator.
inline constexpr size_t kSddlCapacity = 300;

// Creates the working directory under `program_directory` (which ends in a
// backslash) and leaves its path, ending in a backslash, in `out_path`
// (kPathCapacity units). Results: {0, 0}; {108, 0} when the name cannot fit;
// {109, 0} when none of 10 random names could be created; {117, error} when
// the descriptor could not be made.
StepResult MakeUnpackDirectory(const wchar_t* program_directory,
                               wchar_t* out_path);

// The descriptor for a working directory made in `directory`: none (and true)
// on a volume without persistent ACLs or one that cannot be queried. False
// only when a descriptor was needed and could not be made. The caller
// releases a descriptor with LocalFree.
bool MakeWorkDirSecurity(const wchar_t* directory,
                         PSECURITY_DESCRIPTOR* descriptor);

// Writes the descriptor text for the token owner `owner_sid` into `out` of
// `capacity` units. False (with `out` empty) when it does not fit.
bool BuildWorkDirSddl(const wchar_t* owner_sid, wchar_t* out, size_t capacity);

// The string form of the owner SID of the process token; the caller releases
// it with LocalFree.
bool GetProcessOwnerSidString(wchar_t** sid);

// Writes two upper-case hexadecimal digits per byte, high nibble first, and a
// terminator. When 2 * count is not below `capacity` nothing is written and
// the result is false.
bool HexEncodeUpper(const unsigned char* bytes, size_t count, wchar_t* out,
                    size_t capacity);

}  // namespace brevand

#endif  // BREVAND_UNPACK_DIRECTORY_H_
