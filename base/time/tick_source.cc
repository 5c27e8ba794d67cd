/*
 * Reads through TickTime::Now, so a now function replaced for testing shows here too.
 */
#include "base/time/tick_source.h"

namespace base {

DefaultTickSource* DefaultTickSource::GetInstance() {
  static DefaultTickSource* const instance = new DefaultTickSource();
  return instance;
}

TickTime DefaultTickSource::NowTicks() const { return TickTime::Now(); }

}  // namespace base
