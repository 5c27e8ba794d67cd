#include "base/allocator/stack_top_registry.h"

#include <windows.h>

#include <cstdint>
#include <thread>

#include "base/allocator/allocator_root.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

void* TopAt(uintptr_t value) { return reinterpret_cast<void*>(value); }

class StackTopMapTest : public testing::Test {
 protected:
  void TearDown() override { map_.Clear(); }
  internal::StackTopMap map_;
};

// The bucket array and the nodes are the internal root's: a node is one
// 32-byte slot of it.
TEST_F(StackTopMapTest, MemoryComesFromTheInternalRoot) {
  AllocatorRoot* internal_root = GetInternalRoot();
  ASSERT_TRUE(map_.Insert(4, TopAt(0x1000)));
  const uintptr_t buckets = reinterpret_cast<uintptr_t>(map_.buckets_for_testing());
  EXPECT_EQ(ExtentOf(buckets & kSuperPageBaseMask)->root, internal_root);
  const uint64_t before = internal_root->allocated_bytes();
  ASSERT_TRUE(map_.Insert(8, TopAt(0x2000)));
  EXPECT_EQ(internal_root->allocated_bytes() - before, 32u);
  map_.Clear();
  EXPECT_LT(internal_root->allocated_bytes(), before);
}

TEST_F(StackTopMapTest, ExistingEntriesAreKeptAndErasedOnesReplaceable) {
  EXPECT_EQ(map_.Find(4), nullptr);
  EXPECT_FALSE(map_.Erase(4));  // nothing registered yet

  EXPECT_TRUE(map_.Insert(4, TopAt(0x1000)));
  EXPECT_FALSE(map_.Insert(4, TopAt(0x2000)));
  EXPECT_EQ(map_.Find(4), TopAt(0x1000));

  EXPECT_TRUE(map_.Erase(4));
  EXPECT_FALSE(map_.Erase(4));
  EXPECT_EQ(map_.Find(4), nullptr);
  EXPECT_TRUE(map_.Insert(4, TopAt(0x3000)));  // a reused id gets a fresh entry
  EXPECT_EQ(map_.Find(4), TopAt(0x3000));
}

// Many ids, spaced like Windows thread ids and with runs that share low
// bits, through several growths: the load factor stays at most 1 and every
// entry survives each rehash.
TEST_F(StackTopMapTest, GrowsWithoutLosingEntries) {
  constexpr uint32_t kCount = 300;
  auto id_of = [](uint32_t i) { return (i % 2 == 0) ? 4 * (i + 1) : (i << 16) | 4; };
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(map_.Insert(id_of(i), TopAt(0x10000 + i)));
    ASSERT_LE(map_.size(), map_.bucket_count());
  }
  EXPECT_EQ(map_.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(map_.Find(id_of(i)), TopAt(0x10000 + i)) << i;
  }
  for (uint32_t i = 0; i < kCount; i += 3) ASSERT_TRUE(map_.Erase(id_of(i)));
  for (uint32_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(map_.Find(id_of(i)), i % 3 == 0 ? nullptr : TopAt(0x10000 + i)) << i;
  }
}

TEST(StackTopRegistryTest, RegistersTheCallingThreadOnce) {
  StackTopRegistry& registry = StackTopRegistry::Get();
  EXPECT_EQ(&registry, &StackTopRegistry::Get());
  registry.UnregisterCurrentThread();  // never registered: nothing happens
  EXPECT_EQ(registry.GetCurrentThreadStackTop(), nullptr);

  int local = 0;
  void* top = GetCurrentStackAddress();
  registry.RegisterCurrentThread(top);
  registry.RegisterCurrentThread(&local);  // kept: the first value stays
  EXPECT_EQ(registry.GetCurrentThreadStackTop(), top);

  // Another thread has an entry of its own.
  void* seen_by_other = TopAt(1);
  void* other_top = nullptr;
  std::thread other([&] {
    seen_by_other = registry.GetCurrentThreadStackTop();
    other_top = GetCurrentStackAddress();
    registry.RegisterCurrentThread(other_top);
    EXPECT_EQ(registry.GetCurrentThreadStackTop(), other_top);
    registry.UnregisterCurrentThread();
  });
  other.join();
  EXPECT_EQ(seen_by_other, nullptr);
  EXPECT_EQ(registry.GetCurrentThreadStackTop(), top);

  registry.UnregisterCurrentThread();
  EXPECT_EQ(registry.GetCurrentThreadStackTop(), nullptr);
}

TEST(StackTopRegistryTest, CurrentStackAddressLiesJustBelowTheCaller) {
  int local = 0;
  void* address = GetCurrentStackAddress();
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  const uintptr_t value = reinterpret_cast<uintptr_t>(address);
  EXPECT_GT(value, low);
  EXPECT_LT(value, high);
  EXPECT_LT(value, reinterpret_cast<uintptr_t>(&local));
  EXPECT_LT(reinterpret_cast<uintptr_t>(&local) - value, 4096u);
}

}  // namespace
}  // namespace base::allocator
