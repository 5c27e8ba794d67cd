#include "base/allocator/guarded_ptr.h"

#include <windows.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// One call of the pool's reference operations.
struct SlotEvent {
  char kind;  // 'A'cquire, 'R'elease, 'C'heck
  uintptr_t address;
  bool operator==(const SlotEvent&) const = default;
};

std::vector<SlotEvent>* g_events = nullptr;

void* FakeAcquire(const volatile void* address) {
  g_events->push_back({'A', reinterpret_cast<uintptr_t>(address)});
  return nullptr;
}
void FakeRelease(const volatile void* address) {
  g_events->push_back({'R', reinterpret_cast<uintptr_t>(address)});
}
void FakeCheck(const volatile void*, const volatile void* moved, size_t element_size) {
  EXPECT_EQ(element_size, sizeof(int));
  g_events->push_back({'C', reinterpret_cast<uintptr_t>(moved)});
}

constexpr allocator::SlotRefOperationsForTesting kFakeOperations = {
    &FakeAcquire, &FakeRelease, &FakeCheck};

// Installs a counting stand-in for the guarded pool over a 16 GiB window of
// address space reserved for the test, so that no real object lies in it.
// Addresses in the window are only ever stored, never dereferenced.
class GuardedPtrTest : public testing::Test {
 protected:
  void SetUp() override {
    reservation_ = ::VirtualAlloc(nullptr, 2 * allocator::kGuardedPoolSize, MEM_RESERVE,
                                  PAGE_NOACCESS);
    ASSERT_NE(reservation_, nullptr);
    const uintptr_t start = reinterpret_cast<uintptr_t>(reservation_);
    pool_base_ = (start + allocator::kGuardedPoolSize - 1) & ~(allocator::kGuardedPoolSize - 1);
    g_events = &events_;
    allocator::SetGuardedPoolForTesting(pool_base_, &kFakeOperations);
  }
  void TearDown() override {
    allocator::SetGuardedPoolForTesting(0, nullptr);
    g_events = nullptr;
    ::VirtualFree(reservation_, 0, MEM_RELEASE);
  }

  int* InPool(uintptr_t offset) const { return reinterpret_cast<int*>(pool_base_ + offset); }
  uintptr_t At(uintptr_t offset) const { return pool_base_ + offset; }

  void* reservation_ = nullptr;
  uintptr_t pool_base_ = 0;
  std::vector<SlotEvent> events_;
};

TEST_F(GuardedPtrTest, EachOperationTakesAndDropsTheRightReferences) {
  int outside_a = 0;
  int outside_b = 0;
  struct Case {
    const char* name;
    int* first;
    int* second;
    void (*operation)(int* first, int* second);
    // Expected events, as offsets of `first` (1) and `second` (2).
    std::vector<std::pair<char, int>> expected;
  };
  const std::vector<Case> cases = {
      {"construct and destroy", InPool(16), nullptr,
       [](int* p, int*) { GuardedPtr<int> g(p); },
       {{'A', 1}, {'R', 1}}},
      {"copy", InPool(16), nullptr,
       [](int* p, int*) {
         GuardedPtr<int> g(p);
         GuardedPtr<int> copy(g);
       },
       {{'A', 1}, {'A', 1}, {'R', 1}, {'R', 1}}},
      {"copy-assign over an old value: the new reference is taken first", InPool(16),
       InPool(64),
       [](int* p, int* q) {
         GuardedPtr<int> g(p);
         GuardedPtr<int> h(q);
         g = h;
       },
       {{'A', 1}, {'A', 2}, {'A', 2}, {'R', 1}, {'R', 2}, {'R', 2}}},
      {"assign a raw pointer over null", InPool(16), nullptr,
       [](int* p, int*) {
         GuardedPtr<int> g;
         g = p;
       },
       {{'A', 1}, {'R', 1}}},
      {"move transfers the reference", InPool(16), nullptr,
       [](int* p, int*) {
         GuardedPtr<int> g(p);
         GuardedPtr<int> moved(std::move(g));
         EXPECT_EQ(g.get(), nullptr);
         EXPECT_EQ(moved.get(), p);
       },
       {{'A', 1}, {'R', 1}}},
      {"move-assign over an old value drops the old one", InPool(16), InPool(64),
       [](int* p, int* q) {
         GuardedPtr<int> g(p);
         GuardedPtr<int> h(q);
         g = std::move(h);
       },
       {{'A', 1}, {'A', 2}, {'R', 1}, {'R', 2}}},
      {"reset", InPool(16), nullptr,
       [](int* p, int*) {
         GuardedPtr<int> g(p);
         g.reset();
         EXPECT_EQ(g.get(), nullptr);
         g = nullptr;
       },
       {{'A', 1}, {'R', 1}}},
      {"self-assign keeps one reference", InPool(16), nullptr,
       [](int* p, int*) {
         GuardedPtr<int> g(p);
         GuardedPtr<int>& alias = g;
         g = alias;
         g = std::move(alias);
         EXPECT_EQ(g.get(), p);
       },
       {{'A', 1}, {'A', 1}, {'R', 1}, {'R', 1}}},
      {"advancing inside the pool is checked", InPool(16), nullptr,
       [](int* p, int*) {
         GuardedPtr<int> g(p);
         EXPECT_EQ(g.Advanced(12), p + 12);
       },
       {{'A', 1}, {'C', 3}, {'R', 1}}},
      {"pointers outside the pool cost nothing", &outside_a, &outside_b,
       [](int* p, int* q) {
         GuardedPtr<int> g(p);
         GuardedPtr<int> h(q);
         GuardedPtr<int> copy(g);
         g = h;
         h = std::move(copy);
         h.reset();
         EXPECT_EQ(g.Advanced(1), q + 1);
       },
       {}},
      {"null costs nothing", nullptr, nullptr,
       [](int*, int*) {
         GuardedPtr<int> g;
         GuardedPtr<int> copy(g);
         g = copy;
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    c.operation(c.first, c.second);
    std::vector<SlotEvent> expected;
    for (const auto& [kind, which] : c.expected) {
      const uintptr_t address = which == 1   ? reinterpret_cast<uintptr_t>(c.first)
                                : which == 2 ? reinterpret_cast<uintptr_t>(c.second)
                                             : reinterpret_cast<uintptr_t>(c.first + 12);
      expected.push_back({kind, address});
    }
    EXPECT_EQ(events_, expected);
  }
}

TEST_F(GuardedPtrTest, PoolTestCoversExactlyItsWindow) {
  EXPECT_TRUE(allocator::IsInGuardedPool(reinterpret_cast<void*>(At(0))));
  EXPECT_TRUE(allocator::IsInGuardedPool(
      reinterpret_cast<void*>(At(allocator::kGuardedPoolSize - 1))));
  EXPECT_FALSE(
      allocator::IsInGuardedPool(reinterpret_cast<void*>(At(allocator::kGuardedPoolSize))));
  EXPECT_FALSE(allocator::IsInGuardedPool(reinterpret_cast<void*>(pool_base_ - 1)));
  int local = 0;
  EXPECT_FALSE(allocator::IsInGuardedPool(&local));
}

using GuardedPtrDeathTest = GuardedPtrTest;

TEST_F(GuardedPtrDeathTest, MovingAPointerIntoThePoolStopsTheProcess) {
  // An address just below the window, advanced into it.
  GuardedPtr<int> outside(reinterpret_cast<int*>(pool_base_ - sizeof(int)));
  EXPECT_DEATH(outside.Advanced(1), "");
}

TEST(GuardedPtrNoPoolTest, NothingIsInThePoolByDefault) {
  int local = 0;
  EXPECT_FALSE(allocator::IsInGuardedPool(&local));
  EXPECT_FALSE(allocator::IsInGuardedPool(nullptr));
  static_assert(sizeof(GuardedPtr<int>) == sizeof(int*));
}

}  // namespace
}  // namespace base
