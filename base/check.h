// Checks: how the library reacts to a broken invariant.
//
//   CHECK(index < size) << "index " << index;
//
// A passing check costs one branch; the message is built only on failure. A
// failed check writes "Check failed: <condition>. <streamed text>" as a
// FATAL log line and stops the process. The library's own checks carry the
// fatal milestone 127; a milestone of 128 or more makes a non-fatal report
// instead (an ERROR line, crash keys and a throttled dump without crashing).
//
// Unreachable paths:
//   NOTREACHED()           "Check failed: false. ", fatal once the feature
//                          list exists and "NotReachedIsFatal" is on;
//   NOTREACHED_NONFATAL()  "NOTREACHED hit. " at ERROR, never fatal;
//   TriggerNotReached()    the first, with a fixed text and location.
//
// Checks may fail on any thread.
#ifndef BASE_CHECK_H_
#define BASE_CHECK_H_

#include <memory>
#include <ostream>

#include "base/location.h"

namespace base {

class LogMessage;

// The fatal milestone of the library's own checks.
inline constexpr int kCheckMilestone = 127;

// A move-only handle owning the message of one failed check while the
// caller streams text into it. Its destruction flushes the message and, when
// the message is FATAL, stops the process.
class CheckFailure {
 public:
  static CheckFailure ForCondition(const char* condition, int fatal_milestone,
                                   const SourceLocation& location);
  // "Check failed: . " followed by the text of GetLastError(), read first.
  static CheckFailure WithLastSystemError(const SourceLocation& location);
  static CheckFailure ForNotReachedNonFatal(const SourceLocation& location);
  static CheckFailure ForNotReached(int fatal_milestone,
                                    const SourceLocation& location);

  CheckFailure(CheckFailure&& other) noexcept;
  CheckFailure& operator=(CheckFailure&&) = delete;
  ~CheckFailure();

  std::ostream& stream();

 private:
  explicit CheckFailure(LogMessage* message);

  LogMessage* message_;
};

// Reports a path that must never run: "Check failed: false. NOTREACHED log
// messages are omitted in official builds. Sorry!".
void TriggerNotReached();

// Stops the process at once with an illegal-instruction exception.
[[noreturn]] inline void ImmediateCrash() { __builtin_trap(); }

namespace internal {
struct CheckVoidify {
  void operator&(std::ostream&) {}
};
}  // namespace internal

}  // namespace base

#define VYRO_CHECK_STREAM(failure_expr, condition) \
  (condition) ? (void)0 : ::base::internal::CheckVoidify() & (failure_expr).stream()

#define CHECK_WITH_MILESTONE(condition, milestone)                            \
  VYRO_CHECK_STREAM(::base::CheckFailure::ForCondition(#condition, milestone, \
                                                       FROM_HERE),            \
                    __builtin_expect(!!(condition), 1))

#define CHECK(condition) CHECK_WITH_MILESTONE(condition, ::base::kCheckMilestone)

// A check of a system call's result: the failure text ends with the text of
// the last system error.
#define PCHECK(condition)                                                 \
  VYRO_CHECK_STREAM(::base::CheckFailure::WithLastSystemError(FROM_HERE), \
                    __builtin_expect(!!(condition), 1))

#define NOTREACHED() \
  ::base::internal::CheckVoidify() & ::base::CheckFailure::ForNotReached(-1, FROM_HERE).stream()

#define NOTREACHED_NONFATAL()            \
  ::base::internal::CheckVoidify() &     \
      ::base::CheckFailure::ForNotReachedNonFatal(FROM_HERE).stream()

// Checks compiled only into builds with VYRO_DCHECK_IS_ON; elsewhere the
// condition is type-checked and never evaluated.
#if defined(VYRO_DCHECK_IS_ON)
#define DCHECK(condition) CHECK(condition)
#else
#define DCHECK(condition) \
  while (false && (condition)) ::base::internal::CheckVoidify() & ::base::CheckFailure::ForCondition("", 0, FROM_HERE).stream()
#endif

#endif  // BASE_CHECK_H_
