// What the fake setup programs of the tests record, and how the tests steer
// them: the environment variables they read and the record file they write.
//
// A record is UTF-16 text, one "key=value" per line:
//   command_line=<GetCommandLineW()>
//   current_directory=<GetCurrentDirectoryW()>, without a trailing backslash
//   module=<GetModuleFileNameW(nullptr)>
//   file=<name>|<size>         one line per file beside the program
//   archive_size=<bytes>       fake setup: the archive named by its switch
//   archive_hash=<FNV-1a 64>   in hexadecimal
// The fake previous setup program writes the new setup program named by
// "--new-setup-exe=" from the patch named by "--update-setup-exe=": a patch
// is kPatchMagic followed by the bytes of the new program.

#ifndef BREVAND_TEST_FAKE_SETUP_RECORD_H_
#define BREVAND_TEST_FAKE_SETUP_RECORD_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace brevand {
namespace test {

inline constexpr wchar_t kSetupRecordVariable[] = L"BREVAND_FAKE_SETUP_RECORD";
inline constexpr wchar_t kSetupExitCodeVariable[] = L"BREVAND_FAKE_SETUP_EXIT_CODE";
inline constexpr wchar_t kPreviousRecordVariable[] = L"BREVAND_FAKE_PREVIOUS_RECORD";
inline constexpr wchar_t kPreviousExitCodeVariable[] =
    L"BREVAND_FAKE_PREVIOUS_EXIT_CODE";
// "0": the fake previous setup program writes no new setup program.
inline constexpr wchar_t kPreviousWritesVariable[] = L"BREVAND_FAKE_PREVIOUS_WRITES";

inline constexpr char kPatchMagic[] = "BREVAND-TEST-PATCH\n";
inline constexpr size_t kPatchMagicSize = sizeof(kPatchMagic) - 1;

// The exit code of a fake previous setup program given a malformed patch.
inline constexpr unsigned long kBadPatchExitCode = 0xBADu;

inline uint64_t Fnv1a64(const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// A record as the tests read it.
struct FakeSetupRecord {
  bool present = false;
  std::wstring command_line;
  std::wstring current_directory;
  std::wstring module;
  std::vector<std::wstring> files;  // "name|size"
  std::wstring archive_size;
  std::wstring archive_hash;
};

// Reads the record at `path`; `present` is false when there is none.
FakeSetupRecord ReadFakeSetupRecord(const std::wstring& path);

}  // namespace test
}  // namespace brevand

#endif  // BREVAND_TEST_FAKE_SETUP_RECORD_H_
