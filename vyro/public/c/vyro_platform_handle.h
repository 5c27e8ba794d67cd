// The API's record of a platform handle, as the host passes it in and gets
// it back: a Windows handle value, or no handle.
#ifndef VYRO_PUBLIC_C_VYRO_PLATFORM_HANDLE_H_
#define VYRO_PUBLIC_C_VYRO_PLATFORM_HANDLE_H_

#include <stdint.h>

// No handle.
#define kVyroPlatformHandleTypeInvalid ((uint32_t)0)
// `value` holds a Windows handle; only its low 32 bits count, and 0 or -1
// mean no handle.
#define kVyroPlatformHandleTypeWindowsHandle ((uint32_t)3)

// 16 bytes. A record shorter than 16 bytes, or of any other type, reads as no
// handle; the library writes struct_size 16.
struct VyroPlatformHandle {
  uint32_t struct_size;
  uint32_t type;
  uint64_t value;
};

#ifdef __cplusplus
static_assert(sizeof(VyroPlatformHandle) == 16, "VyroPlatformHandle is 16 bytes");
#endif

#endif  // VYRO_PUBLIC_C_VYRO_PLATFORM_HANDLE_H_
