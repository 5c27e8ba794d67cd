// The deliverable image's own resources, read through the system's resource
// and version functions.

#include <windows.h>

#include <string>

#include "brevand/test/test_files.h"
#include "gtest/gtest.h"

namespace brevand {
namespace {

// Maps brevand.exe as data for each test, so its resources can be read without running its code.
// TestDirectory() must end with a separator, because the file name is appended to it directly.
class StubImageTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = test::TestDirectory() + L"brevand.exe";
    module_ = LoadLibraryExW(path_.c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  void TearDown() override {
    // A fatal assertion in SetUp does not keep TearDown from running, so module_ can still be null
    // here.
    if (module_) FreeLibrary(module_);
  }

  // Copies the bytes out of the mapped module, so the result does not depend on the mapping. A
  // missing resource gives an empty string, so callers check the size before they read a structure
  // from it.
  std::string Resource(const wchar_t* type, const wchar_t* name) {
    HRSRC info = FindResourceW(module_, name, type);
    if (!info) return std::string();
    HGLOBAL loaded = LoadResource(module_, info);
    const char* data = static_cast<const char*>(LockResource(loaded));
    return std::string(data, SizeofResource(module_, info));
  }

  std::wstring path_;
  HMODULE module_ = nullptr;
};

TEST_F(StubImageTest, ManifestAsksForNoElevationAndNamesItsSystems) {
  const std::string manifest = Resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty());
  for (const char* needle : {
           "level=\"asInvoker\"", "uiAccess=\"false\"",
           "name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
           "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
           "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
           "{e2011457-1546-43c5-a5fe-008deee3d3f0}",
           "<maxversiontested Id=\"10.0.18362.0\"/>"}) {
    EXPECT_NE(manifest.find(needle), std::string::npos) << needle;
  }
  size_t supported = 0;
  // Each search resumes one character past the last hit. Closing tags are not counted, because
  // their slash breaks the match. The expected 5 equals the number of identifiers looked for
  // above, so an extra entry fails the test too.
  for (size_t at = manifest.find("<supportedOS"); at != std::string::npos;
       at = manifest.find("<supportedOS", at + 1)) {
    ++supported;
  }
  EXPECT_EQ(supported, 5u);
}

#pragma pack(push, 2)
// Two-byte packing matches the layout of the resource: this header takes 6 bytes and an entry 14.
// With natural alignment the entry would be padded to 16 and the size check in the test would
// fail.
struct IconGroupHeader {
  WORD reserved;
  WORD type;
  WORD count;
};
struct IconGroupEntry {
  BYTE width;
  BYTE height;
  BYTE colours;
  BYTE reserved;
  WORD planes;
  WORD bits;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST_F(StubImageTest, IconGroup107HoldsOne32By32IconOf16Colours) {
  const std::string group = Resource(RT_GROUP_ICON, MAKEINTRESOURCEW(107));
  // 6 + 14 = 20 bytes is room for exactly one entry, and keeps both casts below inside the string.
  ASSERT_EQ(group.size(), sizeof(IconGroupHeader) + sizeof(IconGroupEntry));
  const auto* header = reinterpret_cast<const IconGroupHeader*>(group.data());
  const auto* entry =
      reinterpret_cast<const IconGroupEntry*>(group.data() + sizeof(*header));
  EXPECT_EQ(header->type, 1);
  EXPECT_EQ(header->count, 1);
  EXPECT_EQ(entry->width, 32);
  EXPECT_EQ(entry->height, 32);
  EXPECT_EQ(entry->colours, 16);
  const std::string icon = Resource(RT_ICON, MAKEINTRESOURCEW(entry->id));
  ASSERT_GE(icon.size(), sizeof(BITMAPINFOHEADER));
  const auto* bitmap = reinterpret_cast<const BITMAPINFOHEADER*>(icon.data());
  // 4 bits per pixel give the 2^4 = 16 colours that the group entry announces.
  EXPECT_EQ(bitmap->biBitCount, 4);
  EXPECT_EQ(bitmap->biWidth, 32);
}

TEST_F(StubImageTest, CarriesAVersionBlock) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path_.c_str(), &handle);
  ASSERT_GT(size, 0u);
  // VerQueryValueW returns pointers into this buffer, so it has to outlive `fixed` and `name`.
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(path_.c_str(), 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed),
                             &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  wchar_t* name = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(),
                             L"\\StringFileInfo\\040904b0\\OriginalFilename",
                             reinterpret_cast<void**>(&name), &length));
  EXPECT_EQ(std::wstring(name), L"brevand.exe");
}

}  // namespace
}  // namespace brevand
