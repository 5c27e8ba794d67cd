// OperationsController: admits operations (posts) without a lock until it
// is shut down, and lets the shutdown wait for every admitted operation to
// end.
//
//   if (OperationToken token = controller.TryBeginOperation()) {
//     ... the post, which the controller's owner will wait for ...
//   }                                   // the operation ends here
//   ...
//   controller.ShutdownAndWaitForZeroOperations();  // no post after this
//
// States: rejecting (initial) -> accepting (StartAcceptingOperations) ->
// shutting down (ShutdownAndWaitForZeroOperations); rejecting -> shutting
// down directly is allowed; there is no way back.
//
// The state and a count share one atomic word, so one atomic add both
// admits an operation and reads the state. In the accepting and
// shutting-down states the count is the number of admitted operations still
// running. In the rejecting state it also counts every refused attempt;
// they are unwound in one step when the state changes, and
// StartAcceptingOperations reports whether there were any. The word is 64
// bits wide (two state bits and a 62-bit count), so no number of refused
// attempts or concurrent operations that a process can reach carries into
// the state bits. A thread that adds while shutting down undoes its own
// add; the thread that brings a shutting-down count to exactly zero signals
// the waiter.
//
// TryBeginOperation and ending an operation are lock-free and may run on
// any thread; every step is a sequentially consistent read-modify-write, so
// an admitted operation sees everything written before
// StartAcceptingOperations, and the shutdown sees everything the operations
// wrote. ShutdownAndWaitForZeroOperations blocks its caller; an operation
// must never call it on its own controller.
#ifndef BASE_TASK_OPERATIONS_CONTROLLER_H_
#define BASE_TASK_OPERATIONS_CONTROLLER_H_

#include <atomic>
#include <cstdint>

#include "base/allocator/guarded_ptr.h"
#include "base/synchronization/waitable_event.h"

namespace base {

class OperationsController;

// The result of TryBeginOperation: the controller while the operation runs,
// or null when it was refused. Dropping a non-null token ends the
// operation. Move-only.
class OperationToken {
 public:
  constexpr OperationToken() = default;
  OperationToken(OperationToken&& other) noexcept;
  OperationToken& operator=(OperationToken&& other) noexcept;
  OperationToken(const OperationToken&) = delete;
  OperationToken& operator=(const OperationToken&) = delete;
  ~OperationToken();

  explicit operator bool() const { return controller_ != nullptr; }

 private:
  friend class OperationsController;

  explicit OperationToken(OperationsController* controller) : controller_(controller) {}

  void End();

  GuardedPtr<OperationsController> controller_;
};

class OperationsController {
 public:
  OperationsController();
  OperationsController(const OperationsController&) = delete;
  OperationsController& operator=(const OperationsController&) = delete;
  ~OperationsController();

  // Rejecting -> accepting; unwinds the refused attempts and answers
  // whether there were any.
  bool StartAcceptingOperations();

  // Admits an operation while accepting; refuses it (null) otherwise.
  OperationToken TryBeginOperation();

  // Refuses every later operation and returns once no admitted operation
  // runs. A second call does nothing.
  void ShutdownAndWaitForZeroOperations();

  // Counts `n` refused attempts at once, as `n` calls of TryBeginOperation
  // in the rejecting state would (tests only).
  void AddRefusedAttemptsForTesting(uint64_t n);

  // Test views of the word.
  uint64_t count_for_testing() const;
  bool is_accepting_for_testing() const;
  bool is_shutting_down_for_testing() const;

 private:
  friend class OperationToken;

  static constexpr uint64_t kShuttingDownBit = uint64_t{1} << 63;
  static constexpr uint64_t kAcceptingBit = uint64_t{1} << 62;
  static constexpr uint64_t kFlagsMask = kShuttingDownBit | kAcceptingBit;

  enum class State { kRejecting, kAccepting, kShuttingDown };
  static State ExtractState(uint64_t value);
  static uint64_t ExtractCount(uint64_t value) { return value & ~kFlagsMask; }

  // Subtracts `n`; signals the waiter when the count of a shutting-down
  // controller reaches exactly zero.
  void DecrementBy(uint64_t n);

  std::atomic<uint64_t> state_and_count_{0};
  WaitableEvent shutdown_complete_;
};

}  // namespace base

#endif  // BASE_TASK_OPERATIONS_CONTROLLER_H_
