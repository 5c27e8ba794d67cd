#include "base/allocator/address_pool_manager.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/allocator/page_allocator.h"
#include "base/allocator/reservation_offset_table.h"
#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

MEMORY_BASIC_INFORMATION Query(uintptr_t address) {
  MEMORY_BASIC_INFORMATION info = {};
  ::VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info));
  return info;
}

TEST(ReservePoolsTest, BothPoolsAreSixteenGibAlignedAndTheGuardedOneHasAGuardInFront) {
  ReservePools();
  const uintptr_t regular = g_regular_pool_base;
  const uintptr_t guarded = g_guarded_pool_base;
  ASSERT_NE(regular, kNoPoolBase);
  ASSERT_NE(guarded, kNoPoolBase);
  EXPECT_EQ(regular % kPoolSize, 0u);
  EXPECT_EQ(guarded % kPoolSize, 0u);
  EXPECT_EQ(GetPoolManager().GetPoolBase(kRegularPool), regular);
  EXPECT_EQ(GetPoolManager().GetPoolBase(kGuardedPool), guarded);

  // The pool's first super page is never handed out, so it stays reserved
  // and inaccessible whatever roots of the test process have taken since.
  const MEMORY_BASIC_INFORMATION regular_info = Query(regular);
  EXPECT_EQ(regular_info.State, static_cast<DWORD>(MEM_RESERVE));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(regular_info.AllocationBase), regular);
  EXPECT_GE(regular_info.RegionSize, kSuperPageSize);
  EXPECT_EQ(Query(regular + kPoolSize - 4096).AllocationBase, regular_info.AllocationBase);

  // The 64 KiB in front of the guarded pool: reserved, inaccessible, and
  // part of the pool's own reservation.
  const uintptr_t guard = guarded - 64 * 1024;
  const MEMORY_BASIC_INFORMATION guard_info = Query(guard);
  EXPECT_EQ(guard_info.State, static_cast<DWORD>(MEM_RESERVE));
  EXPECT_EQ(guard_info.AllocationProtect, static_cast<DWORD>(PAGE_NOACCESS));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(guard_info.AllocationBase), guard);
  EXPECT_GE(guard_info.RegionSize, 64 * 1024u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Query(guarded).AllocationBase), guard);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Query(guarded + kPoolSize - 4096).AllocationBase), guard);

  EXPECT_EQ(GetPoolOf(regular), kRegularPool);
  EXPECT_EQ(GetPoolOf(regular + kPoolSize - 1), kRegularPool);
  EXPECT_EQ(GetPoolOf(regular + kPoolSize), guarded == regular + kPoolSize ? kGuardedPool : kNoPool);
  EXPECT_EQ(GetPoolOf(guarded + 12345), kGuardedPool);
  EXPECT_EQ(GetPoolOf(guard), kNoPool);
  EXPECT_EQ(GetPoolOf(0x10000), kNoPool);

  // Once only.
  ReservePools();
  EXPECT_EQ(g_regular_pool_base, regular);
  EXPECT_EQ(g_guarded_pool_base, guarded);

  // The regular pool's first super page is never handed out.
  EXPECT_TRUE(GetPoolManager().IsReservedForTesting(kRegularPool, 0));
  const uintptr_t super_page = GetPoolManager().Reserve(kRegularPool, 0, kSuperPageSize);
  EXPECT_NE(super_page, 0u);
  EXPECT_NE(super_page, regular);
  GetPoolManager().UnreserveAndDecommit(kRegularPool, super_page, kSuperPageSize);
}

// In a fixture, whose pools are its own: every try at an address failing
// (above the user range, occupied, placed elsewhere) still ends with both
// pools, through the over-size reservation.
TEST(ReservePoolsTest, FailedTriesAtAnAddressStillEndWithBothPools) {
  const test::ChildResult result =
      test::RunFixture(L"allocator_fixture", L"pools-after-failed-tries");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  std::string output;
  for (char c : result.output) {
    if (c != '\r') output += c;
  }
  // Per pool: three tries, the over-size reservation and the exact one.
  EXPECT_EQ(output,
            "reservations 10\n"
            "regular aligned 1\n"
            "guarded aligned 1\n"
            "guard reserved 1\n");
}

// Roots set up on several threads at once reserve the pools once.
TEST(ReservePoolsTest, ConcurrentCallsReserveOnce) {
  const test::ChildResult result = test::RunFixture(L"allocator_fixture", L"pools-from-threads");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  // Two pools of 16 GiB and the guarded pool's 64 KiB front guard.
  EXPECT_EQ(result.output.substr(0, result.output.find_first_of("\r\n")),
            "reserved " + std::to_string(2 * kPoolSize + 64 * 1024));
}

// A pool of its own for the manager's tables: 16 super pages of real,
// reserved address space.
class PoolManagerTest : public testing::Test {
 protected:
  static constexpr size_t kSuperPages = 16;
  static constexpr PoolHandle kPool = kThirdPool;

  void SetUp() override {
    region_ = ReserveAlignedRegion(nullptr, kSuperPages * kSuperPageSize, kSuperPageSize, 0,
                                   kPageInaccessible);
    ASSERT_NE(region_, nullptr);
    base_ = reinterpret_cast<uintptr_t>(region_);
    FreshManager();
  }
  void FreshManager() {
    manager_.emplace();
    manager_->AddPool(kPool, base_, kSuperPages * kSuperPageSize);
  }
  void TearDown() override {
    if (region_) ReleaseReservation(region_, kSuperPages * kSuperPageSize);
  }

  uintptr_t At(size_t index) const { return base_ + index * kSuperPageSize; }
  void Take(const std::vector<size_t>& indices) {
    for (size_t index : indices) {
      ASSERT_EQ(manager_->Reserve(kPool, At(index), kSuperPageSize), At(index)) << index;
    }
  }
  std::vector<size_t> Taken() {
    std::vector<size_t> taken;
    for (size_t i = 0; i < kSuperPages; ++i) {
      if (manager_->IsReservedForTesting(kPool, i)) taken.push_back(i);
    }
    return taken;
  }

  std::optional<PoolManager> manager_;
  void* region_ = nullptr;
  uintptr_t base_ = 0;
};

TEST_F(PoolManagerTest, ReserveTakesTheHintedRunOrTheFirstFit) {
  struct Case {
    const char* name;
    std::vector<size_t> taken;
    std::optional<size_t> hint;  // a super page index
    size_t super_pages;
    std::optional<size_t> expected;  // none: the pool has no such run
    size_t first_free_after;
    std::vector<size_t> taken_after;
  };
  const Case cases[] = {
      {"empty pool", {}, std::nullopt, 1, 0, 1, {0}},
      {"used pages at the hint move it; a used page in a run skips the run",
       {0, 1, 2, 4}, std::nullopt, 3, 5, 3, {0, 1, 2, 4, 5, 6, 7}},
      {"a run that starts at the hint moves the hint past it",
       {0, 1}, std::nullopt, 2, 2, 4, {0, 1, 2, 3}},
      {"free hinted run", {0}, 6, 2, 6, 0, {0, 6, 7}},
      {"hinted run overlapping a used page falls back to first fit",
       {5}, 4, 2, 0, 2, {0, 1, 5}},
      {"hinted run past the pool's end falls back", {}, 15, 2, 0, 2, {0, 1}},
      {"no run long enough", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, std::nullopt, 3,
       std::nullopt, 14, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"the whole pool", {}, std::nullopt, 16, 0, 16,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshManager();
    Take(c.taken);
    const uintptr_t hint = c.hint ? At(*c.hint) : 0;
    const uintptr_t result = manager_->Reserve(kPool, hint, c.super_pages * kSuperPageSize);
    if (c.expected) {
      EXPECT_EQ(result, At(*c.expected));
    } else {
      EXPECT_EQ(result, 0u);
    }
    EXPECT_EQ(manager_->FirstFreeIndexForTesting(kPool), c.first_free_after);
    EXPECT_EQ(Taken(), c.taken_after);
  }
}

TEST_F(PoolManagerTest, UnreserveGivesPagesBackDecommittedAndLowersTheHint) {
  ASSERT_EQ(manager_->Reserve(kPool, 0, 6 * kSuperPageSize), At(0));
  ASSERT_EQ(manager_->FirstFreeIndexForTesting(kPool), 6u);
  CommitPagesOrDie(reinterpret_cast<void*>(At(2)), 4096, kPageReadWrite);
  *reinterpret_cast<volatile int*>(At(2)) = 1;

  manager_->UnreserveAndDecommit(kPool, At(2), 2 * kSuperPageSize);
  EXPECT_EQ(manager_->FirstFreeIndexForTesting(kPool), 2u);
  EXPECT_EQ(Taken(), (std::vector<size_t>{0, 1, 4, 5}));
  EXPECT_EQ(Query(At(2)).State, static_cast<DWORD>(MEM_RESERVE));

  // Above the hint: the hint stays.
  manager_->UnreserveAndDecommit(kPool, At(5), kSuperPageSize);
  EXPECT_EQ(manager_->FirstFreeIndexForTesting(kPool), 2u);
  EXPECT_EQ(manager_->Reserve(kPool, 0, 2 * kSuperPageSize), At(2));
  EXPECT_EQ(manager_->Reserve(kPool, 0, 2 * kSuperPageSize), At(5));
}

TEST(PoolManagerDeathTest, MisuseStopsTheProcess) {
  EXPECT_DEATH(
      {
        SuperPageBitset bits;
        bits.Set(8192);
      },
      "");
  EXPECT_DEATH(
      {
        PoolManager manager;
        manager.AddPool(kThirdPool, 0x200000, kPoolSize + kSuperPageSize);
      },
      "");
  EXPECT_DEATH(
      {
        PoolManager manager;
        manager.AddPool(4, 0x200000, kSuperPageSize);
      },
      "");
}

// Every super page of both pools reads as what it was marked, and a
// released direct mapping reads "not in use" again and is free in its pool.
TEST(SuperPageOffsetTableTest, ClassifiesEverySuperPage) {
  ReservePools();
  struct Expected {
    bool buckets = false;
    uintptr_t direct_map_start = 0;
  };
  for (PoolHandle pool : {kRegularPool, kGuardedPool}) {
    SCOPED_TRACE(pool);
    const uintptr_t base = GetPoolManager().GetPoolBase(pool);
    // Super pages that other tests' roots hold keep their classes.
    std::vector<Expected> expected(kSuperPagesPerPool);
    for (size_t i = 0; i < kSuperPagesPerPool; ++i) {
      const uintptr_t super_page = base + i * kSuperPageSize;
      expected[i] = {IsInBucketSuperPage(super_page), GetDirectMapReservationStart(super_page)};
    }
    const uintptr_t buckets = GetPoolManager().Reserve(pool, 0, kSuperPageSize);
    const uintptr_t direct = GetPoolManager().Reserve(pool, 0, 3 * kSuperPageSize);
    ASSERT_NE(buckets, 0u);
    ASSERT_NE(direct, 0u);
    MarkSuperPageForBuckets(buckets);
    // A reservation of 2 super pages and a bit touches three.
    MarkDirectMapReservation(direct, 2 * kSuperPageSize + 4096);

    expected[(buckets - base) / kSuperPageSize].buckets = true;
    for (size_t i = 0; i < 3; ++i) expected[(direct - base) / kSuperPageSize + i].direct_map_start = direct;
    for (size_t i = 0; i < kSuperPagesPerPool; ++i) {
      const uintptr_t super_page = base + i * kSuperPageSize;
      for (uintptr_t address : {super_page, super_page + kSuperPageSize / 2,
                                super_page + kSuperPageSize - 1}) {
        ASSERT_EQ(IsInBucketSuperPage(address), expected[i].buckets) << i;
        ASSERT_EQ(GetDirectMapReservationStart(address), expected[i].direct_map_start) << i;
      }
    }
    EXPECT_EQ(ReservationOffsetEntry(direct + 2 * kSuperPageSize), 2u);

    CommitPagesOrDie(reinterpret_cast<void*>(direct), 4096, kPageReadWrite);
    ReleaseDirectReservation(direct, 3 * kSuperPageSize, pool);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(ReservationOffsetEntry(direct + i * kSuperPageSize), kOffsetTagNotInUse);
      EXPECT_EQ(GetDirectMapReservationStart(direct + i * kSuperPageSize), 0u);
    }
    EXPECT_EQ(Query(direct).State, static_cast<DWORD>(MEM_RESERVE));
    EXPECT_EQ(GetPoolManager().Reserve(pool, direct, 3 * kSuperPageSize), direct);

    ClearReservationOffsets(buckets, kSuperPageSize);
    EXPECT_FALSE(IsInBucketSuperPage(buckets));
    GetPoolManager().UnreserveAndDecommit(pool, direct, 3 * kSuperPageSize);
    GetPoolManager().UnreserveAndDecommit(pool, buckets, kSuperPageSize);
  }
  // Outside the pools nothing is classified.
  int local = 0;
  EXPECT_FALSE(IsInBucketSuperPage(reinterpret_cast<uintptr_t>(&local)));
  EXPECT_EQ(GetDirectMapReservationStart(reinterpret_cast<uintptr_t>(&local)), 0u);
}

}  // namespace
}  // namespace base::allocator
