/*
 * Saves the old value before setting the new one; the destructor passes null, which deletes the
 * variable, when none was recorded.
 */
#include "brevand/test/scoped_environment_variable.h"

#include <windows.h>

namespace brevand {
namespace test {

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const wchar_t* name,
                                                     const wchar_t* value)
    : name_(name) {
  wchar_t old[4096];
  // Zero comes back for an empty variable as well as a missing one, so the last error decides
  // between them.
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
  SetEnvironmentVariableW(name_.c_str(),
                          had_value_ ? old_value_.c_str() : nullptr);
}

}  // namespace test
}  // namespace brevand
