// File helpers of the installer stub's tests and of the fixture programs
// they start: where the test programs and payloads are, and reading,
// writing, listing and removing files.

#ifndef BREVAND_TEST_TEST_FILES_H_
#define BREVAND_TEST_TEST_FILES_H_

#include <string>
#include <vector>

namespace brevand {
namespace test {

// The path of the running executable.
std::wstring ModulePath();

// The directory of the running test executable, with a trailing backslash:
// the fixture programs, the stub copy and the payloads are found there.
std::wstring TestDirectory();

// The current directory with a trailing backslash (a scratch directory of
// its own for each test shard).
std::wstring ScratchDirectory();

bool ReadBytes(const std::wstring& path, std::string* bytes);
bool WriteBytes(const std::wstring& path, const std::string& bytes);
bool FileExists(const std::wstring& path);
bool DirectoryExists(const std::wstring& path);

// The names in `directory` (no "." or ".."), sorted; directories end in "\".
std::vector<std::wstring> ListDirectory(const std::wstring& directory);

// Removes `path` and everything below it; true when it is gone.
bool RemoveTree(const std::wstring& path);

// Creates `path` and its missing parents.
bool MakeDirectories(const std::wstring& path);

// `path` (ending in a backslash or not) extended with nested directories
// until it is exactly `length` units long, ending in a backslash.
std::wstring PadDirectory(const std::wstring& path, size_t length);

std::string Narrow(const std::wstring& text);

}  // namespace test
}  // namespace brevand

#endif  // BREVAND_TEST_TEST_FILES_H_
