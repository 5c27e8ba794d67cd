/*
 * Builds a log line over an object's lifetime: the constructor writes the prefix, the stream takes
 * the message, and the destructor ends the line and emits it. The destructor offers the text to a
 * handler if one is set and otherwise passes it to AllocatorRawLog, which filters by the minimum
 * level and can also be called directly.
 */
#include "base/allocator/allocator_base/allocator_log_message.h"

#include <windows.h>

#include "base/allocator/allocator_base/safe_format.h"

namespace base::allocator {

namespace {

constinit int32_t g_minimum_log_level = 0;
// Nothing in this library sets a handler.
AllocatorLogMessageHandler g_log_message_handler = nullptr;

const char* SeverityName(int32_t severity) {
  switch (severity) {
    case kAllocatorLogInfo:
      return "INFO";
    case kAllocatorLogWarning:
      return "WARNING";
    case kAllocatorLogError:
      return "ERROR";
    case kAllocatorLogFatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

}  // namespace

AllocatorLogMessage::AllocatorLogMessage(const char* file, int32_t line, int32_t severity)
    : severity_(severity), file_(file), line_(line) {
  builder_.Append('[');
  if (severity < 0) {
    builder_.Append("VERBOSE");
    // Widening first avoids overflow when negating the lowest int32_t; severity -2 prints
    // VERBOSE2.
    builder_.Append(static_cast<int32_t>(-static_cast<int64_t>(severity)));
  } else {
    builder_.Append(SeverityName(severity));
  }
  builder_.Append(':');
  const size_t separator = FindLastOfChars(file, "\\/");
  builder_.Append(separator == kNoPosition ? file : file + separator + 1);
  builder_.Append('(');
  builder_.Append(line);
  builder_.Append(")] ");
  message_start_ = builder_.size();
}

AllocatorLogMessage::~AllocatorLogMessage() {
  builder_.Append('\n');
  const char* text = builder_.c_str();
  if (g_log_message_handler &&
      g_log_message_handler(severity_, file_, line_, message_start_, text)) {
    return;
  }
  AllocatorRawLog(severity_, text);
  if (severity_ == kAllocatorLogFatal) __builtin_trap();
}

void AllocatorRawLog(int32_t severity, const char* text) {
  if (!text || severity < g_minimum_log_level) return;
  HANDLE error_output = ::GetStdHandle(STD_ERROR_HANDLE);
  size_t length = 0;
  while (text[length]) ++length;
  size_t done = 0;
  while (done < length) {
    DWORD written = 0;
    const DWORD chunk = length - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length - done);
    // A failed or empty write ends the loop, since retrying without progress could spin forever.
    if (!::WriteFile(error_output, text + done, chunk, &written, nullptr) || written == 0) break;
    done += written;
  }
  // Lines from the destructor already end in a newline, so this serves direct callers; empty text
  // writes nothing.
  if (length > 0 && text[length - 1] != '\n') {
    DWORD written = 0;
    ::WriteFile(error_output, "\n", 1, &written, nullptr);
  }
}

int32_t AllocatorVlogVerbosity() {
  // A minimum level of 2 would give -2, raised to -1, meaning no verbose level is written.
  const int32_t level = -g_minimum_log_level;
  return level > -1 ? level : -1;
}

}  // namespace base::allocator
