// Starting a program from a test and reading its whole 32-bit exit code.

#ifndef BREVAND_TEST_CHILD_PROCESS_H_
#define BREVAND_TEST_CHILD_PROCESS_H_

#include <windows.h>

#include <string>

namespace brevand {
namespace test {

struct ChildResult {
  bool started = false;
  bool finished = false;  // false: killed after the time limit
  DWORD exit_code = 0;
};

// Starts `program` with the raw `command_line` (its first argument included)
// in `current_directory` and the test's environment, and waits up to
// `timeout_ms`.
ChildResult RunChild(const std::wstring& program,
                     const std::wstring& command_line,
                     const std::wstring& current_directory,
                     DWORD timeout_ms = 60000);

// The value of an environment variable of the test process; empty when unset.
std::wstring EnvironmentValue(const wchar_t* name);

// Sets an environment variable of the test process for its lifetime, and
// puts back what was there.
class ScopedEnvironmentVariable {
 public:
  // A null `value` removes the variable.
  ScopedEnvironmentVariable(const wchar_t* name, const wchar_t* value);
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;
  ~ScopedEnvironmentVariable();

 private:
  std::wstring name_;
  bool had_value_ = false;
  std::wstring old_value_;
};

}  // namespace test
}  // namespace brevand

#endif  // BREVAND_TEST_CHILD_PROCESS_H_
