/*
 * Stops the process with a logged message, out of line from the constexpr arithmetic.
 */
#include "base/time/time_span.h"

#include "base/check.h"

namespace base::internal {

void StopForOppositeTimeInfinities() {
  CHECK(false) << "time arithmetic on opposite infinities";
  ImmediateCrash();
}

}  // namespace base::internal
