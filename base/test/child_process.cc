#include "base/test/child_process.h"

#include <thread>

#include "base/win/scoped_handle.h"

namespace base::test {

namespace {

constexpr DWORD kChildTimeoutMs = 60000;

// The child's end of its output pipe and of a null input, and the parent's
// end that collects what the child writes.
struct ChildPipes {
  bool Create() {
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return false;
    reader.Set(read_end);
    writer.Set(write_end);
    ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
    null_input.Set(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, &inheritable,
                                 OPEN_EXISTING, 0, nullptr));
    return true;
  }

  win::ScopedHandle reader;
  win::ScopedHandle writer;
  win::ScopedHandle null_input;
};

// The command line of `executable` given `arguments`.
std::wstring CommandLineOf(const std::wstring& executable, const std::wstring& arguments) {
  return L"\"" + executable + L"\" " + arguments;
}

// The handles of a started child.
struct StartedChild {
  win::ScopedHandle process;
  win::ScopedHandle thread;
};

// Starts the child with its standard handles on `pipes` (none inherited
// without pipes) and records its ids in `result`; closes the parent's copy
// of the write end so that reading ends when the child exits.
bool StartChild(const std::wstring& executable, std::wstring command_line,
                const std::wstring& working_directory, DWORD creation_flags,
                ChildPipes* pipes, ChildResult& result, StartedChild& child) {
  PROCESS_INFORMATION process = {};
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  if (pipes) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = pipes->null_input.get();
    startup.hStdOutput = pipes->writer.get();
    startup.hStdError = pipes->writer.get();
  }
  // Under a heavily loaded Wine a start can fail once for want of
  // resources; a missing program fails every time.
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    if (attempt > 0) ::Sleep(100);
    started = ::CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr,
                               pipes ? TRUE : FALSE, creation_flags, nullptr,
                               working_directory.empty() ? nullptr : working_directory.c_str(),
                               &startup, &process);
    if (!started && ::GetLastError() == ERROR_FILE_NOT_FOUND) break;
  }
  if (pipes) pipes->writer.Close();
  if (!started) return false;
  result.started = true;
  result.process_id = process.dwProcessId;
  result.thread_id = process.dwThreadId;
  child.process.Set(process.hProcess);
  child.thread.Set(process.hThread);
  return true;
}

void ReadAll(HANDLE reader, std::string* output) {
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(reader, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    output->append(buffer, read);
  }
}

// The text of one OUTPUT_DEBUG_STRING_EVENT, read from the debuggee.
std::string ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info) {
  if (info.fUnicode || info.nDebugStringLength == 0) return std::string();
  std::string text(info.nDebugStringLength, '\0');
  SIZE_T read = 0;
  if (!::ReadProcessMemory(process, info.lpDebugStringData, text.data(), text.size(), &read)) {
    return std::string();
  }
  text.resize(read);
  // The length counts the terminating NUL.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace

std::wstring TestExecutableDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path, length);
  const size_t slash = directory.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : directory.substr(0, slash + 1);
}

ChildResult RunFixture(const std::wstring& fixture, const std::wstring& arguments) {
  return RunProgram(TestExecutableDirectory() + fixture + L".exe", arguments, std::wstring());
}

ChildResult RunProgram(const std::wstring& executable, const std::wstring& arguments,
                       const std::wstring& working_directory) {
  ChildOptions options;
  options.working_directory = working_directory;
  return RunCommandLine(executable, CommandLineOf(executable, arguments), options);
}

ChildResult RunCommandLine(const std::wstring& executable, const std::wstring& command_line,
                           const ChildOptions& options) {
  ChildResult result;
  ChildPipes pipes;
  if (options.capture_output && !pipes.Create()) return result;
  StartedChild child;
  if (!StartChild(executable, command_line, options.working_directory, 0,
                  options.capture_output ? &pipes : nullptr, result, child)) {
    return result;
  }
  const HANDLE process = child.process.get();

  if (options.capture_output) ReadAll(pipes.reader.get(), &result.output);
  if (::WaitForSingleObject(process, options.timeout_ms) != WAIT_OBJECT_0) {
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, INFINITE);
    result.started = false;
    result.timed_out = true;
    return result;
  }
  ::GetExitCodeProcess(process, &result.exit_code);
  return result;
}

ChildResult RunFixtureUnderDebugger(const std::wstring& fixture, const std::wstring& arguments,
                                    const DebuggeeExceptionObserver& on_exception) {
  ChildResult result;
  ChildPipes pipes;
  if (!pipes.Create()) return result;
  const std::wstring executable = TestExecutableDirectory() + fixture + L".exe";
  StartedChild child;
  if (!StartChild(executable, CommandLineOf(executable, arguments), std::wstring(),
                  DEBUG_ONLY_THIS_PROCESS, &pipes, result, child)) {
    return result;
  }
  const HANDLE process = child.process.get();

  // The debuggee stops at every debug event, so its output is read on
  // another thread while this one, the debugger, answers the events.
  std::thread output_reader(ReadAll, pipes.reader.get(), &result.output);
  bool exited = false;
  const ULONGLONG deadline = ::GetTickCount64() + kChildTimeoutMs;
  while (!exited) {
    DEBUG_EVENT event = {};
    if (!::WaitForDebugEvent(&event, kChildTimeoutMs)) {
      // Wine can end the wait early without an event; only the deadline
      // means the child hangs.
      if (::GetTickCount64() < deadline) continue;
      ::TerminateProcess(process, 1);
      result.started = false;
      result.timed_out = true;
      break;
    }
    DWORD continue_status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile) ::CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile) ::CloseHandle(event.u.LoadDll.hFile);
        break;
      case OUTPUT_DEBUG_STRING_EVENT:
        result.debug_output.push_back(
            ReadDebugString(process, event.u.DebugString));
        break;
      case EXCEPTION_DEBUG_EVENT: {
        // The initial breakpoint is ours to pass; any other exception is
        // the debuggee's own.
        const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
        if (record.ExceptionCode != EXCEPTION_BREAKPOINT) {
          if (on_exception) on_exception(process, event.dwThreadId, record);
          continue_status = DBG_EXCEPTION_NOT_HANDLED;
        }
        break;
      }
      case EXIT_PROCESS_DEBUG_EVENT:
        result.exit_code = event.u.ExitProcess.dwExitCode;
        exited = true;
        break;
      default:
        break;
    }
    ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continue_status);
  }
  output_reader.join();
  ::WaitForSingleObject(process, kChildTimeoutMs);
  return result;
}

}  // namespace base::test
