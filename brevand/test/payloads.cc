#include "brevand/test/payloads.h"

#include <cwchar>

#include "brevand/test/fake_setup_record.h"
#include "brevand/test/test_files.h"
#include "gtest/gtest.h"

namespace brevand {
namespace test {

namespace {

std::string ReadOrFail(const std::wstring& path) {
  std::string bytes;
  EXPECT_TRUE(ReadBytes(path, &bytes)) << "cannot read " << Narrow(path);
  return bytes;
}

}  // namespace

std::string ArchiveBytes() {
  std::string bytes = "7z-standin:";
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>(i * 7 + 3));
  return bytes;
}

std::string FakeSetupProgram() {
  return ReadOrFail(TestDirectory() + L"fake_setup_fixture.exe");
}

std::string Cabinet(const std::wstring& name) {
  return ReadOrFail(TestDirectory() + L"brevand_payloads\\" + name);
}

std::string CabinetWithTruncatedLaterFile() {
  // Stored data keeps the setup program's bytes as they are, so the later
  // file's start is found by its image header.
  std::string cabinet = Cabinet(L"two_files_stored.cab");
  const size_t program = cabinet.find("This program cannot be run in DOS mode");
  EXPECT_NE(program, std::string::npos);
  if (program == std::string::npos) return cabinet;
  cabinet.resize(program + 4096);
  return cabinet;
}

std::string CabinetWithDamagedLaterFile() {
  std::string cabinet = Cabinet(L"two_files_mszip.cab");
  // The later file is far larger than the first, so the last quarter of the
  // cabinet is its compressed data.
  for (size_t i = cabinet.size() * 3 / 4; i < cabinet.size() - 64; i += 97) {
    cabinet[i] = static_cast<char>(cabinet[i] ^ 0x5A);
  }
  return cabinet;
}

std::string PatchForFakeSetup() {
  return std::string(kPatchMagic, kPatchMagicSize) + FakeSetupProgram();
}

std::wstring RecordedHash(const std::string& bytes) {
  wchar_t hash[32];
  std::swprintf(hash, 32, L"%016llx",
                static_cast<unsigned long long>(Fnv1a64(bytes.data(), bytes.size())));
  return hash;
}

}  // namespace test
}  // namespace brevand
