// SequenceToken and TaskToken: the identities of a sequence and of one
// running task, and the per-thread state that says which sequence and task
// the thread is running now.
//
//   SequenceToken token = SequenceToken::GetForCurrentThread();
//   if (token == owner_token_) ... we run on the owner's sequence ...
//
// Each token kind has one process-wide atomic 32-bit generator that starts
// at 0; Create returns the current value and moves it on by one. -1 is the
// invalid token. Two tokens are equal when their values are equal and the
// left one is valid, so two invalid tokens are never equal.
//
// Every thread starts with current sequence token -1, current task token
// -1, "thread-bound" true and "running synchronously" false.
// GetForCurrentThread gives a thread that runs no task a stable token of its
// own, made on the first call. TaskScope sets all four for a task that a
// task queue runs synchronously on the posting thread, and puts them back
// at its end; scopes nest and must end in reverse order.
//
// The generators are lock-free and used from any thread; the per-thread
// state is touched only by its own thread.
#ifndef BASE_TASK_SEQUENCE_TOKEN_H_
#define BASE_TASK_SEQUENCE_TOKEN_H_

#include <cstdint>

namespace base {

namespace internal {
class TaskScope;
}  // namespace internal

class SequenceToken {
 public:
  constexpr SequenceToken() = default;

  // A new token from the sequence generator.
  static SequenceToken Create();
  // The thread's current token; a thread without one gets a new token,
  // kept as its current token.
  static SequenceToken GetForCurrentThread();

  // The token whose value is `token` (recorded elsewhere by
  // ToInternalValue).
  static constexpr SequenceToken FromInternalValue(int32_t token) { return SequenceToken(token); }

  bool IsValid() const { return token_ != kInvalidToken; }
  int32_t ToInternalValue() const { return token_; }

  bool operator==(const SequenceToken& other) const {
    return token_ == other.token_ && IsValid();
  }

 private:
  friend class internal::TaskScope;

  static constexpr int32_t kInvalidToken = -1;

  explicit constexpr SequenceToken(int32_t token) : token_(token) {}

  int32_t token_ = kInvalidToken;
};

class TaskToken {
 public:
  constexpr TaskToken() = default;

  // A new token from the task generator.
  static TaskToken Create();
  // The thread's current task token (invalid outside a task scope).
  static TaskToken GetForCurrentThread();

  bool IsValid() const { return token_ != kInvalidToken; }
  int32_t ToInternalValue() const { return token_; }

  bool operator==(const TaskToken& other) const { return token_ == other.token_ && IsValid(); }

 private:
  friend class internal::TaskScope;

  static constexpr int32_t kInvalidToken = -1;

  explicit constexpr TaskToken(int32_t token) : token_(token) {}

  int32_t token_ = kInvalidToken;
};

// Whether the calling thread's current task is bound to this thread (true
// outside any task scope).
bool CurrentTaskIsThreadBound();
// Whether the calling thread runs a posted task synchronously now.
bool CurrentTaskIsRunningSynchronously();

namespace internal {

// Makes the calling thread run a task of `sequence_token` for the scope.
class TaskScope {
 public:
  TaskScope(SequenceToken sequence_token, bool is_thread_bound, bool is_running_synchronously);
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  // Restores the four values saved at construction.
  ~TaskScope();

 private:
  const TaskToken previous_task_token_;
  const SequenceToken previous_sequence_token_;
  const bool previous_task_is_thread_bound_;
  const bool previous_task_is_running_synchronously_;
};

}  // namespace internal

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_TOKEN_H_
