/*
 * Admits, counts and drains operations through one atomic word. Each state change or admission
 * acts on the value the word had just before its own update, so racing threads agree on which
 * attempts were refused, admitted or late. A token gives its count back through End, and every
 * subtraction goes through DecrementBy, the one place that signals a waiting shutdown.
 */
#include "base/task/operations_controller.h"

#include <utility>

#include "base/check.h"

namespace base {

OperationToken::OperationToken(OperationToken&& other) noexcept
    : controller_(std::move(other.controller_)) {
  other.controller_ = nullptr;
}

OperationToken& OperationToken::operator=(OperationToken&& other) noexcept {
  if (this == &other) return *this;
  End();
  controller_ = std::move(other.controller_);
  other.controller_ = nullptr;
  return *this;
}

OperationToken::~OperationToken() { End(); }

void OperationToken::End() {
  OperationsController* controller = controller_.get();
  // Emptied before the decrement, which may let a waiting shutdown return and the controller go
  // away. A repeated End finds null and does nothing.
  controller_ = nullptr;
  if (controller) controller->DecrementBy(1);
}

OperationsController::OperationsController()
    : shutdown_complete_(WaitableEventResetPolicy::kManual,
                         WaitableEventInitialState::kNotSignaled) {}

OperationsController::~OperationsController() = default;

OperationsController::State OperationsController::ExtractState(uint64_t value) {
  // Tested first because shutdown leaves the accepting bit set: a word with both bits set is
  // shutting down.
  if (value & kShuttingDownBit) return State::kShuttingDown;
  if (value & kAcceptingBit) return State::kAccepting;
  return State::kRejecting;
}

bool OperationsController::StartAcceptingOperations() {
  const uint64_t previous = state_and_count_.fetch_or(kAcceptingBit, std::memory_order_seq_cst);
  // Only attempts from before the state change are subtracted. After two refusals, an admission
  // that slips in here makes the count 3, and 3 - 2 leaves its 1 in place.
  const uint64_t refused = ExtractCount(previous);
  DecrementBy(refused);
  return refused != 0;
}

OperationToken OperationsController::TryBeginOperation() {
  const uint64_t previous = state_and_count_.fetch_add(1, std::memory_order_seq_cst);
  switch (ExtractState(previous)) {
    case State::kRejecting:
      return OperationToken();
    case State::kAccepting:
      return OperationToken(this);
    case State::kShuttingDown:
      // This undo can be the one that signals: if the last operation ends while this extra 1
      // stands, that operation's own decrement leaves 1, not 0.
      DecrementBy(1);
      return OperationToken();
  }
  return OperationToken();
}

void OperationsController::ShutdownAndWaitForZeroOperations() {
  const uint64_t previous =
      state_and_count_.fetch_or(kShuttingDownBit, std::memory_order_seq_cst);
  switch (ExtractState(previous)) {
    case State::kAccepting:
      // The event is manual-reset, so a signal sent before this wait begins still releases it.
      if (ExtractCount(previous) != 0) shutdown_complete_.Wait();
      return;
    case State::kRejecting:
      DecrementBy(ExtractCount(previous));
      return;
    case State::kShuttingDown:
      return;
  }
}

void OperationsController::DecrementBy(uint64_t n) {
  const uint64_t previous = state_and_count_.fetch_sub(n, std::memory_order_seq_cst);
  if ((previous & kShuttingDownBit) && ExtractCount(previous) == n) {
    shutdown_complete_.Signal();
  }
}

void OperationsController::AddRefusedAttemptsForTesting(uint64_t n) {
  const uint64_t previous = state_and_count_.fetch_add(n, std::memory_order_seq_cst);
  CHECK(ExtractState(previous) == State::kRejecting);
}

uint64_t OperationsController::count_for_testing() const {
  return ExtractCount(state_and_count_.load(std::memory_order_seq_cst));
}

bool OperationsController::is_accepting_for_testing() const {
  return ExtractState(state_and_count_.load(std::memory_order_seq_cst)) == State::kAccepting;
}

bool OperationsController::is_shutting_down_for_testing() const {
  return ExtractState(state_and_count_.load(std::memory_order_seq_cst)) ==
         State::kShuttingDown;
}

}  // namespace base
