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
    if (!ReadBytes(SwitchValue(arguments, L"update-setup-exe"), &patch) ||
        patch.compare(0, kPatchMagicSize, kPatchMagic) != 0) {
      return static_cast<int>(kBadPatchExitCode);
    }
    if (!WriteBytes(SwitchValue(arguments, L"new-setup-exe"),
                    patch.substr(kPatchMagicSize))) {
      return static_cast<int>(kBadPatchExitCode);
    }
  }
  return static_cast<int>(ExitCodeFrom(kPreviousExitCodeVariable));
}
