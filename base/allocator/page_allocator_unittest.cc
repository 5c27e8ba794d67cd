/*
 * Drives the page allocator against the real address space while a scripted layer replaces chosen
 * VirtualAlloc outcomes. A script applies as long as its object lives: its steps are used up in
 * call order, later calls go to the system, and the recorded calls show how many tries were made
 * and where. What the allocator returns is then checked independently through VirtualQuery.
 * Failures that end the process run in a child, whose exit code tells how it ended. The reserved
 * total and the retry switch are process-wide, so tests compare against a starting value or
 * restore the setting.
 */
#include "base/allocator/page_allocator.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/allocator/oom.h"
#include "base/allocator/test/scripted_virtual_memory.h"
#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

using test::ScopedScriptedVirtualMemory;
using test::VirtualMemoryStep;

constexpr size_t kMiB = 1024 * 1024;

MEMORY_BASIC_INFORMATION Query(uintptr_t address) {
  // Zeroed so that a failed query leaves State at 0, which equals neither MEM_RESERVE nor
  // MEM_COMMIT and fails the caller's expectation.
  MEMORY_BASIC_INFORMATION info = {};
  ::VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info));
  return info;
}

TEST(PageAllocatorTest, NoAddressSpaceReservationIsEverHeld) {
  EXPECT_FALSE(ReleaseAddressSpaceReservation());
}

// Whatever the tries at an address run into, a region comes back, at the
// wanted place, reserved for real, and the reserved total counts it once.
TEST(PageAllocatorTest, FailedTriesAtAnAddressStillEndWithAnAlignedRegion) {
  constexpr size_t kAlignment = 256 * kMiB;
  constexpr size_t kSize = 8 * kMiB;
  const VirtualMemoryStep kOutOfRange = VirtualMemoryStep::Fail(ERROR_INVALID_PARAMETER);
  const VirtualMemoryStep kOccupied = VirtualMemoryStep::Fail(ERROR_INVALID_ADDRESS);
  const VirtualMemoryStep kMismatch = VirtualMemoryStep::Elsewhere();
  const VirtualMemoryStep kReal = VirtualMemoryStep::Real();
  struct Case {
    const char* name;
    size_t offset;
    std::vector<VirtualMemoryStep> steps;
    // The calls made (exact tries, then fallback calls), when the script
    // decides them all: a real try at a random address may itself fail.
    size_t calls;
  };
  // The call counts follow from three exact tries, then two calls for each fallback round: the
  // over-size reservation and, once its address is known, an exact one. One round gives 3 + 2 = 5;
  // losing the trimmed address once costs a second round, 3 + 2 + 2 = 7. A count of 0 means it is
  // not checked.
  const Case cases[] = {
      {"first try lands", 0, {kReal}, 0},
      {"above the user range, then lands", 0, {kOutOfRange, kReal}, 0},
      {"occupied twice, then lands", 0, {kOccupied, kOccupied, kReal}, 0},
      {"every try fails: over-size fallback", 0, {kOutOfRange, kOccupied, kMismatch}, 5},
      {"offset mismatch on every try", 0, {kMismatch, kMismatch, kMismatch}, 5},
      {"with an offset", kAlignment - 64 * 1024, {kOutOfRange, kOccupied, kMismatch}, 5},
      // Another thread takes the trimmed address before the exact reserve.
      {"fallback address taken once",
       0,
       {kOutOfRange, kOutOfRange, kOutOfRange, kReal, kOccupied},
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A difference is measured because the process may already hold reservations of its own.
    const uint64_t total_before = GetTotalReservedBytes();
    void* region = nullptr;
    std::vector<test::VirtualAllocCall> calls;
    {
      ScopedScriptedVirtualMemory script(c.steps);
      region = ReserveAlignedRegion(nullptr, kSize, kAlignment, c.offset, kPageInaccessible);
      // Copied out before the script ends, since the checks below run after it is gone.
      calls = script.calls();
    }
    ASSERT_NE(region, nullptr);
    const uintptr_t start = reinterpret_cast<uintptr_t>(region);
    // For the case with an offset, the remainder must be 256 MiB less 64 KiB, so the region starts
    // one allocation granule below an aligned address.
    EXPECT_EQ(start % kAlignment, c.offset);
    if (c.calls) {
      EXPECT_EQ(calls.size(), c.calls);
    }
    // Every exact try asked for a place with the wanted offset.
    for (size_t i = 0; i < calls.size() && i < 3; ++i) {
      // The size tells exact tries from the over-size reservation, which asks for more than kSize
      // and need not sit at the wanted offset.
      if (calls[i].size == kSize) {
        EXPECT_EQ(calls[i].address % kAlignment, c.offset) << i;
      }
    }
    const MEMORY_BASIC_INFORMATION info = Query(start);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_RESERVE));
    // The region must be an allocation of its own, not a piece inside the larger one, because
    // MEM_RELEASE accepts only the base address of a reservation. The size check below likewise
    // catches an untrimmed tail.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(info.AllocationBase), start);
    EXPECT_EQ(info.RegionSize, kSize);
    EXPECT_EQ(GetTotalReservedBytes(), total_before + kSize);
    ReleaseReservation(region, kSize);
    EXPECT_EQ(GetTotalReservedBytes(), total_before);
  }
}

TEST(PageAllocatorTest, OnlyAFailedUnplacedReservationEndsWithNull) {
  const VirtualMemoryStep kNoMemory = VirtualMemoryStep::Fail(ERROR_NOT_ENOUGH_MEMORY);
  ScopedScriptedVirtualMemory script(
      {VirtualMemoryStep::Fail(ERROR_INVALID_PARAMETER), VirtualMemoryStep::Elsewhere(),
       VirtualMemoryStep::Fail(ERROR_INVALID_ADDRESS), kNoMemory, kNoMemory});
  // The third failure still leaves the over-size path to try, so both of its unplaced calls must
  // fail before null comes back. The saved error is then that of the last failure, not of the
  // exact tries.
  EXPECT_EQ(ReserveAlignedRegion(nullptr, 8 * kMiB, 256 * kMiB, 0, kPageInaccessible), nullptr);
  EXPECT_EQ(GetLastMapError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  // Three exact tries, the over-size one, and its retry after the
  // (empty) address-space reservation was given back.
  EXPECT_EQ(script.calls().size(), 5u);
}

TEST(PageAllocatorTest, AHintIsTriedFirst) {
  constexpr size_t kAlignment = 64 * kMiB;
  // Reserving and releasing finds an aligned address that was free a moment ago, which makes a
  // hint likely to succeed.
  void* probe = ReserveAlignedRegion(nullptr, kAlignment, kAlignment, 0, kPageInaccessible);
  ASSERT_NE(probe, nullptr);
  ReleaseReservation(probe, kAlignment);
  // An empty script changes no outcome and serves only to record the calls.
  ScopedScriptedVirtualMemory script({});
  void* region = ReserveAlignedRegion(probe, 4 * kMiB, kAlignment, 0, kPageInaccessible);
  EXPECT_EQ(region, probe);
  ASSERT_FALSE(script.calls().empty());
  EXPECT_EQ(script.calls()[0].address, reinterpret_cast<uintptr_t>(probe));
  if (region) ReleaseReservation(region, 4 * kMiB);
}

TEST(PageAllocatorTest, CommittedPagesReadZeroAgainAfterADecommit) {
  void* region = ReservePagesWithFallback(nullptr, kMiB, kPageInaccessible);
  ASSERT_NE(region, nullptr);
  auto* bytes = static_cast<unsigned char*>(region);
  // Commits the second and third pages only, so the first page can show that its neighbours'
  // commit left it merely reserved.
  CommitPagesOrDie(bytes + 4096, 8192, kPageReadWrite);
  EXPECT_EQ(Query(reinterpret_cast<uintptr_t>(bytes)).State, static_cast<DWORD>(MEM_RESERVE));
  EXPECT_EQ(Query(reinterpret_cast<uintptr_t>(bytes + 4096)).State,
            static_cast<DWORD>(MEM_COMMIT));
  // The non-zero fill makes the later zero meaningful: it can only come from fresh pages after the
  // decommit.
  std::memset(bytes + 4096, 0x5A, 8192);
  DecommitPagesOrDie(bytes + 4096, 8192);
  EXPECT_EQ(Query(reinterpret_cast<uintptr_t>(bytes + 4096)).State,
            static_cast<DWORD>(MEM_RESERVE));
  ASSERT_TRUE(TryCommitPages(bytes + 4096, 4096, kPageReadWrite));
  EXPECT_EQ(bytes[4096], 0);
  // An inaccessible access turns the commit into a decommit, which also counts as success.
  EXPECT_TRUE(TryCommitPages(bytes + 4096, 4096, kPageInaccessible));
  SetPagesAccessOrDie(bytes, 4096, kPageReadWrite);
  // The write would fault if the page were not committed and writable.
  bytes[0] = 1;
  SetPagesAccessOrDie(bytes, 4096, kPageInaccessible);
  EXPECT_EQ(Query(reinterpret_cast<uintptr_t>(bytes)).State, static_cast<DWORD>(MEM_RESERVE));
  ReleaseReservation(region, kMiB);
}

// The retry switch is off in every real run; with it on, only commits of
// accessible pages that failed for lack of memory are retried.
TEST(PageAllocatorTest, CommitRetriesOnlyLackOfMemoryAndOnlyWhenSwitchedOn) {
  void* region = ReservePagesWithFallback(nullptr, kMiB, kPageInaccessible);
  ASSERT_NE(region, nullptr);
  const VirtualMemoryStep kLimit = VirtualMemoryStep::Fail(ERROR_COMMITMENT_LIMIT);
  const VirtualMemoryStep kDenied = VirtualMemoryStep::Fail(ERROR_ACCESS_DENIED);
  struct Case {
    const char* name;
    bool retry;
    std::vector<VirtualMemoryStep> steps;
    bool committed;
    size_t calls;
  };
  // Steps that run out let the next call through: two scripted limits are followed by a real third
  // call that commits. Ten limits use up every permitted call, so the last case spends roughly
  // half a second sleeping.
  const Case cases[] = {
      {"switch off", false, {kLimit}, false, 1},
      {"limit twice, then commits", true, {kLimit, kLimit}, true, 3},
      {"access denied is not retried", true, {kDenied}, false, 1},
      {"gives up after ten calls", true, std::vector<VirtualMemoryStep>(10, kLimit), false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetCommitRetryForTesting(c.retry);
    // The steps go in as the second argument, which scripts commits; the first, for reservations,
    // stays empty.
    ScopedScriptedVirtualMemory script({}, c.steps);
    EXPECT_EQ(TryCommitPages(region, 4096, kPageReadWrite), c.committed);
    EXPECT_EQ(script.calls().size(), c.calls);
    SetCommitRetryForTesting(false);
    // Runs after failed commits too, since Windows accepts decommitting pages that are only
    // reserved. Each case thus starts from an uncommitted page.
    DecommitPagesOrDie(region, 4096);
  }
  ReleaseReservation(region, kMiB);
}

// A commit failure ends the process as out of memory for the commit limit
// only; under Wine a failed commit gives error 5, so the fixture scripts
// the error.
TEST(PageAllocatorTest, CommitFailureEndsAsOutOfMemoryOnlyForTheCommitLimit) {
  struct Case {
    const char* mode;
    DWORD exit_code;
  };
  // Error 8 counts as lack of memory for the retry but not as the commit limit, so it stops the
  // process like error 5. A decommit that fails with system error 0 is tolerated, and the child
  // exits normally with 0.
  const Case cases[] = {
      {"commit-fails 1455", kAllocatorOutOfMemoryExceptionCode},
      {"commit-fails 635", kAllocatorOutOfMemoryExceptionCode},
      {"commit-fails 5", static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION)},
      {"commit-fails 8", static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION)},
      {"decommit-fails 5", static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION)},
      {"decommit-fails 0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string mode = c.mode;
    const base::test::ChildResult result =
        base::test::RunFixture(L"allocator_fixture", std::wstring(mode.begin(), mode.end()));
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
  }
}

}  // namespace
}  // namespace base::allocator
