// TaskTraits: the five bytes that describe how a thread pool treats the
// tasks of one task source.
//
//   TaskTraits traits{{1, 0, 0, 0, 0}};
//   uint8_t priority = traits.priority();
//
// The first byte is the task priority (0, the lowest, is best-effort work
// that may wait indefinitely); the other four are carried unchanged for the
// pool that runs the tasks. A plain value, copied into every task source at
// its construction.
#ifndef BASE_TASK_THREAD_POOL_TASK_TRAITS_H_
#define BASE_TASK_THREAD_POOL_TASK_TRAITS_H_

#include <array>
#include <cstdint>

namespace base {

struct TaskTraits {
  constexpr uint8_t priority() const { return bytes[0]; }

  friend constexpr bool operator==(const TaskTraits&, const TaskTraits&) = default;

  std::array<uint8_t, 5> bytes = {};
};

// The traits of the IO-jank monitor's delayed window checks.
inline constexpr TaskTraits kJankWindowCheckTaskTraits{{2, 1, 0, 0, 0}};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_TRAITS_H_
