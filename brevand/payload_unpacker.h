// Unpacking of the installer stub's payload: the archive resource and the
// setup resource of the image, written as files into the working directory.
//
// Resources are searched under the types "B7", "BL" and "BN", in this order;
// a name starting with "tarvix" is the archive, one starting with "setup" the
// setup resource (ASCII letters fold). The type a resource is found under
// decides what it is:
//   "B7": a compressed archive / a patch for the installed setup program;
//   "BL": an uncompressed archive / a cabinet holding the setup program,
//         expanded into "setup.exe" and then deleted;
//   "BN": an uncompressed archive / the setup program, written as "setup.exe".
// Other files keep their resource name. Data is written straight from the
// loaded image in writes of at most 8 MiB; a failed write drops the partial
// file.

#ifndef BREVAND_PAYLOAD_UNPACKER_H_
#define BREVAND_PAYLOAD_UNPACKER_H_

#include <windows.h>

#include "brevand/step_result.h"

namespace brevand {

// Capacity of a resource type buffer ("B7" and its terminator).
inline constexpr size_t kResourceTypeCapacity = 3;

// One resource's bytes inside the loaded image; not owned.
struct PayloadResource {
  const void* data = nullptr;
  DWORD size = 0;
};

// What the resource enumeration found. A slot is filled when its size is not
// 0; `error` is a Windows error number, 0 while none.
struct PayloadSearch {
  wchar_t archive_name[kPathCapacity] = {};
  PayloadResource archive;
  wchar_t setup_name[kPathCapacity] = {};
  PayloadResource setup;
  DWORD error = 0;
};

enum class VisitAnswer { kContinue, kStop };

// Writes the payload of `module` into `working_directory` (ending in a
// backslash) and reports the two paths (kPathCapacity units each) and the two
// types (kResourceTypeCapacity units each). Results: {0, 0}, or 108, 112,
// 115 or 116 with their details.
StepResult UnpackPayload(HMODULE module, const wchar_t* working_directory,
                         wchar_t* setup_path, wchar_t* archive_path,
                         wchar_t* setup_type, wchar_t* archive_type);

// Enumerates the named resources of `type` into `search`.
bool ListPayloadResources(PayloadSearch* search, HMODULE module,
                          const wchar_t* type);

// The enumeration callback; `parameter` is the PayloadSearch.
BOOL CALLBACK PayloadResourceVisitor(HMODULE module, LPCWSTR type, LPWSTR name,
                                     LONG_PTR parameter);

// Puts one resource into its slot. Records 13 for a name of neither role, 68
// for a second resource of one role, 206 for a name that does not fit.
VisitAnswer ClassifyPayloadResource(PayloadSearch* search, const wchar_t* name,
                                    PayloadResource resource);

// Writes `resource` to `path`. On false GetLastError() tells why and no
// partial file is left.
bool StoreResourceAsFile(PayloadResource resource, const wchar_t* path);

}  // namespace brevand

#endif  // BREVAND_PAYLOAD_UNPACKER_H_
