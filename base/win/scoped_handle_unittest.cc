/*
 * Puts real event handles into a holder and checks two things after each step: the value the
 * holder contains and whether the handle itself is still open. IsOpen answers the second question,
 * which tells a closed handle from one that was only let go.
 */
#include "base/win/scoped_handle.h"

#include <windows.h>

#include <utility>

#include "base/test/trap_report.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

HANDLE NewEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// GetHandleInformation fails for a value that is not an open handle. Windows may reuse a closed
// value, so ask before creating another handle.
bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

// What the holder starts with and what it is given.
enum class Held { kNothing, kHandleA };
enum class Given { kSame, kInvalidValue, kZero, kHandleB };

struct SetCase {
  const char* name;
  Held held;
  Given given;
  // Expected afterwards.
  bool holds_b;
  bool a_closed;
};

TEST(ScopedHandleTest, SetKeepsValidHandlesClosesTheOldOneAndKeepsTheLastError) {
  const SetCase cases[] = {
      {"empty, given -1", Held::kNothing, Given::kInvalidValue, false, false},
      {"empty, given 0", Held::kNothing, Given::kZero, false, false},
      {"empty, given B", Held::kNothing, Given::kHandleB, true, false},
      {"A, given A again", Held::kHandleA, Given::kSame, false, false},
      {"A, given -1", Held::kHandleA, Given::kInvalidValue, false, true},
      {"A, given 0", Held::kHandleA, Given::kZero, false, true},
      {"A, given B", Held::kHandleA, Given::kHandleB, true, true},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both events exist in every row, so B can be checked for staying open even when it is not
    // given.
    HANDLE a = NewEvent();
    HANDLE b = NewEvent();
    ScopedHandle holder;
    if (c.held == Held::kHandleA) holder.Set(a);
    HANDLE given = nullptr;
    switch (c.given) {
      case Given::kSame: given = holder.get(); break;
      case Given::kInvalidValue: given = INVALID_HANDLE_VALUE; break;
      case Given::kZero: given = nullptr; break;
      case Given::kHandleB: given = b; break;
    }

    ::SetLastError(0x2345);
    holder.Set(given);
    EXPECT_EQ(::GetLastError(), 0x2345u);

    HANDLE expected = nullptr;
    if (c.holds_b) {
      expected = b;
    } else if (c.held == Held::kHandleA && !c.a_closed) {
      expected = a;
    }
    EXPECT_EQ(holder.get(), expected);
    EXPECT_EQ(holder.is_valid(), expected != nullptr);
    EXPECT_EQ(IsOpen(a), !c.a_closed);
    EXPECT_TRUE(IsOpen(b));

    // In the row "A, given B" the holder still owns b here. Without Take, the holder's destructor
    // would close b a second time after the CloseHandle below, and that failed close would stop
    // the process.
    holder.Take();
    if (IsOpen(a)) ::CloseHandle(a);
    if (IsOpen(b)) ::CloseHandle(b);
  }
}

TEST(ScopedHandleTest, ErrorOfAFailedOpenSurvivesTheHolder) {
  // A failed CreateFileW returns INVALID_HANDLE_VALUE, which Set does not store, so get() gives
  // null.
  ScopedHandle file(::CreateFileW(L"no such directory\\no such file", GENERIC_READ, 0,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(file.is_valid());
  EXPECT_EQ(file.get(), nullptr);
  const DWORD error = ::GetLastError();
  EXPECT_TRUE(error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) << error;
}

TEST(ScopedHandleTest, CloseTakeAndMoves) {
  HANDLE a = NewEvent();
  ScopedHandle holder(a);
  holder.Close();
  EXPECT_EQ(holder.get(), nullptr);
  EXPECT_FALSE(IsOpen(a));
  holder.Close();  // Nothing held: nothing happens.
  EXPECT_EQ(holder.get(), nullptr);

  HANDLE b = NewEvent();
  holder.Set(b);
  EXPECT_EQ(holder.Take(), b);
  EXPECT_EQ(holder.get(), nullptr);
  EXPECT_TRUE(IsOpen(b));

  // Ownership of b passes from source to moved to target, whose destructor closes it at the end of
  // the test.
  ScopedHandle source(b);
  ScopedHandle moved(std::move(source));
  EXPECT_EQ(source.get(), nullptr);
  EXPECT_EQ(moved.get(), b);

  HANDLE c = NewEvent();
  ScopedHandle target(c);
  target = std::move(moved);
  EXPECT_EQ(moved.get(), nullptr);
  EXPECT_EQ(target.get(), b);
  EXPECT_FALSE(IsOpen(c));  // The target's previous handle was closed.
  EXPECT_TRUE(IsOpen(b));

  {
    ScopedHandle scoped(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Only the raw value leaves the block; the event is closed with scoped.
    c = scoped.get();
  }
  EXPECT_FALSE(IsOpen(c));
}

TEST(ScopedHandleDeathTest, ClosingAHandleThatIsNoLongerOpenStopsTheProcess) {
  // The statement runs in a child process, so neither the trap report nor the stop touches the
  // other tests.
  EXPECT_DEATH(
      {
        test::InstallTrapReport();
        HANDLE a = NewEvent();
        ScopedHandle holder(a);
        ::CloseHandle(a);  // Behind the holder's back.
        holder.Close();
      },
      "stopped with eax=\\[6\\]");  // ERROR_INVALID_HANDLE
}

}  // namespace
}  // namespace base::win
