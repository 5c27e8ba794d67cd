// OnceCallback, RepeatingCallback and OnceClosure: one-pointer handles to a
// bound callback record (BoundStateBase, callback_internal.h).
//
//   OnceClosure task = BindOnce(&Channel::Flush, channel);
//   std::move(task).Run();          // runs once; `task` is null from here on
//
//   RepeatingCallback<void(int)> on_error = BindRepeating(&OnError, sink);
//   on_error.Run(5);                // any number of times
//
// A OnceCallback is move-only and runs at most once: Run() (on an rvalue)
// makes the handle null before the call and drops the record's reference
// afterwards, destroying the record when it was the last. A
// RepeatingCallback is copyable and keeps its reference across runs; during
// a run it holds a second one, so a record whose last handle is dropped by
// another thread mid-run is destroyed only when the run returns. Running a
// null callback stops the process.
//
// Copies and moves of a handle change only the record's atomic count, so
// handles to one record may live on different threads; a single handle is
// used by one thread at a time.
#ifndef BASE_FUNCTIONAL_CALLBACK_H_
#define BASE_FUNCTIONAL_CALLBACK_H_

#include <cstddef>
#include <utility>

#include "base/check.h"
#include "base/functional/callback_internal.h"

namespace base {

template <typename Signature>
class OnceCallback;
template <typename Signature>
class RepeatingCallback;

template <typename R, typename... Args>
class OnceCallback<R(Args...)> : public CallbackBase {
 public:
  using ResultType = R;
  using RunType = R(Args...);
  using InvokeFunctionType = R (*)(BoundStateBase*, Args&&...);

  constexpr OnceCallback() = default;
  constexpr OnceCallback(std::nullptr_t) {}
  // Takes over the initial reference of a record bound for this signature.
  explicit OnceCallback(BoundStateBase* adopted) : CallbackBase(adopted) {}

  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;
  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;

  // A repeating callback may stand in for a once callback of the same
  // signature: the copy shares its record.
  OnceCallback(RepeatingCallback<RunType> other)  // NOLINT: implicit
      : CallbackBase(std::move(other)) {}
  OnceCallback& operator=(RepeatingCallback<RunType> other) {
    CallbackBase::operator=(std::move(other));
    return *this;
  }

  R Run(Args... args) && {
    CHECK(!is_null()) << "a null callback was run";
    BoundStateBase* state = TakeState();
    const auto invoke = reinterpret_cast<InvokeFunctionType>(state->invoke());
    internal::ScopedBoundStateRelease release(state);
    return invoke(state, std::forward<Args>(args)...);
  }
};

template <typename R, typename... Args>
class RepeatingCallback<R(Args...)> : public CallbackBase {
 public:
  using ResultType = R;
  using RunType = R(Args...);
  using InvokeFunctionType = R (*)(BoundStateBase*, Args&&...);

  constexpr RepeatingCallback() = default;
  constexpr RepeatingCallback(std::nullptr_t) {}
  explicit RepeatingCallback(BoundStateBase* adopted) : CallbackBase(adopted) {}

  RepeatingCallback(const RepeatingCallback&) = default;
  RepeatingCallback& operator=(const RepeatingCallback&) = default;
  RepeatingCallback(RepeatingCallback&&) noexcept = default;
  RepeatingCallback& operator=(RepeatingCallback&&) noexcept = default;

  // Whether both handles hold the same record (or are both null).
  bool operator==(const RepeatingCallback& other) const {
    return state() == other.state();
  }

  R Run(Args... args) const {
    CHECK(!is_null()) << "a null callback was run";
    BoundStateBase* state = this->state();
    state->AddRef();
    const auto invoke = reinterpret_cast<InvokeFunctionType>(state->invoke());
    internal::ScopedBoundStateRelease release(state);
    return invoke(state, std::forward<Args>(args)...);
  }
};

using OnceClosure = OnceCallback<void()>;
using RepeatingClosure = RepeatingCallback<void()>;

}  // namespace base

#endif  // BASE_FUNCTIONAL_CALLBACK_H_
