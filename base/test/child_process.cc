#include "base/test/child_process.h"

#include "base/win/scoped_handle.h"

namespace base::test {

namespace {

std::wstring TestExecutableDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path, length);
  const size_t slash = directory.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : directory.substr(0, slash + 1);
}

}  // namespace

ChildResult RunFixture(const std::wstring& fixture, const std::wstring& arguments) {
  ChildResult result;
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return result;
  win::ScopedHandle reader(read_end);
  win::ScopedHandle writer(write_end);
  ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
  win::ScopedHandle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, &inheritable,
                                             OPEN_EXISTING, 0, nullptr));

  const std::wstring executable = TestExecutableDirectory() + fixture + L".exe";
  std::wstring command_line = L"\"" + executable + L"\" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_input.get();
  startup.hStdOutput = writer.get();
  startup.hStdError = writer.get();
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &startup, &process)) {
    return result;
  }
  result.started = true;
  win::ScopedHandle process_handle(process.hProcess);
  win::ScopedHandle thread_handle(process.hThread);
  // Only the child holds the write end now, so reading ends when it exits.
  writer.Close();

  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(reader.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    result.output.append(buffer, read);
  }
  if (::WaitForSingleObject(process_handle.get(), 60000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process_handle.get(), 1);
    result.started = false;
    return result;
  }
  ::GetExitCodeProcess(process_handle.get(), &result.exit_code);
  return result;
}

}  // namespace base::test
