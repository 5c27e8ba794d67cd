/*
 * Sets up callback records and implements the handle operations that change or query them. A
 * binding's constructor calls one of the two Init functions, which leave the count at 1 for the
 * handle about to adopt the record. From then on, copying adds a reference, while assignment and
 * Reset drop the one held before, and the last drop destroys the record.
 */
#include "base/functional/callback_internal.h"

#include "base/check.h"

namespace base {

void BoundStateBase::Init(BoundStateBase* record, InvokeFunction invoke,
                          DestroyFunction destroy,
                          QueryCancellationFunction query) {
  record->ref_count_.store(1, std::memory_order_relaxed);
  record->invoke_ = invoke;
  record->destroy_ = destroy;
  record->query_cancellation_ = query;
}

void BoundStateBase::InitNeverCancelled(BoundStateBase* record,
                                        InvokeFunction invoke,
                                        DestroyFunction destroy) {
  Init(record, invoke, destroy, &QueryNeverCancelled);
}

bool BoundStateBase::QueryNeverCancelled(const BoundStateBase*,
                                         CancellationQueryMode mode) {
  // Mode 0 (is it cancelled) gives false and mode 1 (may it still run) gives true.
  return static_cast<int32_t>(mode) != 0;
}

void CallbackBase::Reset() {
  // The handle is already null when Release runs destructors of bound values, so code there that
  // reaches this handle cannot drop the reference twice.
  BoundStateBase* state = TakeState();
  if (state) state->Release();
}

bool CallbackBase::IsCancelled() const {
  CHECK(state_);
  return state_->QueryCancellation(CancellationQueryMode::kIsCancelled);
}

bool CallbackBase::MayStillRun() const {
  CHECK(state_);
  return state_->QueryCancellation(CancellationQueryMode::kMayStillRun);
}

CallbackBase::CallbackBase(const CallbackBase& other) : state_(other.state_) {
  if (state_) state_->AddRef();
}

CallbackBase& CallbackBase::operator=(const CallbackBase& other) {
  // The new reference first: assigning a handle to itself, or to another
  // handle of the same record, never lets the record go in between.
  BoundStateBase* incoming = other.state_.get();
  if (incoming) incoming->AddRef();
  BoundStateBase* previous = state_.get();
  state_ = incoming;
  if (previous) previous->Release();
  return *this;
}

CallbackBase& CallbackBase::operator=(CallbackBase&& other) noexcept {
  // Without this check a self-move would release the reference the handle still relies on.
  if (this == &other) return *this;
  BoundStateBase* previous = state_.get();
  state_ = std::move(other.state_);
  if (previous) previous->Release();
  return *this;
}

}  // namespace base
