#include "base/containers/ring_deque.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// Counts the live values so a test sees that moves and pops leave none
// behind.
int g_live = 0;
struct Tracked {
  explicit Tracked(int v) : value(std::make_unique<int>(v)) { ++g_live; }
  Tracked(Tracked&& other) noexcept : value(std::move(other.value)) { ++g_live; }
  ~Tracked() { --g_live; }
  std::unique_ptr<int> value;
};

std::vector<int> Contents(RingDeque<Tracked>& deque) {
  std::vector<int> values;
  for (size_t i = 0; i < deque.size(); ++i) values.push_back(*deque[i].value);
  return values;
}

TEST(RingDequeTest, BufferGrowsOnPushesByTheSharedRule) {
  // Places in the buffer after each of 12 pushes into an empty deque: the
  // first allocates 4 places (3 elements), then one usable place more until
  // a quarter of the usable places is more than one.
  const size_t expected[] = {4, 4, 4, 5, 6, 7, 8, 9, 11, 11, 13, 13};
  RingDeque<Tracked> deque;
  EXPECT_EQ(deque.buffer_capacity(), 0u);
  for (int i = 0; i < 12; ++i) {
    deque.push_back(Tracked(i));
    EXPECT_EQ(deque.buffer_capacity(), expected[i]) << "after push " << i + 1;
  }
  EXPECT_EQ(Contents(deque), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// The capacity of a deque of `kGrowth` after each of `pushes` pushes.
template <RingDequeGrowth kGrowth>
std::vector<size_t> CapacitiesAfterPushes(int pushes) {
  RingDeque<int, kGrowth> deque;
  std::vector<size_t> capacities;
  for (int i = 0; i < pushes; ++i) {
    deque.push_back(i);
    capacities.push_back(deque.capacity());
  }
  for (int i = 0; i < pushes; ++i) EXPECT_EQ(deque[i], i);
  return capacities;
}

TEST(RingDequeTest, TheGrowthPolicyDecidesTheSizeOfTheNextBuffer) {
  // A quarter more than the old buffer held, or than the size after the
  // push: the two part from the fourth push on.
  EXPECT_EQ(CapacitiesAfterPushes<RingDequeGrowth::kQuarterMoreThanTheBuffer>(11),
            (std::vector<size_t>{3, 3, 3, 4, 5, 6, 7, 8, 10, 10, 12}));
  EXPECT_EQ(CapacitiesAfterPushes<RingDequeGrowth::kQuarterMoreThanNeeded>(11),
            (std::vector<size_t>{3, 3, 3, 5, 5, 7, 7, 10, 10, 10, 13}));
}

TEST(RingDequeTest, BufferShrinksWhenPopsLeaveItSparse) {
  // From 8 elements in 9 places, popping from the back: no shrink while
  // fewer places are free than used, none below 4 usable places.
  const size_t expected_after_pop[] = {9, 9, 9, 6, 6, 4, 4, 4};
  RingDeque<Tracked> deque;
  for (int i = 0; i < 8; ++i) deque.push_back(Tracked(i));
  ASSERT_EQ(deque.buffer_capacity(), 9u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(*deque.back().value, 7 - i);
    deque.pop_back();
    EXPECT_EQ(deque.buffer_capacity(), expected_after_pop[i]) << "after pop " << i + 1;
  }
  EXPECT_TRUE(deque.empty());
  EXPECT_EQ(g_live, 0);
}

TEST(RingDequeTest, WrappedContentsKeepTheirOrderThroughGrowthAndShrinking) {
  RingDeque<Tracked> deque;
  int next = 0;
  for (; next < 8; ++next) deque.push_back(Tracked(next));  // 9 places
  for (int i = 0; i < 3; ++i) deque.pop_front();            // 3..7, no shrink yet
  ASSERT_EQ(deque.buffer_capacity(), 9u);
  for (; next < 11; ++next) deque.push_back(Tracked(next));  // wraps past the end
  EXPECT_EQ(Contents(deque), (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10}));
  deque.push_back(Tracked(next++));  // grows while wrapped
  EXPECT_EQ(deque.buffer_capacity(), 11u);
  EXPECT_EQ(Contents(deque), (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10, 11}));
  for (int i = 0; i < 5; ++i) deque.pop_front();
  EXPECT_EQ(deque.buffer_capacity(), 7u);
  EXPECT_EQ(Contents(deque), (std::vector<int>{8, 9, 10, 11}));

  RingDeque<Tracked> moved(std::move(deque));
  EXPECT_TRUE(deque.empty());
  EXPECT_EQ(deque.buffer_capacity(), 0u);
  EXPECT_EQ(Contents(moved), (std::vector<int>{8, 9, 10, 11}));
}

TEST(RingDequeTest, DestructionDestroysWhatIsLeft) {
  {
    RingDeque<Tracked> deque;
    for (int i = 0; i < 6; ++i) deque.push_back(Tracked(i));
    deque.pop_front();
    EXPECT_EQ(g_live, 5);
  }
  EXPECT_EQ(g_live, 0);
}

}  // namespace
}  // namespace base
