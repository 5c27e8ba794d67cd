/*
 * Creates, invalidates and replaces the flag that a factory shares with its weak pointers.
 */
#include "base/memory/weak_pointer.h"

namespace base::internal {

WeakPointerFactoryBase::WeakPointerFactoryBase(void* target)
    : flag_(WeakFlagRef::Adopt(WeakValidityFlag::Create())), target_(target) {}

WeakPointerFactoryBase::~WeakPointerFactoryBase() {
  target_ = nullptr;
  // Must come before Reset, which may free the flag.
  flag_.flag()->Invalidate();
  flag_.Reset();
}

void WeakPointerFactoryBase::InvalidateAll() {
  flag_.flag()->Invalidate();
  flag_ = WeakFlagRef::Adopt(WeakValidityFlag::Create());
}

}  // namespace base::internal
