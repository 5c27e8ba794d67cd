// Setting an environment variable of the test process for a scope: the
// stub and the fake setup programs it starts read their settings from it.
// Test processes start their children through base/test/child_process.h.

#ifndef BREVAND_TEST_SCOPED_ENVIRONMENT_VARIABLE_H_
#define BREVAND_TEST_SCOPED_ENVIRONMENT_VARIABLE_H_

#include <string>

namespace brevand {
namespace test {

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

#endif  // BREVAND_TEST_SCOPED_ENVIRONMENT_VARIABLE_H_
