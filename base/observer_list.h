// ObserverList<ObserverType>: a list of observers that may change while it
// is being notified.
//
//   ObserverList<Observer> observers;
//   observers.AddObserver(&a);
//   for (Observer& observer : observers) observer.OnEvent();
//
// Iterating links an iterator into the list. While any iteration is live, a
// removed observer leaves a null slot (never visited again) instead of
// shifting the entries; the last iterator to end erases the null slots,
// keeping the order of the others. An observer added during an iteration is
// visited by it under policy kAllObservers and not under
// kExistingObserversOnly. Destroying the list ends the live iterations: they
// see no further entries.
//
// Observers derived from WeakTrackedObserver are held through weak pointers;
// reaching one that was destroyed without being removed stops the process.
// Others are held as plain (guarded) pointers and must be removed before
// they die.
//
// Adding an observer that is already listed is reported (a non-fatal
// unreachable-code report, once per attempt) and ignored. Adding or removing
// null does nothing.
//
// Not thread-safe: a list and its iterations stay on one thread, or under
// their owner's lock.
#ifndef BASE_OBSERVER_LIST_H_
#define BASE_OBSERVER_LIST_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/containers/link_node.h"
#include "base/observer_list_internal.h"

namespace base {

enum class ObserverListPolicy : int32_t {
  // An iteration also visits observers added while it runs.
  kAllObservers = 0,
  // An iteration visits only the entries that existed when it began.
  kExistingObserversOnly = 1,
};

template <typename ObserverType>
class ObserverList;

// The end of every iteration of an ObserverList.
struct ObserverListEnd {};

// One iteration in progress. Not copyable or movable: it is linked into its
// list by address.
template <typename ObserverType>
class ObserverListIterator : private LinkNode {
 public:
  ObserverListIterator(const ObserverListIterator&) = delete;
  ObserverListIterator& operator=(const ObserverListIterator&) = delete;

  ~ObserverListIterator() {
    if (list_ && list_->HasOneIterator(this)) list_->Compact();
    Detach();
  }

  ObserverType& operator*() const { return *Traits::Get(list_->observers_[index_]); }
  ObserverType* operator->() const { return Traits::Get(list_->observers_[index_]); }

  ObserverListIterator& operator++() {
    ++index_;
    SkipRemoved();
    return *this;
  }

  bool operator==(ObserverListEnd) const { return AtEnd(); }

 private:
  using Traits = internal::ObserverEntryTraitsFor<ObserverType>;
  friend class ObserverList<ObserverType>;

  explicit ObserverListIterator(ObserverList<ObserverType>* list)
      : list_(list),
        end_(list->policy_ == ObserverListPolicy::kAllObservers
                 ? UINT64_MAX
                 : list->observers_.size()) {
    list->active_iterators_.Append(this);
    SkipRemoved();
  }

  bool AtEnd() const {
    return !list_ || index_ >= std::min<uint64_t>(end_, list_->observers_.size());
  }

  void SkipRemoved() {
    while (!AtEnd()) {
      const auto& entry = list_->observers_[index_];
      if (!Traits::IsRemoved(entry)) {
        Traits::Get(entry);  // stops the process on a dead weak observer
        return;
      }
      ++index_;
    }
  }

  // Unlinks from the list and forgets it.
  void Detach() {
    if (IsLinked()) RemoveFromList();
    list_ = nullptr;
  }

  GuardedPtr<ObserverList<ObserverType>> list_;
  uint64_t index_ = 0;
  uint64_t end_;
};

template <typename ObserverType>
class ObserverList {
 public:
  using Iterator = ObserverListIterator<ObserverType>;

  explicit ObserverList(ObserverListPolicy policy = ObserverListPolicy::kAllObservers)
      : policy_(policy) {}
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;

  // Ends the live iterations: each is unlinked and sees no further entries.
  ~ObserverList() {
    while (!active_iterators_.empty()) {
      static_cast<Iterator*>(active_iterators_.head())->Detach();
    }
  }

  // Appends `observer`. One already listed is reported and not added again.
  void AddObserver(ObserverType* observer) {
    if (!observer) return;
    if (HasObserver(observer)) {
      internal::ReportObserverAddedTwice();
      return;
    }
    ++observer_count_;
    observers_.push_back(Traits::Make(observer));
  }

  // Removes the first entry for `observer`: erased at once when no iteration
  // runs, left as a null slot while one does. Absent observers are ignored.
  void RemoveObserver(const ObserverType* observer) {
    if (!observer) return;
    auto it = std::find_if(observers_.begin(), observers_.end(),
                           [observer](const Entry& entry) {
                             return Traits::Holds(entry, observer);
                           });
    if (it == observers_.end()) return;
    --observer_count_;
    if (active_iterators_.empty()) {
      observers_.erase(it);
    } else {
      *it = Entry();
    }
  }

  bool HasObserver(const ObserverType* observer) const {
    if (!observer) return false;
    return std::any_of(observers_.begin(), observers_.end(),
                       [observer](const Entry& entry) {
                         return Traits::Holds(entry, observer);
                       });
  }

  // The number of observers added and not removed.
  uint64_t observer_count() const { return observer_count_; }
  bool empty() const { return observer_count_ == 0; }
  ObserverListPolicy policy() const { return policy_; }

  Iterator begin() { return Iterator(this); }
  ObserverListEnd end() { return {}; }

  // Entries in the array, null slots included.
  size_t slot_count_for_testing() const { return observers_.size(); }

 private:
  using Traits = internal::ObserverEntryTraitsFor<ObserverType>;
  using Entry = typename Traits::Entry;
  friend Iterator;

  bool HasOneIterator(const Iterator* iterator) const {
    const LinkNode* node = iterator;
    return active_iterators_.head() == node && active_iterators_.tail() == node;
  }

  void Compact() {
    std::erase_if(observers_, [](const Entry& entry) { return Traits::IsRemoved(entry); });
  }

  std::vector<Entry> observers_;
  LinkedList active_iterators_;
  uint64_t observer_count_ = 0;
  ObserverListPolicy policy_;
};

}  // namespace base

#endif  // BASE_OBSERVER_LIST_H_
