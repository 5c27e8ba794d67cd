// Region wrappers and their mappings.
#include <windows.h>

#include <cstring>
#include <vector>

#include "base/memory/mapping_budget.h"
#include "base/memory/read_only_shared_region.h"
#include "base/memory/shared_memory_tracker.h"
#include "base/memory/unsafe_shared_region.h"
#include "base/memory/writable_shared_region.h"
#include "base/test/test_shared_region_mapper.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr uint64_t k64K = 0x10000;

// Looks the view up by address, so an empty mapping must not be passed to mean "its old view";
// save the address first for that.
bool IsTracked(const SharedRegionMapping& mapping) {
  return SharedMemoryTracker::Instance()->GetUsagesForTesting().contains(
      reinterpret_cast<uintptr_t>(mapping.raw_memory()));
}

DWORD Protection(const void* address) {
  // Zeroed so that a failed query yields 0, which equals neither protection the tests expect.
  MEMORY_BASIC_INFORMATION info = {};
  ::VirtualQuery(address, &info, sizeof(info));
  return info.Protect;
}

TEST(SharedRegionTest, WriteThenShareReadOnly) {
  WritableSharedRegion region = WritableSharedRegion::Create(100);
  ASSERT_TRUE(region.IsValid());
  EXPECT_EQ(region.GetPlatformRegion().GetMode(), SharedRegionMode::kWritable);
  const RandomToken guid = region.GetGuid();
  {
    WritableSharedMapping mapping = region.Map();
    ASSERT_TRUE(mapping.IsValid());
    EXPECT_EQ(mapping.size(), 100u);
    EXPECT_GE(mapping.mapped_size(), 100u);
    EXPECT_EQ(mapping.guid(), guid);
    EXPECT_EQ(Protection(mapping.memory()), static_cast<DWORD>(PAGE_READWRITE));
    // 13 bytes are the 12 characters and the terminating null, which the string comparison below
    // relies on. The contents belong to the section, so they outlast this view.
    std::memcpy(mapping.memory(), "written once", 13);
  }

  ReadOnlySharedRegion read_only = WritableSharedRegion::ConvertToReadOnly(std::move(region));
  EXPECT_FALSE(region.IsValid());
  ASSERT_TRUE(read_only.IsValid());
  EXPECT_EQ(read_only.GetPlatformRegion().GetMode(), SharedRegionMode::kReadOnly);
  EXPECT_EQ(read_only.GetGuid(), guid);
  EXPECT_EQ(read_only.GetSize(), 100u);
  ReadOnlySharedMapping mapping = read_only.MapAt(0, 100);
  ASSERT_TRUE(mapping.IsValid());
  EXPECT_STREQ(static_cast<const char*>(mapping.memory()), "written once");
  EXPECT_EQ(Protection(mapping.memory()), static_cast<DWORD>(PAGE_READONLY));

  EXPECT_FALSE(WritableSharedRegion::ConvertToReadOnly(WritableSharedRegion()).IsValid());
}

TEST(SharedRegionDeathTest, ReadOnlyMappingCannotBeWritten) {
  WritableSharedRegion region = WritableSharedRegion::Create(100);
  ReadOnlySharedRegion read_only = WritableSharedRegion::ConvertToReadOnly(std::move(region));
  ReadOnlySharedMapping mapping = read_only.MapAt(0, 100);
  ASSERT_TRUE(mapping.IsValid());
  // The cast gets past the const pointer so that the page protection is what stops the write;
  // volatile keeps the compiler from dropping the write or assuming the value read later.
  auto* bytes = static_cast<volatile uint8_t*>(const_cast<void*>(mapping.memory()));
  EXPECT_DEATH(bytes[10] = 1, "");
  // The faulting write ran in the child process; here the byte still has the zero that new section
  // memory starts with.
  EXPECT_EQ(bytes[10], 0);
}

TEST(SharedRegionTest, WrappersHandTheirRegionBack) {
  WritableSharedRegion region = WritableSharedRegion::Create(10);
  const HANDLE handle = region.GetPlatformRegion().GetHandle();
  PlatformSharedRegion platform = WritableSharedRegion::TakePlatformRegion(std::move(region));
  // The same handle value comes out of one wrapper and goes into the next, which shows that
  // ownership moves and the handle is not duplicated.
  EXPECT_EQ(platform.GetHandle(), handle);
  EXPECT_FALSE(region.IsValid());
  WritableSharedRegion again = WritableSharedRegion::FromPlatform(std::move(platform));
  EXPECT_EQ(again.GetPlatformRegion().GetHandle(), handle);

  // The empty region wraps in every mode.
  EXPECT_FALSE(ReadOnlySharedRegion::FromPlatform(PlatformSharedRegion()).IsValid());
  EXPECT_FALSE(UnsafeSharedRegion::FromPlatform(PlatformSharedRegion()).IsValid());
  // Sizes out of range, 0 and one past the maximum, give an empty region instead of stopping the
  // process.
  EXPECT_FALSE(WritableSharedRegion::Create(0).IsValid());
  EXPECT_FALSE(WritableSharedRegion::Create(PlatformSharedRegion::kMaxCreateSize + 1).IsValid());
  EXPECT_FALSE(WritableSharedRegion().Map().IsValid());
}

TEST(SharedRegionDeathTest, WrapperOfAnotherModeStops) {
  // The regions are created inside the death statements, so they exist only in the child. The
  // messages show the modes as numbers: 0 is read-only, 1 writable and 2 unsafe.
  EXPECT_DEATH(ReadOnlySharedRegion::FromPlatform(PlatformSharedRegion::CreateWritable(1)),
               "wrapped as mode 0");
  EXPECT_DEATH(UnsafeSharedRegion::FromPlatform(PlatformSharedRegion::CreateWritable(1)),
               "region of mode 1 wrapped as mode 2");
  EXPECT_DEATH(WritableSharedRegion::FromPlatform(
                   PlatformSharedRegion::Create(SharedRegionMode::kUnsafe, 1)),
               "region of mode 2 wrapped as mode 1");
}

TEST(SharedRegionTest, UnsafeCopiesWriteTheSameMemory) {
  UnsafeSharedRegion region =
      UnsafeSharedRegion::FromPlatform(PlatformSharedRegion::Create(SharedRegionMode::kUnsafe, 3 * k64K));
  UnsafeSharedRegion copy = region.Duplicate();
  ASSERT_TRUE(copy.IsValid());
  EXPECT_EQ(copy.GetGuid(), region.GetGuid());
  WritableSharedMapping whole = region.Map();
  // Offset 65636 is not a multiple of 65536, so the view has to begin at 65536 and memory() points
  // 100 bytes into it. That is the remainder checked below.
  WritableSharedMapping part = copy.MapAt(k64K + 100, 50);
  ASSERT_TRUE(whole.IsValid() && part.IsValid());
  EXPECT_EQ(whole.size(), 3 * k64K);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(part.memory()) % k64K, 100u);
  std::memcpy(part.memory(), "from the copy", 14);
  EXPECT_STREQ(static_cast<char*>(whole.memory()) + k64K + 100, "from the copy");
}

TEST(SharedRegionTest, MappingsAreTrackedAndBudgetedUntilUnmapped) {
  WritableSharedRegion region = WritableSharedRegion::Create(k64K + 1);
  // The budget is shared by the whole process, so the checks compare with this starting total and
  // not with fixed values.
  const uint64_t budget_before = ProcessMappingBudget().total();
  WritableSharedMapping mapping = region.Map();
  ASSERT_TRUE(mapping.IsValid());
  EXPECT_TRUE(IsTracked(mapping));
  // The budget counts whole 64K units: 65537 bytes take two, or 131072.
  EXPECT_EQ(ProcessMappingBudget().total(), budget_before + 2 * k64K);

  // Moving keeps the one view; the moved-from mapping is empty.
  const void* memory = mapping.raw_memory();
  WritableSharedMapping moved(std::move(mapping));
  EXPECT_FALSE(mapping.IsValid());
  EXPECT_EQ(mapping.mapped_size(), 0u);
  EXPECT_EQ(moved.raw_memory(), memory);
  EXPECT_TRUE(IsTracked(moved));
  mapping.Unmap();  // empty: nothing happens
  EXPECT_EQ(ProcessMappingBudget().total(), budget_before + 2 * k64K);

  // Assigning over a mapping unmaps its view first.
  WritableSharedMapping other = region.MapAt(0, 10);
  const void* other_memory = other.raw_memory();
  ASSERT_NE(other_memory, nullptr);
  // The 10-byte view adds one unit to the two already held. The move assignment below gives that
  // unit back, leaving two.
  EXPECT_EQ(ProcessMappingBudget().total(), budget_before + 3 * k64K);
  other = std::move(moved);
  EXPECT_EQ(other.raw_memory(), memory);
  EXPECT_FALSE(SharedMemoryTracker::Instance()->GetUsagesForTesting().contains(
      reinterpret_cast<uintptr_t>(other_memory)));
  EXPECT_EQ(ProcessMappingBudget().total(), budget_before + 2 * k64K);

  // Dropping the region leaves the view.
  region = WritableSharedRegion();
  // Index 65536 is the last of the 65537 bytes asked for; the write would fault if dropping the
  // region had unmapped the view.
  static_cast<volatile uint8_t*>(other.memory())[k64K] = 1;
  other.Unmap();
  EXPECT_FALSE(other.IsValid());
  EXPECT_EQ(ProcessMappingBudget().total(), budget_before);
}

TEST(SharedRegionTest, UnmapGoesThroughTheMapperAtTheViewStart) {
  WritableSharedRegion region = WritableSharedRegion::Create(2 * k64K);
  test::TestSharedRegionMapper mapper;
  {
    // The inner block ends the mapping while the mapper is still alive, as its destructor unmaps
    // through that mapper.
    WritableSharedMapping mapping = region.MapAt(k64K + 100, 10, &mapper);
    ASSERT_TRUE(mapping.IsValid());
    EXPECT_EQ(mapping.mapper(), &mapper);
    ASSERT_EQ(mapper.live_views().size(), 1u);
    // For offset 65636 the mapper made a view starting at 65536, so memory() lies 100 bytes past
    // the address it returned.
    EXPECT_EQ(static_cast<uint8_t*>(mapping.memory()) - 100, mapper.live_views()[0]);
  }
  ASSERT_EQ(mapper.unmapped().size(), 1u);
  EXPECT_TRUE(mapper.live_views().empty());
}

TEST(SharedRegionDeathTest, ViewShorterThanAskedStops) {
  WritableSharedRegion region = WritableSharedRegion::Create(2 * k64K);
  test::TestSharedRegionMapper mapper;
  // The region fills its pages exactly, so losing one byte leaves 131071 for the 131072 asked.
  // With a 100-byte region the rest of the page would hide the loss.
  mapper.set_shorten_by(1);
  EXPECT_DEATH(region.Map(&mapper), "a view shorter than the size asked for");
}

// The process budget with its limit lowered, so that a few real views reach
// it (a process cannot hold enough views to reach the real one).
class ScopedLoweredMappingBudget {
 public:
  // The limit is set relative to what is already reserved, so views held elsewhere in the process
  // do not eat into the headroom. The setter returns the old limit, which the destructor puts
  // back.
  explicit ScopedLoweredMappingBudget(uint64_t headroom)
      : previous_(ProcessMappingBudget().SetLimitForTesting(ProcessMappingBudget().total() +
                                                            headroom)) {}
  ~ScopedLoweredMappingBudget() { ProcessMappingBudget().SetLimitForTesting(previous_); }

 private:
  uint64_t previous_;
};

TEST(SharedRegionTest, BudgetRefusesViewsPastItsLimitAndTakesThemBackWhenUnmapped) {
  // Declared first, like the mapper before the mappings, so that on the way out the views are
  // unmapped while their mapper still exists, and the limit is restored last.
  ScopedLoweredMappingBudget budget(4 * k64K);
  WritableSharedRegion region = WritableSharedRegion::Create(4 * k64K);
  test::TestSharedRegionMapper mapper;
  std::vector<WritableSharedMapping> mappings;
  mappings.push_back(region.MapAt(0, 1, &mapper));            // one unit
  mappings.push_back(region.MapAt(0, k64K + 1, &mapper));     // two units
  mappings.push_back(region.MapAt(3 * k64K, k64K, &mapper));  // one unit
  for (const WritableSharedMapping& mapping : mappings) ASSERT_TRUE(mapping.IsValid());

  // Full: even one byte more is refused before anything is mapped.
  EXPECT_FALSE(region.MapAt(0, 1, &mapper).IsValid());
  // The count stays at the three successful calls, so the refusal came from the budget and the
  // mapper was not asked. The units held are 1 + 2 + 1 = 4, the whole headroom.
  EXPECT_EQ(mapper.map_calls().size(), 3u);

  // Unmapping the two-unit view makes room for two one-unit views.
  mappings[1].Unmap();
  WritableSharedMapping first = region.MapAt(0, 10, &mapper);
  WritableSharedMapping second = region.MapAt(k64K, 10, &mapper);
  EXPECT_TRUE(first.IsValid());
  EXPECT_TRUE(second.IsValid());
  // Unmapping left two units in use and the two new views brought that back to four, so this one
  // is refused again.
  EXPECT_FALSE(region.MapAt(0, 10, &mapper).IsValid());
}

}  // namespace
}  // namespace base
