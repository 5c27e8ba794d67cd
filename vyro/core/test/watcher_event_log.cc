/*
 * Keeps one process-wide log that handlers append to under a lock and tests drain, plus one hook
 * that is read without the lock.
 */
#include "vyro/core/test/watcher_event_log.h"

#include <utility>

#include "base/synchronization/lock.h"
#include "gtest/gtest.h"

namespace vyro::core::test {
namespace {

base::Lock& EventsLock() {
  static base::Lock lock;
  return lock;
}
std::vector<WatcherEventRecord>& Events() {
  static std::vector<WatcherEventRecord> events;
  return events;
}
std::function<void(const VyroWatcherEvent&)>& Hook() {
  static std::function<void(const VyroWatcherEvent&)> hook;
  return hook;
}

}  // namespace

void RecordWatcherEvent(const VyroWatcherEvent* event) {
  EXPECT_EQ(event->struct_size, sizeof(VyroWatcherEvent));
  {
    base::AutoLock hold(EventsLock());
    Events().push_back({event->context, event->result, event->flags, event->signals_state});
  }
  // Runs after the lock is released, so the hook may itself call TakeWatcherEvents, which takes
  // the same lock.
  if (Hook()) Hook()(*event);
}

std::vector<WatcherEventRecord> TakeWatcherEvents() {
  base::AutoLock hold(EventsLock());
  std::vector<WatcherEventRecord> events;
  // Swapping empties the log in the same locked step, so no event is lost or returned twice.
  events.swap(Events());
  return events;
}

void SetWatcherEventHook(std::function<void(const VyroWatcherEvent&)> hook) {
  Hook() = std::move(hook);
}

}  // namespace vyro::core::test
