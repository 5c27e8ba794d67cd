// PeImageFile: reads a PE image file (not loaded) and answers where its TLS
// callback table entries and its COFF symbols lie, as RVAs. For tests that
// check the make-up of a built image.
#ifndef BASE_TEST_PE_IMAGE_FILE_H_
#define BASE_TEST_PE_IMAGE_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base::test {

class PeImageFile {
 public:
  // False when the file cannot be read or is not a 64-bit PE image.
  bool Load(const std::wstring& path);

  // The RVAs of the entries of the TLS callback table, in calling order
  // (the entries themselves, not the callbacks they point to).
  std::vector<uint32_t> TlsCallbackEntryRvas() const;

  // The RVA of the COFF symbol `name`, or 0 when the image has no such
  // symbol (or no symbol table).
  uint32_t SymbolRva(std::string_view name) const;

 private:
  // The file bytes of `size` bytes at `rva`, or null outside every section.
  const uint8_t* AtRva(uint32_t rva, size_t size) const;

  std::vector<uint8_t> bytes_;
  uint64_t image_base_ = 0;
};

}  // namespace base::test

#endif  // BASE_TEST_PE_IMAGE_FILE_H_
