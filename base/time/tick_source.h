// TickSource: the clock through which the scheduler reads time, so that
// tests can drive it by hand.
//
// DefaultTickSource reads TickTime::Now; there is one process-wide
// instance, made on first use and never destroyed. Its NowTicks may be
// called from any thread.
#ifndef BASE_TIME_TICK_SOURCE_H_
#define BASE_TIME_TICK_SOURCE_H_

#include "base/time/tick_time.h"

namespace base {

class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual TickTime NowTicks() const = 0;
};

class DefaultTickSource final : public TickSource {
 public:
  static DefaultTickSource* GetInstance();

  TickTime NowTicks() const override;
};

}  // namespace base

#endif  // BASE_TIME_TICK_SOURCE_H_
