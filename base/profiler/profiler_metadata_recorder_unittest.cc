/*
 * Tests the slot table through its public view: the used count, the inactive count and the raw
 * slots. Most tests build a recorder of their own, so their slot numbers are exact and follow the
 * order of the Set calls. Compaction is never called directly; the tests reach it by filling the
 * table, removing items and setting a new name. The last test goes through ProfilerMetadataItem
 * and therefore the shared process-wide recorder, where it must pick out its own items by hash.
 */
#include "base/profiler/profiler_metadata_recorder.h"

#include <windows.h>

#include <map>
#include <optional>
#include <thread>

#include "base/metrics/histogram_name_hash.h"
#include "base/profiler/profiler_metadata_item.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr size_t kMax = ProfilerMetadataRecorder::kMaxItems;

// The active items of the used slots, by name hash: their values.
std::multimap<uint64_t, int64_t> ActiveItems(ProfilerMetadataRecorder& recorder) {
  // A multimap keeps items that share a name hash, so a duplicate left behind by compaction would
  // show up in a comparison.
  std::multimap<uint64_t, int64_t> items;
  // Holding the read lock keeps items from being moved during the scan. The caller must not hold
  // it already.
  AutoLock hold(recorder.read_lock());
  for (size_t i = 0; i < recorder.used(); ++i) {
    const ProfilerMetadataRecorder::Item& item = recorder.item(i);
    if (item.active.load()) items.emplace(item.name_hash, item.value);
  }
  return items;
}

TEST(ProfilerMetadataRecorderTest, FiftyItemsFillItAndTheNextIsDropped) {
  ProfilerMetadataRecorder recorder;
  for (uint64_t name = 1; name <= kMax; ++name) {
    recorder.Set(name, std::nullopt, std::nullopt, static_cast<int64_t>(name * 10));
  }
  EXPECT_EQ(recorder.used(), kMax);
  // No slot is inactive, so there is nothing to compact and the new name finds no room.
  recorder.Set(999, std::nullopt, std::nullopt, 1);
  EXPECT_EQ(recorder.used(), kMax);
  auto items = ActiveItems(recorder);
  EXPECT_EQ(items.size(), kMax);
  EXPECT_EQ(items.count(999), 0u);
  // Setting a present item replaces its value in place.
  recorder.Set(7, std::nullopt, std::nullopt, -1);
  EXPECT_EQ(ActiveItems(recorder).find(7)->second, -1);
  EXPECT_EQ(recorder.used(), kMax);
}

TEST(ProfilerMetadataRecorderTest, KeysAndThreadsTellItemsApart) {
  ProfilerMetadataRecorder recorder;
  recorder.Set(5, std::nullopt, std::nullopt, 1);
  // A key of 0 is a key, so this is a different item from the one without a key.
  recorder.Set(5, 0, std::nullopt, 2);
  recorder.Set(5, 1, std::nullopt, 3);
  recorder.Set(5, std::nullopt, 42u, 4);
  recorder.Set(5, 1, 42u, 5);
  recorder.Set(5, 1, std::nullopt, 6);  // replaces the third
  EXPECT_EQ(recorder.used(), 5u);
  // The five distinct combinations fill slots 0 to 4 in order; key 1 without a thread is the
  // third, slot 2.
  EXPECT_EQ(recorder.item(2).value, 6);
  // Removes slot 3 alone; slot 0 has no thread and slot 4 has a key, so neither matches.
  recorder.Remove(5, std::nullopt, 42u);
  EXPECT_EQ(recorder.item(3).active.load(), 0);
  EXPECT_EQ(recorder.item(0).active.load(), 1);
  EXPECT_EQ(recorder.item(4).active.load(), 1);
}

TEST(ProfilerMetadataRecorderTest, RemovingKeepsTheSlotAndCountsOnce) {
  ProfilerMetadataRecorder recorder;
  recorder.Set(1, std::nullopt, std::nullopt, 10);
  recorder.Set(2, std::nullopt, std::nullopt, 20);
  recorder.Remove(1, std::nullopt, std::nullopt);
  EXPECT_EQ(recorder.inactive_count(), 1u);
  // The item is found again but is already inactive, so the count stays at 1.
  recorder.Remove(1, std::nullopt, std::nullopt);
  EXPECT_EQ(recorder.inactive_count(), 1u);
  recorder.Remove(3, std::nullopt, std::nullopt);  // not there
  EXPECT_EQ(recorder.inactive_count(), 1u);
  EXPECT_EQ(recorder.used(), 2u);
  // Setting it again brings the same slot back.
  recorder.Set(1, std::nullopt, std::nullopt, 11);
  EXPECT_EQ(recorder.inactive_count(), 0u);
  EXPECT_EQ(recorder.used(), 2u);
  // The revived item is still in slot 0, now with the new value.
  EXPECT_EQ(recorder.item(0).value, 11);
  EXPECT_EQ(recorder.item(0).active.load(), 1);
}

// Fills the recorder with names 1..50 and removes the given ones.
void FillAndRemove(ProfilerMetadataRecorder& recorder, std::initializer_list<uint64_t> removed) {
  for (uint64_t name = 1; name <= kMax; ++name) {
    recorder.Set(name, std::nullopt, std::nullopt, static_cast<int64_t>(name));
  }
  // Remove never compacts, so all 50 slots are still in use when this returns.
  for (uint64_t name : removed) recorder.Remove(name, std::nullopt, std::nullopt);
}

TEST(ProfilerMetadataRecorderTest, CompactionMakesRoomAndKeepsEveryActiveItem) {
  ProfilerMetadataRecorder recorder;
  // Inactive slots at the front, in the middle and at the very end.
  FillAndRemove(recorder, {1, 2, 20, 49, 50});
  // Five inactive slots against no free ones start a compaction. Names 50 and 49 are dropped from
  // the end, then 48, 47 and 46 move into slots 0, 1 and 19, leaving 45 slots in use; name 100
  // becomes the 46th.
  recorder.Set(100, std::nullopt, std::nullopt, 100);
  auto items = ActiveItems(recorder);
  std::multimap<uint64_t, int64_t> expected;
  for (uint64_t name = 3; name <= 48; ++name) {
    if (name != 20) expected.emplace(name, static_cast<int64_t>(name));
  }
  expected.emplace(100, 100);
  EXPECT_EQ(items, expected);
  EXPECT_EQ(recorder.used(), 46u);
  // No hole may remain within the used range after this compaction.
  for (size_t i = 0; i < recorder.used(); ++i) {
    EXPECT_EQ(recorder.item(i).active.load(), 1) << i;
  }
}

TEST(ProfilerMetadataRecorderTest, ABusyReadLockPostponesCompaction) {
  ProfilerMetadataRecorder recorder;
  FillAndRemove(recorder, {10});
  {
    AutoLock reader(recorder.read_lock());
    // One inactive slot and no free ones ask for compaction, but Try fails while the read lock is
    // held, even by this same thread. Set returns without waiting and the table stays full.
    recorder.Set(100, std::nullopt, std::nullopt, 100);
  }
  EXPECT_EQ(recorder.used(), kMax);
  EXPECT_EQ(ActiveItems(recorder).count(100), 0u);  // dropped
  // With the lock free, name 50 moves into the slot of name 10, and 101 takes the slot this frees
  // at the end. That makes 49 old items and one new one.
  recorder.Set(101, std::nullopt, std::nullopt, 101);
  EXPECT_EQ(ActiveItems(recorder).count(101), 1u);
  EXPECT_EQ(ActiveItems(recorder).size(), kMax);
}

TEST(ProfilerMetadataRecorderTest, NoCompactionWhileFreeSlotsOutnumberInactiveOnes) {
  ProfilerMetadataRecorder recorder;
  recorder.Set(1, std::nullopt, std::nullopt, 1);
  recorder.Set(2, std::nullopt, std::nullopt, 2);
  recorder.Remove(1, std::nullopt, std::nullopt);
  // One inactive slot against 48 free ones is too few to compact, so name 3 is appended in slot 2
  // and slot 0 stays inactive.
  recorder.Set(3, std::nullopt, std::nullopt, 3);
  EXPECT_EQ(recorder.used(), 3u);
  EXPECT_EQ(recorder.item(0).active.load(), 0);
  EXPECT_EQ(recorder.item(2).name_hash, 3u);
}

TEST(ProfilerMetadataItemTest, ProcessAndThreadScopesAreTwoItems) {
  constexpr char kName[] = "ProfilerMetadataItemTest.Scopes";
  const uint64_t hash = HashHistogramName(kName);
  ProfilerMetadataItem process(kName, ProfilerMetadataScope::kProcess);
  ProfilerMetadataItem thread(kName, ProfilerMetadataScope::kCurrentThread);
  EXPECT_EQ(process.name_hash(), hash);
  process.Set(1);
  thread.Set(2);
  // The same object is used from another thread, and its Set makes a separate item under that
  // thread's id.
  std::thread other([&] { thread.Set(3); });
  other.join();

  ProfilerMetadataRecorder& recorder = ProfilerMetadataRecorder::Get();
  std::map<std::optional<uint32_t>, int64_t> values;
  for (size_t i = 0; i < recorder.used(); ++i) {
    const ProfilerMetadataRecorder::Item& item = recorder.item(i);
    if (item.name_hash != hash || !item.active.load()) continue;
    EXPECT_FALSE(item.key);
    // Keyed by thread id, with no id for the process-wide item, so three entries mean three
    // separate items.
    values[item.thread_id] = item.value;
  }
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[std::nullopt], 1);
  EXPECT_EQ(values[static_cast<uint32_t>(::GetCurrentThreadId())], 2);

  // Called on the main thread, so this removes the item with value 2 and leaves the other thread's
  // item with value 3.
  thread.Remove();
  process.Remove();
  int active = 0;
  for (size_t i = 0; i < recorder.used(); ++i) {
    if (recorder.item(i).name_hash == hash && recorder.item(i).active.load()) ++active;
  }
  EXPECT_EQ(active, 1);  // the other thread's item
}

}  // namespace
}  // namespace base
