/*
 * Creates the unbound thread record before the run-level tracker that is built on it, and keeps
 * both clocks the same when the clock is replaced.
 */
#include "base/task/sequence_manager/thread_controller.h"

namespace base::sequence_manager {

ThreadController::ThreadController(const TickSource* tick_clock)
    : associated_thread_(AssociatedThreadId::CreateUnbound()),
      tick_clock_(tick_clock),
      run_level_tracker_(associated_thread_, tick_clock) {}

ThreadController::~ThreadController() = default;

void ThreadController::SetTickClock(const TickSource* tick_clock) {
  tick_clock_ = tick_clock;
  run_level_tracker_.SetTickClock(tick_clock);
}

}  // namespace base::sequence_manager
