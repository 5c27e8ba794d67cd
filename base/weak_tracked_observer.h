// WeakTrackedObserver: the base of observers that an ObserverList holds
// through weak pointers rather than plain ones.
//
// The observer carries, as its first data member, a factory of weak pointers
// to itself. A list of such observers stores one weak pointer per entry; an
// observer destroyed while still in a list is then detected (the list stops
// the process when it reaches that entry) instead of being called through a
// dangling pointer. Used on the observer's own sequence, like any weak
// pointer.
#ifndef BASE_WEAK_TRACKED_OBSERVER_H_
#define BASE_WEAK_TRACKED_OBSERVER_H_

#include "base/memory/weak_pointer.h"

namespace base {

class WeakTrackedObserver {
 public:
  virtual ~WeakTrackedObserver() = default;

 protected:
  WeakTrackedObserver() : weak_factory_(this) {}
  // A copy is a different observer, with weak pointers of its own.
  WeakTrackedObserver(const WeakTrackedObserver&) : weak_factory_(this) {}
  WeakTrackedObserver& operator=(const WeakTrackedObserver&) { return *this; }

 private:
  friend WeakPointer<WeakTrackedObserver> MakeWeakObserverPointer(
      WeakTrackedObserver* observer);

  WeakPointerFactory<WeakTrackedObserver> weak_factory_;
};

// A weak pointer to `observer` (not null) from the factory embedded in it.
inline WeakPointer<WeakTrackedObserver> MakeWeakObserverPointer(
    WeakTrackedObserver* observer) {
  return observer->weak_factory_.GetWeakPointer();
}

}  // namespace base

#endif  // BASE_WEAK_TRACKED_OBSERVER_H_
