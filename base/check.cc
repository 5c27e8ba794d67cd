/*
 * Turns a failed check into a heap-allocated log message and finishes the report when the
 * CheckFailure handle owning it is destroyed. The factory functions pick the severity, write the
 * opening words and return the handle, into which the caller streams its own text. Deleting the
 * message runs the derived destructor first, which for a non-fatal line sets crash keys and asks
 * for a dump, and then the LogMessage destructor. The work sits in destructors because only then
 * is the streamed text complete.
 */
#include "base/check.h"

#include <windows.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/debug/crash_keys.h"
#include "base/debug/dump_without_crashing.h"
#include "base/feature_list.h"
#include "base/features.h"
#include "base/logging.h"
#include "base/time/time_span.h"

namespace base {

namespace {

// Non-fatal check and unreachable-code reports dump at most once per site in
// this interval.
constexpr TimeSpan kNonFatalReportThrottle = TimeSpan::FromDays(30);

// A milestone below this one makes a check fatal.
constexpr int kFirstNonFatalMilestone = 128;

// 127 gives FATAL and 128 gives ERROR. The value -1, which stands for no milestone, would also
// give FATAL, so ForNotReached replaces the result for it.
LogSeverity SeverityForMilestone(int fatal_milestone) {
  return fatal_milestone < kFirstNonFatalMilestone ? LOGGING_FATAL : LOGGING_ERROR;
}

const char* FileOf(const SourceLocation& location) {
  return location.file_name() ? location.file_name() : "";
}

// The reporting that a non-fatal check line adds before it is flushed:
// crash keys for the milestone and the message, and a throttled dump.
void ReportNonFatal(const LogMessage& message, const SourceLocation& location,
                    int fatal_milestone, CrashKeyId message_key) {
  const std::string text = message.CrashKeyText();
  std::optional<ScopedCrashKey> milestone_key;
  if (fatal_milestone != -1) {
    milestone_key.emplace(GetCrashKey(CrashKeyId::kLoggingFatalMilestone),
                          std::to_string(fatal_milestone));
  }
  // Declared after the milestone key so that it is cleared first.
  ScopedCrashKey message_crash_key(GetCrashKey(message_key), text);

  // Kept on the stack so that the dump shows the message.
  char text_for_dump[1024];
  // At most 1023 bytes are copied, which leaves room for the NUL: a text of 1500 bytes is cut to
  // 1023, one of 10 is kept whole.
  const size_t length = text.size() < sizeof(text_for_dump) - 1 ? text.size()
                                                                 : sizeof(text_for_dump) - 1;
  std::memcpy(text_for_dump, text.data(), length);
  text_for_dump[length] = '\0';
  // Makes the compiler treat the buffer as read here; otherwise it could drop the copy as unused.
  asm volatile("" : : "r"(text_for_dump) : "memory");

  // Must run while both scoped keys are alive, since they are cleared on return.
  DumpWithoutCrashing(location, kNonFatalReportThrottle);
}

// The line of a failed condition check.
class DumpWillBeCheckLogMessage final : public LogMessage {
 public:
  DumpWillBeCheckLogMessage(const SourceLocation& location, LogSeverity severity,
                            int fatal_milestone)
      : LogMessage(FileOf(location), location.line_number(), severity),
        location_(location),
        fatal_milestone_(fatal_milestone) {}

  ~DumpWillBeCheckLogMessage() override {
    // A fatal line asks for no dump here, because ~CheckFailure crashes the process after the
    // delete.
    if (severity() == LOGGING_FATAL) return;
    ReportNonFatal(*this, location_, fatal_milestone_,
                   CrashKeyId::kLoggingDumpWillBeCheckMessage);
  }

 private:
  SourceLocation location_;
  int fatal_milestone_;
};

// The line of a path that must never run.
class NotReachedLogMessage final : public LogMessage {
 public:
  NotReachedLogMessage(const SourceLocation& location, LogSeverity severity,
                       int fatal_milestone)
      : LogMessage(FileOf(location), location.line_number(), severity),
        location_(location),
        fatal_milestone_(fatal_milestone) {}

  ~NotReachedLogMessage() override {
    if (severity() == LOGGING_FATAL) return;
    ReportNonFatal(*this, location_, fatal_milestone_, CrashKeyId::kLoggingNotReachedMessage);
  }

 private:
  SourceLocation location_;
  int fatal_milestone_;
};

}  // namespace

CheckFailure::CheckFailure(LogMessage* message) : message_(message) {}

// Emptying the source leaves one owner, so the message is deleted and reported once.
CheckFailure::CheckFailure(CheckFailure&& other) noexcept : message_(other.message_) {
  other.message_ = nullptr;
}

CheckFailure::~CheckFailure() {
  if (!message_) return;
  LogMessage* message = message_;
  message_ = nullptr;
  // Read before the delete, as the message is gone by the time the crash is decided.
  const bool fatal = message->severity() == LOGGING_FATAL;
  delete message;
  if (fatal) ImmediateCrash();
}

std::ostream& CheckFailure::stream() { return message_->stream(); }

CheckFailure CheckFailure::ForCondition(const char* condition, int fatal_milestone,
                                        const SourceLocation& location) {
  auto* message = new DumpWillBeCheckLogMessage(
      location, SeverityForMilestone(fatal_milestone), fatal_milestone);
  message->stream() << "Check failed: " << condition << ". ";
  return CheckFailure(message);
}

CheckFailure CheckFailure::WithLastSystemError(const SourceLocation& location) {
  // Read before the allocation and the logging, either of which may change the thread's last
  // error.
  const DWORD error = ::GetLastError();
  auto* message = new SystemErrorLogMessage(FileOf(location), location.line_number(),
                                            LOGGING_FATAL, error);
  message->stream() << "Check failed: . ";
  return CheckFailure(message);
}

CheckFailure CheckFailure::ForNotReachedNonFatal(const SourceLocation& location) {
  auto* message = new NotReachedLogMessage(location, LOGGING_ERROR, -1);
  message->stream() << "NOTREACHED hit. ";
  return CheckFailure(message);
}

CheckFailure CheckFailure::ForNotReached(int fatal_milestone, const SourceLocation& location) {
  LogSeverity severity = SeverityForMilestone(fatal_milestone);
  // Without a milestone the feature decides. The list is tested first, so a failure before it
  // exists is logged as ERROR without querying the feature.
  if (fatal_milestone == -1) {
    severity = FeatureList::Current() && FeatureList::IsFeatureEnabled(kNotReachedIsFatal)
                   ? LOGGING_FATAL
                   : LOGGING_ERROR;
  }
  auto* message = new NotReachedLogMessage(location, severity, fatal_milestone);
  message->stream() << "Check failed: false. ";
  return CheckFailure(message);
}

void TriggerNotReached() {
  CheckFailure::ForNotReached(
      -1, FIXED_LOCATION("TriggerNotReached", "..\\..\\base\\check.cc", 376))
          .stream()
      << "NOTREACHED log messages are omitted in official builds. Sorry!";
}

}  // namespace base
