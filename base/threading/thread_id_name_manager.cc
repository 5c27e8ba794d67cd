/*
 * Keeps three maps under one lock: text to interned string, thread id to handle, and handle to
 * interned name. A thread's name is reached in two steps, id to handle and then handle to name, so
 * once a newer thread registers under a reused id, that id leads to the newer name. RegisterThread
 * must come before RemoveName for the same thread, while SetName works with or without it. The
 * name getters return raw pointers that outlive the lock, which holds because Intern never frees a
 * string.
 */
#include "base/threading/thread_id_name_manager.h"

#include <atomic>

#include "base/check.h"
#include "base/lazy_instance.h"
#include "base/location.h"
#include "base/profiler/task_context_stack.h"

namespace base {

namespace {

constinit std::atomic<uintptr_t> g_instance_state{0};

}  // namespace

ThreadIdNameManager* ThreadIdNameManager::GetInstance() {
  // Never destroyed.
  return GetOrCreateLazyInstance<ThreadIdNameManager>(
      g_instance_state, [] { return new ThreadIdNameManager(); });
}

ThreadIdNameManager::ThreadIdNameManager() {
  // Intern requires lock_ to be held, even during construction.
  AutoLock hold(lock_);
  default_name_ = Intern("");
}

const std::string* ThreadIdNameManager::Intern(std::string_view name) {
  // The map's std::less<> compares with the string_view directly, so a known name is found without
  // building a std::string.
  auto found = name_to_interned_name_.find(name);
  if (found != name_to_interned_name_.end()) return found->second;
  // Never freed: interned names stay valid for the life of the process.
  const std::string* interned = new std::string(name);
  name_to_interned_name_.emplace(*interned, interned);
  return interned;
}

void ThreadIdNameManager::RegisterThread(HANDLE handle, PlatformThreadId id) {
  AutoLock hold(lock_);
  thread_id_to_handle_[id] = handle;
  // A handle registered again goes back to the default name, whatever name it had.
  thread_handle_to_interned_name_[handle] = default_name_;
}

void ThreadIdNameManager::SetName(std::string_view name) {
  const PlatformThreadId id = PlatformThread::CurrentId();
  const std::string* interned = nullptr;
  {
    AutoLock hold(lock_);
    interned = Intern(name);
    auto id_to_handle = thread_id_to_handle_.find(id);
    if (id_to_handle == thread_id_to_handle_.end()) {
      unregistered_thread_name_ = interned;
      unregistered_thread_id_ = id;
      return;
    }
    thread_handle_to_interned_name_[id_to_handle->second] = interned;
  }
  // Done after the lock is released; interned is still valid here because its string is never
  // freed.
  if (TaskContextStack* stack = TaskContextStack::ForCurrentThread()) {
    stack->SetThreadName(interned->c_str());
  }
}

void ThreadIdNameManager::RemoveName(HANDLE handle, PlatformThreadId id) {
  AutoLock hold(lock_);
  auto handle_to_name_iter = thread_handle_to_interned_name_.find(handle);
  if (handle_to_name_iter == thread_handle_to_interned_name_.end()) {
    CheckFailure::ForCondition(
        "handle_to_name_iter != thread_handle_to_interned_name_.end()", kCheckMilestone,
        FIXED_LOCATION("RemoveName", "..\\..\\base\\threading\\thread_id_name_manager.cc", 130));
  }
  thread_handle_to_interned_name_.erase(handle_to_name_iter);

  // Example: id 7 is registered with handle A, then reused by a thread with handle B.
  // RemoveName(A, 7) drops A's name, finds 7 mapped to B and leaves that entry, so the newer
  // thread keeps its name.
  auto id_to_handle_iter = thread_id_to_handle_.find(id);
  if (id_to_handle_iter == thread_id_to_handle_.end()) {
    CheckFailure::ForCondition(
        "id_to_handle_iter != thread_id_to_handle_.end()", kCheckMilestone,
        FIXED_LOCATION("RemoveName", "..\\..\\base\\threading\\thread_id_name_manager.cc", 135));
  }
  // A reused id may already belong to a newer thread.
  if (id_to_handle_iter->second == handle) thread_id_to_handle_.erase(id_to_handle_iter);
}

const char* ThreadIdNameManager::GetName(PlatformThreadId id) {
  AutoLock hold(lock_);
  auto id_to_handle = thread_id_to_handle_.find(id);
  if (id_to_handle != thread_id_to_handle_.end()) {
    auto handle_to_name = thread_handle_to_interned_name_.find(id_to_handle->second);
    if (handle_to_name != thread_handle_to_interned_name_.end()) {
      return handle_to_name->second->c_str();
    }
  }
  // The null test matters for id 0: unregistered_thread_id_ starts at 0, so comparing ids alone
  // would match before a name was recorded and dereference null.
  if (unregistered_thread_name_ && id == unregistered_thread_id_) {
    return unregistered_thread_name_->c_str();
  }
  return default_name_->c_str();
}

HANDLE ThreadIdNameManager::GetRegisteredHandle(PlatformThreadId id) {
  AutoLock hold(lock_);
  auto found = thread_id_to_handle_.find(id);
  return found == thread_id_to_handle_.end() ? nullptr : found->second;
}

const char* ThreadIdNameManager::GetNameForHandle(HANDLE handle) {
  AutoLock hold(lock_);
  auto found = thread_handle_to_interned_name_.find(handle);
  return found == thread_handle_to_interned_name_.end() ? nullptr : found->second->c_str();
}

PlatformThreadId ThreadIdNameManager::unregistered_thread_id() {
  AutoLock hold(lock_);
  return unregistered_thread_id_;
}

}  // namespace base
