#include "base/check.h"

#include <windows.h>

#include "base/logging.h"

namespace base {

namespace {

LogSeverity SeverityForMilestone(int fatal_milestone) {
  return fatal_milestone < 128 ? LOGGING_FATAL : LOGGING_ERROR;
}

}  // namespace

CheckFailure::CheckFailure(LogMessage* message) : message_(message) {}

CheckFailure::CheckFailure(CheckFailure&& other) noexcept
    : message_(other.message_) {
  other.message_ = nullptr;
}

CheckFailure::~CheckFailure() {
  if (!message_) return;
  LogMessage* message = message_;
  message_ = nullptr;
  const bool fatal = message->severity() == LOGGING_FATAL;
  delete message;
  if (fatal) ImmediateCrash();
}

std::ostream& CheckFailure::stream() { return message_->stream(); }

CheckFailure CheckFailure::ForCondition(const char* condition,
                                        int fatal_milestone,
                                        const SourceLocation& location) {
  auto* message = new LogMessage(location.file_name(), location.line_number(),
                                 SeverityForMilestone(fatal_milestone));
  message->stream() << "Check failed: " << condition << ". ";
  return CheckFailure(message);
}

CheckFailure CheckFailure::WithLastSystemError(const SourceLocation& location) {
  const DWORD error = ::GetLastError();
  auto* message = new SystemErrorLogMessage(
      location.file_name(), location.line_number(), LOGGING_FATAL, error);
  message->stream() << "Check failed: . ";
  return CheckFailure(message);
}

CheckFailure CheckFailure::ForNotReachedNonFatal(const SourceLocation& location) {
  auto* message = new LogMessage(location.file_name(), location.line_number(),
                                 LOGGING_ERROR);
  message->stream() << "NOTREACHED hit. ";
  return CheckFailure(message);
}

CheckFailure CheckFailure::ForNotReached(int fatal_milestone,
                                         const SourceLocation& location) {
  // Until the feature list exists an unreachable path with milestone -1 is
  // not fatal.
  const LogSeverity severity =
      fatal_milestone == -1 ? LOGGING_ERROR : SeverityForMilestone(fatal_milestone);
  auto* message = new LogMessage(location.file_name(), location.line_number(),
                                 severity);
  message->stream() << "Check failed: false. ";
  return CheckFailure(message);
}

void TriggerNotReached() {
  CheckFailure::ForNotReached(
      -1, SourceLocation::Capture("TriggerNotReached", "..\\..\\base\\check.cc", 376))
          .stream()
      << "NOTREACHED log messages are omitted in official builds. Sorry!";
}

}  // namespace base
