/*
 * Stores whatever type it is given and checks the range only while folding, so a bad value stops
 * the process in GetShortProcessType, not in SetProcessType.
 */
#include "base/process/current_process_info.h"

#include "base/check.h"

namespace base {

CurrentProcessInfo& CurrentProcessInfo::GetInstance() {
  static CurrentProcessInfo* const info = new CurrentProcessInfo;
  return *info;
}

void CurrentProcessInfo::SetProcessType(int32_t process_type) {
  AutoLock hold(lock_);
  process_type_.store(process_type, std::memory_order_relaxed);
}

int32_t CurrentProcessInfo::GetShortProcessType() const {
  // Loaded once, so the range check and the folding see the same value even if another thread sets
  // the type in between.
  const int32_t type = process_type();
  CHECK(type >= 0 && type <= 41) << type;
  if (type <= 9) return type;
  if (type == 10) return 11;
  if (type == 11) return 10;
  if (type == 40) return 12;
  return 11;
}

}  // namespace base
