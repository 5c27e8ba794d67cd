/*
 * Exercises regions on real system sections and checks a handle's rights by raw duplication,
 * direct mapping and section queries, not just by the mode the region reports. Views come either
 * from ScopedView, which unmaps and releases the budget itself, or from a test mapper that records
 * its requests, where the test has to do both by hand. MapAt draws on the process-wide budget, so
 * the tests of failed mappings compare its total before and after. The adoption tests get a fresh
 * handle from a factory function for each case, because Adopt consumes the one it is given.
 */
#include "base/memory/platform_shared_region.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "base/memory/mapping_budget.h"
#include "base/memory/shared_region_mapper.h"
#include "base/test/test_shared_region_mapper.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The unit that section sizes are rounded to, and also the allocation granularity that the MapAt
// cases are written for.
constexpr uint64_t k64K = 0x10000;

// The system reuses handle values, so a closed handle can look open again once another one has
// been created. Ask right after the close.
bool IsHandleOpen(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

// A raw duplicate with `access`, or null when the system refuses it.
HANDLE DuplicateRaw(HANDLE handle, DWORD access) {
  // The caller owns the result. Asking for rights the source handle lacks makes the system consult
  // the section's access list, which is how these tests see whether a holder could widen its
  // access.
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, access,
                         FALSE, 0)) {
    return nullptr;
  }
  return copy;
}

uint64_t SectionSize(HANDLE section) {
  std::optional<internal::SectionBasicInformation> info = internal::QuerySection(section);
  // A failed query gives 0, which matches none of the sizes expected of a created section.
  return info ? static_cast<uint64_t>(info->maximum_size.QuadPart) : 0;
}

// Compares every field with its default, so a failure path that drops the handle but keeps the
// requested mode, size or identity is caught too.
void ExpectEmpty(const PlatformSharedRegion& region) {
  EXPECT_FALSE(region.IsValid());
  EXPECT_EQ(region.GetHandle(), nullptr);
  EXPECT_EQ(region.GetMode(), SharedRegionMode::kReadOnly);
  EXPECT_EQ(region.GetSize(), 0u);
  EXPECT_TRUE(region.GetGuid().is_empty());
}

// Maps through the default mapper and gives the view back at the end.
class ScopedView {
 public:
  // The requested size is kept because the budget must be released with it; the span's own length
  // may be larger, as it runs to the end of the view.
  ScopedView(const PlatformSharedRegion& region, uint64_t offset, uint64_t size)
      : size_(size), view_(region.MapAt(offset, size)) {}
  ~ScopedView() {
    // When MapAt fails it holds no reservation, so releasing one here would take away somebody
    // else's.
    if (!view_) return;
    const uint64_t granularity = GetAllocationGranularity();
    // The span may start inside the view, but unmapping needs the base. For offset 100 the address
    // is base + 100, and its remainder by the granularity, 100, leads back to the base.
    const uintptr_t address = reinterpret_cast<uintptr_t>(view_->data());
    ::UnmapViewOfFile(reinterpret_cast<void*>(address - address % granularity));
    ReleaseMappingReservation(size_);
  }
  ScopedView(const ScopedView&) = delete;
  ScopedView& operator=(const ScopedView&) = delete;

  bool ok() const { return view_.has_value(); }
  // Call this only when ok() is true; dereferencing an empty optional is undefined.
  uint8_t* data() const { return view_->data(); }
  uint64_t length() const { return view_->size(); }

 private:
  uint64_t size_;
  std::optional<std::span<uint8_t>> view_;
};

TEST(PlatformSharedRegionTest, CreateSizes) {
  // The section size is the request rounded up to 64 KiB: 0x10001 becomes 0x20000, while
  // kMaxCreateSize is already a multiple and stays as it is. UINT64_MAX is refused by the size
  // limit before any rounding.
  const struct {
    uint64_t size;
    bool valid;
    uint64_t section_size;
  } kCases[] = {
      {1, true, k64K},
      {k64K, true, k64K},
      {k64K + 1, true, 2 * k64K},
      {PlatformSharedRegion::kMaxCreateSize, true, PlatformSharedRegion::kMaxCreateSize},
      {PlatformSharedRegion::kMaxCreateSize + 1, false, 0},
      {0, false, 0},
      {UINT64_MAX, false, 0},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.size);
    PlatformSharedRegion region = PlatformSharedRegion::CreateWritable(test.size);
    if (!test.valid) {
      ExpectEmpty(region);
      continue;
    }
    ASSERT_TRUE(region.IsValid());
    EXPECT_EQ(region.GetMode(), SharedRegionMode::kWritable);
    EXPECT_EQ(region.GetSize(), test.size);  // as asked, not as rounded
    EXPECT_EQ(SectionSize(region.GetHandle()), test.section_size);
    EXPECT_FALSE(region.GetGuid().is_empty());
  }
  // Equal sizes must still give different identities, since each creation draws a new token.
  EXPECT_NE(PlatformSharedRegion::CreateWritable(1).GetGuid(),
            PlatformSharedRegion::CreateWritable(1).GetGuid());
  PlatformSharedRegion unsafe = PlatformSharedRegion::Create(SharedRegionMode::kUnsafe, 10);
  ASSERT_TRUE(unsafe.IsValid());
  EXPECT_EQ(unsafe.GetMode(), SharedRegionMode::kUnsafe);
}

TEST(PlatformSharedRegionDeathTest, ReadOnlyCannotBeCreated) {
  // Size 1 passes the size test, which comes first in Create, so the mode check is reached.
  EXPECT_DEATH(PlatformSharedRegion::Create(SharedRegionMode::kReadOnly, 1),
               "Check failed: mode != SharedRegionMode::kReadOnly");
}

TEST(PlatformSharedRegionTest, NewSectionIsClosedToEveryoneButItsHolders) {
  PlatformSharedRegion region = PlatformSharedRegion::CreateWritable(100);
  ASSERT_TRUE(region.IsValid());
  // The handle carries query and map access, and nothing that would let a
  // holder widen it.
  HANDLE all = DuplicateRaw(region.GetHandle(), SECTION_ALL_ACCESS);
  EXPECT_EQ(all, nullptr);
  if (all) ::CloseHandle(all);
  // Narrowing to rights the handle already has does not depend on the access list, so this
  // succeeds although the list is empty.
  HANDLE same = DuplicateRaw(region.GetHandle(), FILE_MAP_WRITE | FILE_MAP_READ);
  EXPECT_NE(same, nullptr);
  if (same) ::CloseHandle(same);
}

TEST(PlatformSharedRegionTest, MovesTakeTheHandleAndCopyTheRest) {
  PlatformSharedRegion region = PlatformSharedRegion::CreateWritable(100);
  const HANDLE handle = region.GetHandle();
  const RandomToken guid = region.GetGuid();
  PlatformSharedRegion moved(std::move(region));
  EXPECT_EQ(moved.GetHandle(), handle);
  // The move empties the handle but copies the other members, so validity is the only sign that a
  // region has been moved from.
  EXPECT_FALSE(region.IsValid());
  EXPECT_EQ(region.GetHandle(), nullptr);
  EXPECT_EQ(region.GetMode(), SharedRegionMode::kWritable);
  EXPECT_EQ(region.GetSize(), 100u);
  EXPECT_EQ(region.GetGuid(), guid);

  // Assigning over a region closes the handle it held.
  PlatformSharedRegion other = PlatformSharedRegion::CreateWritable(1);
  // The raw value is saved because the assignment below replaces the handle, after which the
  // region can no longer tell what it held.
  const HANDLE other_handle = other.GetHandle();
  other = std::move(moved);
  EXPECT_FALSE(IsHandleOpen(other_handle));
  EXPECT_EQ(other.GetHandle(), handle);
  EXPECT_TRUE(IsHandleOpen(handle));

  // The handle now belongs to this local, which closes it when the test ends; the region keeps its
  // size and identity without it.
  win::ScopedHandle passed = other.PassHandle();
  EXPECT_EQ(passed.get(), handle);
  EXPECT_FALSE(other.IsValid());
  EXPECT_EQ(other.GetSize(), 100u);
  EXPECT_EQ(other.GetGuid(), guid);
}

TEST(PlatformSharedRegionTest, DuplicateSharesTheSection) {
  // Unsafe mode is needed here, because duplicating a writable region stops the process.
  PlatformSharedRegion region = PlatformSharedRegion::Create(SharedRegionMode::kUnsafe, 5000);
  PlatformSharedRegion copy = region.Duplicate();
  ASSERT_TRUE(copy.IsValid());
  EXPECT_NE(copy.GetHandle(), region.GetHandle());
  EXPECT_EQ(copy.GetMode(), SharedRegionMode::kUnsafe);
  EXPECT_EQ(copy.GetSize(), 5000u);
  EXPECT_EQ(copy.GetGuid(), region.GetGuid());

  // The two views are mapped through different handles, so a write through one that shows up in
  // the other proves that both handles name the same section. The seven bytes copied include the
  // terminator.
  ScopedView first(region, 0, 5000);
  ScopedView second(copy, 0, 5000);
  ASSERT_TRUE(first.ok() && second.ok());
  std::memcpy(first.data() + 4000, "shared", 7);
  EXPECT_STREQ(reinterpret_cast<const char*>(second.data() + 4000), "shared");

  // An invalid region (the empty one is read-only) duplicates to nothing.
  ExpectEmpty(PlatformSharedRegion().Duplicate());
}

TEST(PlatformSharedRegionDeathTest, WritableCannotBeDuplicated) {
  PlatformSharedRegion region = PlatformSharedRegion::CreateWritable(1);
  EXPECT_DEATH(region.Duplicate(), "Check failed: mode_ != SharedRegionMode::kWritable");
}

TEST(PlatformSharedRegionTest, MakeReadOnlyRemovesWriteAccessForGood) {
  PlatformSharedRegion region = PlatformSharedRegion::CreateWritable(100);
  const RandomToken guid = region.GetGuid();
  {
    // The inner scope ends the writable view before the conversion. A view keeps the protection it
    // was mapped with, so MakeReadOnly would not take write access away from one still open.
    ScopedView view(region, 0, 100);
    ASSERT_TRUE(view.ok());
    std::memcpy(view.data(), "before", 7);
  }
  ASSERT_TRUE(region.MakeReadOnly());
  EXPECT_TRUE(region.IsValid());
  EXPECT_EQ(region.GetMode(), SharedRegionMode::kReadOnly);
  EXPECT_EQ(region.GetSize(), 100u);
  EXPECT_EQ(region.GetGuid(), guid);

  // No way back to write access through the new handle.
  EXPECT_EQ(DuplicateRaw(region.GetHandle(), FILE_MAP_WRITE), nullptr);
  // Duplication tests whether the rights can be widened; this tests the rights that the handle
  // itself carries.
  EXPECT_EQ(::MapViewOfFile(region.GetHandle(), FILE_MAP_WRITE, 0, 0, 100), nullptr);
  // A read-only region maps read-only, and keeps what was written.
  ScopedView view(region, 0, 100);
  ASSERT_TRUE(view.ok());
  EXPECT_STREQ(reinterpret_cast<const char*>(view.data()), "before");
  // Reading back the text would work on a writable view too, so the page protection itself is
  // queried.
  MEMORY_BASIC_INFORMATION info;
  ASSERT_NE(::VirtualQuery(view.data(), &info, sizeof(info)), 0u);
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READONLY));
  // A duplicate of a read-only region stays read-only.
  PlatformSharedRegion copy = region.Duplicate();
  ASSERT_TRUE(copy.IsValid());
  EXPECT_EQ(copy.GetMode(), SharedRegionMode::kReadOnly);
  EXPECT_EQ(DuplicateRaw(copy.GetHandle(), FILE_MAP_WRITE), nullptr);

  // MakeReadOnly tests validity before the mode, so the empty region gives false although its mode
  // is read-only.
  EXPECT_FALSE(PlatformSharedRegion().MakeReadOnly());
}

TEST(PlatformSharedRegionDeathTest, OnlyWritableRegionsBecomeReadOnly) {
  PlatformSharedRegion region = PlatformSharedRegion::CreateWritable(1);
  // The first conversion leaves a valid region in read-only mode, which is the state the second
  // call must stop on.
  ASSERT_TRUE(region.MakeReadOnly());
  EXPECT_DEATH(region.MakeReadOnly(), "Check failed: mode_ == SharedRegionMode::kWritable");
  PlatformSharedRegion unsafe = PlatformSharedRegion::Create(SharedRegionMode::kUnsafe, 1);
  EXPECT_DEATH(unsafe.MakeReadOnly(), "Check failed: mode_ == SharedRegionMode::kWritable");
}

TEST(PlatformSharedRegionTest, MapAtStartsTheViewOnTheGranularity) {
  const uint64_t granularity = GetAllocationGranularity();
  // The expected view offsets below are written in 64 KiB steps, so another granularity would make
  // the table wrong.
  ASSERT_EQ(granularity, k64K);
  const uint64_t region_size = 3 * k64K;
  PlatformSharedRegion region = PlatformSharedRegion::CreateWritable(region_size);
  {
    ScopedView whole(region, 0, region_size);
    ASSERT_TRUE(whole.ok());
    // Multiplying by 7 gives a pattern that repeats only every 256 bytes, so a view that starts a
    // few bytes off shows wrong values. A shift by a multiple of 256 would not show, which is why
    // the recorded mapper offset is checked as well.
    for (uint64_t i = 0; i < region_size; ++i) whole.data()[i] = static_cast<uint8_t>(i * 7);
  }
  // The pair 0xFFFF and 2 crosses a boundary: the view starts at 0 and the mapper is asked for
  // 65535 + 2 = 65537 bytes. The last pair reaches the region's final byte through a view that
  // starts at 0x20000.
  const struct {
    uint64_t offset;
    uint64_t size;
    uint64_t view_offset;  // where the mapper is asked to begin
  } kCases[] = {
      {0, 10, 0},
      {100, 50, 0},
      {k64K - 1, 2, 0},
      {k64K, 10, k64K},
      {k64K + 100, k64K, k64K},
      {region_size - 1, 1, 2 * k64K},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.offset);
    test::TestSharedRegionMapper mapper;
    std::optional<std::span<uint8_t>> view = region.MapAt(test.offset, test.size, &mapper);
    ASSERT_TRUE(view.has_value());
    ASSERT_EQ(mapper.map_calls().size(), 1u);
    EXPECT_TRUE(mapper.map_calls()[0].write_allowed);
    EXPECT_EQ(mapper.map_calls()[0].offset, test.view_offset);
    EXPECT_EQ(mapper.map_calls()[0].size, test.size + test.offset - test.view_offset);
    // Views begin on a multiple of the granularity, so the remainder of the address is just the
    // adjustment that MapAt skipped.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(view->data()) % granularity,
              test.offset - test.view_offset);
    // The result may be longer than requested, because a view covers whole pages and the span runs
    // to its end.
    EXPECT_GE(view->size(), test.size);
    EXPECT_EQ(view->data()[0], static_cast<uint8_t>(test.offset * 7));
    EXPECT_EQ(view->data()[test.size - 1], static_cast<uint8_t>((test.offset + test.size - 1) * 7));
    // The span returned by MapAt may start inside the view, so the address to unmap comes from the
    // mapper's own list instead.
    mapper.Unmap(std::span<uint8_t>(mapper.live_views()[0], 1));
    // MapAt reserved budget for test.size alone, without the adjustment, so the same number goes
    // back.
    ReleaseMappingReservation(test.size);
  }
}

TEST(PlatformSharedRegionTest, MapAtRefusals) {
  PlatformSharedRegion region = PlatformSharedRegion::CreateWritable(1000);
  // The budget is shared by the whole process and may not be zero here, so the test compares
  // against this value.
  const uint64_t budget_before = ProcessMappingBudget().total();
  const struct {
    uint64_t offset;
    uint64_t size;
  } kCases[] = {
      {0, 0},        // nothing to map
      {0, 1001},     // one past the end
      {1000, 1},     // likewise
      {999, 2},
      {UINT64_MAX, 2},  // the end overflows
      {2, UINT64_MAX},
  };
  test::TestSharedRegionMapper mapper;
  for (const auto& test : kCases) {
    EXPECT_FALSE(region.MapAt(test.offset, test.size, &mapper).has_value())
        << test.offset << " " << test.size;
  }
  EXPECT_FALSE(PlatformSharedRegion().MapAt(0, 1, &mapper).has_value());
  // No recorded call means that the range and validity checks refused each request before the
  // mapper was reached.
  EXPECT_TRUE(mapper.map_calls().empty());

  // A mapper that fails gives back the budget's reservation.
  mapper.set_fail(true);
  // The range is valid, so MapAt reserves 64 KiB for these 1000 bytes, calls the mapper once and
  // must undo the reservation when that fails.
  EXPECT_FALSE(region.MapAt(0, 1000, &mapper).has_value());
  EXPECT_EQ(mapper.map_calls().size(), 1u);
  EXPECT_EQ(ProcessMappingBudget().total(), budget_before);
}

TEST(PlatformSharedRegionTest, ReadOnlyRegionMapsWithoutWriteAccess) {
  PlatformSharedRegion region = PlatformSharedRegion::CreateWritable(10);
  ASSERT_TRUE(region.MakeReadOnly());
  test::TestSharedRegionMapper mapper;
  std::optional<std::span<uint8_t>> view = region.MapAt(0, 10, &mapper);
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(mapper.map_calls()[0].write_allowed);
  // At offset 0 nothing is trimmed, so the returned span starts at the view's base and can be
  // unmapped directly.
  mapper.Unmap(*view);
  ReleaseMappingReservation(10);
}

TEST(PlatformSharedRegionTest, DefaultMapperReportsTheWholeView) {
  PlatformSharedRegion region = PlatformSharedRegion::CreateWritable(2 * k64K);
  // Calling the mapper directly bypasses MapAt, so no budget is taken and none is released below.
  std::optional<std::span<uint8_t>> view =
      GetDefaultSharedRegionMapper()->Map(region.GetHandle(), true, 0, 2 * k64K);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->size(), 2 * k64K);
  GetDefaultSharedRegionMapper()->Unmap(*view);
  // A view longer than the section is refused by the system.
  EXPECT_FALSE(
      GetDefaultSharedRegionMapper()->Map(region.GetHandle(), true, 0, 3 * k64K).has_value());
}

TEST(PlatformSharedRegionDeathTest, ViewShorterThanItsOwnOffsetStops) {
  PlatformSharedRegion region = PlatformSharedRegion::CreateWritable(1000);
  test::TestSharedRegionMapper mapper;
  mapper.set_shorten_by(UINT64_MAX);  // an empty view
  // Offset 100 makes the adjustment 100, more than the empty view's 0 bytes. At offset 0 MapAt
  // would skip the check and return the empty span.
  EXPECT_DEATH(region.MapAt(100, 10, &mapper), "a view shorter than its own offset");
}

// Sections made outside the region code, as another process might send.
win::ScopedHandle CreateRawSection(DWORD protection, uint64_t size) {
  // Null attributes give the section default security instead of the empty access list that
  // regions use. Only the low half of the size is passed, which is enough for the small sections
  // made here.
  return win::ScopedHandle(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, protection, 0,
                                                static_cast<DWORD>(size), nullptr));
}

win::ScopedHandle CreateImageSection() {
  // SEC_IMAGE needs a real executable file, and the running test program is one that is sure to
  // exist.
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  win::ScopedHandle file(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
  if (!file.is_valid()) return {};
  // Zero for both size halves takes the size from the file. The section keeps its own reference to
  // the file, so the file handle may close on return.
  return win::ScopedHandle(
      ::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr));
}

// A handle to a region's section with `access` only.
win::ScopedHandle SectionWithAccess(DWORD access) {
  // The region closes its own handle on return; the duplicate keeps the section alive.
  PlatformSharedRegion region = PlatformSharedRegion::CreateWritable(k64K);
  return win::ScopedHandle(DuplicateRaw(region.GetHandle(), access));
}

win::ScopedHandle ReadOnlySection() {
  PlatformSharedRegion region = PlatformSharedRegion::CreateWritable(k64K);
  // An empty result fails the validity assertion in the refusal test, so a broken setup is not
  // mistaken for a refusal.
  if (!region.MakeReadOnly()) return {};
  return region.PassHandle();
}

win::ScopedHandle WritableSection() {
  // PassHandle empties the temporary region before it is destroyed, so the returned handle stays
  // open.
  return PlatformSharedRegion::CreateWritable(k64K).PassHandle();
}

TEST(PlatformSharedRegionTest, AdoptRefusesAndClosesTheHandle) {
  // Each row breaks the one condition it is named after and keeps the others valid, so a refusal
  // points at that check. Size 2^31 is exactly kAdoptSizeLimit and tests that the limit itself is
  // excluded.
  const struct {
    const char* what;
    win::ScopedHandle (*make)();
    SharedRegionMode mode;
    uint64_t size;
  } kCases[] = {
      {"size 0", &WritableSection, SharedRegionMode::kWritable, 0},
      {"size 2^31", &WritableSection, SharedRegionMode::kWritable, uint64_t{1} << 31},
      // Both sections below come with full access, so the write probe
      // alone would take them as writable.
      {"image section", &CreateImageSection, SharedRegionMode::kWritable, 4096},
      {"reserved section",
       [] { return CreateRawSection(PAGE_READWRITE | SEC_RESERVE, 2 * k64K); },
       SharedRegionMode::kWritable, 2 * k64K},
      {"no query access", [] { return SectionWithAccess(FILE_MAP_READ | FILE_MAP_WRITE); },
       SharedRegionMode::kWritable, k64K},
      {"not a section", [] { return win::ScopedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); },
       SharedRegionMode::kWritable, k64K},
      {"read-only declared writable", &ReadOnlySection, SharedRegionMode::kWritable, k64K},
      {"read-only declared unsafe", &ReadOnlySection, SharedRegionMode::kUnsafe, k64K},
      {"writable declared read-only", &WritableSection, SharedRegionMode::kReadOnly, k64K},
  };
  const RandomToken guid = RandomToken::Create();
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.what);
    win::ScopedHandle handle = test.make();
    // An invalid handle would be refused as well, but for the wrong reason, so the factory's
    // success is asserted first.
    ASSERT_TRUE(handle.is_valid());
    // The move into Adopt empties the local handle, so the raw value is saved to check afterwards
    // that it was closed.
    const HANDLE raw = handle.get();
    PlatformSharedRegion region =
        PlatformSharedRegion::Adopt(std::move(handle), test.mode, test.size, guid);
    ExpectEmpty(region);
    EXPECT_FALSE(IsHandleOpen(raw));
  }
  // The missing handle is tried outside the loop, because the loop asserts that its factories
  // return valid ones.
  ExpectEmpty(PlatformSharedRegion::Adopt(win::ScopedHandle(), SharedRegionMode::kWritable,
                                          k64K, guid));
}

TEST(PlatformSharedRegionTest, PartlyCommittedSectionGivesShortViews) {
  // Why a reserved section is refused: once its maker commits only part of
  // it, a view of it ends where the committed pages end, short of the
  // region's size, and a mapping that short is a broken invariant.
  win::ScopedHandle section = CreateRawSection(PAGE_READWRITE | SEC_RESERVE, 2 * k64K);
  ASSERT_TRUE(section.is_valid());
  void* maker_view = ::MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, 2 * k64K);
  ASSERT_NE(maker_view, nullptr);
  // Only the first 4096 of the 131072 reserved bytes become usable, so the view's pages are no
  // longer all in the same state.
  ASSERT_NE(::VirtualAlloc(maker_view, 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);
  std::optional<std::span<uint8_t>> view =
      GetDefaultSharedRegionMapper()->Map(section.get(), true, 0, 2 * k64K);
  ASSERT_TRUE(view.has_value());
  // The mapper still reports success here, so the short length is the only sign that the view does
  // not cover what was asked for.
  EXPECT_LT(view->size(), 2 * k64K);
  GetDefaultSharedRegionMapper()->Unmap(*view);
  ::UnmapViewOfFile(maker_view);
}

TEST(PlatformSharedRegionTest, AdoptTakesSectionsThatMatchTheirMode) {
  // The same writable section is adopted both as writable and as unsafe: the write probe cannot
  // tell these modes apart, so the declared mode decides what the region allows later.
  const struct {
    const char* what;
    win::ScopedHandle (*make)();
    SharedRegionMode mode;
  } kCases[] = {
      {"writable", &WritableSection, SharedRegionMode::kWritable},
      {"unsafe", &WritableSection, SharedRegionMode::kUnsafe},
      {"read-only", &ReadOnlySection, SharedRegionMode::kReadOnly},
      {"committed by its maker",
       [] { return CreateRawSection(PAGE_READWRITE | SEC_COMMIT, k64K); },
       SharedRegionMode::kWritable},
  };
  const RandomToken guid = RandomToken::Create();
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.what);
    win::ScopedHandle handle = test.make();
    const HANDLE raw = handle.get();
    PlatformSharedRegion region =
        PlatformSharedRegion::Adopt(std::move(handle), test.mode, 1000, guid);
    ASSERT_TRUE(region.IsValid());
    // Adopt keeps the very handle it was given; the duplicate it makes to probe write access is
    // closed again.
    EXPECT_EQ(region.GetHandle(), raw);
    EXPECT_EQ(region.GetMode(), test.mode);
    EXPECT_EQ(region.GetSize(), 1000u);
    EXPECT_EQ(region.GetGuid(), guid);
    // Mapping proves that the accepted handle really has the access its mode needs, including a
    // read-only view for the read-only row.
    ScopedView view(region, 0, 1000);
    EXPECT_TRUE(view.ok());
  }
}

TEST(PlatformSharedRegionTest, AdoptedSizeBeyondTheSectionCannotBeMapped) {
  // A sender that claims more than its section holds gets a region whose
  // mappings past the section fail, rather than a short view.
  PlatformSharedRegion sent = PlatformSharedRegion::CreateWritable(k64K);
  // The claim of 16 * 64 KiB is 1 MiB, far below kAdoptSizeLimit, so Adopt accepts it although the
  // section holds only 64 KiB.
  PlatformSharedRegion region = PlatformSharedRegion::Adopt(
      sent.PassHandle(), SharedRegionMode::kWritable, 16 * k64K, RandomToken::Create());
  ASSERT_TRUE(region.IsValid());
  const uint64_t budget_before = ProcessMappingBudget().total();
  // The range check passes because the region records 1 MiB, so the failure comes from the mapper,
  // after the budget was reserved. The total must therefore be back at its old value.
  EXPECT_FALSE(region.MapAt(0, 16 * k64K).has_value());
  EXPECT_EQ(ProcessMappingBudget().total(), budget_before);
  // This view starts at 0 and needs 100 + 4000 = 4100 bytes, which lie within the real 64 KiB, so
  // the same region still maps there.
  ScopedView inside(region, 100, 4000);
  EXPECT_TRUE(inside.ok());
}

}  // namespace
}  // namespace base
