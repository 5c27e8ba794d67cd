// Binds the C runtime's allocation functions to the allocator shim.
//
// The images of the library link the C++ runtime, libgcc and winpthread
// statically, and the C runtime DLL (msvcrt) dynamically. Ordinary strong
// definitions of malloc and its kind here, in an archive that comes before
// the C runtime's import library on every link line, resolve every call of
// the image's own code and of the statically linked runtimes: the C
// runtime DLL's functions are then never imported. The operators new and
// delete defined here keep the C++ runtime's own (which would call malloc
// anyway) out of the image.
//
// Functions that the headers declare as imports (_recalloc, _msize,
// _strdup, _wcsdup, _getcwd, _wgetcwd) are called through an import slot, __imp_<name>; the
// slots defined here point at the definitions below, so that code compiled
// against the headers (GoogleTest's death tests copy strings with _strdup
// and free them with free) never reaches the C runtime DLL either.
//
// What cannot be bound: allocations made inside the C runtime DLL by its
// own functions. Those that hand their memory to the caller (_fullpath,
// _tempnam, _dupenv_s and their kind; _getcwd is defined here) would give
// free a pointer of the DLL's heap; tools/check-runtime-imports.sh fails the
// build's tests when an image imports any of them or any allocation
// function. Over-aligned operator new is not defined here and is not used:
// the C++ runtime's would import _aligned_malloc, which the same check
// rejects.
//
// The C++ headers bring the C runtime's declarations of some of these as
// imports; the definitions here replace those imports, which is the point,
// so the compiler's note that it drops the import attribute is silenced.
#include <bits/functexcept.h>

#include <errno.h>

#include <cstddef>
#include <new>

#include "base/allocator/allocator_shim.h"

#pragma GCC diagnostic ignored "-Wattributes"

namespace shim = base::allocator;

namespace {

template <typename Char>
size_t Length(const Char* text) {
  size_t length = 0;
  while (text[length]) ++length;
  return length;
}

template <typename Char>
Char* Duplicate(const Char* text) {
  if (!text) return nullptr;
  const size_t bytes = (Length(text) + 1) * sizeof(Char);
  void* copy = shim::ShimMalloc(bytes);
  __builtin_memcpy(copy, text, bytes);
  return static_cast<Char*>(copy);
}

// The current directory into `buffer` of `size` units, or, without a
// buffer, into a block of the shim of at least `size` units (_getcwd's
// contract). Null when it does not fit (errno ERANGE) or cannot be read.
template <typename Char, typename Getter>
Char* CurrentDirectory(Char* buffer, int size, Getter get) {
  for (;;) {
    // With the terminator; the directory may change between the calls.
    const unsigned long needed = get(0, nullptr);
    if (needed == 0) return nullptr;
    if (buffer) {
      if (size <= 0 || needed > static_cast<unsigned long>(size)) {
        errno = ERANGE;
        return nullptr;
      }
      const unsigned long written = get(static_cast<unsigned long>(size), buffer);
      if (written == 0) return nullptr;
      if (written < static_cast<unsigned long>(size)) return buffer;
      continue;
    }
    const size_t units = needed > static_cast<unsigned long>(size > 0 ? size : 0)
                             ? needed
                             : static_cast<size_t>(size);
    Char* block = static_cast<Char*>(shim::ShimMalloc(units * sizeof(Char)));
    const unsigned long written = get(static_cast<unsigned long>(units), block);
    if (written != 0 && written < units) return block;
    shim::ShimFree(block);
    if (written == 0) return nullptr;
  }
}

}  // namespace

extern "C" {

__declspec(dllimport) unsigned long __stdcall GetCurrentDirectoryA(unsigned long size,
                                                                   char* buffer);
__declspec(dllimport) unsigned long __stdcall GetCurrentDirectoryW(unsigned long size,
                                                                   wchar_t* buffer);

// Named by the link options of every image that links the allocator, so
// that this archive member is always linked.
const char vyro_allocator_shim_binding = 0;

void* malloc(size_t size) { return shim::ShimMalloc(size); }
void* calloc(size_t count, size_t size) { return shim::ShimCalloc(count, size); }
void* realloc(void* pointer, size_t size) { return shim::ShimRealloc(pointer, size); }
void free(void* pointer) { shim::ShimFree(pointer); }
void* _recalloc(void* pointer, size_t count, size_t size) {
  return shim::ShimRecalloc(pointer, count, size);
}
size_t _msize(void* pointer) { return shim::ShimGetUsableSize(pointer); }

char* _strdup(const char* text) { return Duplicate(text); }
char* strdup(const char* text) { return Duplicate(text); }
wchar_t* _wcsdup(const wchar_t* text) { return Duplicate(text); }
wchar_t* wcsdup(const wchar_t* text) { return Duplicate(text); }

char* _getcwd(char* buffer, int size) {
  return CurrentDirectory(buffer, size, &GetCurrentDirectoryA);
}
char* getcwd(char* buffer, int size) { return _getcwd(buffer, size); }
wchar_t* _wgetcwd(wchar_t* buffer, int size) {
  return CurrentDirectory(buffer, size, &GetCurrentDirectoryW);
}

// The import slots of the functions that the headers declare as imports.
void* (*__imp__recalloc)(void*, size_t, size_t) = &_recalloc;
size_t (*__imp__msize)(void*) = &_msize;
char* (*__imp__strdup)(const char*) = &_strdup;
wchar_t* (*__imp__wcsdup)(const wchar_t*) = &_wcsdup;
char* (*__imp__getcwd)(char*, int) = &_getcwd;
wchar_t* (*__imp__wgetcwd)(wchar_t*, int) = &_wgetcwd;

}  // extern "C"

// The throwing forms loop on ShimMalloc while the C++ runtime's new handler
// succeeds; without one they fail the runtime's way, which in a library
// without exception handling ends the process. The default table never
// returns null, so the loop ends after its first call.
namespace {

void* NewOrFail(size_t size) {
  for (;;) {
    if (void* block = shim::ShimMalloc(size)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) std::__throw_bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(size_t size) { return NewOrFail(size); }
void* operator new[](size_t size) { return NewOrFail(size); }
void* operator new(size_t size, const std::nothrow_t& tag) noexcept {
  return shim::ShimNewNoThrow(size, tag);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return shim::ShimNewNoThrow(size, tag);
}
void operator delete(void* pointer) noexcept { shim::ShimFree(pointer); }
void operator delete[](void* pointer) noexcept { shim::ShimFree(pointer); }
void operator delete(void* pointer, size_t) noexcept { shim::ShimFree(pointer); }
void operator delete[](void* pointer, size_t) noexcept { shim::ShimFree(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { shim::ShimFree(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { shim::ShimFree(pointer); }
