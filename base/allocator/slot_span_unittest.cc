#include "base/allocator/slot_span.h"

#include <vector>

#include "base/allocator/allocator_root.h"
#include "base/test/trap_report.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

std::vector<SlotSpanRecord*> ListOf(SlotSpanRecord* head) {
  std::vector<SlotSpanRecord*> list;
  for (SlotSpanRecord* span = head; span && span != GetSentinelSpan(); span = span->next) {
    list.push_back(span);
  }
  return list;
}

// Span records of a 4 KiB bucket (4 slots per span) in the states the refill
// meets; only their state and links matter to it.
class RefillActiveSpanTest : public testing::Test {
 protected:
  enum Kind { kEmpty, kToProvision, kFull, kDecommitted, kUsable };

  void SetUp() override { bucket_.Init(4096, false); }

  SlotSpanRecord* Make(Kind kind) {
    SlotSpanRecord* span = &spans_[used_++];
    span->Init(&bucket_);
    static int free_slot;
    switch (kind) {
      case kEmpty:
        span->free_list_head = &free_slot;
        break;
      case kToProvision:
        span->set_allocated_count(1);
        span->set_unprovisioned_count(3);
        break;
      case kFull:
        span->set_allocated_count(4);
        break;
      case kDecommitted:
        break;
      case kUsable:
        span->set_allocated_count(2);
        span->free_list_head = &free_slot;
        break;
    }
    return span;
  }

  void Link(const std::vector<SlotSpanRecord*>& list) {
    for (size_t i = 0; i + 1 < list.size(); ++i) list[i]->next = list[i + 1];
    bucket_.active_head = list.front();
  }

  SizeBucket bucket_ = {};
  SlotSpanRecord spans_[8] = {};
  size_t used_ = 0;
};

// The walk stops at the first usable span, which becomes the head with the
// spans still to provision right behind it in walk order; full spans leave
// every list, empty and decommitted ones go to their lists.
TEST_F(RefillActiveSpanTest, ChosenSpanLeadsTheSpansToProvision) {
  SlotSpanRecord* empty = Make(kEmpty);
  SlotSpanRecord* provision1 = Make(kToProvision);
  SlotSpanRecord* full = Make(kFull);
  SlotSpanRecord* decommitted = Make(kDecommitted);
  SlotSpanRecord* provision2 = Make(kToProvision);
  SlotSpanRecord* usable = Make(kUsable);
  SlotSpanRecord* after = Make(kFull);  // not reached by the walk
  Link({empty, provision1, full, decommitted, provision2, usable, after});

  EXPECT_TRUE(bucket_.RefillActiveSpan());
  EXPECT_EQ(ListOf(bucket_.active_head),
            (std::vector<SlotSpanRecord*>{usable, provision1, provision2, after}));
  EXPECT_EQ(ListOf(bucket_.empty_head), std::vector<SlotSpanRecord*>{empty});
  EXPECT_EQ(ListOf(bucket_.decommitted_head), std::vector<SlotSpanRecord*>{decommitted});
  EXPECT_TRUE(full->marked_full());
  EXPECT_EQ(full->next, nullptr);
  EXPECT_FALSE(after->marked_full());
  EXPECT_EQ(bucket_.full_span_count(), 1u);
}

TEST_F(RefillActiveSpanTest, WithoutAUsableSpan) {
  SlotSpanRecord* provision1 = Make(kToProvision);
  SlotSpanRecord* full = Make(kFull);
  SlotSpanRecord* provision2 = Make(kToProvision);
  Link({provision1, full, provision2});
  EXPECT_TRUE(bucket_.RefillActiveSpan());
  EXPECT_EQ(ListOf(bucket_.active_head), (std::vector<SlotSpanRecord*>{provision1, provision2}));

  Link({Make(kFull), Make(kEmpty)});
  EXPECT_FALSE(bucket_.RefillActiveSpan());
  EXPECT_EQ(bucket_.active_head, GetSentinelSpan());
  EXPECT_EQ(bucket_.full_span_count(), 2u);
  EXPECT_FALSE(bucket_.RefillActiveSpan());

  bucket_.active_head = nullptr;  // as in a spare bucket
  EXPECT_FALSE(bucket_.RefillActiveSpan());
  EXPECT_EQ(bucket_.active_head, GetSentinelSpan());
}

TEST(SizeBucketTest, InitSetsSizesPagesAndRawSizeFlag) {
  struct Case {
    uint32_t slot_size;
    bool option;
    uint8_t pages;
    bool stores_raw_size;
  };
  const Case kCases[] = {
      {16, false, 4, false},      {65536, false, 16, false}, {65536, true, 16, true},
      {40960, true, 10, true},    {40960, false, 10, false}, {73728, false, 18, true},
      {983040, false, 240, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.slot_size << (c.option ? " with option" : ""));
    SizeBucket bucket = {};
    bucket.pages_and_full_count = 5u << 8;  // a stale count is cleared
    bucket.Init(c.slot_size, c.option);
    EXPECT_EQ(bucket.system_pages_per_span(), c.pages);
    EXPECT_EQ(bucket.full_span_count(), 0u);
    EXPECT_EQ(bucket.stores_raw_size != 0, c.stores_raw_size);
    EXPECT_EQ(bucket.active_head, GetSentinelSpan());
    EXPECT_EQ(bucket.reciprocal, SlotSizeReciprocal(c.slot_size));
  }
}

// Chains of a thread cache may cross super pages; a span's free list may not.
TEST(FreeSlotLinkTest, SameSuperPageTestIsOptional) {
  AllocatorRootOptions options;
  static AllocatorRoot* root = new AllocatorRoot(options);
  const uintptr_t slot = reinterpret_cast<uintptr_t>(root->Alloc(16));
  const uintptr_t elsewhere = slot + kSuperPageSize;
  FreeSlotEntry::Write(slot, elsewhere);
  EXPECT_EQ(ReadFreeSlotLink(slot, 16, false), elsewhere);
  EXPECT_DEATH(
      {
        test::InstallTrapReport();
        ReadFreeSlotLink(slot, 16, true);
      },
      "stopped with eax");
  FreeSlotEntry::Write(slot, 0);
  EXPECT_EQ(ReadFreeSlotLink(slot, 16, true), 0u);
  AllocatorRoot::Free(reinterpret_cast<void*>(slot));
}

}  // namespace
}  // namespace base::allocator
