#include "brevand/test/fake_setup_record.h"

#include <windows.h>

namespace brevand {
namespace test {

FakeSetupRecord ReadFakeSetupRecord(const std::wstring& path) {
  FakeSetupRecord record;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return record;
  std::wstring text;
  wchar_t chunk[1024];
  DWORD read = 0;
  while (ReadFile(file, chunk, sizeof(chunk), &read, nullptr) && read > 0) {
    // ReadFile counts bytes, so a full chunk of 2048 bytes adds 1024 characters.
    text.append(chunk, read / sizeof(wchar_t));
  }
  CloseHandle(file);
  record.present = true;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    // A last line without a newline is still parsed.
    if (end == std::wstring::npos) end = text.size();
    const std::wstring line = text.substr(start, end - start);
    start = end + 1;
    // Only the first "=" separates, so "command_line=a.exe --x=1" keeps "a.exe --x=1" as its
    // value.
    const size_t equals = line.find(L'=');
    if (equals == std::wstring::npos) continue;
    const std::wstring key = line.substr(0, equals);
    const std::wstring value = line.substr(equals + 1);
    // Repeated "file" lines add up in their order; for the other keys the last line wins, and
    // unknown keys are skipped.
    if (key == L"command_line") record.command_line = value;
    else if (key == L"current_directory") record.current_directory = value;
    else if (key == L"module") record.module = value;
    else if (key == L"file") record.files.push_back(value);
    else if (key == L"archive_size") record.archive_size = value;
    else if (key == L"archive_hash") record.archive_hash = value;
  }
  return record;
}

}  // namespace test
}  // namespace brevand
