// memset and memcpy for the installer stub image, which links no runtime
// library: the compiler emits calls of them for copies and zeroing of
// records. String instructions keep these two from being turned back into
// calls of themselves.

#include <stddef.h>

extern "C" void* memset(void* destination, int value, size_t count) {
  void* cursor = destination;
  asm volatile("rep stosb"
               : "+D"(cursor), "+c"(count)
               : "a"(value)
               : "memory");
  return destination;
}

extern "C" void* memcpy(void* destination, const void* source, size_t count) {
  void* cursor = destination;
  asm volatile("rep movsb"
               : "+D"(cursor), "+S"(source), "+c"(count)
               :
               : "memory");
  return destination;
}
