#include "base/win/pe_image.h"

#include <cstring>

namespace base::win {

namespace {

// Offsets in the image headers.
constexpr size_t kNtHeadersOffsetField = 60;           // e_lfanew
constexpr size_t kFileHeaderOffset = 4;                // after "PE\0\0"
constexpr size_t kOptionalHeaderSizeField = 16;        // in the file header
constexpr size_t kOptionalHeaderOffset = 24;           // from the NT headers
constexpr size_t kDirectoryCountField = 108;           // in the 64-bit header
constexpr size_t kDataDirectoriesOffset = 112;
constexpr uint32_t kDebugDirectoryIndex = 6;
constexpr size_t kMinOptionalHeaderSize = 168;          // end of directory 6

// A debug directory entry.
constexpr size_t kDebugEntrySize = 28;
constexpr size_t kDebugEntryTypeField = 12;
constexpr size_t kDebugEntryDataSizeField = 16;
constexpr size_t kDebugEntryDataRvaField = 20;
constexpr uint32_t kDebugTypeCodeView = 2;

// A CodeView record: "RSDS", GUID, age, path.
constexpr size_t kCodeViewMinDataSize = 28;
constexpr size_t kCodeViewGuidOffset = 4;
constexpr size_t kCodeViewAgeOffset = 20;
constexpr size_t kCodeViewPathOffset = 24;

template <typename T>
T ReadAt(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

}  // namespace

const void* PeImage::RvaToAddress(uint32_t rva) const {
  if (rva == 0) return nullptr;
  return base_ + rva;
}

bool PeImage::GetDebugId(GUID* guid, uint32_t* age, const char** path,
                         size_t* path_length) const {
  const uint8_t* nt_headers = base_ + ReadAt<uint32_t>(base_ + kNtHeadersOffsetField);
  const uint16_t optional_header_size =
      ReadAt<uint16_t>(nt_headers + kFileHeaderOffset + kOptionalHeaderSizeField);
  const uint8_t* optional_header = nt_headers + kOptionalHeaderOffset;
  const uint32_t directory_count = ReadAt<uint32_t>(optional_header + kDirectoryCountField);
  if (directory_count <= kDebugDirectoryIndex ||
      optional_header_size < kMinOptionalHeaderSize) {
    return false;
  }
  const uint8_t* directory =
      optional_header + kDataDirectoriesOffset + 8 * kDebugDirectoryIndex;
  const uint32_t directory_rva = ReadAt<uint32_t>(directory);
  const uint32_t directory_size = ReadAt<uint32_t>(directory + 4);
  const auto* entries = static_cast<const uint8_t*>(RvaToAddress(directory_rva));
  if (!entries) return false;

  for (uint32_t i = 0; i < directory_size / kDebugEntrySize; ++i) {
    const uint8_t* entry = entries + i * kDebugEntrySize;
    if (ReadAt<uint32_t>(entry + kDebugEntryTypeField) != kDebugTypeCodeView) continue;
    const uint32_t data_size = ReadAt<uint32_t>(entry + kDebugEntryDataSizeField);
    if (data_size < kCodeViewMinDataSize) continue;
    const auto* data = static_cast<const uint8_t*>(
        RvaToAddress(ReadAt<uint32_t>(entry + kDebugEntryDataRvaField)));
    if (!data || std::memcmp(data, "RSDS", 4) != 0) continue;

    std::memcpy(guid, data + kCodeViewGuidOffset, sizeof(GUID));
    *age = ReadAt<uint32_t>(data + kCodeViewAgeOffset);
    const char* text = reinterpret_cast<const char*>(data + kCodeViewPathOffset);
    const size_t room = data_size - kCodeViewPathOffset;
    const void* nul = std::memchr(text, '\0', room);
    *path = text;
    *path_length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : room;
    return true;
  }
  return false;
}

}  // namespace base::win
