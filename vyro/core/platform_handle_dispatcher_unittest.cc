/*
 * Checks the dispatcher's life cycle with real Windows events: close, last release, cancelled and
 * completed transit, unwrapping and rebuilding. Tests save the raw event value before the
 * dispatcher takes it, then ask IsOpenHandle whether that value is still open, which shows who
 * owns the handle at each step. SameEvent covers what values cannot show: that a duplicate reaches
 * the same kernel object. Transit calls are made by hand in the sender's order, BeginTransit,
 * EndSerialize, then cancel or complete.
 */
#include "vyro/core/platform_handle_dispatcher.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "vyro/core/test/wire_test_util.h"

namespace vyro::core {
namespace {

using test::IsOpenHandle;
using test::NewEvent;

// Whether `a` and `b` name the same event: setting it through one shows
// through the other.
bool SameEvent(HANDLE a, HANDLE b) {
  ::ResetEvent(a);
  // The first wait must time out: without it, a different event that was already signalled would
  // pass the second wait. A zero timeout only polls the state.
  if (::WaitForSingleObject(b, 0) != WAIT_TIMEOUT) return false;
  ::SetEvent(a);
  const bool same = ::WaitForSingleObject(b, 0) == WAIT_OBJECT_0;
  ::ResetEvent(a);
  return same;
}

TEST(PlatformHandleDispatcherTest, CloseClosesTheHandleOnce) {
  base::win::ScopedHandle event = NewEvent();
  const HANDLE value = event.get();
  base::RefPtr<PlatformHandleDispatcher> wrapped =
      PlatformHandleDispatcher::Create(PlatformHandle(std::move(event)));
  EXPECT_EQ(wrapped->GetType(), DispatcherType::kPlatformHandle);
  const VyroSignalsState signals = wrapped->GetSignalsState();
  EXPECT_EQ(signals.satisfied_signals, 0u);
  EXPECT_EQ(signals.satisfiable_signals, 0u);
  EXPECT_EQ(wrapped->Close(), kVyroResultOk);
  EXPECT_FALSE(IsOpenHandle(value));
  // closed_ is already set, so the second Close stops before touching the handle; BeginTransit and
  // EndSerialize below refuse on the same flag.
  EXPECT_EQ(wrapped->Close(), kVyroResultInvalidArgument);
  EXPECT_FALSE(wrapped->BeginTransit()) << "a closed handle cannot be sent";
  PlatformHandle slot;
  EXPECT_FALSE(wrapped->EndSerialize(nullptr, nullptr, &slot));
}

TEST(PlatformHandleDispatcherTest, DroppingTheLastReferenceClosesTheHandle) {
  base::win::ScopedHandle event = NewEvent();
  const HANDLE value = event.get();
  // The returned reference is a temporary that dies at the end of this statement, so the
  // dispatcher is destroyed without Close and its handle_ member closes the event.
  PlatformHandleDispatcher::Create(PlatformHandle(std::move(event)));
  EXPECT_FALSE(IsOpenHandle(value));
}

// A completed transit leaves the message the only holder of the handle; a
// cancelled one, whether this handle's serialization or a later one failed,
// leaves the host its working handle.
TEST(PlatformHandleDispatcherTest, Transit) {
  base::win::ScopedHandle event = NewEvent();
  const HANDLE value = event.get();
  base::RefPtr<PlatformHandleDispatcher> wrapped =
      PlatformHandleDispatcher::Create(PlatformHandle(std::move(event)));
  // Starting at 9 shows that StartSerialize writes each output, zeros included.
  uint32_t num_bytes = 9, num_ports = 9, num_handles = 9;
  wrapped->StartSerialize(&num_bytes, &num_ports, &num_handles);
  EXPECT_EQ(num_bytes, 0u);
  EXPECT_EQ(num_ports, 0u);
  EXPECT_EQ(num_handles, 1u);

  // The first pass duplicates successfully and then cancels, as when a later handle in the message
  // fails; the second fails in EndSerialize itself. Both use the same dispatcher, so the second
  // pass also shows that a transit can begin again after a cancel.
  for (bool serialization_fails : {false, true}) {
    SCOPED_TRACE(serialization_fails ? "its serialization failed" : "a later one failed");
    ASSERT_TRUE(wrapped->BeginTransit());
    EXPECT_FALSE(wrapped->BeginTransit());
    EXPECT_EQ(wrapped->Close(), kVyroResultInvalidArgument) << "closing while in transit";
    {
      PlatformHandle slot;
      std::optional<ScopedHandleDuplicationFailureForTesting> failing;
      if (serialization_fails) failing.emplace();
      EXPECT_EQ(wrapped->EndSerialize(nullptr, nullptr, &slot), !serialization_fails);
      EXPECT_EQ(slot.is_valid(), !serialization_fails);
      // The message that never went out drops its copy.
    }
    wrapped->CancelTransit();
    EXPECT_TRUE(IsOpenHandle(value));
  }

  ASSERT_TRUE(wrapped->BeginTransit());
  PlatformHandle slot;
  ASSERT_TRUE(wrapped->EndSerialize(nullptr, nullptr, &slot));
  ASSERT_TRUE(slot.is_valid());
  // Compared before the transit completes, since that closes value and SameEvent needs both
  // handles open.
  EXPECT_TRUE(SameEvent(value, slot.GetHandle()));
  wrapped->CompleteTransitAndClose();
  EXPECT_FALSE(IsOpenHandle(value)) << "the sender's own handle is closed";
  EXPECT_TRUE(IsOpenHandle(slot.GetHandle())) << "the message's is not";
  EXPECT_EQ(wrapped->Close(), kVyroResultInvalidArgument);
  EXPECT_FALSE(wrapped->BeginTransit());

  // The receiver rebuilds it from the slot.
  const HANDLE sent = slot.GetHandle();
  base::RefPtr<Dispatcher> received = Dispatcher::Deserialize(
      static_cast<int32_t>(DispatcherType::kPlatformHandle), nullptr, 0, nullptr, 0, &slot, 1);
  ASSERT_NE(received, nullptr);
  EXPECT_FALSE(slot.is_valid());
  // Rebuilding moves the handle and duplicates nothing, so the value itself is unchanged. The
  // temporary returned by TakePlatformHandle closes the event after the comparison.
  EXPECT_EQ(
      static_cast<PlatformHandleDispatcher*>(received.get())->TakePlatformHandle().GetHandle(),
      sent);
}

TEST(PlatformHandleDispatcherTest, AnEmptyHandleTravelsAsAnEmptySlot) {
  base::RefPtr<PlatformHandleDispatcher> wrapped =
      PlatformHandleDispatcher::Create(PlatformHandle());
  ASSERT_TRUE(wrapped->BeginTransit());
  // Starts with a real event, so an empty slot afterwards proves that EndSerialize overwrote it.
  PlatformHandle slot(NewEvent());
  EXPECT_TRUE(wrapped->EndSerialize(nullptr, nullptr, &slot));
  EXPECT_FALSE(slot.is_valid());
  wrapped->CompleteTransitAndClose();
}

TEST(PlatformHandleDispatcherTest, UnwrappingTakesTheHandle) {
  base::win::ScopedHandle event = NewEvent();
  const HANDLE value = event.get();
  base::RefPtr<PlatformHandleDispatcher> wrapped =
      PlatformHandleDispatcher::Create(PlatformHandle(std::move(event)));
  PlatformHandle taken = wrapped->TakePlatformHandle();
  // Taking the handle leaves closed_ false, so Close still succeeds; it finds handle_ empty and
  // the event stays open in taken.
  EXPECT_EQ(wrapped->Close(), kVyroResultOk);
  EXPECT_EQ(taken.GetHandle(), value);
  EXPECT_TRUE(IsOpenHandle(value));
}

// Only no bytes, no ports and exactly one handle make a wrapped handle; a
// refused state leaves the handles where they were.
TEST(PlatformHandleDispatcherTest, DeserializationTakesExactlyOneHandle) {
  const struct {
    const char* what;
    uint64_t num_bytes;
    uint64_t num_ports;
    size_t num_handles;
    bool accepted;
  } kCases[] = {
      {"one handle", 0, 0, 1, true},   {"one byte", 1, 0, 1, false},  {"a port", 0, 1, 1, false},
      {"two handles", 0, 0, 2, false}, {"no handle", 0, 0, 0, false},
  };
  const uint8_t byte = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<PlatformHandle> handles;
    std::vector<HANDLE> values;
    for (size_t i = 0; i < c.num_handles; ++i) {
      handles.emplace_back(NewEvent());
      values.push_back(handles.back().GetHandle());
    }
    base::RefPtr<Dispatcher> received =
        Dispatcher::Deserialize(static_cast<int32_t>(DispatcherType::kPlatformHandle), &byte,
                                c.num_bytes, nullptr, c.num_ports, handles.data(), handles.size());
    EXPECT_EQ(received != nullptr, c.accepted);
    for (size_t i = 0; i < handles.size(); ++i) {
      // Acceptance moves the only handle out, leaving null; refusal leaves the original values, so
      // with two handles both slots must still match.
      EXPECT_EQ(handles[i].GetHandle(), c.accepted ? nullptr : values[i]);
    }
    if (received) {
      EXPECT_EQ(received->GetType(), DispatcherType::kPlatformHandle);
      EXPECT_EQ(received->Close(), kVyroResultOk);
      EXPECT_FALSE(IsOpenHandle(values[0]));
    }
  }
}

}  // namespace
}  // namespace vyro::core
