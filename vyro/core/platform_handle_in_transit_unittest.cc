#include "vyro/core/platform_handle_in_transit.h"

#include <windows.h>

#include <string>
#include <utility>

#include "base/memory/ref_ptr.h"
#include "base/process/process.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "vyro/core/test/wire_test_util.h"

namespace vyro::core {
namespace {

using test::IsOpenHandle;
using test::NewEvent;
using test::EndedProcess;
using test::SelfAsPeer;

HANDLE ToHandle(uint64_t value) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)); }

TEST(PlatformHandleInTransitTest, PseudoHandleValuesAreTheTopTwelve) {
  const struct {
    uint32_t value;
    bool pseudo;
  } kCases[] = {{0, false}, {4, false}, {0x7FFFFFFF, false}, {0xFFFFFFF3, false},
                {0xFFFFFFF4, true}, {0xFFFFFFFE, true}, {0xFFFFFFFF, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IsPseudoHandleValue(c.value), c.pseudo);
  }
}

TEST(PlatformHandleInTransitTest, AMovedHandleLivesInThePeerUntilTheRecordGoesUnsent) {
  base::win::ScopedHandle event = NewEvent();
  const HANDLE local = event.get();
  PlatformHandleInTransit record{PlatformHandle(std::move(event))};
  ASSERT_TRUE(record.MoveIntoProcess(SelfAsPeer(), 0));
  EXPECT_FALSE(record.handle().is_valid());
  EXPECT_TRUE(record.owning_process_valid());
  ASSERT_NE(record.remote_handle(), kNoRemoteHandle);
  const uint64_t remote = record.remote_handle();
  EXPECT_TRUE(IsOpenHandle(remote));
  EXPECT_FALSE(IsOpenHandle(local) && ToHandle(remote) != local);  // closed here

  // Moving onto a record that holds a transferred copy closes that copy.
  PlatformHandleInTransit other{PlatformHandle(NewEvent())};
  ASSERT_TRUE(other.MoveIntoProcess(SelfAsPeer(), 1));
  const uint64_t other_remote = other.remote_handle();
  other = std::move(record);
  EXPECT_FALSE(IsOpenHandle(other_remote));
  EXPECT_EQ(other.remote_handle(), remote);
  EXPECT_EQ(record.remote_handle(), kNoRemoteHandle);

  {
    PlatformHandleInTransit dying = std::move(other);
  }
  EXPECT_FALSE(IsOpenHandle(remote));  // closed inside its owning process
}

// The channel keeps its peer's process in one shared holder and hands it to
// every record it moves into that process: each record still closes only
// its own copy, and the process handle outlives the channel's reference
// for as long as an unsent record needs it.
TEST(PlatformHandleInTransitTest, RecordsSharingThePeersProcessEachCloseTheirOwnCopy) {
  base::RefPtr<SharedProcess> peer = base::MakeRefCounted<SharedProcess>(SelfAsPeer());
  PlatformHandleInTransit first{PlatformHandle(NewEvent())};
  PlatformHandleInTransit second{PlatformHandle(NewEvent())};
  PlatformHandleInTransit third{PlatformHandle(NewEvent())};
  ASSERT_TRUE(first.MoveIntoProcess(peer, 0));
  ASSERT_TRUE(second.MoveIntoProcess(peer, 0));
  ASSERT_TRUE(third.MoveIntoProcess(peer, 0));
  const uint64_t first_remote = first.remote_handle();
  const uint64_t second_remote = second.remote_handle();
  const uint64_t third_remote = third.remote_handle();
  EXPECT_NE(first_remote, second_remote);
  peer = nullptr;  // the channel goes first

  third.MarkDelivered();
  EXPECT_FALSE(third.owning_process_valid());
  {
    PlatformHandleInTransit dying = std::move(first);
  }
  EXPECT_FALSE(IsOpenHandle(first_remote));
  EXPECT_TRUE(IsOpenHandle(second_remote));
  EXPECT_TRUE(second.owning_process_valid());
  {
    PlatformHandleInTransit dying = std::move(second);
  }
  EXPECT_FALSE(IsOpenHandle(second_remote));
  EXPECT_TRUE(IsOpenHandle(third_remote));  // delivered: the receiver's
  ::CloseHandle(ToHandle(third_remote));

  // A target that is ending costs the handle and keeps no reference.
  base::RefPtr<SharedProcess> ended = base::MakeRefCounted<SharedProcess>(EndedProcess());
  PlatformHandleInTransit lost{PlatformHandle(NewEvent())};
  EXPECT_FALSE(lost.MoveIntoProcess(ended, 0));
  EXPECT_FALSE(lost.owning_process_valid());
  EXPECT_TRUE(ended->HasOneRef());
}

TEST(PlatformHandleInTransitTest, ADeliveredHandleIsLeftToItsReceiver) {
  PlatformHandleInTransit moved{PlatformHandle(NewEvent())};
  ASSERT_TRUE(moved.MoveIntoProcess(SelfAsPeer(), 0));
  const uint64_t remote = moved.remote_handle();
  moved.MarkDelivered();
  EXPECT_EQ(moved.remote_handle(), kNoRemoteHandle);
  EXPECT_FALSE(moved.owning_process_valid());

  base::win::ScopedHandle event = NewEvent();
  const HANDLE local = event.get();
  PlatformHandleInTransit kept{PlatformHandle(std::move(event))};
  kept.MarkDelivered();
  EXPECT_FALSE(kept.handle().is_valid());

  EXPECT_TRUE(IsOpenHandle(remote));
  EXPECT_TRUE(IsOpenHandle(local));
  ::CloseHandle(ToHandle(remote));
  ::CloseHandle(local);
}

TEST(PlatformHandleInTransitTest, TakingAValueOutOfAPeerNeverStopsTheProcess) {
  base::Process peer = SelfAsPeer();
  ASSERT_TRUE(peer.IsValid());

  // A real handle of the peer: it arrives here and is closed there.
  base::win::ScopedHandle event = NewEvent();
  const HANDLE in_peer = event.Take();
  ::SetLastError(1234);
  std::optional<PlatformHandle> taken = PlatformHandleInTransit::TakeHandleFromProcess(
      reinterpret_cast<uintptr_t>(in_peer), peer.Handle());
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->is_valid());
  EXPECT_EQ(::GetLastError(), 1234u);
  EXPECT_FALSE(IsOpenHandle(in_peer) && taken->GetHandle() != in_peer);

  // 0 is an empty handle; a value the peer does not have refuses.
  std::optional<PlatformHandle> zero = PlatformHandleInTransit::TakeHandleFromProcess(0, peer.Handle());
  ASSERT_TRUE(zero.has_value());
  EXPECT_FALSE(zero->is_valid());
  ::SetLastError(1234);
  EXPECT_FALSE(PlatformHandleInTransit::TakeHandleFromProcess(0x7FF0, peer.Handle()).has_value());
  EXPECT_EQ(::GetLastError(), 1234u);
}

TEST(PlatformHandleInTransitTest, AnEndedPeerCostsOnlyTheHandle) {
  base::Process ended = EndedProcess();
  ASSERT_TRUE(ended.IsValid());

  base::win::ScopedHandle event = NewEvent();
  const HANDLE local = event.get();
  PlatformHandleInTransit record{PlatformHandle(std::move(event))};
  EXPECT_FALSE(record.MoveIntoProcess(ended.Duplicate(), 0));
  EXPECT_EQ(record.remote_handle(), kNoRemoteHandle);
  EXPECT_FALSE(record.owning_process_valid());
  EXPECT_FALSE(IsOpenHandle(local));  // closed here by the attempt

  std::optional<PlatformHandle> taken =
      PlatformHandleInTransit::TakeHandleFromProcess(0x40, ended.Handle());
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(taken->is_valid());
}

TEST(PlatformHandleInTransitTest, ClosingAHandleInsideAnotherProcess) {
  base::Process peer = SelfAsPeer();
  const HANDLE value = NewEvent().Take();
  EXPECT_TRUE(CloseHandleInProcess(peer.Handle(), reinterpret_cast<uintptr_t>(value)));
  EXPECT_FALSE(IsOpenHandle(value));
  EXPECT_FALSE(CloseHandleInProcess(peer.Handle(), reinterpret_cast<uintptr_t>(value)));
  // An ended process is not asked (under Wine the close runs inside the
  // other process, and can wait for good on one that is ending): its
  // handles went with it.
  EXPECT_TRUE(CloseHandleInProcess(EndedProcess().Handle(), 0x40));
}

TEST(PlatformHandleInTransitDeathTest, FailingToMoveOurOwnHandleStopsTheProcess) {
  base::Process peer = SelfAsPeer();
  EXPECT_DEATH(DuplicateAcrossProcesses(0x7FF0, ::GetCurrentProcess(), peer.Handle(), 0),
               "FATAL:platform_handle_in_transit\\.cc\\(70\\)\\] DuplicateHandle failed from .* to "
               ".* for handle .*7ff0: ");
}

}  // namespace
}  // namespace vyro::core
