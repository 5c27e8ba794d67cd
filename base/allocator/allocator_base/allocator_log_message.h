// The allocator's own log lines, separate from the foundation library's:
// "[" severity ":" file base name "(" line ")] " and the message, written
// straight to standard error, with no process, thread or time items. A
// FATAL line stops the process once written. Nothing here allocates.
//
//   AllocatorLogMessage(__FILE__, __LINE__, kAllocatorLogError).stream()
//       << "scan took " << micros << " us";
#ifndef BASE_ALLOCATOR_ALLOCATOR_BASE_ALLOCATOR_LOG_MESSAGE_H_
#define BASE_ALLOCATOR_ALLOCATOR_BASE_ALLOCATOR_LOG_MESSAGE_H_

#include <cstddef>
#include <cstdint>

#include "base/allocator/allocator_base/log_line_builder.h"
#include "base/allocator/allocator_base/scoped_preserve_last_error.h"

namespace base::allocator {

// Severities; negative values are verbose levels.
inline constexpr int32_t kAllocatorLogInfo = 0;
inline constexpr int32_t kAllocatorLogWarning = 1;
inline constexpr int32_t kAllocatorLogError = 2;
inline constexpr int32_t kAllocatorLogFatal = 3;

// Called with every finished line when set (never, in this library); a
// line it answers true for is not written, and then not fatal either.
using AllocatorLogMessageHandler = bool (*)(int32_t severity, const char* file, int32_t line,
                                            size_t message_start, const char* text);

class AllocatorLogMessage {
 public:
  // Saves and clears the last error and errno, and writes the prefix.
  AllocatorLogMessage(const char* file, int32_t line, int32_t severity);
  // Ends the line with a newline and emits it; stops the process for an
  // unhandled FATAL line; puts the last error back.
  virtual ~AllocatorLogMessage();
  AllocatorLogMessage(const AllocatorLogMessage&) = delete;
  AllocatorLogMessage& operator=(const AllocatorLogMessage&) = delete;

  LogLineBuilder& stream() { return builder_; }
  // Where the message begins: the prefix's length.
  size_t message_start() const { return message_start_; }

 private:
  int32_t severity_;
  LogLineBuilder builder_;
  size_t message_start_ = 0;
  const char* file_;
  int32_t line_;
  ScopedPreserveLastError preserve_last_error_;
};

// Writes `text` to standard error, and a newline after it when it does not
// end with one, unless the text is null or the severity is below the
// minimum level (0).
void AllocatorRawLog(int32_t severity, const char* text);

// The highest verbose level written: max(-1, -minimum level), 0 here.
int32_t AllocatorVlogVerbosity();

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ALLOCATOR_BASE_ALLOCATOR_LOG_MESSAGE_H_
