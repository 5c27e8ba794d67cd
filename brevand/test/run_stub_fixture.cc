// Runs an installer stub once and reports what happened:
//   run_stub.exe <stub.exe> [arguments for the stub...]
// The stub's setup program is expected to be the fake setup program, which
// records its command line in a file this runner names. Prints the setup
// program's command line and working directory, and the stub's exit code
// read whole with GetExitCodeProcess (the shell sees only 8 bits of it), and
// exits with that code.

#include <cstdio>
#include <string>

#include "brevand/test/fake_setup_writer.h"
#include "brevand/test/test_files.h"

namespace {

std::wstring Quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    return argument;
  }
  return L"\"" + argument + L"\"";
}

}  // namespace

int main() {
  using namespace brevand::test;
  const std::vector<std::wstring> arguments = Arguments();
  if (arguments.size() < 2) {
    std::fprintf(stderr, "usage: run_stub <stub.exe> [arguments...]\n");
    return 2;
  }
  wchar_t full[MAX_PATH * 4];
  if (!GetFullPathNameW(arguments[1].c_str(), MAX_PATH * 4, full, nullptr)) {
    std::fprintf(stderr, "run_stub: bad stub path\n");
    return 2;
  }
  const std::wstring stub(full);
  std::wstring command_line = L"\"" + stub + L"\"";
  for (size_t i = 2; i < arguments.size(); ++i) {
    command_line += L" " + Quoted(arguments[i]);
  }

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring record_path =
      std::wstring(temp) + L"brevand-run-stub-" +
      std::to_wstring(GetCurrentProcessId()) + L".txt";
  DeleteFileW(record_path.c_str());
  SetEnvironmentVariableW(kSetupRecordVariable, record_path.c_str());

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  std::wstring writable = command_line;
  if (!CreateProcessW(stub.c_str(), writable.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "run_stub: cannot start %s: error %lu\n",
                 Narrow(stub).c_str(), GetLastError());
    return 2;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);

  std::printf("stub: %s\n", Narrow(command_line).c_str());
  const FakeSetupRecord record = ReadFakeSetupRecord(record_path);
  DeleteFileW(record_path.c_str());
  if (record.present) {
    std::printf("setup command line: %s\n", Narrow(record.command_line).c_str());
    std::printf("setup working directory: %s\n",
                Narrow(record.current_directory).c_str());
  } else {
    std::printf("setup command line: (the setup program did not run)\n");
  }
  std::printf("exit code: %lu (0x%08lx)\n", exit_code, exit_code);
  return static_cast<int>(exit_code);
}
