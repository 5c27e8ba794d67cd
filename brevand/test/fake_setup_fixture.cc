// A stand-in for the browser's setup program: records how it was started (see
// fake_setup_record.h), including the size and hash of the archive its
// switch names, and exits with the code the tests chose.

#include <cstdio>

#include "brevand/test/fake_setup_writer.h"

int main() {
  using namespace brevand::test;
  const std::vector<std::wstring> arguments = Arguments();
  std::wstring archive = SwitchValue(arguments, L"install-archive");
  if (archive.empty()) archive = SwitchValue(arguments, L"uncompressed-archive");

  std::wstring text = CommonRecordLines();
  std::string bytes;
  if (!archive.empty() && ReadBytes(archive, &bytes)) {
    wchar_t hash[32];
    std::swprintf(hash, 32, L"%016llx",
                  static_cast<unsigned long long>(Fnv1a64(bytes.data(), bytes.size())));
    text += L"archive_size=" + std::to_wstring(bytes.size()) + L"\n";
    text += L"archive_hash=" + std::wstring(hash) + L"\n";
  }
  WriteRecord(kSetupRecordVariable, text);
  return static_cast<int>(ExitCodeFrom(kSetupExitCodeVariable));
}
