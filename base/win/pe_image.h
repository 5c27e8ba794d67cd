// PeImage: a view of a PE image mapped at its base address (a loaded
// module, or a buffer laid out the same way).
//
// The view trusts the image's headers: it is meant for modules the loader
// has mapped. It owns nothing and keeps no state beyond the base address;
// any thread may use it while the image stays mapped.
#ifndef BASE_WIN_PE_IMAGE_H_
#define BASE_WIN_PE_IMAGE_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace base::win {

class PeImage {
 public:
  explicit PeImage(const void* base) : base_(static_cast<const uint8_t*>(base)) {}

  // Null for RVA 0, else base + RVA.
  const void* RvaToAddress(uint32_t rva) const;

  // The first CodeView ("RSDS") debug record: its GUID, its age and the
  // debug file path (up to its NUL, or to the end of the record). False
  // when the image has no debug directory or no such record.
  bool GetDebugId(GUID* guid, uint32_t* age, const char** path,
                  size_t* path_length) const;

 private:
  const uint8_t* base_;
};

}  // namespace base::win

#endif  // BASE_WIN_PE_IMAGE_H_
