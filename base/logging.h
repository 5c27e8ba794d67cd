// The library's one logging facility.
//
// A log statement builds a LogMessage: the line prefix
//   "[" pid ":" tid ":" MMDD/HHMMSS.mmm ":" tick count ":" SEVERITY ":"
//   file "(" line ")] "
// (each of the first four items switchable), then whatever the statement
// streams into it. When the message is destroyed the finished line goes to
// the configured destinations; a FATAL line stops the process after it has
// been written.
//
//   LOG(ERROR) << "could not open " << name;
//   VLOG(2) << "verbose detail";
//
// A statement that is off costs one comparison and evaluates none of its
// streamed arguments. Log statements may run on any thread at once; each
// destination receives one call per line. Logging never changes the caller's
// errno or last error.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/location.h"

namespace base {

// 0 INFO, 1 WARNING, 2 ERROR, 3 FATAL; -n is verbose level n.
using LogSeverity = int32_t;
inline constexpr LogSeverity LOGGING_VERBOSE = -1;
inline constexpr LogSeverity LOGGING_INFO = 0;
inline constexpr LogSeverity LOGGING_WARNING = 1;
inline constexpr LogSeverity LOGGING_ERROR = 2;
inline constexpr LogSeverity LOGGING_FATAL = 3;

// "INFO", "WARNING", "ERROR", "FATAL", "UNKNOWN" above 3, and "VERBOSE" with
// the level for negative values ("VERBOSE3").
std::string LogSeverityName(LogSeverity severity);

// Destination bits.
inline constexpr uint32_t LOG_TO_FILE = 1;
inline constexpr uint32_t LOG_TO_DEBUGGER_OUTPUT = 2;
inline constexpr uint32_t LOG_TO_STANDARD_ERROR = 4;

// Whether a statement of this severity is built at all.
bool ShouldEmitLogMessage(LogSeverity severity);

// The verbose level in effect for a source file, given as its path literal
// and the literal's size including the NUL.
int GetVlogLevelForFile(const char* file, size_t size_with_nul);

// Sets which of the four prefix items are written.
void SetLogPrefixItems(bool process_id, bool thread_id, bool timestamp,
                       bool tick_count);

// Saves errno and the last system error and clears both; restores them on
// destruction.
class ScopedPreserveLastError {
 public:
  ScopedPreserveLastError();
  ~ScopedPreserveLastError();
  ScopedPreserveLastError(const ScopedPreserveLastError&) = delete;
  ScopedPreserveLastError& operator=(const ScopedPreserveLastError&) = delete;

 private:
  int errno_;
  unsigned long last_error_;
};

// One line being built. Destroying it flushes the line; a FATAL line stops
// the process.
class LogMessage {
 public:
  // `file` is the path literal with its relative prefix (VYRO_FILE).
  LogMessage(const char* file, int line, LogSeverity severity);
  virtual ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }
  LogSeverity severity() const { return severity_; }
  const char* file() const { return file_; }
  int line() const { return line_; }

  // The text streamed after the prefix.
  std::string BodyText() const;

  // "file:line: text" for a crash key: the base name of the file after its
  // last backslash, the line and the text after the prefix.
  std::string CrashKeyText() const;

 protected:
  // Writes the finished line to its destinations; for FATAL, stops the
  // process. Run by the destructor.
  void Flush();

 private:
  void WritePrefix();
  // Sets the "LOG_FATAL" crash key to CrashKeyText().
  void SetFatalCrashKey();
  [[noreturn]] void HandleFatal(const std::string& text);

  LogSeverity severity_;
  std::ostringstream stream_;
  size_t prefix_length_ = 0;
  const char* file_;
  int line_;
};

// A line that ends with ": " and the text of a Windows error code.
class SystemErrorLogMessage : public LogMessage {
 public:
  SystemErrorLogMessage(const char* file, int line, LogSeverity severity,
                        uint32_t system_error);
  ~SystemErrorLogMessage() override;

  // Appends the error text, flushes and stops the process.
  [[noreturn]] void FlushAndCrash();

 protected:
  void AppendErrorText();

 private:
  uint32_t system_error_;
  bool appended_ = false;
};

// "text (0xCODE)" for a Windows error code, whitespace collapsed.
std::string FormatSystemErrorText(uint32_t code);

// GetLastError().
uint32_t ReadLastSystemError();

namespace internal {
// Lets a conditional statement swallow the stream expression.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};
}  // namespace internal

}  // namespace base

#define VYRO_LOG_SEVERITY_INFO ::base::LOGGING_INFO
#define VYRO_LOG_SEVERITY_WARNING ::base::LOGGING_WARNING
#define VYRO_LOG_SEVERITY_ERROR ::base::LOGGING_ERROR
#define VYRO_LOG_SEVERITY_FATAL ::base::LOGGING_FATAL

#define VYRO_LAZY_STREAM(stream, condition) \
  !(condition) ? (void)0 : ::base::internal::LogMessageVoidify() & (stream)

// LOG(INFO), LOG(WARNING), LOG(ERROR), LOG(FATAL).
#define LOG(severity)                                                      \
  VYRO_LAZY_STREAM(                                                        \
      ::base::LogMessage(VYRO_FILE, __LINE__, VYRO_LOG_SEVERITY_##severity) \
          .stream(),                                                       \
      ::base::ShouldEmitLogMessage(VYRO_LOG_SEVERITY_##severity))

// A line at the given severity value.
#define LOG_AT(severity_value)                                          \
  VYRO_LAZY_STREAM(                                                     \
      ::base::LogMessage(VYRO_FILE, __LINE__, (severity_value)).stream(), \
      ::base::ShouldEmitLogMessage(severity_value))

#define LOG_IF(severity, condition)                                        \
  VYRO_LAZY_STREAM(                                                        \
      ::base::LogMessage(VYRO_FILE, __LINE__, VYRO_LOG_SEVERITY_##severity) \
          .stream(),                                                       \
      ::base::ShouldEmitLogMessage(VYRO_LOG_SEVERITY_##severity) && (condition))

// Verbose level n: on when n <= the level in effect for this file.
#define VLOG_IS_ON(level) \
  ((level) <= ::base::GetVlogLevelForFile(VYRO_FILE, sizeof(VYRO_FILE)))

#define VLOG(level)                                                   \
  VYRO_LAZY_STREAM(                                                   \
      ::base::LogMessage(VYRO_FILE, __LINE__, -(level)).stream(),     \
      VLOG_IS_ON(level) && ::base::ShouldEmitLogMessage(-(level)))

// A line that ends with the text of the last system error.
#define PLOG(severity)                                                    \
  VYRO_LAZY_STREAM(                                                       \
      ::base::SystemErrorLogMessage(VYRO_FILE, __LINE__,                  \
                                    VYRO_LOG_SEVERITY_##severity,         \
                                    ::base::ReadLastSystemError())        \
          .stream(),                                                      \
      ::base::ShouldEmitLogMessage(VYRO_LOG_SEVERITY_##severity))

#endif  // BASE_LOGGING_H_
