// ObserverListThreadSafe<ObserverType>: a reference-counted registry of
// observers that live on different sequences, each notified on its own.
//
//   RefPtr<ObserverListThreadSafe<Observer>> observers =
//       MakeRefCounted<ObserverListThreadSafe<Observer>>();
//   observers->AddObserver(this);     // on the sequence that wants the calls
//   ...
//   observers->Notify(FROM_HERE, BindRepeating([](int value, Observer* observer) {
//     observer->OnValue(value);
//   }, 5));                            // from any thread
//   ...
//   observers->RemoveObserver(this);  // on the observer's sequence
//
// AddObserver remembers the observer with the current default runner of the
// calling sequence (SequencedTaskRunner::GetCurrentDefault; a thread without
// one stops the process) and a registration id, 1 for the first add of the
// list and one more for every later add. Adding an observer already listed
// replaces its entry: the newer runner and id count from then on. Notify
// posts one delivery per listed observer to that observer's runner, from the
// given location. A delivery runs on the observer's sequence and calls the
// notification's callback with the observer, but only when the observer is
// still listed under the id the delivery was posted for: a delivery to an
// observer removed (or re-added) since then does nothing.
//
// While a delivery runs, the notification is the thread's current one. Under
// policy kAllObservers (the default), an observer added on that thread from
// inside the delivery, to the same list, is also sent that notification: a
// delivery to it is posted to its runner from the notification's location.
// Under kExistingObserversOnly it is not.
//
// Lifetime: every posted delivery holds a reference to the list, so the list
// outlives its deliveries. An observer must stay alive until it is removed,
// and must be removed on its own sequence (a removal on another one may race
// with a delivery that has already checked its registration). The last
// reference to the list releases the runners of the remaining entries.
//
// Threading: AddObserver, RemoveObserver and Notify may be called from any
// thread; they hold the list's lock while they read or change the entries
// and while they post, never while a callback runs. Lock order: the list's
// lock, then the runners' own.
#ifndef BASE_TASK_OBSERVER_LIST_THREAD_SAFE_H_
#define BASE_TASK_OBSERVER_LIST_THREAD_SAFE_H_

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "base/allocator/guarded_ptr.h"
#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/observer_list.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "base/thread_annotations.h"

namespace base {

namespace internal {

// What every list kind shares: the reference count, and the calling
// thread's current notification.
class ObserverListThreadSafeBase : public RefCountedThreadSafe<ObserverListThreadSafeBase> {
 public:
  // The part of a notification that does not depend on the observer type:
  // the list it belongs to and where it was sent from.
  struct NotificationDataBase {
    NotificationDataBase(const ObserverListThreadSafeBase* list, const SourceLocation& from)
        : observer_list(list), from_here(from) {}

    GuardedPtr<const ObserverListThreadSafeBase> observer_list;
    SourceLocation from_here;
  };

  ObserverListThreadSafeBase(const ObserverListThreadSafeBase&) = delete;
  ObserverListThreadSafeBase& operator=(const ObserverListThreadSafeBase&) = delete;

  // The notification being delivered on the calling thread, or null.
  static const NotificationDataBase* CurrentNotification();

 protected:
  // Makes `notification` the calling thread's current one for its life and
  // puts the previous one back at its end.
  class ScopedCurrentNotification {
   public:
    explicit ScopedCurrentNotification(const NotificationDataBase* notification);
    ScopedCurrentNotification(const ScopedCurrentNotification&) = delete;
    ScopedCurrentNotification& operator=(const ScopedCurrentNotification&) = delete;
    ~ScopedCurrentNotification();

   private:
    const GuardedPtr<const NotificationDataBase> previous_;
  };

  friend struct DefaultRefCountedTraits<ObserverListThreadSafeBase>;

  ObserverListThreadSafeBase() = default;
  virtual ~ObserverListThreadSafeBase() = default;
};

}  // namespace internal

template <typename ObserverType>
class ObserverListThreadSafe : public internal::ObserverListThreadSafeBase {
 public:
  // Applies one notification to one observer.
  using NotificationCallback = RepeatingCallback<void(ObserverType*)>;

  explicit ObserverListThreadSafe(ObserverListPolicy policy = ObserverListPolicy::kAllObservers)
      : policy_(policy) {
    observers_.max_load_factor(1.0f);
  }

  // Lists `observer` with the calling sequence's current default runner.
  // True when the list had other entries (or this observer) before the call.
  bool AddObserver(ObserverType* observer) {
    RefPtr<SequencedTaskRunner> task_runner = SequencedTaskRunner::GetCurrentDefault();
    // A replaced entry's runner is released after the lock.
    RefPtr<SequencedTaskRunner> replaced;
    AutoLock hold(lock_);
    const bool was_empty = observers_.empty();
    const uint64_t id = ++last_id_;
    ObserverEntry& entry = observers_[observer];
    replaced = std::move(entry.task_runner);
    entry.task_runner = task_runner;
    entry.id = id;
    const NotificationDataBase* current = CurrentNotification();
    if (policy_ == ObserverListPolicy::kAllObservers && current != nullptr &&
        current->observer_list.get() == this) {
      const auto* notification = static_cast<const NotificationData*>(current);
      task_runner->PostTask(
          notification->from_here,
          BindOnce(&ObserverListThreadSafe::DeliverNotification,
                   RefPtr<ObserverListThreadSafe>(this), observer,
                   NotificationData(this, notification->from_here, notification->method, id)));
    }
    return !was_empty;
  }

  // Unlists `observer`; an observer that is not listed is ignored.
  void RemoveObserver(ObserverType* observer) {
    // The entry's runner is released after the lock.
    RefPtr<SequencedTaskRunner> released;
    AutoLock hold(lock_);
    const auto it = observers_.find(observer);
    if (it == observers_.end()) return;
    released = std::move(it->second.task_runner);
    observers_.erase(it);
  }

  // Posts a delivery of `method` to every listed observer's sequence.
  void Notify(const SourceLocation& from_here, NotificationCallback method) {
    AutoLock hold(lock_);
    for (const auto& [observer, entry] : observers_) {
      entry.task_runner->PostTask(
          from_here, BindOnce(&ObserverListThreadSafe::DeliverNotification,
                              RefPtr<ObserverListThreadSafe>(this), observer,
                              NotificationData(this, from_here, method, entry.id)));
    }
  }

  // Tests only: the registration id of `observer`, 0 when it is not listed.
  uint64_t RegistrationIdForTesting(ObserverType* observer) const {
    AutoLock hold(lock_);
    const auto it = observers_.find(observer);
    return it == observers_.end() ? 0 : it->second.id;
  }

 private:
  struct ObserverEntry {
    RefPtr<SequencedTaskRunner> task_runner;
    uint64_t id = 0;
  };

  // One notification bound for one delivery.
  struct NotificationData : NotificationDataBase {
    NotificationData(const ObserverListThreadSafe* list, const SourceLocation& from,
                     NotificationCallback callback, uint64_t observer_id)
        : NotificationDataBase(list, from), method(std::move(callback)), id(observer_id) {}

    NotificationCallback method;
    uint64_t id;
  };

  ~ObserverListThreadSafe() override = default;

  // Runs on the observer's sequence.
  void DeliverNotification(ObserverType* observer, NotificationData notification) {
    {
      AutoLock hold(lock_);
      const auto it = observers_.find(observer);
      if (it == observers_.end() || it->second.id != notification.id) return;
    }
    ScopedCurrentNotification current(&notification);
    notification.method.Run(observer);
  }

  const ObserverListPolicy policy_;
  mutable Lock lock_;
  uint64_t last_id_ GUARDED_BY(lock_) = 0;
  std::unordered_map<ObserverType*, ObserverEntry> observers_ GUARDED_BY(lock_);
};

}  // namespace base

#endif  // BASE_TASK_OBSERVER_LIST_THREAD_SAFE_H_
