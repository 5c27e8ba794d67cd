#include "base/win/registry.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/test/scratch_registry_key.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

class RegistryKeyTest : public testing::Test {
 protected:
  void OpenScratch(RegistryKey* key) {
    ASSERT_EQ(key->Open(scratch_.root(), scratch_.path().c_str(), KEY_QUERY_VALUE),
              ERROR_SUCCESS);
  }

  test::ScratchRegistryKey scratch_;
};

TEST_F(RegistryKeyTest, ReadValueDWTypesAndSizes) {
  const uint8_t four[] = {1, 2, 3, 4};
  const uint8_t two[] = {1, 2};
  const uint64_t qword = 0x1122334455667788;
  const uint32_t short_qword = 7;
  scratch_.SetDword(L"dword", 0x89ABCDEF);
  scratch_.SetRaw(L"binary4", REG_BINARY, four, sizeof(four));
  scratch_.SetRaw(L"binary2", REG_BINARY, two, sizeof(two));
  scratch_.SetRaw(L"qword8", REG_QWORD, &qword, sizeof(qword));
  scratch_.SetRaw(L"qword4", REG_QWORD, &short_qword, sizeof(short_qword));
  scratch_.SetText(L"text4", L"a");  // 'a' and the NUL: 4 bytes
  scratch_.SetRaw(L"dword_big_endian", REG_DWORD_BIG_ENDIAN, four, sizeof(four));

  struct Case {
    const wchar_t* name;
    LONG result;
    DWORD value;  // when the read succeeds
  };
  const Case cases[] = {
      {L"dword", ERROR_SUCCESS, 0x89ABCDEF},
      {L"binary4", ERROR_SUCCESS, 0x04030201},
      {L"binary2", ERROR_CANTREAD, 0},
      // Eight bytes do not fit the 4-byte buffer: the query itself fails.
      {L"qword8", ERROR_MORE_DATA, 0},
      {L"qword4", ERROR_CANTREAD, 0},
      {L"text4", ERROR_CANTREAD, 0},
      {L"dword_big_endian", ERROR_CANTREAD, 0},
      {L"missing", ERROR_FILE_NOT_FOUND, 0},
  };
  RegistryKey key;
  OpenScratch(&key);
  for (const Case& c : cases) {
    DWORD out = 0xDEADBEEF;
    EXPECT_EQ(key.ReadValueDW(c.name, &out), c.result) << c.name;
    EXPECT_EQ(out, c.result == ERROR_SUCCESS ? c.value : 0xDEADBEEF) << c.name;
  }
}

TEST_F(RegistryKeyTest, ReadValueTextForms) {
  ::SetEnvironmentVariableW(L"VYRO_REGISTRY_TEST_DIR", L"C:\\scratch");
  scratch_.SetText(L"plain", L"hello");
  scratch_.SetText(L"empty", L"");
  scratch_.SetText(L"unicode", L"gr\u00fc\u00df \U0001F600");
  // Stored without a terminator: the text is the stored data.
  scratch_.SetRaw(L"unterminated", REG_SZ, L"abc", 3 * sizeof(wchar_t));
  // An embedded NUL ends the text.
  scratch_.SetRaw(L"embedded", REG_SZ, L"ab\0cd", 6 * sizeof(wchar_t));
  // A trailing odd byte is not a unit of the text.
  scratch_.SetRaw(L"odd", REG_SZ, L"xy", 3);
  scratch_.SetText(L"expand", L"%VYRO_REGISTRY_TEST_DIR%\\file", REG_EXPAND_SZ);
  scratch_.SetText(L"expand_unknown", L"%VYRO_REGISTRY_NO_SUCH_VAR%", REG_EXPAND_SZ);
  scratch_.SetText(L"plain_not_expanded", L"%VYRO_REGISTRY_TEST_DIR%");
  scratch_.SetRaw(L"expand_unterminated", REG_EXPAND_SZ, L"%VYRO_REGISTRY_TEST_DIR%",
                  24 * sizeof(wchar_t));
  scratch_.SetDword(L"dword", 1);
  scratch_.SetRaw(L"multi", REG_MULTI_SZ, L"a\0b\0", 5 * sizeof(wchar_t));

  struct Case {
    const wchar_t* name;
    LONG result;
    std::wstring text;  // when the read succeeds
  };
  const Case cases[] = {
      {L"plain", ERROR_SUCCESS, L"hello"},
      {L"empty", ERROR_SUCCESS, L""},
      {L"unicode", ERROR_SUCCESS, L"gr\u00fc\u00df \U0001F600"},
      {L"unterminated", ERROR_SUCCESS, L"abc"},
      {L"embedded", ERROR_SUCCESS, L"ab"},
      {L"odd", ERROR_SUCCESS, L"x"},
      {L"expand", ERROR_SUCCESS, L"C:\\scratch\\file"},
      {L"expand_unknown", ERROR_SUCCESS, L"%VYRO_REGISTRY_NO_SUCH_VAR%"},
      {L"plain_not_expanded", ERROR_SUCCESS, L"%VYRO_REGISTRY_TEST_DIR%"},
      {L"expand_unterminated", ERROR_SUCCESS, L"C:\\scratch"},
      {L"dword", ERROR_CANTREAD, L""},
      {L"multi", ERROR_CANTREAD, L""},
      {L"missing", ERROR_FILE_NOT_FOUND, L""},
  };
  RegistryKey key;
  OpenScratch(&key);
  for (const Case& c : cases) {
    std::wstring out = L"untouched";
    EXPECT_EQ(key.ReadValue(c.name, &out), c.result) << c.name;
    EXPECT_EQ(out, c.result == ERROR_SUCCESS ? c.text : L"untouched") << c.name;
  }
  ::SetEnvironmentVariableW(L"VYRO_REGISTRY_TEST_DIR", nullptr);
}

TEST_F(RegistryKeyTest, ReadValueSizeLimits) {
  ::SetEnvironmentVariableW(L"VYRO_REGISTRY_TEST_LONG", std::wstring(600, L'v').c_str());
  const std::wstring fits(1023, L'f');  // 1024 units with the NUL: 2048 bytes
  scratch_.SetText(L"fits", fits);
  scratch_.SetText(L"one_over", std::wstring(1024, L'o'));
  scratch_.SetText(L"long", std::wstring(1500, L'l'));
  // Short as stored, too long once expanded (2 x 600 + NUL units).
  scratch_.SetText(L"expands_too_long", L"%VYRO_REGISTRY_TEST_LONG%%VYRO_REGISTRY_TEST_LONG%",
                   REG_EXPAND_SZ);
  // Exactly 1024 units with its NUL after expansion.
  scratch_.SetText(L"expands_to_limit", L"%VYRO_REGISTRY_TEST_LONG%" + std::wstring(423, L'e'),
                   REG_EXPAND_SZ);

  RegistryKey key;
  OpenScratch(&key);
  std::wstring out;
  EXPECT_EQ(key.ReadValue(L"fits", &out), ERROR_SUCCESS);
  EXPECT_EQ(out, fits);
  out = L"untouched";
  EXPECT_EQ(key.ReadValue(L"one_over", &out), ERROR_MORE_DATA);
  EXPECT_EQ(key.ReadValue(L"long", &out), ERROR_MORE_DATA);
  EXPECT_EQ(key.ReadValue(L"expands_too_long", &out), ERROR_MORE_DATA);
  EXPECT_EQ(out, L"untouched");
  EXPECT_EQ(key.ReadValue(L"expands_to_limit", &out), ERROR_SUCCESS);
  EXPECT_EQ(out, std::wstring(600, L'v') + std::wstring(423, L'e'));
  ::SetEnvironmentVariableW(L"VYRO_REGISTRY_TEST_LONG", nullptr);
}

TEST_F(RegistryKeyTest, FailedOpenKeepsTheHeldKey) {
  scratch_.SetDword(L"dword", 42);
  RegistryKey key;
  EXPECT_FALSE(key.Valid());
  OpenScratch(&key);
  const HKEY held = key.Handle();
  ASSERT_NE(held, nullptr);

  const std::wstring missing = scratch_.path() + L"\\no such key";
  EXPECT_EQ(key.Open(scratch_.root(), missing.c_str(), KEY_QUERY_VALUE), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key.Handle(), held);
  DWORD value = 0;
  EXPECT_EQ(key.ReadValueDW(L"dword", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 42u);

  // A successful open replaces the key and records the view bits only.
  ASSERT_EQ(key.Open(scratch_.root(), scratch_.path().c_str(),
                     KEY_QUERY_VALUE | KEY_WOW64_64KEY),
            ERROR_SUCCESS);
  EXPECT_EQ(key.wow64_access(), static_cast<REGSAM>(KEY_WOW64_64KEY));
  EXPECT_EQ(key.ReadValueDW(L"dword", &value), ERROR_SUCCESS);
  ASSERT_EQ(key.Open(scratch_.root(), scratch_.path().c_str(),
                     KEY_QUERY_VALUE | KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  EXPECT_EQ(key.wow64_access(), static_cast<REGSAM>(KEY_WOW64_32KEY));
}

TEST_F(RegistryKeyTest, CloseReleasesKeyAndWatcher) {
  struct Watcher : RegistryKey::Watcher {
    explicit Watcher(int* deleted) : deleted(deleted) {}
    ~Watcher() override { ++*deleted; }
    int* deleted;
  };
  int deleted = 0;
  {
    RegistryKey key;
    ASSERT_EQ(key.Open(scratch_.root(), scratch_.path().c_str(),
                       KEY_QUERY_VALUE | KEY_WOW64_64KEY),
              ERROR_SUCCESS);
    key.set_watcher(std::make_unique<Watcher>(&deleted));
    key.Close();
    EXPECT_EQ(deleted, 1);
    EXPECT_FALSE(key.Valid());
    EXPECT_EQ(key.wow64_access(), 0u);
    DWORD value = 0;
    EXPECT_EQ(key.ReadValueDW(L"dword", &value), ERROR_INVALID_HANDLE);
    key.Close();  // closing a closed key does nothing
    key.set_watcher(std::make_unique<Watcher>(&deleted));
  }
  // Destruction closes too.
  EXPECT_EQ(deleted, 2);
}

}  // namespace
}  // namespace base::win
