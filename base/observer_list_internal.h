// Internals of ObserverList: how an entry is stored for each kind of
// observer, and the report of a duplicate add. Only observer_list.h
// includes this.
#ifndef BASE_OBSERVER_LIST_INTERNAL_H_
#define BASE_OBSERVER_LIST_INTERNAL_H_

#include <type_traits>

#include "base/allocator/guarded_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/weak_tracked_observer.h"

namespace base::internal {

// The non-fatal report of an observer added a second time.
void ReportObserverAddedTwice();

// Plain observers: a guarded pointer per entry; null is a removed slot.
template <typename ObserverType, bool kWeak>
struct ObserverEntryTraits {
  using Entry = GuardedPtr<ObserverType>;

  static Entry Make(ObserverType* observer) { return Entry(observer); }
  static bool Holds(const Entry& entry, const ObserverType* observer) {
    return entry.get() == observer;
  }
  static bool IsRemoved(const Entry& entry) { return !entry; }
  static ObserverType* Get(const Entry& entry) { return entry.get(); }
};

// Weak-tracked observers: a weak pointer per entry; an empty weak pointer
// is a removed slot.
template <typename ObserverType>
struct ObserverEntryTraits<ObserverType, true> {
  using Entry = WeakPointer<WeakTrackedObserver>;

  static Entry Make(ObserverType* observer) {
    return MakeWeakObserverPointer(observer);
  }
  static bool Holds(const Entry& entry, const ObserverType* observer) {
    return entry.target_unchecked() ==
           static_cast<const WeakTrackedObserver*>(observer);
  }
  static bool IsRemoved(const Entry& entry) { return entry.IsEmpty(); }
  // An entry whose observer was destroyed without being removed stops the
  // process: it would otherwise be called through a dead pointer.
  static ObserverType* Get(const Entry& entry) {
    if (entry.target_unchecked() && !entry.IsValid()) __builtin_trap();
    return static_cast<ObserverType*>(entry.get());
  }
};

template <typename ObserverType>
using ObserverEntryTraitsFor =
    ObserverEntryTraits<ObserverType,
                        std::is_base_of_v<WeakTrackedObserver, ObserverType>>;

}  // namespace base::internal

#endif  // BASE_OBSERVER_LIST_INTERNAL_H_
