// Lazy instances: process-wide objects made on first use by exactly one
// thread while the others wait, behind a one-word state.
//
//   constinit std::atomic<uintptr_t> g_registry_state{0};
//   Registry* registry = GetOrCreateLazyInstance<Registry>(
//       g_registry_state, [] { return new Registry; });
//
// The state word is 0 (not made), 1 (being made) or the object's address.
// The thread that moves it from 0 to 1 makes the object; the others wait,
// yielding during the first millisecond and then sleeping a millisecond per
// look, and read the state with atomic loads. When a destructor is given,
// its run is registered with the at-exit manager that is the top when the
// object is made (the object lives until the process ends otherwise).
// Making nothing (null) registers no destructor and leaves the state at 0,
// so a later call tries again.
//
// Thread-safe; the state word must be constant-initialised to 0.
#ifndef BASE_LAZY_INSTANCE_H_
#define BASE_LAZY_INSTANCE_H_

#include <atomic>
#include <cstdint>

namespace base {

inline constexpr uintptr_t kLazyInstanceStateCreating = 1;

// True for the one caller that must make the object (the state was 0 and
// is now 1). Otherwise waits while another thread makes it and returns
// false: the state then holds the object, or 0 when nothing was made.
bool LazyInstanceNeedsCreation(std::atomic<uintptr_t>* state);

// Publishes `object` (null included) in `state`; for a non-null object with
// a `destructor`, registers destructor(argument) with the top at-exit
// manager.
void LazyInstanceCompleteCreation(std::atomic<uintptr_t>* state, void* object,
                                  void (*destructor)(void*), void* argument);

// The getter every lazy object uses: the object in `state`, made with
// `create` (returning T*) when there is none yet. With a `destructor`, it
// is given the object at exit.
template <typename T, typename CreateFunction>
T* GetOrCreateLazyInstance(std::atomic<uintptr_t>& state, CreateFunction create,
                           void (*destructor)(void*) = nullptr) {
  uintptr_t value = state.load(std::memory_order_acquire);
  if (value > kLazyInstanceStateCreating) return reinterpret_cast<T*>(value);
  if (LazyInstanceNeedsCreation(&state)) {
    T* object = create();
    LazyInstanceCompleteCreation(&state, object, destructor, object);
  }
  value = state.load(std::memory_order_acquire);
  return value > kLazyInstanceStateCreating ? reinterpret_cast<T*>(value) : nullptr;
}

}  // namespace base

#endif  // BASE_LAZY_INSTANCE_H_
