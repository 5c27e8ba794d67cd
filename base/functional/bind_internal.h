// Internals of BindOnce and BindRepeating: what a bound functor is, how each
// bound value is stored and passed, and the record that holds them. Only
// bind.h includes this.
#ifndef BASE_FUNCTIONAL_BIND_INTERNAL_H_
#define BASE_FUNCTIONAL_BIND_INTERNAL_H_

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/allocator/guarded_ptr.h"
#include "base/functional/callback_internal.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"

namespace base::internal {

// ---- What can be bound ------------------------------------------------------

// RunType: the full signature the functor is called with (a method's
// receiver pointer first).
template <typename Functor, typename = void>
struct FunctorTraits;

template <typename R, typename... Args>
struct FunctorTraits<R (*)(Args...)> {
  using RunType = R(Args...);
  static constexpr bool kIsMethod = false;
};
template <typename R, typename... Args>
struct FunctorTraits<R (*)(Args...) noexcept> : FunctorTraits<R (*)(Args...)> {};

template <typename R, typename C, typename... Args>
struct FunctorTraits<R (C::*)(Args...)> {
  using RunType = R(C*, Args...);
  static constexpr bool kIsMethod = true;
};
template <typename R, typename C, typename... Args>
struct FunctorTraits<R (C::*)(Args...) const> {
  using RunType = R(const C*, Args...);
  static constexpr bool kIsMethod = true;
};
template <typename R, typename C, typename... Args>
struct FunctorTraits<R (C::*)(Args...) noexcept> : FunctorTraits<R (C::*)(Args...)> {};
template <typename R, typename C, typename... Args>
struct FunctorTraits<R (C::*)(Args...) const noexcept>
    : FunctorTraits<R (C::*)(Args...) const> {};

// The signature of a call operator, without its class.
template <typename CallOperator>
struct CallOperatorTraits;
template <typename R, typename C, typename... Args>
struct CallOperatorTraits<R (C::*)(Args...)> {
  using RunType = R(Args...);
};
template <typename R, typename C, typename... Args>
struct CallOperatorTraits<R (C::*)(Args...) const> {
  using RunType = R(Args...);
};
template <typename R, typename C, typename... Args>
struct CallOperatorTraits<R (C::*)(Args...) noexcept> {
  using RunType = R(Args...);
};
template <typename R, typename C, typename... Args>
struct CallOperatorTraits<R (C::*)(Args...) const noexcept> {
  using RunType = R(Args...);
};

// Lambdas and other function objects with one, non-template call operator.
template <typename Functor>
struct FunctorTraits<Functor, std::void_t<decltype(&Functor::operator())>> {
  using RunType = typename CallOperatorTraits<decltype(&Functor::operator())>::RunType;
  static constexpr bool kIsMethod = false;
};

// The run signature left after binding the first N parameters.
template <size_t N, typename Signature>
struct DropParameters;
template <typename R, typename... Args>
struct DropParameters<0, R(Args...)> {
  using Type = R(Args...);
};
template <size_t N, typename R, typename First, typename... Rest>
  requires(N > 0)
struct DropParameters<N, R(First, Rest...)> {
  using Type = typename DropParameters<N - 1, R(Rest...)>::Type;
};

template <typename Signature>
struct ResultOf;
template <typename R, typename... Args>
struct ResultOf<R(Args...)> {
  using Type = R;
};

template <typename Signature>
constexpr size_t kParameterCount = 0;
template <typename R, typename... Args>
constexpr size_t kParameterCount<R(Args...)> = sizeof...(Args);

// ---- How bound values are kept ----------------------------------------------

// A bound pointer to an object is kept as a GuardedPtr (it refers to a heap
// object the record does not own) and passed on as the raw pointer. Untyped
// pointers (system handles and the like) and function pointers stay raw.
// Everything else is kept by value.
template <typename T>
struct BoundStorage {
  using Type = T;
};
template <typename T>
  requires std::is_object_v<T> && (!std::is_void_v<T>)
struct BoundStorage<T*> {
  using Type = GuardedPtr<T>;
};

template <typename T>
struct IsGuardedPtr : std::false_type {};
template <typename T>
struct IsGuardedPtr<GuardedPtr<T>> : std::true_type {};

// A once callback hands its bound values over (they die with the record
// right after); a repeating one lends them.
template <bool kIsOnce, typename Stored>
decltype(auto) PassBound(Stored& stored) {
  if constexpr (IsGuardedPtr<Stored>::value) {
    return stored.get();
  } else if constexpr (kIsOnce) {
    return std::move(stored);
  } else {
    return (stored);
  }
}

// Receivers of a bound method: a plain (guarded) pointer, an owning RefPtr,
// or a WeakPointer, which cancels the callback once it is invalid.
template <typename Receiver>
struct ReceiverTraits;
template <typename T>
struct ReceiverTraits<GuardedPtr<T>> {
  static constexpr bool kIsWeak = false;
  static T* Get(const GuardedPtr<T>& receiver) { return receiver.get(); }
};
template <typename T>
struct ReceiverTraits<RefPtr<T>> {
  static constexpr bool kIsWeak = false;
  static T* Get(const RefPtr<T>& receiver) { return receiver.get(); }
};
template <typename T>
struct ReceiverTraits<WeakPointer<T>> {
  static constexpr bool kIsWeak = true;
  static T* Get(const WeakPointer<T>& receiver) { return receiver.get(); }
};

// Bound values in binding order, each in a leaf of its own.
template <size_t I, typename T>
struct BoundLeaf {
  T value;
};
template <typename Indices, typename... T>
struct BoundValues;
template <size_t... I, typename... T>
struct BoundValues<std::index_sequence<I...>, T...> : BoundLeaf<I, T>... {
  template <typename... Args>
  explicit BoundValues(Args&&... args) : BoundLeaf<I, T>{T(std::forward<Args>(args))}... {}
};
template <size_t I, typename T>
T& GetBound(BoundLeaf<I, T>& leaf) {
  return leaf.value;
}
template <size_t I, typename T>
const T& GetBound(const BoundLeaf<I, T>& leaf) {
  return leaf.value;
}

// ---- The record ---------------------------------------------------------------

template <typename Functor, typename... Bound>
class BindState final : public BoundStateBase {
 public:
  static constexpr bool kIsMethod = FunctorTraits<Functor>::kIsMethod;

  template <typename F, typename... Args>
  BindState(InvokeFunction invoke, F&& functor, Args&&... args)
      : functor_(std::forward<F>(functor)), bound_(std::forward<Args>(args)...) {
    if constexpr (kIsWeakMethod()) {
      Init(this, invoke, &Destroy, &QueryWeakReceiver);
    } else {
      InitNeverCancelled(this, invoke, &Destroy);
    }
  }

  // Calls the functor with the bound values, then the run arguments.
  template <bool kIsOnce, typename R, typename... Unbound>
  R Call(Unbound&&... unbound) {
    if constexpr (kIsMethod) {
      return CallMethod<kIsOnce, R>(std::make_index_sequence<sizeof...(Bound) - 1>(),
                                    std::forward<Unbound>(unbound)...);
    } else {
      return CallFunction<kIsOnce, R>(std::index_sequence_for<Bound...>(),
                                      std::forward<Unbound>(unbound)...);
    }
  }

 private:
  static constexpr bool kIsWeakMethod() {
    if constexpr (kIsMethod) {
      return ReceiverTraits<std::tuple_element_t<0, std::tuple<Bound...>>>::kIsWeak;
    } else {
      return false;
    }
  }

  static void Destroy(BoundStateBase* record) { delete static_cast<BindState*>(record); }

  // Mode 0: cancelled once the receiver's flag is invalid or it has no
  // target. Mode 1: may still run while the flag is valid.
  static bool QueryWeakReceiver(const BoundStateBase* record, CancellationQueryMode mode) {
    const auto& receiver = GetBound<0>(static_cast<const BindState*>(record)->bound_);
    if (mode == CancellationQueryMode::kIsCancelled) {
      return !receiver.IsValid() || receiver.target_unchecked() == nullptr;
    }
    return receiver.IsValid();
  }

  template <bool kIsOnce, typename R, size_t... I, typename... Unbound>
  R CallFunction(std::index_sequence<I...>, Unbound&&... unbound) {
    return functor_(PassBound<kIsOnce>(GetBound<I>(bound_))...,
                    std::forward<Unbound>(unbound)...);
  }

  template <bool kIsOnce, typename R, size_t... I, typename... Unbound>
  R CallMethod(std::index_sequence<I...>, Unbound&&... unbound) {
    auto& stored_receiver = GetBound<0>(bound_);
    using Receiver = std::remove_reference_t<decltype(stored_receiver)>;
    auto* receiver = ReceiverTraits<Receiver>::Get(stored_receiver);
    if constexpr (ReceiverTraits<Receiver>::kIsWeak) {
      static_assert(std::is_void_v<R>, "a method bound to a weak receiver must return void");
      if (!receiver) return;
    } else {
      allocator::CheckSlotNotFreed(receiver);
    }
    return (receiver->*functor_)(PassBound<kIsOnce>(GetBound<I + 1>(bound_))...,
                                 std::forward<Unbound>(unbound)...);
  }

  Functor functor_;
  BoundValues<std::index_sequence_for<Bound...>, Bound...> bound_;
};

// The invoke function of a record for one callback kind and run signature.
template <typename State, bool kIsOnce, typename UnboundRunType>
struct Invoker;
template <typename State, bool kIsOnce, typename R, typename... Unbound>
struct Invoker<State, kIsOnce, R(Unbound...)> {
  static R Run(BoundStateBase* record, Unbound&&... unbound) {
    return static_cast<State*>(record)->template Call<kIsOnce, R>(
        std::forward<Unbound>(unbound)...);
  }
};

// Builds the record and the handle for BindOnce (CallbackTemplate =
// OnceCallback) and BindRepeating.
template <template <typename> class CallbackTemplate, bool kIsOnce, typename Functor,
          typename... Args>
auto MakeBoundCallback(Functor&& functor, Args&&... args) {
  using F = std::decay_t<Functor>;
  using RunType = typename FunctorTraits<F>::RunType;
  static_assert(sizeof...(Args) <= kParameterCount<RunType>,
                "more values bound than the functor takes");
  static_assert(!FunctorTraits<F>::kIsMethod || sizeof...(Args) >= 1,
                "a method needs its receiver bound");
  using State = BindState<F, typename BoundStorage<std::decay_t<Args>>::Type...>;
  using UnboundRunType = typename DropParameters<sizeof...(Args), RunType>::Type;
  const auto invoke = reinterpret_cast<BoundStateBase::InvokeFunction>(
      &Invoker<State, kIsOnce, UnboundRunType>::Run);
  return CallbackTemplate<UnboundRunType>(
      new State(invoke, std::forward<Functor>(functor), std::forward<Args>(args)...));
}

}  // namespace base::internal

#endif  // BASE_FUNCTIONAL_BIND_INTERNAL_H_
