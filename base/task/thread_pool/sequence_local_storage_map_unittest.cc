/*
 * Checks when and in what order a storage map destroys its values, using heap strings whose
 * destructor callback logs their text. The callback receives only the address of the value word,
 * so it reaches the running test's log through a global pointer that the fixture sets and clears.
 * The maps are locals of the test bodies, so they are gone before the fixture clears that pointer.
 */
#include "base/task/thread_pool/sequence_local_storage_map.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

std::vector<std::string>* g_destroyed = nullptr;

// The value word points to a heap string; destroying it records the text.
void DestroyString(void* value_address) {
  auto* text = *static_cast<std::string**>(value_address);
  g_destroyed->push_back(*text);
  delete text;
}

class SequenceLocalStorageMapTest : public testing::Test {
 protected:
  SequenceLocalStorageMapTest() { g_destroyed = &destroyed_; }
  ~SequenceLocalStorageMapTest() override { g_destroyed = nullptr; }

  std::vector<std::string> destroyed_;
};

TEST_F(SequenceLocalStorageMapTest, DestroysFromTheLastEntryToTheFirst) {
  {
    SequenceLocalStorageMap map;
    map.Set(7, new std::string("first"), &DestroyString);
    // The word holds the number 42 itself, not a pointer. With a null destructor the entry leaves
    // no trace in destroyed_, which is why the final list has two names for three entries.
    map.Set(3, reinterpret_cast<void*>(uintptr_t{42}), nullptr);  // no destructor
    map.Set(9, new std::string("third"), &DestroyString);
    ASSERT_EQ(map.size(), 3u);
    ASSERT_NE(map.Get(3), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(*map.Get(3)), 42u);
    EXPECT_EQ(**reinterpret_cast<std::string**>(map.Get(9)), "third");
    EXPECT_EQ(map.Get(4), nullptr);
    EXPECT_TRUE(destroyed_.empty());
  }
  EXPECT_EQ(destroyed_, (std::vector<std::string>{"third", "first"}));
}

TEST_F(SequenceLocalStorageMapTest, ReplacingOrResettingASlotDestroysItsOldValue) {
  SequenceLocalStorageMap map;
  map.Set(1, new std::string("old"), &DestroyString);
  map.Set(2, new std::string("other"), &DestroyString);
  // Replacing slot 1 destroys "old" at once and reuses the entry, so the size stays 2.
  map.Set(1, new std::string("new"), &DestroyString);
  EXPECT_EQ(destroyed_, (std::vector<std::string>{"old"}));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(**reinterpret_cast<std::string**>(map.Get(1)), "new");

  EXPECT_TRUE(map.Reset(2));
  EXPECT_FALSE(map.Reset(2));
  EXPECT_EQ(map.Get(2), nullptr);
  EXPECT_EQ(destroyed_, (std::vector<std::string>{"old", "other"}));
  EXPECT_EQ(map.size(), 1u);
}

}  // namespace
}  // namespace base
