#include "base/threading/thread_pool_thread_queries.h"

#include "base/command_line.h"
#include "base/threading/thread_local_pointer.h"

namespace base {

namespace {

// The priority is kept in the pointer value itself.
constinit ThreadLocalPointer<void> g_current_thread_task_priority;

// Threads may always leave the background type on this platform.
constexpr bool kCanLeaveBackgroundThreadType = true;

}  // namespace

uint8_t GetCurrentThreadTaskPriority() {
  return static_cast<uint8_t>(reinterpret_cast<uintptr_t>(g_current_thread_task_priority.Get()));
}

bool IsBackgroundThreadPoolAllowed() {
  static const bool allowed = [] {
    const CommandLine* command_line = CommandLine::Current();
    if (command_line && command_line->HasSwitch("enable-background-thread-pool")) return true;
    return kCanLeaveBackgroundThreadType;
  }();
  return allowed;
}

namespace internal {

void SetCurrentThreadTaskPriority(uint8_t priority) {
  g_current_thread_task_priority.Set(reinterpret_cast<void*>(uintptr_t{priority}));
}

}  // namespace internal

}  // namespace base
