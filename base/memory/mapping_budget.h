// The mapping budget: how much address space the process's shared-memory
// views may take together.
//
//   if (!AcquireMappingReservation(size)) return std::nullopt;  // refused
//   ...map...
//   ReleaseMappingReservation(size);                             // after unmap
//
// Every view counts with its requested size rounded up to 64 KiB (the
// larger of 64 KiB and the page size); the total may not exceed
// kMappingBudgetLimit (32 GiB minus one byte). An acquisition that would
// pass the limit is refused and changes nothing; a release gives back
// exactly what the acquisition of the same size took.
//
// MappingBudget is the counter itself; the process-wide one is behind the
// two free functions. Lock-free and thread-safe.
#ifndef BASE_MEMORY_MAPPING_BUDGET_H_
#define BASE_MEMORY_MAPPING_BUDGET_H_

#include <atomic>
#include <cstdint>

namespace base {

inline constexpr uint64_t kMappingBudgetLimit = 0x7FFFFFFFF;
inline constexpr uint64_t kMappingReservationUnit = 0x10000;

class MappingBudget {
 public:
  constexpr explicit MappingBudget(uint64_t limit) : limit_(limit) {}
  MappingBudget(const MappingBudget&) = delete;
  MappingBudget& operator=(const MappingBudget&) = delete;

  // False when the rounding overflows or the total would pass the limit.
  bool Acquire(uint64_t size);
  // Gives back what Acquire(size) took; a size whose rounding overflows
  // stops the process.
  void Release(uint64_t size);

  uint64_t total() const { return total_.load(std::memory_order_relaxed); }
  uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }

  // Tests lower the limit to reach it with a few real views; the previous
  // limit is returned.
  uint64_t SetLimitForTesting(uint64_t limit) {
    return limit_.exchange(limit, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> limit_;
};

// The process's budget.
MappingBudget& ProcessMappingBudget();

bool AcquireMappingReservation(uint64_t size);
void ReleaseMappingReservation(uint64_t size);

}  // namespace base

#endif  // BASE_MEMORY_MAPPING_BUDGET_H_
