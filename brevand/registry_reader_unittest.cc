/*
 * Runs the string readers against real registry values below test roots. The first test stores raw
 * bytes, because ordinary string writes would not produce missing terminators or odd sizes. The
 * others cover refused types, missing values and reading by subkey path.
 */
#include "brevand/registry_reader.h"

#include <string>

#include "brevand/test/product_registry.h"
#include "gtest/gtest.h"

namespace brevand {
namespace {

class RegistryReaderTest : public testing::Test {
 protected:
  void SetUp() override { key_ = roots_.ProductKey(RegistryRoot::kCurrentUser); }

  test::TestRegistryRoots roots_;
  HKEY key_ = nullptr;
};

// The count decides whether the terminator is included: 4 units of L"abc" give 8 bytes with it, 3
// units give 6 bytes without.
std::string Bytes(const wchar_t* units, size_t count) {
  return std::string(reinterpret_cast<const char*>(units),
                     count * sizeof(wchar_t));
}

// The odd-size case stores 5 bytes: 5 / 2 is 2 units, the last is not 0, and the terminator
// written at index 2 replaces the stray byte.
TEST_F(RegistryReaderTest, ReadsStringsIntoFixedBuffers) {
  struct Case {
    const char* what;
    std::string data;  // stored as REG_SZ exactly
    size_t capacity;
    DWORD error;
    const wchar_t* text;  // on success
  } cases[] = {
      {"terminated", Bytes(L"abc", 4), 10, 0, L"abc"},
      {"terminated, exact fit", Bytes(L"abc", 4), 4, 0, L"abc"},
      {"terminated, too long", Bytes(L"abcd", 5), 4, ERROR_MORE_DATA, nullptr},
      {"unterminated gets a terminator", Bytes(L"abc", 3), 4, 0, L"abc"},
      {"unterminated, filling the buffer", Bytes(L"abcd", 4), 4,
       ERROR_MORE_DATA, nullptr},
      {"empty", std::string(), 4, 0, L""},
      {"one byte", std::string("a", 1), 4, 0, L""},
      {"odd size drops the half unit", Bytes(L"ab", 2) + "c", 4, 0, L"ab"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(test::WriteRawString(key_, L"v", c.data)) << c.what;
    wchar_t buffer[16];
    // The filler makes a missing terminator visible, since the text would then run on into #
    // characters.
    for (wchar_t& unit : buffer) unit = L'#';
    EXPECT_EQ(ReadRegString(key_, L"v", buffer, c.capacity), c.error) << c.what;
    if (c.error == 0) {
      EXPECT_EQ(std::wstring(buffer), c.text) << c.what;
    }
  }
}

TEST_F(RegistryReaderTest, RefusesOtherValueTypesAndMissingValues) {
  wchar_t buffer[16];
  ASSERT_TRUE(test::WriteDword(key_, L"number", 0));
  EXPECT_EQ(ReadRegString(key_, L"number", buffer, 16),
            static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // REG_EXPAND_SZ also holds text, but it is refused rather than returned with its variables
  // unexpanded.
  const wchar_t expandable[] = L"%WINDIR%";
  ASSERT_EQ(RegSetValueExW(key_, L"expandable", 0, REG_EXPAND_SZ,
                           reinterpret_cast<const BYTE*>(expandable),
                           sizeof(expandable)),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadRegString(key_, L"expandable", buffer, 16),
            static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(ReadRegString(key_, L"absent", buffer, 16),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryReaderTest, ReadsAtASubkeyPath) {
  ASSERT_TRUE(test::WriteString(key_, L"name", L"value"));
  const HKEY root = roots_.Root(RegistryRoot::kCurrentUser);
  wchar_t buffer[16];
  // The value was written through key_, so this also relies on key_ being the Software\Vantorel
  // key below the same root.
  EXPECT_TRUE(ReadRegStringAt(root, L"Software\\Vantorel", L"name", buffer, 16));
  EXPECT_EQ(std::wstring(buffer), L"value");
  // L"value" needs 6 units with its terminator, so a capacity of 3 fails.
  EXPECT_FALSE(ReadRegStringAt(root, L"Software\\Vantorel", L"name", buffer, 3));
  EXPECT_FALSE(ReadRegStringAt(root, L"Software\\Absent", L"name", buffer, 16));
}

}  // namespace
}  // namespace brevand
