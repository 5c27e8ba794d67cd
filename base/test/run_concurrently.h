// Runs one body on several threads at once, for tests that make calls race.
//
//   std::vector<BaseHistogram*> seen(kThreads);
//   test::RunConcurrently(kThreads, [&](int index) {
//     seen[index] = SparseHistogram::GetOrCreate("Raced", 0);
//   });
//
// Each of `thread_count` threads of its own runs `body(index)`, index 0 to
// thread_count - 1, after waiting at a start gate that opens once every
// thread has been made, so the bodies start as close together as the
// system allows. Returns once every thread has ended. `body` is called on
// those threads only, concurrently with itself.
#ifndef BASE_TEST_RUN_CONCURRENTLY_H_
#define BASE_TEST_RUN_CONCURRENTLY_H_

#include <functional>

namespace base::test {

void RunConcurrently(int thread_count, const std::function<void(int index)>& body);

}  // namespace base::test

#endif  // BASE_TEST_RUN_CONCURRENTLY_H_
