// The record behind every callback and the handle that holds it.
//
// A callback is one pointer to a BoundStateBase: a heap record with an
// atomic reference count, the three functions of its binding (invoke,
// destroy, cancellation query) and, after them in the same allocation, the
// values bound into it. Every handle to a record holds one reference on it;
// the last release destroys it on whichever thread drops it.
//
// CallbackBase is that handle without a run signature; OnceCallback and
// RepeatingCallback (callback.h) add the typed run operation and no field.
// Handles are not thread-safe themselves (one thread uses a given handle at
// a time), but references to one record may be added and dropped on any
// thread at once.
#ifndef BASE_FUNCTIONAL_CALLBACK_INTERNAL_H_
#define BASE_FUNCTIONAL_CALLBACK_INTERNAL_H_

#include <atomic>
#include <cstdint>

#include "base/allocator/guarded_ptr.h"

namespace base {

// What a cancellation query asks. The numeric values are part of the
// record's contract: a query that never cancels answers its mode unchanged.
enum class CancellationQueryMode : int32_t {
  kIsCancelled = 0,  // true: the callback must not run any more
  kMayStillRun = 1,  // true: the callback might still do something
};

class BoundStateBase {
 public:
  // The invoke function, stored type-erased: each callback type casts it
  // back to R(*)(BoundStateBase*, Args&&...) for its own run signature.
  using InvokeFunction = void (*)();
  using DestroyFunction = void (*)(BoundStateBase* record);
  using QueryCancellationFunction = bool (*)(const BoundStateBase* record,
                                             CancellationQueryMode mode);

  BoundStateBase(const BoundStateBase&) = delete;
  BoundStateBase& operator=(const BoundStateBase&) = delete;

  // One reference (the handle built from the record) and the three
  // functions.
  static void Init(BoundStateBase* record, InvokeFunction invoke,
                   DestroyFunction destroy, QueryCancellationFunction query);
  // The same with the query of a binding that is never cancelled.
  static void InitNeverCancelled(BoundStateBase* record, InvokeFunction invoke,
                                 DestroyFunction destroy);
  // Destroys the bound values and frees the record.
  static void Destroy(BoundStateBase* record) { record->destroy_(record); }

  // The never-cancelled query: not cancelled, may still run.
  static bool QueryNeverCancelled(const BoundStateBase* record,
                                  CancellationQueryMode mode);

  // Stops the process when the record was already dead (count below 1) or
  // the count is saturated.
  void AddRef() {
    const int32_t before = ref_count_.fetch_add(1, std::memory_order_seq_cst);
    if (before < 1 || before == INT32_MAX) __builtin_trap();
  }
  // Destroys the record when this was the last reference.
  void Release() {
    if (ref_count_.fetch_sub(1, std::memory_order_seq_cst) == 1) Destroy(this);
  }
  bool HasOneRef() const { return ref_count_.load(std::memory_order_seq_cst) == 1; }

  InvokeFunction invoke() const { return invoke_; }
  bool QueryCancellation(CancellationQueryMode mode) const {
    return query_cancellation_(this, mode);
  }

 protected:
  // Fields are set by Init; only bindings derive from this.
  BoundStateBase() = default;
  ~BoundStateBase() = default;

 private:
  std::atomic<int32_t> ref_count_{0};
  InvokeFunction invoke_ = nullptr;
  DestroyFunction destroy_ = nullptr;
  QueryCancellationFunction query_cancellation_ = nullptr;
};

class CallbackBase {
 public:
  bool is_null() const { return !state_; }
  explicit operator bool() const { return !is_null(); }

  // Makes the handle null, then drops its reference.
  void Reset();

  // The record's cancellation query. The handle must not be null.
  bool IsCancelled() const;
  bool MayStillRun() const;

 protected:
  constexpr CallbackBase() = default;
  // Takes over the record's initial reference.
  explicit CallbackBase(BoundStateBase* adopted) : state_(adopted) {}

  CallbackBase(const CallbackBase& other);
  CallbackBase& operator=(const CallbackBase& other);
  CallbackBase(CallbackBase&& other) noexcept : state_(std::move(other.state_)) {}
  CallbackBase& operator=(CallbackBase&& other) noexcept;
  ~CallbackBase() {
    if (state_) state_->Release();
  }

  BoundStateBase* state() const { return state_.get(); }
  // Leaves the handle null and hands its reference to the caller.
  BoundStateBase* TakeState() {
    BoundStateBase* state = state_.get();
    state_ = nullptr;
    return state;
  }

 private:
  GuardedPtr<BoundStateBase> state_;
};

namespace internal {

// Drops one reference to a record when it goes out of scope: the reference a
// run holds, released only after the invoke function has returned.
class ScopedBoundStateRelease {
 public:
  explicit ScopedBoundStateRelease(BoundStateBase* state) : state_(state) {}
  ScopedBoundStateRelease(const ScopedBoundStateRelease&) = delete;
  ScopedBoundStateRelease& operator=(const ScopedBoundStateRelease&) = delete;
  ~ScopedBoundStateRelease() { state_->Release(); }

 private:
  BoundStateBase* state_;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_FUNCTIONAL_CALLBACK_INTERNAL_H_
