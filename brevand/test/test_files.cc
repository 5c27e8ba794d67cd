/*
 * Wraps the Win32 file calls and reports failure through return values, not test assertions, so
 * programs without a test framework can link it. The directory paths it hands out end in a
 * backslash, ready for a name to be appended. ListDirectory marks subdirectories the same way, and
 * RemoveTree strips that mark before it recurses.
 */
#include "brevand/test/test_files.h"

#include <windows.h>

#include <algorithm>

namespace brevand {
namespace test {

namespace {

std::wstring WithBackslash(std::wstring path) {
  if (path.empty() || path.back() != L'\\') path += L'\\';
  return path;
}

}  // namespace

std::wstring ModulePath() {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return std::wstring(path, length);
}

std::wstring TestDirectory() {
  const std::wstring module = ModulePath();
  // The + 1 keeps the backslash; with none found, npos + 1 wraps to 0 and the result is empty.
  return module.substr(0, module.rfind(L'\\') + 1);
}

std::wstring ScratchDirectory() {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, path);
  return WithBackslash(std::wstring(path, length));
}

bool ReadBytes(const std::wstring& path, std::string* bytes) {
  // Without FILE_SHARE_WRITE the open fails while another handle has the file open for writing;
  // `*bytes` is then left unchanged.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bytes->clear();
  char chunk[65536];
  DWORD read = 0;
  while (ReadFile(file, chunk, sizeof(chunk), &read, nullptr) && read > 0) {
    bytes->append(chunk, read);
  }
  CloseHandle(file);
  return true;
}

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // A short write counts as failure too.
  const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                            &written, nullptr) &&
                  written == bytes.size();
  CloseHandle(file);
  return ok;
}

bool FileExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would pass
  // as a directory.
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::vector<std::wstring> ListDirectory(const std::wstring& directory) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search =
      FindFirstFileW((WithBackslash(directory) + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                        ? name + L"\\"
                        : name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  // The search order depends on the file system; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

bool RemoveTree(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    // Windows refuses to delete a read-only file, so the attribute is cleared first.
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return DeleteFileW(path.c_str()) != FALSE;
  }
  // A junction or directory link is removed itself, without descending into its target.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    for (const std::wstring& name : ListDirectory(path)) {
      std::wstring child = WithBackslash(path) + name;
      if (!child.empty() && child.back() == L'\\') child.pop_back();
      // The result can be ignored: a child that survives makes RemoveDirectoryW fail below, since
      // the directory is not empty.
      RemoveTree(child);
    }
  }
  std::wstring directory = path;
  if (directory.size() > 3 && directory.back() == L'\\') directory.pop_back();
  return RemoveDirectoryW(directory.c_str()) != FALSE;
}

bool MakeDirectories(const std::wstring& path) {
  std::wstring directory = path;
  if (directory.size() > 3 && directory.back() == L'\\') directory.pop_back();
  if (DirectoryExists(directory)) return true;
  const size_t slash = directory.rfind(L'\\');
  // Stops at the drive root: "C:\a\b" recurses to "C:\a", whose backslash is at index 2, so "C:"
  // is not tried.
  if (slash != std::wstring::npos && slash > 2 &&
      !MakeDirectories(directory.substr(0, slash))) {
    return false;
  }
  // The second test accepts a directory that another process created after the check above.
  return CreateDirectoryW(directory.c_str(), nullptr) ||
         GetLastError() == ERROR_ALREADY_EXISTS;
}

// A path already `length` units or longer gains at most its missing backslash.
std::wstring PadDirectory(const std::wstring& path, size_t length) {
  std::wstring padded = WithBackslash(path);
  while (padded.size() < length) {
    // Each component is at most 100 units and its backslash.
    const size_t room = length - padded.size();
    // From "C:\t\" (5 units) to 107: room is 102, so 100 letters and a backslash make 106; then
    // room is 1, name is 0, and one inserted letter makes 107.
    const size_t name = std::min<size_t>(room - 1, 100);
    if (name == 0) {
      // One unit left: lengthen the last component instead.
      padded.insert(padded.size() - 1, L"p");
      continue;
    }
    padded += std::wstring(name, L'p') + L"\\";
  }
  return padded;
}

std::string Narrow(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr,
                                       0, nullptr, nullptr);
  // With -1 as input length, `size` counts the terminator: "ab" gives 3, and `out` holds 2.
  // Conversion stops at the first null in `text`.
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) {
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size,
                        nullptr, nullptr);
  }
  return out;
}

}  // namespace test
}  // namespace brevand
