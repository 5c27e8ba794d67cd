/*
 * Checks who owns a handle at each step of a Process's life, using real handles to the test
 * process itself, so the held handles need no second process. IsOpen asks the system whether a
 * handle value is still open, which tells a closed handle from one that was only released or
 * moved. The tests cover held handles, moves, the current-process marker, values that cannot be
 * duplicated, and the check that stops construction from the pseudo handle.
 */
#include "base/process/process.h"

#include <windows.h>

#include <utility>

#include "gtest/gtest.h"

namespace base {
namespace {

bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

// A real handle of this process, as a peer would hold one.
HANDLE OpenSelf() {
  // GetProcessId needs the query right, and a duplicate has the same access as this handle, so it
  // can be queried too.
  return ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_DUP_HANDLE, FALSE,
                       ::GetCurrentProcessId());
}

TEST(ProcessTest, HoldsDuplicatesAndReleasesARealHandle) {
  HANDLE raw = OpenSelf();
  ASSERT_NE(raw, nullptr);
  Process process(raw);
  EXPECT_TRUE(process.IsValid());
  EXPECT_FALSE(process.is_current());
  EXPECT_EQ(process.Handle(), raw);

  Process copy = process.Duplicate();
  ASSERT_TRUE(copy.IsValid());
  EXPECT_NE(copy.Handle(), raw);
  EXPECT_EQ(::GetProcessId(copy.Handle()), ::GetCurrentProcessId());

  EXPECT_EQ(process.Release(), raw);
  EXPECT_FALSE(process.IsValid());
  EXPECT_EQ(process.Handle(), nullptr);
  EXPECT_TRUE(IsOpen(raw));  // Released, not closed.
  ::CloseHandle(raw);

  // The value is read before the assignment, because copy no longer knows it afterwards.
  HANDLE copied = copy.Handle();
  copy = Process();
  EXPECT_FALSE(IsOpen(copied));  // Assignment closed it.
}

TEST(ProcessTest, MovesLeaveTheSourceEmpty) {
  HANDLE raw = OpenSelf();
  Process source(raw);
  Process moved(std::move(source));
  EXPECT_FALSE(source.IsValid());
  EXPECT_EQ(moved.Handle(), raw);

  Process current = Process::Current();
  Process from_current(std::move(current));
  // The marker moves just as a held handle does, so the source is neither current nor valid.
  EXPECT_FALSE(current.IsValid());
  EXPECT_FALSE(current.is_current());
  EXPECT_TRUE(from_current.is_current());

  // Assigning over a held handle closes it.
  from_current = std::move(moved);
  EXPECT_FALSE(moved.IsValid());
  EXPECT_FALSE(from_current.is_current());
  EXPECT_EQ(from_current.Handle(), raw);
  // This handle is opened while raw is still open, so the two values differ. Otherwise a reused
  // value could make IsOpen(raw) true after the close.
  Process other(OpenSelf());
  from_current = std::move(other);
  EXPECT_FALSE(IsOpen(raw));
}

TEST(ProcessTest, CurrentProcessIsAMarkerWithThePseudoHandle) {
  Process current = Process::Current();
  EXPECT_TRUE(current.IsValid());
  EXPECT_EQ(current.Handle(), ::GetCurrentProcess());
  EXPECT_EQ(current.Handle(), CurrentProcessPseudoHandle());
  EXPECT_TRUE(current.Duplicate().is_current());
  EXPECT_EQ(current.Release(), ::GetCurrentProcess());
  // Unlike a held handle, the marker survives Release, since there is nothing to give away.
  EXPECT_TRUE(current.is_current());
  EXPECT_EQ(CurrentProcessId(), ::GetCurrentProcessId());
}

TEST(ProcessTest, EmptyOrUnduplicableProcessesDuplicateToEmpty) {
  EXPECT_FALSE(Process().IsValid());
  EXPECT_FALSE(Process(nullptr).IsValid());
  EXPECT_FALSE(Process().Duplicate().IsValid());

  // Not a handle at all (handle values are multiples of four): held, but it
  // cannot be duplicated. Released before it would be closed.
  Process bogus(reinterpret_cast<HANDLE>(0x12345));
  EXPECT_TRUE(bogus.IsValid());
  EXPECT_FALSE(bogus.Duplicate().IsValid());
  bogus.Release();
}

TEST(ProcessDeathTest, BuildingOneFromThePseudoHandleStopsTheProcess) {
  EXPECT_DEATH(Process process(::GetCurrentProcess()),
               "Check failed: handle != ::GetCurrentProcess\\(\\)");
}

}  // namespace
}  // namespace base
