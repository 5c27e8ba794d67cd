#include "base/logging.h"

#include <windows.h>

#include <errno.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/check.h"
#include "base/debug/crash_keys.h"

namespace base {

namespace {

// Process-wide settings: written during initialisation, read by every log
// statement.
uint32_t g_logging_destinations = LOG_TO_FILE;
int32_t g_min_log_level = LOGGING_INFO;
bool g_log_process_id = false;
bool g_log_thread_id = false;
bool g_log_timestamp = true;
bool g_log_tickcount = false;

// The text after the last backslash or slash.
const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  return base;
}

// Set while a thread writes the "LOG_FATAL" crash key, so that a FATAL line
// raised from inside that write does not try again.
std::atomic<bool> g_setting_fatal_crash_key{false};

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

}  // namespace

std::string LogSeverityName(LogSeverity severity) {
  static constexpr const char* kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  if (severity >= 0) {
    return severity < 4 ? kNames[severity] : "UNKNOWN";
  }
  return "VERBOSE" + std::to_string(-static_cast<int64_t>(severity));
}

bool ShouldEmitLogMessage(LogSeverity severity) {
  if (severity < g_min_log_level) return false;
  return g_logging_destinations != 0 || severity >= LOGGING_ERROR;
}

int GetVlogLevelForFile(const char* /*file*/, size_t /*size_with_nul*/) {
  return std::max(-1, -g_min_log_level);
}

void SetLogPrefixItems(bool process_id, bool thread_id, bool timestamp,
                       bool tick_count) {
  g_log_process_id = process_id;
  g_log_thread_id = thread_id;
  g_log_timestamp = timestamp;
  g_log_tickcount = tick_count;
}

ScopedPreserveLastError::ScopedPreserveLastError()
    : errno_(errno), last_error_(::GetLastError()) {
  errno = 0;
  ::SetLastError(0);
}

ScopedPreserveLastError::~ScopedPreserveLastError() {
  ::SetLastError(last_error_);
  errno = errno_;
}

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
  prefix_length_ = static_cast<size_t>(stream_.tellp());
}

void LogMessage::Flush() {
  ScopedPreserveLastError preserve;
  stream_ << '\n';
  const std::string text = stream_.str();
  if (severity_ == LOGGING_FATAL) SetFatalCrashKey();
  const bool only_file = (g_logging_destinations & ~LOG_TO_FILE) == 0;
  if ((g_logging_destinations & LOG_TO_STANDARD_ERROR) ||
      (severity_ >= LOGGING_ERROR && only_file)) {
    WriteToStandardError(text);
  }
  if (severity_ == LOGGING_FATAL) HandleFatal(text);
}

void LogMessage::SetFatalCrashKey() {
  if (g_setting_fatal_crash_key.exchange(true)) return;
  SetCrashKey(GetCrashKey(CrashKeyId::kLogFatal), CrashKeyText());
  g_setting_fatal_crash_key.store(false);
}

void LogMessage::HandleFatal(const std::string& text) {
  // Kept on the stack so that a crash dump shows the message.
  char message[1024];
  const size_t n = text.size() < sizeof(message) - 1 ? text.size() : sizeof(message) - 1;
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
  asm volatile("" : : "r"(message) : "memory");
  ImmediateCrash();
}

SystemErrorLogMessage::SystemErrorLogMessage(const char* file, int line,
                                             LogSeverity severity,
                                             uint32_t system_error)
    : LogMessage(file, line, severity), system_error_(system_error) {}

SystemErrorLogMessage::~SystemErrorLogMessage() { AppendErrorText(); }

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
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "Error (0x%lX)",
                static_cast<unsigned long>(code));
  return buffer;
}

uint32_t ReadLastSystemError() { return ::GetLastError(); }

}  // namespace base
