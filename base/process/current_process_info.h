// CurrentProcessInfo: the type of this process, as its embedder names it,
// and the short type that histograms record.
//
//   int32_t sample = CurrentProcessInfo::GetInstance().GetShortProcessType();
//
// One process-wide record, made on first use and never destroyed. The type
// is 0 unless an embedder sets it; nothing in the library does. Types
// outside 0 to 41 do not exist: meeting one stops the process.
//
// Any thread may read; the type is set under the record's lock and read
// without it.
#ifndef BASE_PROCESS_CURRENT_PROCESS_INFO_H_
#define BASE_PROCESS_CURRENT_PROCESS_INFO_H_

#include <atomic>
#include <cstdint>

#include "base/synchronization/lock.h"

namespace base {

class CurrentProcessInfo {
 public:
  CurrentProcessInfo(const CurrentProcessInfo&) = delete;
  CurrentProcessInfo& operator=(const CurrentProcessInfo&) = delete;

  static CurrentProcessInfo& GetInstance();

  // For the embedder.
  void SetProcessType(int32_t process_type);
  int32_t process_type() const { return process_type_.load(std::memory_order_relaxed); }

  // The type folded into the 13 short types:
  //   0..9 -> the same value, 10 -> 11, 11 -> 10, 12..39 -> 11, 40 -> 12,
  //   41 -> 11.
  int32_t GetShortProcessType() const;

 private:
  CurrentProcessInfo() = default;
  ~CurrentProcessInfo() = default;

  Lock lock_;
  std::atomic<int32_t> process_type_{0};
};

}  // namespace base

#endif  // BASE_PROCESS_CURRENT_PROCESS_INFO_H_
