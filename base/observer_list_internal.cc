/*
 * Reports a duplicate AddObserver call as a non-fatal unreachable-code failure, at a fixed
 * location naming observer_list.h.
 */
#include "base/observer_list_internal.h"

#include "base/check.h"
#include "base/location.h"

namespace base::internal {

void ReportObserverAddedTwice() {
  CheckFailure::ForNotReachedNonFatal(
      FIXED_LOCATION("AddObserver", "..\\..\\base\\observer_list.h", 297))
          .stream()
      << "Observers can only be added once!";
}

}  // namespace base::internal
