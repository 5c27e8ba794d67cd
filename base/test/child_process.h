// Runs a fixture program that sits beside the test executable, or any other
// program, and collects what a Windows parent sees of it: the whole 32-bit
// exit code, the text it wrote to its standard output and standard error
// and, when run as a debuggee, the text it sent to the debugger output.
//
// The one child-process runner of every test executable, the installer's
// included: those tests are built by the project's compiler like the rest,
// and only the installer image itself is built freestanding.
//
// Every run has a watchdog: a child that has not ended by the time limit is
// killed and the result says so.
#ifndef BASE_TEST_CHILD_PROCESS_H_
#define BASE_TEST_CHILD_PROCESS_H_

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace base::test {

struct ChildResult {
  // False when the child could not be started, or was killed after the time
  // limit.
  bool started = false;
  // Killed after the time limit.
  bool timed_out = false;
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

// How RunCommandLine starts a child and waits for it.
struct ChildOptions {
  // The child's working directory; the parent's when empty.
  std::wstring working_directory;
  // When false the child inherits no handle of the test process (its
  // standard handles are not redirected) and the output stays empty: for
  // programs whose handling of what they inherit, or of the children they
  // start in turn, is under test.
  bool capture_output = true;
  // How long the child may run before it is killed.
  DWORD timeout_ms = 60000;
};

// Runs the program at `executable` with `command_line` as its whole command
// line, exactly as written (its first argument included).
ChildResult RunCommandLine(const std::wstring& executable, const std::wstring& command_line,
                           const ChildOptions& options);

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
