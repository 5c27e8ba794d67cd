// Runs a fixture program that sits beside the test executable and collects
// what a Windows parent sees of it: the whole 32-bit exit code and the text
// it wrote to its standard output and standard error.
#ifndef BASE_TEST_CHILD_PROCESS_H_
#define BASE_TEST_CHILD_PROCESS_H_

#include <windows.h>

#include <string>

namespace base::test {

struct ChildResult {
  bool started = false;
  DWORD exit_code = 0;
  // Standard output and standard error, in the order written.
  std::string output;
};

// Runs "<test executable directory>\<fixture>.exe <arguments>" and waits up
// to a minute for it to end.
ChildResult RunFixture(const std::wstring& fixture, const std::wstring& arguments);

}  // namespace base::test

#endif  // BASE_TEST_CHILD_PROCESS_H_
