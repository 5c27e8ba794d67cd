/*
 * Builds one line of text per log message and sends it to the debugger, standard error or the log
 * file. A LogMessage writes its prefix on construction, gathers the body in its stream and goes
 * out through Flush in its destructor; a fatal one then reaches HandleFatal. Destinations, minimum
 * level and prefix flags are plain globals, to be set before other threads log. The log file is
 * opened on demand under one lock, which guards its name and handle, while a second lock covers
 * the writes. SystemErrorLogMessage adds the system's error text before the line is sent.
 */
#include "base/logging.h"

#include <windows.h>

#include <errno.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/check.h"
#include "base/command_line.h"
#include "base/debug/crash_keys.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/strings/wide_chars.h"
#include "base/synchronization/lock.h"
#include "base/trace_event/trace_event.h"
#include "base/vlog_table.h"

namespace base {

namespace {

// Process-wide settings: written during initialisation, read by every log
// statement.
uint32_t g_logging_destinations = LOG_TO_FILE;
// Lower values let more through: at -2, VERBOSE1 and VERBOSE2 pass ShouldEmitLogMessage as well.
int32_t g_min_log_level = LOGGING_INFO;
bool g_log_process_id = false;
bool g_log_thread_id = false;
bool g_log_timestamp = true;
bool g_log_tickcount = false;

// The verbose table: null until published, then never replaced or freed.
std::atomic<VlogTable*> g_vlog_table{nullptr};

// The log file. Its name is made once and kept until the process ends; the
// handle is opened on first use. Both are changed only under the lock; the
// handle is also read without it by every line written to the file.
Lock g_log_file_lock;
// Held by pointer and not freed, so no destructor runs on it at exit and late log lines can still
// use the name.
std::u16string* g_log_file_name GUARDED_BY(g_log_file_lock) = nullptr;
std::atomic<HANDLE> g_log_file{nullptr};

// Serialises the writes of whole lines to the log file. Appends through one
// handle are atomic on Windows, but not under every implementation of its
// API (Wine computes the end and writes there, so concurrent lines can land
// on one offset); one short lock keeps every line whole everywhere.
Lock g_log_write_lock;

constexpr char16_t kDefaultLogFileName[] = u"debug.log";
constexpr DWORD kPathBufferSize = MAX_PATH;

// Set while a thread writes the "LOG_FATAL" crash key, so that a FATAL line
// raised from inside that write does not try again.
std::atomic<bool> g_setting_fatal_crash_key{false};

// The text after the last backslash or slash.
const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  return base;
}

// One _write may take part of the text, so the loop moves on by what was accepted. An error ends
// it silently, as there is nowhere left to report it.
void WriteToStandardError(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const int written = _write(2, data, static_cast<unsigned>(left));
    if (written < 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

// Append access without general write access makes writes go to the end of the file. OPEN_ALWAYS
// keeps the existing content and creates the file when it is absent.
HANDLE CreateLogFile(const std::u16string& name) {
  return ::CreateFileW(AsWideChars(name.c_str()), FILE_APPEND_DATA,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// CreateFileW signals failure with INVALID_HANDLE_VALUE, whereas null is this code's own mark for
// "not open"; both must be ruled out.
bool IsOpenHandle(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// "debug.log" in the executable's directory.
std::u16string DefaultLogFileName() {
  wchar_t module_path[kPathBufferSize];
  const DWORD length = ::GetModuleFileNameW(nullptr, module_path, kPathBufferSize);
  // A path that does not fit is reported with the buffer size as its length. If the call fails the
  // length is 0, no backslash is found, and the name is plain "debug.log", relative to the current
  // directory.
  std::u16string name(AsUtf16Chars(module_path), std::min(length, kPathBufferSize));
  const size_t backslash = name.rfind(u'\\');
  if (backslash != std::u16string::npos) name.resize(backslash + 1);
  name += kDefaultLogFileName;
  return name;
}

void SetLogFileName(std::u16string name) EXCLUSIVE_LOCKS_REQUIRED(g_log_file_lock) {
  if (g_log_file_name == nullptr) {
    g_log_file_name = new std::u16string(std::move(name));
  } else {
    *g_log_file_name = std::move(name);
  }
}

// Tries the stored name, or the default one, and then "debug.log" in the current directory. True
// does not promise an open handle: without LOG_TO_FILE it returns before opening anything, which
// is why Flush tests the handle again.
bool OpenLogFileLocked() EXCLUSIVE_LOCKS_REQUIRED(g_log_file_lock) {
  if (g_log_file.load(std::memory_order_relaxed) != nullptr) return true;
  if (g_log_file_name == nullptr) SetLogFileName(DefaultLogFileName());
  if ((g_logging_destinations & LOG_TO_FILE) == 0) return true;

  HANDLE file = CreateLogFile(*g_log_file_name);
  if (!IsOpenHandle(file)) {
    // The executable's directory may not be writable: try the current one.
    wchar_t directory[kPathBufferSize];
    const DWORD length = ::GetCurrentDirectoryW(kPathBufferSize, directory);
    // When the buffer is too small the call returns the size it needs, not a length, so a larger
    // value means that `directory` holds no usable path.
    if (length == 0 || length > kPathBufferSize) return false;
    std::u16string name(AsUtf16Chars(directory), length);
    if (name.back() != u'\\') name += u'\\';
    name += kDefaultLogFileName;
    // The fallback name replaces the stored one, so later opens go straight to the file that
    // worked.
    SetLogFileName(std::move(name));
    file = CreateLogFile(*g_log_file_name);
    if (!IsOpenHandle(file)) return false;
  }
  g_log_file.store(file, std::memory_order_release);
  return true;
}

void CloseLogFileLocked() EXCLUSIVE_LOCKS_REQUIRED(g_log_file_lock) {
  HANDLE file = g_log_file.exchange(nullptr, std::memory_order_acq_rel);
  if (file != nullptr) ::CloseHandle(file);
}

}  // namespace

// Zero and above index the table; negative values are verbose levels, so -2 gives "VERBOSE2".
// Widening to 64 bits before negating keeps the lowest 32-bit value from overflowing.
std::string LogSeverityName(LogSeverity severity) {
  static constexpr const char* kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  if (severity >= 0) {
    return severity < 4 ? kNames[severity] : "UNKNOWN";
  }
  return "VERBOSE" + std::to_string(-static_cast<int64_t>(severity));
}

// Applies the settings in a fixed order: the verbose table, the consistency checks, the
// destinations, and last the file, under its lock. A file that is already open is closed before
// the new one is set up.
bool BaseInitLoggingImpl_built_with_NDEBUG(const LogSettings& settings) {
  InitVlogFromCommandLine();
  // Inconsistent settings are refused before any of them takes effect, so
  // the line of the failed check goes where lines went so far.
  const bool to_file = (settings.destinations & LOG_TO_FILE) != 0;
  // A ready handle and a path are alternatives when logging to a file; the next check covers the
  // case where neither is given.
  if (to_file && settings.file_handle != nullptr && !settings.log_file_path.empty()) {
    CheckFailure::ForCondition(
        "settings.log_file_path.empty()", kCheckMilestone,
        FIXED_LOCATION("BaseInitLoggingImpl_built_with_NDEBUG", "..\\..\\base\\logging.cc", 561));
  }
  if (to_file && settings.file_handle == nullptr && settings.log_file_path.empty()) {
    CheckFailure::ForCondition(
        "!settings.log_file_path.empty()", kCheckMilestone,
        FIXED_LOCATION("BaseInitLoggingImpl_built_with_NDEBUG", "..\\..\\base\\logging.cc", 567))
            .stream()
        << "LOG_TO_FILE set but no log_file_path!";
  }

  g_logging_destinations = settings.destinations;
  if ((g_logging_destinations & LOG_TO_FILE) == 0) return true;

  AutoLock hold(g_log_file_lock);
  if (g_log_file.load(std::memory_order_relaxed) != nullptr) {
    CloseLogFileLocked();
    // A handle the caller gave has no name to open again.
    if (g_log_file_name == nullptr) g_logging_destinations &= ~LOG_TO_FILE;
  }

  if (settings.file_handle != nullptr) {
    // The handle is adopted as it is, with no path stored for it; from here on CloseLogFileLocked
    // would close it.
    g_log_file.store(static_cast<HANDLE>(settings.file_handle), std::memory_order_release);
    return true;
  }

  SetLogFileName(settings.log_file_path);
  // Deletion has to follow the close above: log files are opened without delete sharing, so
  // Windows refuses to delete one that is still open.
  if (settings.delete_old == DELETE_OLD_LOG_FILE) {
    ::DeleteFileW(AsWideChars(g_log_file_name->c_str()));
  }
  return OpenLogFileLocked();
}

bool OpenLogFile() {
  // The common case costs one atomic load. OpenLogFileLocked looks again under the lock, because
  // another thread may have opened the file in between.
  if (g_log_file.load(std::memory_order_acquire) != nullptr) return true;
  AutoLock hold(g_log_file_lock);
  return OpenLogFileLocked();
}

// With neither switch present no table is made, and GetVlogLevelForFile falls back to the minimum
// level.
void InitVlogFromCommandLine() {
  const CommandLine* command_line = CommandLine::Current();
  if (command_line == nullptr) return;
  if (!command_line->HasSwitch("v") && !command_line->HasSwitch("vmodule")) return;
  auto* table = new VlogTable(command_line->GetSwitchValueAscii("v"),
                              command_line->GetSwitchValueAscii("vmodule"),
                              &g_min_log_level);
  VlogTable* expected = nullptr;
  // The first table published stays. One that loses the exchange was never visible to another
  // thread, so it can be deleted at once.
  if (!g_vlog_table.compare_exchange_strong(expected, table, std::memory_order_acq_rel)) {
    delete table;
  }
}

// With no destination set, errors and worse still pass, because Flush then writes them to standard
// error.
bool ShouldEmitLogMessage(LogSeverity severity) {
  if (severity < g_min_log_level) return false;
  return g_logging_destinations != 0 || severity >= LOGGING_ERROR;
}

int GetVlogLevelForFile(const char* file, size_t size_with_nul) {
  const VlogTable* table = g_vlog_table.load(std::memory_order_acquire);
  if (table != nullptr) {
    // Callers pass the size of a literal, as sizeof gives it; the table wants the length without
    // the NUL, hence the 1 taken off. The size must be at least 1.
    return table->GetVlogLevel(std::string_view(file, size_with_nul - 1));
  }
  // Verbose levels are negated severities: a minimum of -3 gives 3 and a minimum of 0 gives 0.
  // Anything above 1 is held at -1.
  return std::max(-1, -g_min_log_level);
}

void SetLogPrefixItems(bool process_id, bool thread_id, bool timestamp,
                       bool tick_count) {
  g_log_process_id = process_id;
  g_log_thread_id = thread_id;
  g_log_timestamp = timestamp;
  g_log_tickcount = tick_count;
}

LoggingStateForTesting GetLoggingStateForTesting() {
  return {g_logging_destinations, g_min_log_level, g_log_process_id,
          g_log_thread_id,        g_log_timestamp, g_log_tickcount};
}

void SetLoggingStateForTesting(const LoggingStateForTesting& state) {
  g_logging_destinations = state.destinations;
  g_min_log_level = state.min_log_level;
  SetLogPrefixItems(state.log_process_id, state.log_thread_id, state.log_timestamp,
                    state.log_tick_count);
}

namespace internal {
bool AnyLogDestination() { return g_logging_destinations != 0; }
}  // namespace internal

// Saves both error codes and clears them, and the destructor puts them back. WritePrefix, Flush
// and AppendErrorText each hold one, so their own system calls do not change the error that the
// logging code may want to read next.
ScopedPreserveLastError::ScopedPreserveLastError()
    : errno_(errno), last_error_(::GetLastError()) {
  errno = 0;
  ::SetLastError(0);
}

ScopedPreserveLastError::~ScopedPreserveLastError() {
  ::SetLastError(last_error_);
  errno = errno_;
}

// `file` is kept as a pointer and read again in Flush, so it must outlive the message; a string
// literal does.
LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : severity_(severity), file_(file), line_(line) {
  WritePrefix();
}

LogMessage::~LogMessage() { Flush(); }

std::string LogMessage::BodyText() const {
  return stream_.str().substr(prefix_length_);
}

std::string LogMessage::CrashKeyText() const {
  const char* base_name = std::strrchr(file_, '\\');
  std::string text = base_name ? base_name + 1 : file_;
  text += ':';
  text += std::to_string(line_);
  text += ": ";
  text += BodyText();
  return text;
}

// Produces, with the default flags, a form like "[0314/150926.535:INFO:logging.cc(12)] ": month
// and day, then the local time with milliseconds, severity, file and line.
void LogMessage::WritePrefix() {
  ScopedPreserveLastError preserve;
  char buffer[64];
  stream_ << '[';
  if (g_log_process_id) stream_ << ::GetCurrentProcessId() << ':';
  if (g_log_thread_id) stream_ << ::GetCurrentThreadId() << ':';
  if (g_log_timestamp) {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    std::snprintf(buffer, sizeof(buffer), "%02u%02u/%02u%02u%02u.%03u:",
                  t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                  t.wMilliseconds);
    stream_ << buffer;
  }
  if (g_log_tickcount) stream_ << ::GetTickCount() << ':';
  stream_ << LogSeverityName(severity_) << ':' << BaseName(file_) << '('
          << line_ << ")] ";
  // Marks where the caller's text begins; BodyText and the trace event cut the line here.
  prefix_length_ = static_cast<size_t>(stream_.tellp());
}

// The order matters for a fatal line: trace event and crash key come first, then the outputs, and
// HandleFatal last, so the text has been handed to its destinations before the crash.
void LogMessage::Flush() {
  ScopedPreserveLastError preserve;
  stream_ << '\n';
  const std::string text = stream_.str();

  if (TRACE_EVENT_CATEGORY_ENABLED("log")) {
    trace_event::TraceLogMessage(file_, line_,
                                 std::string_view(text).substr(prefix_length_));
  }

  if (severity_ == LOGGING_FATAL) SetFatalCrashKey();

  const uint32_t destinations = g_logging_destinations;
  if (destinations & LOG_TO_DEBUGGER_OUTPUT) ::OutputDebugStringA(text.c_str());

  // Also true when no destination is set. An error therefore reaches standard error with
  // destinations of 0 or LOG_TO_FILE alone, but not when the debugger is the one chosen.
  const bool only_file = (destinations & ~LOG_TO_FILE) == 0;
  if ((destinations & LOG_TO_STANDARD_ERROR) ||
      (severity_ >= LOGGING_ERROR && only_file)) {
    WriteToStandardError(text);
  }

  if ((destinations & LOG_TO_FILE) && OpenLogFile()) {
    HANDLE file = g_log_file.load(std::memory_order_acquire);
    if (file != nullptr) {
      DWORD written = 0;
      AutoLock hold(g_log_write_lock);
      ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
  }

  if (severity_ == LOGGING_FATAL) HandleFatal(text);
}

void LogMessage::SetFatalCrashKey() {
  // exchange returns the previous value, so a caller that finds the flag set leaves without
  // touching the key. The flag is process-wide and applies across threads as well.
  if (g_setting_fatal_crash_key.exchange(true)) return;
  SetCrashKey(GetCrashKey(CrashKeyId::kLogFatal), CrashKeyText());
  g_setting_fatal_crash_key.store(false);
}

void LogMessage::HandleFatal(const std::string& text) {
  // Kept on the stack so that a crash dump shows the message.
  char message[1024];
  // Copies at most 1023 bytes, leaving one for the NUL; a longer message is cut.
  const size_t n = text.size() < sizeof(message) - 1 ? text.size() : sizeof(message) - 1;
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
  // Tells the compiler that the buffer's contents are used; without it the copy could be dropped
  // as dead.
  asm volatile("" : : "r"(message) : "memory");
  ImmediateCrash();
}

SystemErrorLogMessage::SystemErrorLogMessage(const char* file, int line,
                                             LogSeverity severity,
                                             uint32_t system_error)
    : LogMessage(file, line, severity), system_error_(system_error) {}

// Runs before the base destructor, whose Flush sends the stream, so the error text still gets into
// the line.
SystemErrorLogMessage::~SystemErrorLogMessage() { AppendErrorText(); }

// Reached from both FlushAndCrash and the destructor; the flag keeps the text from being added
// twice.
void SystemErrorLogMessage::AppendErrorText() {
  if (appended_) return;
  appended_ = true;
  ScopedPreserveLastError preserve;
  stream() << ": " << FormatSystemErrorText(system_error_);
}

void SystemErrorLogMessage::FlushAndCrash() {
  AppendErrorText();
  Flush();
  ImmediateCrash();
}

std::string FormatSystemErrorText(uint32_t code) {
  char suffix[64];
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
  // argument, hence the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as
  // %1 as they are, since no arguments are supplied.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
          FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    // The first number is why the lookup failed, the second the code that was asked about.
    std::snprintf(suffix, sizeof(suffix), "Error (0x%lX) while retrieving error. (0x%lX)",
                  ::GetLastError(), static_cast<unsigned long>(code));
    return suffix;
  }
  const std::u16string text(AsUtf16Chars(buffer), length);
  ::LocalFree(buffer);
  // System messages usually end in a line break, which would split the log line, so whitespace is
  // collapsed before the code is added; code 5 ends in " (0x5)".
  std::string result = ConvertUtf16ToUtf8(CollapseUnicodeWhitespace(text, true));
  std::snprintf(suffix, sizeof(suffix), " (0x%lX)", static_cast<unsigned long>(code));
  result += suffix;
  return result;
}

uint32_t ReadLastSystemError() { return ::GetLastError(); }

}  // namespace base
