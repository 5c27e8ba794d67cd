// The library's one logging facility.
//
// A log statement builds a LogMessage: the line prefix
//   "[" pid ":" tid ":" MMDD/HHMMSS.mmm ":" tick count ":" SEVERITY ":"
//   file "(" line ")] "
// (each of the first four items switchable; by default only the timestamp
// is written), then whatever the statement streams into it. When the
// message is destroyed the finished line goes to the configured
// destinations: the log file, the debugger output and standard error. A
// FATAL line stops the process after it has been written.
//
//   LOG(ERROR) << "could not open " << name;
//   VLOG(2) << "verbose detail";
//
// Before initialisation the destination is the log file "debug.log" beside
// the executable (in the current directory when that cannot be opened), and
// ERROR and FATAL lines also go to standard error. Initialisation
// (BaseInitLoggingImpl_built_with_NDEBUG) happens once, before other threads
// log; it also reads the verbose switches "v" and "vmodule" from the process
// command line (see base/vlog_table.h).
//
// A statement that is off costs one comparison and evaluates none of its
// streamed arguments. Log statements may run on any thread at once; each
// destination receives one call per line, so lines never interleave. The
// log file is opened once, on its first line, under a lock. Logging never
// changes the caller's errno or last error.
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

// What initialisation does with a log file that exists already.
enum OldLogFileChoice : int32_t {
  DELETE_OLD_LOG_FILE = 0,
  APPEND_TO_OLD_LOG_FILE = 1,
};

// The configuration given to initialisation. With LOG_TO_FILE exactly one
// of `log_file_path` and `file_handle` must be given.
struct LogSettings {
  uint32_t destinations = LOG_TO_DEBUGGER_OUTPUT | LOG_TO_STANDARD_ERROR;
  // The log file; opened for appending, created when missing.
  std::u16string log_file_path;
  OldLogFileChoice delete_old = APPEND_TO_OLD_LOG_FILE;
  // A file opened by the caller for writing, used as the log file; logging
  // closes it when a later initialisation logs to a file.
  void* file_handle = nullptr;
};

// Configures logging: reads the verbose switches, sets the destinations and,
// with LOG_TO_FILE, opens the log file (a handle open from before is closed
// first). Returns whether the log file could be opened; true without
// LOG_TO_FILE. Settings that name both a path and a handle, or LOG_TO_FILE
// with neither, fail a check. Call it before other threads log.
bool BaseInitLoggingImpl_built_with_NDEBUG(const LogSettings& settings);

// Opens the log file unless it is open: the configured path, or else
// "debug.log" beside the executable, or else "debug.log" in the current
// directory. True when a log file is open, and when LOG_TO_FILE is off (the
// name is then settled and nothing is opened). The first open is done once,
// under a lock; a failure is tried again on the next call.
bool OpenLogFile();

// When the process command line exists and has "v" or "vmodule", builds the
// verbose table from the two switches and publishes it; a table published
// before stays and the new one is dropped.
void InitVlogFromCommandLine();

// Whether a statement of this severity is built at all.
bool ShouldEmitLogMessage(LogSeverity severity);

// The verbose level in effect for a source file, given as its path literal
// and the literal's size including the NUL: the verbose table's level for
// it once a table is published, else max(-1, -minimum log level). A verbose
// statement of level n is on when n <= this value.
int GetVlogLevelForFile(const char* file, size_t size_with_nul);

// Sets which of the four prefix items are written.
void SetLogPrefixItems(bool process_id, bool thread_id, bool timestamp,
                       bool tick_count);

// The process-wide settings that tests change and put back. Only while no
// other thread logs.
struct LoggingStateForTesting {
  uint32_t destinations;
  int32_t min_log_level;
  bool log_process_id;
  bool log_thread_id;
  bool log_timestamp;
  bool log_tick_count;
};
LoggingStateForTesting GetLoggingStateForTesting();
void SetLoggingStateForTesting(const LoggingStateForTesting& state);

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

// A line that ends with ": " and the text of a Windows error code, appended
// when the line is flushed.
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

// The system's text for a Windows error code, its whitespace collapsed (runs
// holding a line break dropped), then " (0xCODE)". When the system has no
// text: "Error (0xE) while retrieving error. (0xCODE)", E being the error of
// that lookup.
std::string FormatSystemErrorText(uint32_t code);

// GetLastError().
uint32_t ReadLastSystemError();

namespace internal {
// Whether any destination is configured; a verbose line goes nowhere
// without one.
bool AnyLogDestination();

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

// Verbose level n: on when n <= the level in effect for this file. The
// file's level stands in for the minimum log level, so that "vmodule" can
// switch on verbose lines of a file beyond the "v" level.
#define VLOG_IS_ON(level) \
  ((level) <= ::base::GetVlogLevelForFile(VYRO_FILE, sizeof(VYRO_FILE)))

#define VLOG(level)                                               \
  VYRO_LAZY_STREAM(                                               \
      ::base::LogMessage(VYRO_FILE, __LINE__, -(level)).stream(), \
      VLOG_IS_ON(level) && ::base::internal::AnyLogDestination())

// A line that ends with the text of the last system error.
#define PLOG(severity)                                                    \
  VYRO_LAZY_STREAM(                                                       \
      ::base::SystemErrorLogMessage(VYRO_FILE, __LINE__,                  \
                                    VYRO_LOG_SEVERITY_##severity,         \
                                    ::base::ReadLastSystemError())        \
          .stream(),                                                      \
      ::base::ShouldEmitLogMessage(VYRO_LOG_SEVERITY_##severity))

#endif  // BASE_LOGGING_H_
