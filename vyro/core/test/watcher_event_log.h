// What watcher handlers saw, for tests: RecordWatcherEvent is a
// VyroWatcherHandler that appends each event it is called with, from any
// thread, and then runs the hook the test set.
#ifndef VYRO_CORE_TEST_WATCHER_EVENT_LOG_H_
#define VYRO_CORE_TEST_WATCHER_EVENT_LOG_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "vyro/public/c/vyro_system.h"

namespace vyro::core::test {

struct WatcherEventRecord {
  uint64_t context;
  VyroResult result;
  uint32_t flags;
  VyroSignalsState state;
};

void RecordWatcherEvent(const VyroWatcherEvent* event);

// The events recorded since the last call, oldest first.
std::vector<WatcherEventRecord> TakeWatcherEvents();

// Run by RecordWatcherEvent after recording; null for none. Set it while no
// handler can run.
void SetWatcherEventHook(std::function<void(const VyroWatcherEvent&)> hook);

}  // namespace vyro::core::test

#endif  // VYRO_CORE_TEST_WATCHER_EVENT_LOG_H_
