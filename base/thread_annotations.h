// Thread-safety annotations: lock discipline written where a compiler can
// check it.
//
//   class Counter {
//     void Add() LOCKS_EXCLUDED(lock_) { AutoLock hold(lock_); ++count_; }
//     Lock lock_;
//     int count_ GUARDED_BY(lock_) = 0;
//   };
//
// Under clang each macro becomes the matching attribute, which
// -Wthread-safety checks. Under GCC, which builds the product, every macro
// expands to nothing: the annotations are documentation there and cost
// nothing.
#ifndef BASE_THREAD_ANNOTATIONS_H_
#define BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define VYRO_THREAD_ANNOTATION_ATTRIBUTE(x) __attribute__((x))
#else
#define VYRO_THREAD_ANNOTATION_ATTRIBUTE(x)
#endif

// The member may only be read or written while `x` is held.
#define GUARDED_BY(x) VYRO_THREAD_ANNOTATION_ATTRIBUTE(guarded_by(x))
// The data the pointer member points to is guarded by `x` (the pointer
// itself is not).
#define PT_GUARDED_BY(x) VYRO_THREAD_ANNOTATION_ATTRIBUTE(pt_guarded_by(x))

// Lock ordering: this lock is taken after / before the listed ones.
#define ACQUIRED_AFTER(...) \
  VYRO_THREAD_ANNOTATION_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) \
  VYRO_THREAD_ANNOTATION_ATTRIBUTE(acquired_before(__VA_ARGS__))

// The caller must hold the listed locks exclusively.
#define EXCLUSIVE_LOCKS_REQUIRED(...) \
  VYRO_THREAD_ANNOTATION_ATTRIBUTE(exclusive_locks_required(__VA_ARGS__))
// The caller must not hold the listed locks (the function takes them).
#define LOCKS_EXCLUDED(...) \
  VYRO_THREAD_ANNOTATION_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function returns a reference to the given lock.
#define LOCK_RETURNED(x) VYRO_THREAD_ANNOTATION_ATTRIBUTE(lock_returned(x))

// A type that is a lock, and a type whose objects hold a lock for a scope.
#define LOCKABLE VYRO_THREAD_ANNOTATION_ATTRIBUTE(capability("mutex"))
#define SCOPED_LOCKABLE VYRO_THREAD_ANNOTATION_ATTRIBUTE(scoped_lockable)

// The function acquires / releases the listed locks (the object itself when
// none is listed).
#define EXCLUSIVE_LOCK_FUNCTION(...) \
  VYRO_THREAD_ANNOTATION_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define UNLOCK_FUNCTION(...) \
  VYRO_THREAD_ANNOTATION_ATTRIBUTE(release_capability(__VA_ARGS__))
// The function tries to acquire; the first argument is the return value
// that means success.
#define EXCLUSIVE_TRYLOCK_FUNCTION(...) \
  VYRO_THREAD_ANNOTATION_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The function stops the process unless the lock is held.
#define ASSERT_EXCLUSIVE_LOCK(...) \
  VYRO_THREAD_ANNOTATION_ATTRIBUTE(assert_capability(__VA_ARGS__))

// Turns the analysis off for one function whose locking it cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS \
  VYRO_THREAD_ANNOTATION_ATTRIBUTE(no_thread_safety_analysis)

#endif  // BASE_THREAD_ANNOTATIONS_H_
