// BindOnce and BindRepeating: make a callback from a functor and the leading
// arguments to bind into it.
//
//   OnceClosure flush = BindOnce(&Channel::Flush, RefPtr<Channel>(channel));
//   OnceClosure quit = BindOnce(&RunLoop::Quit, weak_run_loop);
//   RepeatingCallback<void(int)> report = BindRepeating(&Report, sink);
//   OnceCallback<int(int)> add = BindOnce([](int a, int b) { return a + b; }, 2);
//
// The functor is a function pointer, a method pointer (its receiver bound
// first), or a function object with one non-template call operator (a
// lambda). Binding allocates exactly one record holding the functor and all
// bound values; the callback's run signature is the functor's with the
// bound parameters removed.
//
// Bound values are copied or moved into the record. A bound pointer to an
// object is kept as a GuardedPtr and passed on raw: the record does not own
// it, and the pointee must outlive the callback. A method's receiver may be
// such a pointer, a RefPtr (the record keeps the object alive), or a
// WeakPointer: then the callback reports itself cancelled once the pointer
// is invalid, and running it does nothing (such methods return void).
//
// A once callback moves its bound values into the call; a repeating one
// passes them as lvalues, so they survive for the next run.
#ifndef BASE_FUNCTIONAL_BIND_H_
#define BASE_FUNCTIONAL_BIND_H_

#include <utility>

#include "base/functional/bind_internal.h"
#include "base/functional/callback.h"

namespace base {

template <typename Functor, typename... Args>
auto BindOnce(Functor&& functor, Args&&... args) {
  return internal::MakeBoundCallback<OnceCallback, true>(std::forward<Functor>(functor),
                                                         std::forward<Args>(args)...);
}

template <typename Functor, typename... Args>
auto BindRepeating(Functor&& functor, Args&&... args) {
  return internal::MakeBoundCallback<RepeatingCallback, false>(
      std::forward<Functor>(functor), std::forward<Args>(args)...);
}

}  // namespace base

#endif  // BASE_FUNCTIONAL_BIND_H_
