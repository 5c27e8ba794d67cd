#include "base/at_exit_manager.h"

#include <atomic>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"

namespace base {

namespace {

// The top of the stack of managers; null while none exists.
constinit std::atomic<AtExitManager*> g_top_manager{nullptr};

}  // namespace

AtExitManager::AtExitManager()
    : next_manager_(g_top_manager.load(std::memory_order_acquire)) {
  g_top_manager.store(this, std::memory_order_release);
}

AtExitManager::~AtExitManager() {
  AtExitManager* top = g_top_manager.load(std::memory_order_acquire);
  if (!top) {
    TriggerNotReached();
  } else {
    // Popping a manager from the middle would run the top's callbacks in
    // its place and leave the top pointing at a destroyed manager.
    CHECK(top == this) << "an at-exit manager destroyed while another is on top";
    RunCallbacksNow();
    g_top_manager.store(next_manager_.get(), std::memory_order_release);
  }
  // Callbacks registered while ours ran are destroyed unrun with the stack.
}

void AtExitManager::RegisterCallback(CallbackFunction function, void* argument) {
  RegisterTask(BindOnce(function, argument));
}

void AtExitManager::RegisterTask(OnceClosure task) {
  AtExitManager* top = g_top_manager.load(std::memory_order_acquire);
  if (!top) {
    TriggerNotReached();
    return;  // `task` is destroyed unrun.
  }
  AutoLock hold(top->lock_);
  top->stack_.push_back(std::move(task));
}

bool AtExitManager::Exists() {
  return g_top_manager.load(std::memory_order_acquire) != nullptr;
}

void AtExitManager::RunCallbacksNow() {
  AtExitManager* top = g_top_manager.load(std::memory_order_acquire);
  if (!top) {
    TriggerNotReached();
    return;
  }
  RingDeque<OnceClosure> taken;
  {
    AutoLock hold(top->lock_);
    taken.swap(top->stack_);
  }
  while (!taken.empty()) {
    OnceClosure task = std::move(taken.back());
    std::move(task).Run();
    taken.pop_back();
  }
}

size_t AtExitManager::CallbackCountForTesting() {
  AtExitManager* top = g_top_manager.load(std::memory_order_acquire);
  if (!top) return 0;
  AutoLock hold(top->lock_);
  return top->stack_.size();
}

AtExitManager* AtExitManager::ReplaceTopForTesting(AtExitManager* top) {
  return g_top_manager.exchange(top, std::memory_order_acq_rel);
}

}  // namespace base
