// The shipped image of vyro_core.dll: stripped, its debug information in a
// file beside it that the image names, and a debug record whose build id the
// module cache reads; and the image as linked, whose TLS callbacks run in
// the order the library needs.
#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/profiler/module_cache.h"
#include "base/test/child_process.h"
#include "base/test/pe_image_file.h"
#include "gtest/gtest.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::core {
namespace {

std::wstring FromTestDirectory(const std::string& relative) {
  return base::test::TestExecutableDirectory() + std::wstring(relative.begin(), relative.end());
}

// The shipped image, in out/.
std::wstring DllPath() { return FromTestDirectory(VYRO_CORE_DLL_FROM_TESTS); }

// The linker's output, the same image before stripping: its symbol table
// names what the image's tables point at.
std::wstring LinkedDllPath() { return FromTestDirectory(VYRO_CORE_LINKED_DLL_FROM_TESTS); }

std::vector<uint8_t> ReadFile(const std::wstring& path) {
  std::ifstream file(path.c_str(), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

struct Section {
  std::string name;
  std::vector<uint8_t> bytes;
};

// The sections of a PE image file, with their long names ("/4") resolved
// through the COFF string table.
std::vector<Section> SectionsOf(const std::vector<uint8_t>& image) {
  std::vector<Section> sections;
  if (image.size() < sizeof(IMAGE_DOS_HEADER)) return sections;
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, image.data(), sizeof(dos));
  IMAGE_FILE_HEADER header;
  const size_t header_offset = static_cast<size_t>(dos.e_lfanew) + sizeof(DWORD);
  if (image.size() < header_offset + sizeof(header)) return sections;
  std::memcpy(&header, image.data() + header_offset, sizeof(header));
  const size_t table = header_offset + sizeof(header) + header.SizeOfOptionalHeader;
  const size_t strings =
      static_cast<size_t>(header.PointerToSymbolTable) + header.NumberOfSymbols * 18;
  for (int i = 0; i < header.NumberOfSections; ++i) {
    IMAGE_SECTION_HEADER entry;
    const size_t at = table + i * sizeof(entry);
    if (image.size() < at + sizeof(entry)) break;
    std::memcpy(&entry, image.data() + at, sizeof(entry));
    std::string name(reinterpret_cast<const char*>(entry.Name),
                     strnlen(reinterpret_cast<const char*>(entry.Name), 8));
    if (!name.empty() && name[0] == '/' && header.PointerToSymbolTable != 0) {
      const size_t offset = strings + std::stoul(name.substr(1));
      if (offset < image.size()) name = reinterpret_cast<const char*>(image.data() + offset);
    }
    Section section{name, {}};
    const size_t size = entry.SizeOfRawData;
    if (entry.PointerToRawData != 0 && entry.PointerToRawData + size <= image.size()) {
      section.bytes.assign(image.begin() + entry.PointerToRawData,
                           image.begin() + entry.PointerToRawData + size);
    }
    sections.push_back(std::move(section));
  }
  return sections;
}

const Section* Find(const std::vector<Section>& sections, const std::string& name) {
  for (const Section& section : sections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

TEST(VyroCoreDllTest, TheShippedImageIsStrippedAndNamesItsDebugFileBesideIt) {
  const std::wstring path = DllPath();
  const std::vector<Section> image = SectionsOf(ReadFile(path));
  ASSERT_FALSE(image.empty());
  for (const Section& section : image) {
    SCOPED_TRACE(section.name);
    EXPECT_NE(section.name.rfind(".debug", 0), 0u) << "a debug section in the shipped image";
  }
  const Section* link = Find(image, ".gnu_debuglink");
  ASSERT_NE(link, nullptr);
  ASSERT_FALSE(link->bytes.empty());
  EXPECT_STREQ(reinterpret_cast<const char*>(link->bytes.data()), "vyro_core.dll.debug");

  const std::vector<Section> debug = SectionsOf(ReadFile(path + L".debug"));
  EXPECT_NE(Find(debug, ".debug_info"), nullptr) << "no debug information beside the image";
}

TEST(VyroCoreDllTest, TheModuleCacheReadsTheBuildIdOfTheLoadedImage) {
  HMODULE dll = ::LoadLibraryW(DllPath().c_str());
  ASSERT_NE(dll, nullptr) << ::GetLastError();
  const auto entry = ::GetProcAddress(dll, "VyroGetSystemThunks");
  ASSERT_NE(entry, nullptr);
  {
    base::ModuleCache cache;
    const base::NativeModule* module =
        cache.GetModuleForAddress(reinterpret_cast<uintptr_t>(entry));
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->GetBaseAddress(), reinterpret_cast<uintptr_t>(dll));
    const std::string build_id = module->GetBuildId();
    EXPECT_EQ(build_id.size(), 33u) << build_id;  // 32 digits of GUID, age 1
    EXPECT_NE(build_id.find_first_not_of('0'), std::string::npos) << build_id;
    EXPECT_EQ(module->GetDebugBasename().value(), u"vyro_core.dll.debug");
  }
  // The library stays loaded: it is not made to be unloaded while its
  // threads and statics may be in use.
}

// A thread's exit first runs the foundation library's thread-local slot
// destructors, which may still allocate, and only then the allocator's
// thread cleanup.
TEST(VyroCoreDllTest, TlsCallbacksRunTheSlotDestructorsFirstAndTheAllocatorLast) {
  base::test::PeImageFile dll;
  ASSERT_TRUE(dll.Load(LinkedDllPath()));
  const std::vector<uint32_t> entries = dll.TlsCallbackEntryRvas();
  const uint32_t slot_destructors = dll.SymbolRva("vyro_base_tls_callback_entry");
  const uint32_t allocator = dll.SymbolRva("vyro_allocator_tls_callback_entry");
  ASSERT_NE(slot_destructors, 0u);
  ASSERT_NE(allocator, 0u);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries.front(), slot_destructors);
  EXPECT_EQ(entries.back(), allocator);
}

}  // namespace
}  // namespace vyro::core
