// A stand-in for the previously installed setup program of a patch run:
// records how it was started (see fake_setup_record.h), builds the new setup
// program named by "--new-setup-exe=" from the patch named by
// "--update-setup-exe=", and exits with the code the tests chose.

#include "brevand/test/fake_setup_writer.h"

int main() {
  using namespace brevand::test;
  const std::vector<std::wstring> arguments = Arguments();
  WriteRecord(kPreviousRecordVariable, CommonRecordLines());

  if (EnvironmentValue(kPreviousWritesVariable) != L"0") {
    std::string patch;
    if (!ReadWholeFile(SwitchValue(arguments, L"update-setup-exe"), &patch) ||
        patch.compare(0, kPatchMagicSize, kPatchMagic) != 0) {
      return static_cast<int>(kBadPatchExitCode);
    }
    HANDLE file = CreateFileW(SwitchValue(arguments, L"new-setup-exe").c_str(),
                              GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return static_cast<int>(kBadPatchExitCode);
    DWORD written = 0;
    WriteFile(file, patch.data() + kPatchMagicSize,
              static_cast<DWORD>(patch.size() - kPatchMagicSize), &written,
              nullptr);
    CloseHandle(file);
  }
  return static_cast<int>(ExitCodeFrom(kPreviousExitCodeVariable));
}
