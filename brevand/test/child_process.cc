/*
 * Runs child programs for tests and handles the environment variables that those children inherit.
 * RunChild waits for the child to end or kills it at the time limit, so no child it started is
 * still running when it returns. A variable set through ScopedEnvironmentVariable reaches a child
 * only if the object is alive when the child starts.
 */
#include "brevand/test/child_process.h"

#include <vector>

namespace brevand {
namespace test {

ChildResult RunChild(const std::wstring& program,
                     const std::wstring& command_line,
                     const std::wstring& current_directory, DWORD timeout_ms) {
  ChildResult result;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write to the command line it is given, so it gets a terminated copy that
  // can be modified.
  std::vector<wchar_t> writable(command_line.begin(), command_line.end());
  writable.push_back(0);
  if (!CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, FALSE,
                      0, nullptr,
                      current_directory.empty() ? nullptr
                                                : current_directory.c_str(),
                      &startup, &process)) {
    // exit_code is still 0 here, as it is after a timeout, so callers must look at started and
    // finished before they trust it.
    return result;
  }
  result.started = true;
  CloseHandle(process.hThread);
  if (WaitForSingleObject(process.hProcess, timeout_ms) == WAIT_OBJECT_0) {
    result.finished = true;
    GetExitCodeProcess(process.hProcess, &result.exit_code);
  } else {
    TerminateProcess(process.hProcess, 0xDEAD);
    // Termination is not immediate; waiting here ensures that the child is gone before the caller
    // goes on, for example to delete its files.
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  CloseHandle(process.hProcess);
  return result;
}

std::wstring EnvironmentValue(const wchar_t* name) {
  std::vector<wchar_t> value(32768);
  const DWORD length = GetEnvironmentVariableW(name, value.data(),
                                               static_cast<DWORD>(value.size()));
  // An unset, an empty and an oversized value all give an empty string, so callers cannot tell
  // them apart.
  if (length == 0 || length >= value.size()) return std::wstring();
  return std::wstring(value.data(), length);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const wchar_t* name,
                                                     const wchar_t* value)
    : name_(name) {
  wchar_t old[4096];
  const DWORD length = GetEnvironmentVariableW(name, old, 4096);
  if (length > 0 && length < 4096) {
    had_value_ = true;
    old_value_.assign(old, length);
  } else if (length == 0 && GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    had_value_ = true;  // an empty value
  }
  SetEnvironmentVariableW(name, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  // A null value removes the variable, which differs from setting it to an empty string.
  SetEnvironmentVariableW(name_.c_str(),
                          had_value_ ? old_value_.c_str() : nullptr);
}

}  // namespace test
}  // namespace brevand
