// The part of the fake setup programs that writes their record (see
// fake_setup_record.h) and reads their steering variables. Each fake program
// is its one source file with this header, linked with test_files.cc for the
// file helpers it shares with the tests.

#ifndef BREVAND_TEST_FAKE_SETUP_WRITER_H_
#define BREVAND_TEST_FAKE_SETUP_WRITER_H_

#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <string>
#include <vector>

#include "brevand/test/fake_setup_record.h"
#include "brevand/test/test_files.h"

namespace brevand {
namespace test {

inline std::wstring EnvironmentValue(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD length = GetEnvironmentVariableW(name, value, 1024);
  if (length == 0 || length >= 1024) return std::wstring();
  return std::wstring(value, length);
}

// The exit code named by `variable` (decimal or 0x-hexadecimal), else 0.
inline DWORD ExitCodeFrom(const wchar_t* variable) {
  const std::wstring text = EnvironmentValue(variable);
  if (text.empty()) return 0;
  return static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 0));
}

inline std::vector<std::wstring> Arguments() {
  std::vector<std::wstring> arguments;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
  LocalFree(argv);
  return arguments;
}

// The value of "--<name>=value" among the arguments, or empty.
inline std::wstring SwitchValue(const std::vector<std::wstring>& arguments,
                                const std::wstring& name) {
  const std::wstring prefix = L"--" + name + L"=";
  for (const std::wstring& argument : arguments) {
    if (argument.compare(0, prefix.size(), prefix) == 0) {
      return argument.substr(prefix.size());
    }
  }
  return std::wstring();
}

// The record lines every fake program writes: its command line, current
// directory, path and the files beside it.
inline std::wstring CommonRecordLines() {
  std::wstring text;
  text += L"command_line=" + std::wstring(GetCommandLineW()) + L"\n";
  wchar_t current[MAX_PATH * 4];
  DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, current);
  std::wstring directory(current, length);
  if (directory.size() > 3 && directory.back() == L'\\') directory.pop_back();
  text += L"current_directory=" + directory + L"\n";
  const std::wstring module = ModulePath();
  text += L"module=" + module + L"\n";
  const std::wstring own_directory = TestDirectory();
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((own_directory + L"*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      const unsigned long long size =
          (static_cast<unsigned long long>(found.nFileSizeHigh) << 32) |
          found.nFileSizeLow;
      text += L"file=" + std::wstring(found.cFileName) + L"|" +
              std::to_wstring(size) + L"\n";
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  return text;
}

// Writes `text` as UTF-16 to the file named by `variable`, when it names
// one.
inline void WriteRecord(const wchar_t* variable, const std::wstring& text) {
  const std::wstring path = EnvironmentValue(variable);
  if (path.empty()) return;
  WriteBytes(path, std::string(reinterpret_cast<const char*>(text.data()),
                               text.size() * sizeof(wchar_t)));
}

}  // namespace test
}  // namespace brevand

#endif  // BREVAND_TEST_FAKE_SETUP_WRITER_H_
