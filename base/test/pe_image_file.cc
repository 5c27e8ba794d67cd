/*
 * Holds a whole 64-bit PE file in memory and answers in RVAs by walking its headers, without the
 * loader mapping it. Load fills the buffer and checks the headers; the other methods find the
 * headers again in that buffer and rely on Load having returned true. AtRva turns an RVA into a
 * place in the file through the section table, and the TLS walk reads both its directory and its
 * table that way. Symbol lookup works from file offsets and needs the sections just to form its
 * result.
 */
#include "base/test/pe_image_file.h"

#include <windows.h>

#include <cstring>

#include "base/win/scoped_handle.h"

namespace base::test {

namespace {

template <typename T>
const T* At(const std::vector<uint8_t>& bytes, uint64_t offset) {
  // Testing the offset first keeps the subtraction from wrapping. In a 100-byte file, a 64-byte T
  // at offset 90 has 10 bytes left and gives null.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return nullptr;
  return reinterpret_cast<const T*>(bytes.data() + offset);
}

const IMAGE_NT_HEADERS64* NtHeaders(const std::vector<uint8_t>& bytes) {
  const auto* dos = At<IMAGE_DOS_HEADER>(bytes, 0);
  if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  // e_lfanew is signed; a negative value widens to a huge unsigned offset, which At refuses.
  const auto* nt = At<IMAGE_NT_HEADERS64>(bytes, static_cast<uint64_t>(dos->e_lfanew));
  if (!nt || nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return nullptr;
  }
  return nt;
}

const IMAGE_SECTION_HEADER* Sections(const std::vector<uint8_t>& bytes,
                                     const IMAGE_NT_HEADERS64* nt) {
  // The section table starts where the optional header ends, by the size the file states rather
  // than the size of the struct. With the NT headers at 256 and a stated size of 240, that is 256
  // + 24 + 240 = 520.
  const uint64_t offset = static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(nt) -
                                                bytes.data()) +
                          offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                          nt->FileHeader.SizeOfOptionalHeader;
  if (offset + uint64_t{nt->FileHeader.NumberOfSections} * sizeof(IMAGE_SECTION_HEADER) >
      bytes.size()) {
    return nullptr;
  }
  return reinterpret_cast<const IMAGE_SECTION_HEADER*>(bytes.data() + offset);
}

}  // namespace

bool PeImageFile::Load(const std::wstring& path) {
  win::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
  if (!file.is_valid()) return false;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.get(), &size)) return false;
  bytes_.resize(static_cast<size_t>(size.QuadPart));
  DWORD read = 0;
  // A short read counts as failure, and so does a file of 4 GB or more, since the cast cuts its
  // length and the count read cannot match.
  if (!::ReadFile(file.get(), bytes_.data(), static_cast<DWORD>(bytes_.size()), &read, nullptr) ||
      read != bytes_.size()) {
    return false;
  }
  const IMAGE_NT_HEADERS64* nt = NtHeaders(bytes_);
  if (!nt || !Sections(bytes_, nt)) return false;
  image_base_ = nt->OptionalHeader.ImageBase;
  return true;
}

const uint8_t* PeImageFile::AtRva(uint32_t rva, size_t size) const {
  const IMAGE_NT_HEADERS64* nt = NtHeaders(bytes_);
  const IMAGE_SECTION_HEADER* sections = Sections(bytes_, nt);
  for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
    const IMAGE_SECTION_HEADER& section = sections[i];
    // The first test keeps the subtraction from wrapping. The limit is the raw size, so a range
    // reaching into a section's zero-filled tail, which has no bytes in the file, is not found.
    // For a section at RVA 0x1000 with raw data at 0x400, RVA 0x1010 gives offset 0x410.
    if (rva < section.VirtualAddress || rva - section.VirtualAddress + size > section.SizeOfRawData) {
      continue;
    }
    const uint64_t offset = uint64_t{section.PointerToRawData} + (rva - section.VirtualAddress);
    if (offset + size > bytes_.size()) return nullptr;
    return bytes_.data() + offset;
  }
  return nullptr;
}

std::vector<uint32_t> PeImageFile::TlsCallbackEntryRvas() const {
  std::vector<uint32_t> entries;
  const IMAGE_NT_HEADERS64* nt = NtHeaders(bytes_);
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
  if (directory.VirtualAddress == 0) return entries;
  const auto* tls = reinterpret_cast<const IMAGE_TLS_DIRECTORY64*>(
      AtRva(directory.VirtualAddress, sizeof(IMAGE_TLS_DIRECTORY64)));
  if (!tls || tls->AddressOfCallBacks == 0) return entries;
  // The directory stores a virtual address based on the preferred image base, not an RVA:
  // 0x140005000 with base 0x140000000 gives 0x5000.
  uint32_t rva = static_cast<uint32_t>(tls->AddressOfCallBacks - image_base_);
  for (;; rva += sizeof(uint64_t)) {
    const uint8_t* entry = AtRva(rva, sizeof(uint64_t));
    if (!entry) break;
    uint64_t callback;
    std::memcpy(&callback, entry, sizeof(callback));
    // A zero entry ends the table; running out of section data ends it too.
    if (callback == 0) break;
    entries.push_back(rva);
  }
  return entries;
}

uint32_t PeImageFile::SymbolRva(std::string_view name) const {
  const IMAGE_NT_HEADERS64* nt = NtHeaders(bytes_);
  const IMAGE_SECTION_HEADER* sections = Sections(bytes_, nt);
  const uint64_t table = nt->FileHeader.PointerToSymbolTable;
  const uint64_t count = nt->FileHeader.NumberOfSymbols;
  if (table == 0 || table + count * IMAGE_SIZEOF_SYMBOL > bytes_.size()) return 0;
  const uint64_t strings = table + count * IMAGE_SIZEOF_SYMBOL;
  for (uint64_t i = 0; i < count; ++i) {
    const auto* symbol =
        reinterpret_cast<const IMAGE_SYMBOL*>(bytes_.data() + table + i * IMAGE_SIZEOF_SYMBOL);
    std::string_view symbol_name;
    // A name of up to 8 bytes sits in the record, without a NUL when it fills all 8. If its first
    // four bytes are zero, the next four are an offset into the string table, which follows the
    // last symbol.
    if (symbol->N.Name.Short != 0) {
      const char* short_name = reinterpret_cast<const char*>(symbol->N.ShortName);
      symbol_name = std::string_view(short_name, strnlen(short_name, 8));
    } else {
      const uint64_t offset = strings + symbol->N.Name.Long;
      if (offset >= bytes_.size()) continue;
      const char* long_name = reinterpret_cast<const char*>(bytes_.data() + offset);
      symbol_name = std::string_view(long_name, strnlen(long_name, bytes_.size() - offset));
    }
    // Section numbers count from 1; zero and negative ones mark symbols that lie in no section.
    if (symbol_name == name && symbol->SectionNumber > 0 &&
        symbol->SectionNumber <= nt->FileHeader.NumberOfSections) {
      return sections[symbol->SectionNumber - 1].VirtualAddress + symbol->Value;
    }
    // Auxiliary records take up symbol slots but hold no symbol: record 5 with two of them leads
    // to record 8.
    i += symbol->NumberOfAuxSymbols;
  }
  return 0;
}

}  // namespace base::test
