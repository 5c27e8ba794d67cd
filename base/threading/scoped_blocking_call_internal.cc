/*
 * Keeps a per-thread chain of open blocking scopes and counts long calls into one-second counters.
 * A scope's constructor links it into the chain, starts a monitored call or ends the monitoring of
 * the one around it, then tells the observer; the destructor takes the link back last. A closing
 * monitored call hands its window to CountBlockingCall, which may make the next window and follows
 * the links between them. Dropping a window's last reference runs the report callback, so it must
 * happen without the monitor lock held.
 */
#include "base/threading/scoped_blocking_call_internal.h"

#include <errno.h>
#include <windows.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/threading/thread_local_pointer.h"
#include "base/threading/thread_pool_thread_queries.h"

namespace base {

namespace {

constinit ThreadLocalPointer<BlockingObserver> g_blocking_observer;
constinit ThreadLocalPointer<internal::BlockingCallScopeBase> g_innermost_scope;

// Lock order is this lock first, then a window's lock; nothing here takes them the other way
// round.
struct JankMonitorState {
  Lock lock;
  internal::IOJankReportCallback report_callback GUARDED_BY(lock);
  RefPtr<internal::JankMonitorWindow> current_window GUARDED_BY(lock);
  internal::JankWindowCheckPoster poster GUARDED_BY(lock) = nullptr;
};

// Made on first use and never destroyed.
JankMonitorState& MonitorState() {
  static JankMonitorState* const state = new JankMonitorState();
  return *state;
}

internal::IOJankReportCallback CopyReportCallback() {
  JankMonitorState& state = MonitorState();
  AutoLock hold(state.lock);
  return state.report_callback;
}

int32_t SaturateToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

constexpr int64_t kMicrosecondsPerSecond = 1000000;

// floor(span / 1 s), with the int64 limits for infinite spans.
int64_t FloorSeconds(TimeSpan span) {
  if (span.is_inf()) return span.InMicroseconds();
  const int64_t us = span.InMicroseconds();
  int64_t seconds = us / kMicrosecondsPerSecond;
  // Division truncates toward zero, so a negative span with a remainder needs one less: -1.5 s
  // gives -1 from the division and -2 here.
  if (us % kMicrosecondsPerSecond != 0 && us < 0) --seconds;
  return seconds;
}

// span / 1 s rounded to the nearest whole number (halves away from zero),
// with the int64 limits for infinite spans.
int64_t RoundSeconds(TimeSpan span) {
  if (span.is_inf()) return span.InMicroseconds();
  const int64_t us = span.InMicroseconds();
  const int64_t half = kMicrosecondsPerSecond / 2;
  return us >= 0 ? (us / kMicrosecondsPerSecond) + (us % kMicrosecondsPerSecond >= half ? 1 : 0)
                 : -((-us / kMicrosecondsPerSecond) + (-us % kMicrosecondsPerSecond >= half ? 1 : 0));
}

// A check that finds the current window still running posts nothing; one that makes a window posts
// the next check, so one check is asked for per window.
void CheckForNextJankWindow() { internal::MonitorNextJankWindowIfNecessary(TickTime::Now()); }

}  // namespace

void SetBlockingObserverForCurrentThread(BlockingObserver* observer) {
  g_blocking_observer.Set(observer);
}

BlockingObserver* GetBlockingObserverForCurrentThread() { return g_blocking_observer.Get(); }

namespace internal {

JankMonitorWindow::JankMonitorWindow(TickTime start) : start_(start) {}

JankMonitorWindow::~JankMonitorWindow() {
  bool canceled;
  int nonzero_seconds = 0;
  uint64_t sum = 0;
  {
    AutoLock hold(lock_);
    canceled = canceled_;
    for (uint64_t count : counts_) {
      nonzero_seconds += count != 0 ? 1 : 0;
      sum += count;
    }
  }
  if (!canceled) {
    // Both locks are free while the callback runs, because it is copied out first. An empty window
    // is reported too, as (0, 0); counts of 2 and 1 in two seconds give (2, 3).
    const IOJankReportCallback callback = CopyReportCallback();
    CHECK(!callback.is_null()) << "a jank window outlived its report callback";
    callback.Run(nonzero_seconds, static_cast<int>(sum));
  }
  // next_ is released as the members are destroyed.
}

void JankMonitorWindow::CountBlockingCall(RefPtr<JankMonitorWindow> window, TickTime call_start,
                                          TickTime call_end) {
  const TimeSpan duration = call_end - call_start;
  if (duration < kJankMinimumCountedCall) return;
  // Makes the following window when it is needed and does not exist yet.
  if (call_end >= window->end()) MonitorNextJankWindowIfNecessary(call_end);

  // A start before the window gives a negative second: 0.5 s early is second -1, and the loop then
  // skips the part before second 0.
  int64_t first_second = SaturateToInt32(FloorSeconds(call_start - window->start()));
  int64_t seconds = SaturateToInt32(RoundSeconds(duration));
  // A call of 2.4 s from 59.5 s has first_second 59 and seconds 2: the first pass counts second 59
  // and leaves 1, the next pass counts second 0 of the following window. Without a following
  // window, as after a cancellation, the rest is dropped.
  while (window && seconds > 0) {
    RefPtr<JankMonitorWindow> next;
    {
      AutoLock hold(window->lock_);
      const int64_t stop = std::min<int64_t>(first_second + seconds, kJankWindowSeconds);
      for (int64_t i = std::max<int64_t>(first_second, 0); i < stop; ++i) ++window->counts_[i];
      if (first_second + seconds <= kJankWindowSeconds) break;
      seconds = first_second + seconds - kJankWindowSeconds;
      first_second = 0;
      next = window->next_;
    }
    // Moved after the lock is gone: this may release the old window's last reference, and its
    // destructor takes that same lock.
    window = std::move(next);
  }
}

uint64_t JankMonitorWindow::CountAt(int second) const {
  AutoLock hold(lock_);
  return counts_[second];
}

RefPtr<JankMonitorWindow> JankMonitorWindow::next() const {
  AutoLock hold(lock_);
  return next_;
}

bool JankMonitorWindow::canceled() const {
  AutoLock hold(lock_);
  return canceled_;
}

RefPtr<JankMonitorWindow> MonitorNextJankWindowIfNecessary(TickTime now) {
  JankMonitorState& state = MonitorState();
  // Released after the monitor lock: a last reference reports, which takes
  // the lock.
  RefPtr<JankMonitorWindow> replaced;
  RefPtr<JankMonitorWindow> window;
  JankWindowCheckPoster poster = nullptr;
  {
    AutoLock hold(state.lock);
    if (state.report_callback.is_null()) return nullptr;
    JankMonitorWindow* current = state.current_window.get();
    // A window covers its start but not its end, so asking at exactly end() makes a new one. A
    // time before the window's start also gets the current window, which is why the scope
    // constructor adjusts its start.
    if (current && current->end() > now) return state.current_window;

    TickTime start = now;
    if (current) {
      start = current->end();
      // With a window ending at 60 s, asking at 69 s starts the new one at 60 s; asking at 72 s
      // cancels the old one and starts at 72 s.
      if (now - start > kJankMaximumWindowGap) {
        AutoLock hold_current(current->lock_);
        current->canceled_ = true;
        start = now;
      }
    }
    window = MakeRefCounted<JankMonitorWindow>(start);
    if (current) {
      AutoLock hold_current(current->lock_);
      if (!current->canceled_) current->next_ = window;
    }
    replaced = std::move(state.current_window);
    state.current_window = window;
    poster = state.poster;
  }
  // Called without the monitor lock, since the check takes it. The delay runs to the new window's
  // end: made 1.9 s late, it asks for 58.1 s.
  if (poster) {
    poster(FIXED_LOCATION("MonitorNextJankWindowIfNecessary",
                          "..\\..\\base\\threading\\scoped_blocking_call_internal.cc", 207),
           BindOnce(&CheckForNextJankWindow), kJankWindowLength - (now - window->start()));
  }
  return window;
}

void SetIOJankReportCallback(IOJankReportCallback callback) {
  CHECK(!callback.is_null());
  JankMonitorState& state = MonitorState();
  AutoLock hold(state.lock);
  state.report_callback = std::move(callback);
}

void SetJankWindowCheckPoster(JankWindowCheckPoster poster) {
  JankMonitorState& state = MonitorState();
  AutoLock hold(state.lock);
  state.poster = poster;
}

void ResetIOJankMonitorForTesting() {
  JankMonitorState& state = MonitorState();
  RefPtr<JankMonitorWindow> current;
  {
    AutoLock hold(state.lock);
    current = std::move(state.current_window);
  }
  // The window goes first, while the callback is still set, because its destructor requires one.
  current = nullptr;
  IOJankReportCallback callback;
  AutoLock hold(state.lock);
  std::swap(callback, state.report_callback);
  state.poster = nullptr;
  // `callback` is released after the lock, as the scope ends in reverse.
}

BlockingCallScopeBase::BlockingCallScopeBase(BlockingType type, bool base_sync_primitives)
    : blocking_observer_(g_blocking_observer.Get()), previous_scope_(g_innermost_scope.Get()) {
  BlockingCallScopeBase* const previous = previous_scope_.get();
  will_block_ = type == BlockingType::kWillBlock || (previous && previous->will_block_);
  g_innermost_scope.Set(this);

  // Jank monitoring: either this scope starts a monitored call, or it ends
  // the monitoring of the call it is nested in. The thread questions are
  // asked only when either could happen.
  const bool may_start = type == BlockingType::kMayBlock && !base_sync_primitives &&
                         !will_block_ && previous == nullptr;
  const bool may_cancel = previous && previous->is_monitored();
  if ((may_start || may_cancel) && !(GetCurrentThreadTaskPriority() == kBestEffortTaskPriority &&
                                     IsBackgroundThreadPoolAllowed())) {
    if (may_start) {
      const TickTime start = TickTime::Now();
      RefPtr<JankMonitorWindow> window = MonitorNextJankWindowIfNecessary(start);
      // Another thread, or a call that ended past the previous window, may have made a window that
      // starts after this clock reading; the time before it is left out.
      const TickTime counted_from = window && window->start() > start ? window->start() : start;
      monitored_call_.emplace(MonitoredCall{std::move(window), counted_from});
    } else {
      // The call stays set but with a null window, so it no longer counts, and closing this inner
      // scope does not resume it.
      previous->monitored_call_->window = nullptr;
    }
  }

  if (BlockingObserver* observer = blocking_observer_.get()) {
    if (previous == nullptr) {
      observer->BlockingStarted(type);
    } else if (type == BlockingType::kWillBlock && !previous->will_block_) {
      observer->BlockingTypeUpgraded();
    }
  }
}

BlockingCallScopeBase::~BlockingCallScopeBase() {
  if (previous_scope_ == nullptr) {
    if (BlockingObserver* observer = blocking_observer_.get()) {
      const int saved_errno = errno;
      const DWORD saved_last_error = ::GetLastError();
      observer->BlockingEnded();
      ::SetLastError(saved_last_error);
      errno = saved_errno;
    }
  }
  if (monitored_call_ && monitored_call_->window) {
    JankMonitorWindow::CountBlockingCall(std::move(monitored_call_->window),
                                         monitored_call_->start, TickTime::Now());
  }
  // Restores the pointer saved at opening; ending scopes out of order would leave it aimed at a
  // dead scope.
  g_innermost_scope.Set(previous_scope_.get());
}

BlockingCallScopeBase* BlockingCallScopeBase::CurrentForThread() {
  return g_innermost_scope.Get();
}

}  // namespace internal

}  // namespace base
