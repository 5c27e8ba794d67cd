/*
 * Keeps the reserved address space as a running total in an atomic counter. Acquire and Release
 * size their step with the same rounding helper, so the two cancel out as long as a caller passes
 * the same size to both. The free functions forward to one constant-initialized process-wide
 * counter.
 */
#include "base/memory/mapping_budget.h"

#include <algorithm>
#include <optional>

#include "base/check.h"
#include "base/trace_event/resident_bytes.h"

namespace base {

namespace {

constexpr uint64_t kUnit =
    std::max<uint64_t>(kMappingReservationUnit, trace_event::GetPageSize());

constinit MappingBudget g_process_budget(kMappingBudgetLimit);

std::optional<uint64_t> RoundUpToUnit(uint64_t size) {
  uint64_t rounded;
  if (__builtin_add_overflow(size, kUnit - 1, &rounded)) return std::nullopt;
  // Masking works as rounding because kUnit is a power of two: with 64 KiB units, 0x10001 + 0xFFFF
  // = 0x20000, and 0 stays 0.
  return rounded & ~(kUnit - 1);
}

}  // namespace

bool MappingBudget::Acquire(uint64_t size) {
  const std::optional<uint64_t> rounded = RoundUpToUnit(size);
  if (!rounded) return false;
  uint64_t total = total_.load(std::memory_order_relaxed);
  uint64_t updated;
  // A failed exchange reloads total, so each round checks the sum against the current value and no
  // thread ever publishes a total over the limit.
  do {
    if (__builtin_add_overflow(total, *rounded, &updated) || updated > limit()) return false;
  } while (!total_.compare_exchange_weak(total, updated, std::memory_order_relaxed));
  return true;
}

void MappingBudget::Release(uint64_t size) {
  const std::optional<uint64_t> rounded = RoundUpToUnit(size);
  CHECK(rounded);
  total_.fetch_sub(*rounded, std::memory_order_relaxed);
}

MappingBudget& ProcessMappingBudget() { return g_process_budget; }

bool AcquireMappingReservation(uint64_t size) { return g_process_budget.Acquire(size); }

void ReleaseMappingReservation(uint64_t size) { g_process_budget.Release(size); }

}  // namespace base
