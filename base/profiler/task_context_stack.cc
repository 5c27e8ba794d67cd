/*
 * Keeps one name stack per thread in a thread-local slot, which goes from empty to a marker to the
 * finished record. Callers fetch the record through ForCurrentThread and then push and pop on it
 * without locks.
 */
#include "base/profiler/task_context_stack.h"

#include <atomic>
#include <cstdint>

#include "base/check.h"
#include "base/threading/thread_local_slot.h"

namespace base {

namespace {

// What the slot holds while the thread's stack is being made.
void* const kBeingMade = reinterpret_cast<void*>(~uintptr_t{0});

constinit std::atomic<bool> g_capture_enabled{false};

}  // namespace

// Outside the unnamed namespace because the header befriends base::DestroyTaskContextStack, which
// needs that access to the private destructor. The marker points at no object, so it must not be
// deleted.
void DestroyTaskContextStack(void* data) {
  if (data != kBeingMade) delete static_cast<TaskContextStack*>(data);
}

namespace {

ThreadLocalSlot& Slot() {
  static ThreadLocalSlot slot(&DestroyTaskContextStack);
  return slot;
}

}  // namespace

TaskContextStack::TaskContextStack() { names_[0] = kUntrackedTask; }

bool TaskContextStack::IsCaptureEnabled() {
  return g_capture_enabled.load(std::memory_order_relaxed);
}

void TaskContextStack::SetCaptureEnabled(bool enabled) {
  g_capture_enabled.store(enabled, std::memory_order_relaxed);
}

TaskContextStack* TaskContextStack::ForCurrentThread() {
  if (!IsCaptureEnabled()) return nullptr;
  ThreadLocalSlot& slot = Slot();
  void* value = slot.Get();
  if (value == kBeingMade) return nullptr;
  if (value) return static_cast<TaskContextStack*>(value);
  // Marked before `new`, so a nested request from inside the allocation returns null instead of
  // recursing.
  slot.Set(kBeingMade);
  auto* stack = new TaskContextStack();
  slot.Set(stack);
  return stack;
}

void TaskContextStack::Push(const char* name) {
  if (count_ == kMaxNames) {
    TriggerNotReached();
    return;
  }
  names_[count_++] = name;
}

void TaskContextStack::Pop(const char* /*name*/) {
  // Keeping count_ at 1 or more keeps top() within the array.
  if (count_ > 1) --count_;
}

void TaskContextStack::SetThreadName(const char* name) {
  if (name) thread_name_ = name;
}

}  // namespace base
