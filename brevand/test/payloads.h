// The payload pieces the installer stub's tests pack into stub copies: a
// fake archive, the fake setup program, the gcab cabinets made by the build,
// cabinets corrupted from them, and patches for the fake previous setup
// program.

#ifndef BREVAND_TEST_PAYLOADS_H_
#define BREVAND_TEST_PAYLOADS_H_

#include <string>

namespace brevand {
namespace test {

// Bytes that stand in for the browser's archive; the stub never looks in.
std::string ArchiveBytes();

// The fake setup program.
std::string FakeSetupProgram();

// A cabinet made by the build (tests/brevand_payloads/<name>).
std::string Cabinet(const std::wstring& name);

// A two-file cabinet whose first file is whole and whose later file, the
// setup program, is cut short in the middle of its data.
std::string CabinetWithTruncatedLaterFile();

// A two-file cabinet whose later file's data has bytes changed.
std::string CabinetWithDamagedLaterFile();

// A patch from which the fake previous setup program builds the fake setup
// program.
std::string PatchForFakeSetup();

// The FNV-1a hash of `bytes` as the fake setup program records it.
std::wstring RecordedHash(const std::string& bytes);

}  // namespace test
}  // namespace brevand

#endif  // BREVAND_TEST_PAYLOADS_H_
