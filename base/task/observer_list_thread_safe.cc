/*
 * Tracks the notification being delivered in a thread-local pointer, so no lock is needed; nested
 * scopes form a chain, each remembering the pointer it displaced.
 */
#include "base/task/observer_list_thread_safe.h"

#include "base/threading/thread_local_pointer.h"

namespace base::internal {

namespace {

// The notification each thread is delivering, innermost first.
constinit ThreadLocalPointer<const ObserverListThreadSafeBase::NotificationDataBase>
    g_current_notification;

}  // namespace

const ObserverListThreadSafeBase::NotificationDataBase*
ObserverListThreadSafeBase::CurrentNotification() {
  return g_current_notification.Get();
}

ObserverListThreadSafeBase::ScopedCurrentNotification::ScopedCurrentNotification(
    const NotificationDataBase* notification)
    : previous_(g_current_notification.Get()) {
  g_current_notification.Set(notification);
}

ObserverListThreadSafeBase::ScopedCurrentNotification::~ScopedCurrentNotification() {
  // Scopes must end in reverse order on the thread that made them, or a finished notification's
  // pointer could become current again.
  g_current_notification.Set(previous_.get());
}

}  // namespace base::internal
