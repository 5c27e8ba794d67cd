// Runs a fixture program that sits beside the test executable and collects
// what a Windows parent sees of it: the whole 32-bit exit code, the text it
// wrote to its standard output and standard error and, when run as a
// debuggee, the text it sent to the debugger output.
#ifndef BASE_TEST_CHILD_PROCESS_H_
#define BASE_TEST_CHILD_PROCESS_H_

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace base::test {

struct ChildResult {
  bool started = false;
  DWORD exit_code = 0;
  DWORD process_id = 0;
  // The id of the child's first thread.
  DWORD thread_id = 0;
  // Standard output and standard error, in the order written.
  std::string output;
  // Each OutputDebugString text, in order (debuggee runs only).
  std::vector<std::string> debug_output;
};

// The directory of the running test executable, with a trailing backslash.
std::wstring TestExecutableDirectory();

// Runs "<test executable directory>\<fixture>.exe <arguments>" and waits up
// to a minute for it to end.
ChildResult RunFixture(const std::wstring& fixture, const std::wstring& arguments);

// The same for the program at `executable`, started in `working_directory`
// (the parent's when empty).
ChildResult RunProgram(const std::wstring& executable, const std::wstring& arguments,
                       const std::wstring& working_directory);

// Sees each exception a debuggee raises other than a breakpoint, on the
// debugging thread while the debuggee is stopped, so that its memory can be
// read through `process`; the debuggee then handles the exception itself.
using DebuggeeExceptionObserver =
    std::function<void(HANDLE process, DWORD thread_id, const EXCEPTION_RECORD& record)>;

// Runs the fixture as a debuggee of this thread, collecting its debugger
// output besides everything RunFixture collects, and showing its exceptions
// to `on_exception` when given.
ChildResult RunFixtureUnderDebugger(const std::wstring& fixture, const std::wstring& arguments,
                                    const DebuggeeExceptionObserver& on_exception = nullptr);

}  // namespace base::test

#endif  // BASE_TEST_CHILD_PROCESS_H_
