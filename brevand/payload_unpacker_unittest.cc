/*
 * Checks how resource names are sorted into slots and how resource bytes reach a file. The
 * classifier is called directly with made-up names and a four-byte resource, so no module with
 * real resources is needed. The file test writes into a scratch directory and covers one success
 * and one failure to create.
 */
#include "brevand/payload_unpacker.h"

#include <string>
#include <vector>

#include "brevand/test/test_files.h"
#include "gtest/gtest.h"

namespace brevand {
namespace {

struct ClassifyCase {
  const char* what;
  std::vector<std::wstring> names;  // in enumeration order
  DWORD error;
  size_t visited;  // names accepted before the stop (or all)
  const wchar_t* archive;
  const wchar_t* setup;
};

TEST(ClassifyPayloadResourceTest, SortsNamesIntoTheTwoSlots) {
  // The prefix of 5 and 254 more units make 259, which with the terminator is the longest name a
  // slot takes.
  const std::wstring long_name = L"SETUP" + std::wstring(254, L'X');  // 259
  const std::wstring too_long = long_name + L"X";                      // 260
  // Each case starts from an empty search. The long s (U+017F) has S as its Unicode capital, so
  // that case shows that only ASCII letters are folded.
  const ClassifyCase cases[] = {
      {"archive and setup", {L"TARVIX.7Z", L"SETUP.EXE"}, 0, 2, L"TARVIX.7Z",
       L"SETUP.EXE"},
      {"prefix folds A to Z", {L"tArViX", L"SeTuP"}, 0, 2, L"tArViX", L"SeTuP"},
      {"archive prefix wins", {L"TARVIXSETUP"}, 0, 1, L"TARVIXSETUP", L""},
      {"setup prefix only at the start", {L"SETUPTARVIX"}, 0, 1, L"",
       L"SETUPTARVIX"},
      {"neither prefix", {L"TARVIX.7Z", L"README"}, ERROR_INVALID_DATA, 1,
       L"TARVIX.7Z", L""},
      {"long s is not an s", {L"\u017FETUP"}, ERROR_INVALID_DATA, 0,
       L"", L""},
      {"second archive", {L"TARVIX.A", L"TARVIX.B"}, ERROR_DUP_NAME, 1,
       L"TARVIX.A", L""},
      {"second setup", {L"SETUP.A", L"SETUP.B"}, ERROR_DUP_NAME, 1, L"",
       L"SETUP.A"},
      {"name of 259 units", {long_name}, 0, 1, L"", long_name.c_str()},
      {"name of 260 units", {too_long}, ERROR_FILENAME_EXCED_RANGE, 0, L"", L""},
  };
  static const char kData[] = "data";
  for (const ClassifyCase& c : cases) {
    PayloadSearch search;
    size_t visited = 0;
    for (const std::wstring& name : c.names) {
      const VisitAnswer answer =
          ClassifyPayloadResource(&search, name.c_str(), {kData, 4});
      // The refused name is not counted: TARVIX.A followed by TARVIX.B gives visited 1.
      if (answer == VisitAnswer::kStop) break;
      ++visited;
    }
    EXPECT_EQ(search.error, c.error) << c.what;
    EXPECT_EQ(visited, c.visited) << c.what;
    EXPECT_EQ(std::wstring(search.archive_name), c.archive) << c.what;
    EXPECT_EQ(std::wstring(search.setup_name), c.setup) << c.what;
    // An empty expected name means the slot must have stayed free, with size 0.
    EXPECT_EQ(search.archive.size, c.archive[0] ? 4u : 0u) << c.what;
    EXPECT_EQ(search.setup.size, c.setup[0] ? 4u : 0u) << c.what;
  }
}

TEST(StoreResourceAsFileTest, WritesTheBytesOrLeavesNothing) {
  const std::wstring directory = test::ScratchDirectory();
  std::string bytes;
  // The pattern repeats every 251 bytes, out of step with power-of-two block sizes, so a shifted
  // or repeated block would show in the comparison.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i % 251));
  const std::wstring path = directory + L"stored.bin";
  ASSERT_TRUE(StoreResourceAsFile({bytes.data(), static_cast<DWORD>(bytes.size())},
                                  path.c_str()));
  std::string written;
  ASSERT_TRUE(test::ReadBytes(path, &written));
  EXPECT_TRUE(written == bytes);
  DeleteFileW(path.c_str());

  // The missing parent directory makes creation itself fail, before any byte is written.
  const std::wstring unreachable = directory + L"absent\\stored.bin";
  EXPECT_FALSE(StoreResourceAsFile({bytes.data(), 10}, unreachable.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace brevand
