// The machinery behind blocking-call scopes: the per-thread chain of open
// scopes, the thread's blocking observer, and the IO-jank monitor.
//
// Chain. Each thread keeps a pointer to its innermost open scope; a scope
// links to the one it encloses. A scope is "will block" when its own type is
// kWillBlock or an enclosing scope is. The chain is touched only by its own
// thread.
//
// Observer. A thread may have one BlockingObserver. It is told when the
// outermost scope opens (BlockingStarted) and closes (BlockingEnded), and
// when a kWillBlock scope opens inside scopes that were not will-block
// (BlockingTypeUpgraded). The observer's calls at close leave the thread's
// errno and last-error value as they were.
//
// IO-jank monitor. Time is cut into 60-second windows of 60 one-second
// counters. An outermost kMayBlock scope that is not a wait on a base
// primitive, opened by a thread that is not running best-effort pool work,
// is a monitored call; when it closes after lasting at least one second, the
// seconds it covered (its duration rounded to whole seconds, counted from
// the second it started in) are counted, spilling into the following
// windows. A scope opened inside a monitored call ends that call's
// monitoring. Each window is reported once, to the report callback, when
// its last reference goes: (number of counters that are not 0, sum of the
// counters). A window is made only on demand; when the next one is needed 10
// seconds or more after the current one ended, the current one is cancelled
// (never reported, no longer linked forward) and the new one starts at the
// time of asking, otherwise exactly where the current one ends. Each new
// window asks for the delayed check of its successor through the delayed-
// check poster, when one is installed.
//
// Nothing in the library installs an observer, a report callback or a
// poster: then no window is ever made and nothing is posted. (The task
// library offers a poster that hands the checks to the process's thread
// pool: UseThreadPoolForJankWindowChecks in base/task/thread_pool.)
//
// Window creation and the current window are guarded by the monitor lock,
// each window's counters and link by the window's lock, references are
// atomic counts; the report callback runs on the thread that drops a
// window's last reference, without any lock of the monitor held.
#ifndef BASE_THREADING_SCOPED_BLOCKING_CALL_INTERNAL_H_
#define BASE_THREADING_SCOPED_BLOCKING_CALL_INTERNAL_H_

#include <cstdint>
#include <optional>

#include "base/allocator/guarded_ptr.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "base/threading/blocking_type.h"
#include "base/time/tick_time.h"
#include "base/time/time_span.h"

namespace base {

// Told about the blocking calls of one thread, on that thread.
class BlockingObserver {
 public:
  virtual ~BlockingObserver() = default;
  virtual void BlockingStarted(BlockingType type) = 0;
  virtual void BlockingTypeUpgraded() = 0;
  virtual void BlockingEnded() = 0;
};

// Installs `observer` (not owned; null removes it) as the calling thread's
// observer. It must outlive the scopes opened while it is installed and is
// best changed while the thread has no open scope: each scope keeps the
// observer that was installed when it opened.
void SetBlockingObserverForCurrentThread(BlockingObserver* observer);
BlockingObserver* GetBlockingObserverForCurrentThread();

namespace internal {

inline constexpr int kJankWindowSeconds = 60;
inline constexpr TimeSpan kJankWindowLength = TimeSpan::FromSeconds(kJankWindowSeconds);
inline constexpr TimeSpan kJankMinimumCountedCall = TimeSpan::FromSeconds(1);
// A window asked for more than this long after the current one ended
// cancels the current one.
inline constexpr TimeSpan kJankMaximumWindowGap = TimeSpan::FromMicroseconds(9999999);

// Receives each finished window: (seconds whose counter is not 0, sum of the
// counters).
using IOJankReportCallback = RepeatingCallback<void(int, int)>;

// Runs `task` after `delay` somewhere; the monitor asks it to check for the
// next window when a window's time is up.
using JankWindowCheckPoster = void (*)(const SourceLocation& from_here, OnceClosure task,
                                       TimeSpan delay);

class JankMonitorWindow : public RefCountedThreadSafe<JankMonitorWindow> {
 public:
  explicit JankMonitorWindow(TickTime start);
  JankMonitorWindow(const JankMonitorWindow&) = delete;
  JankMonitorWindow& operator=(const JankMonitorWindow&) = delete;

  // Counts a blocking call of `window` from `call_start` to `call_end`
  // (see the header comment); calls shorter than a second are not counted.
  static void CountBlockingCall(RefPtr<JankMonitorWindow> window, TickTime call_start,
                                TickTime call_end);

  TickTime start() const { return start_; }
  // start + 60 seconds, saturating.
  TickTime end() const { return start_ + kJankWindowLength; }

  // Test views.
  uint64_t CountAt(int second) const;
  RefPtr<JankMonitorWindow> next() const;
  bool canceled() const;

 private:
  friend struct DefaultRefCountedTraits<JankMonitorWindow>;
  friend RefPtr<JankMonitorWindow> MonitorNextJankWindowIfNecessary(TickTime now);

  // The report of a window that was not cancelled.
  ~JankMonitorWindow();

  mutable Lock lock_;
  uint64_t counts_[kJankWindowSeconds] GUARDED_BY(lock_) = {};
  const TickTime start_;
  RefPtr<JankMonitorWindow> next_ GUARDED_BY(lock_);
  bool canceled_ GUARDED_BY(lock_) = false;
};

// The window that a blocking call starting at `now` counts in: the current
// window while it has not ended, else a new one (see the header comment).
// Null when no report callback is registered.
RefPtr<JankMonitorWindow> MonitorNextJankWindowIfNecessary(TickTime now);

// Registers the report callback (not null). The callback is needed until
// the last window is gone, so it may be replaced but not removed.
void SetIOJankReportCallback(IOJankReportCallback callback);
// Installs the poster of the delayed window checks (null: none are made).
void SetJankWindowCheckPoster(JankWindowCheckPoster poster);
// Tests: drops the current window (which reports it, when it is the last
// reference), then the callback and the poster. No other window may exist.
void ResetIOJankMonitorForTesting();

// One blocking-call scope (see the header comment). `base_sync_primitives`
// marks a wait on a base primitive, which is never a monitored call.
class BlockingCallScopeBase {
 public:
  BlockingCallScopeBase(BlockingType type, bool base_sync_primitives);
  BlockingCallScopeBase(const BlockingCallScopeBase&) = delete;
  BlockingCallScopeBase& operator=(const BlockingCallScopeBase&) = delete;
  ~BlockingCallScopeBase();

  bool will_block() const { return will_block_; }
  // Whether this scope is a monitored call that still counts.
  bool is_monitored() const { return monitored_call_ && monitored_call_->window; }

  // The calling thread's innermost open scope, or null.
  static BlockingCallScopeBase* CurrentForThread();

 private:
  struct MonitoredCall {
    RefPtr<JankMonitorWindow> window;
    TickTime start;
  };

  GuardedPtr<BlockingObserver> blocking_observer_;
  GuardedPtr<BlockingCallScopeBase> previous_scope_;
  bool will_block_ = false;
  std::optional<MonitoredCall> monitored_call_;
};

}  // namespace internal

}  // namespace base

#endif  // BASE_THREADING_SCOPED_BLOCKING_CALL_INTERNAL_H_
