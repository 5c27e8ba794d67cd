/*
 * Exercises the registry with sources that count their own destruction, which tells a source that
 * was merely forgotten from one that was deleted. Each test but the last builds its own registry,
 * so registrations do not leak between tests. Records are examined through snapshots, and a held
 * reference stands in for a dump still in progress.
 */
#include "base/trace_event/memory_dump_registry.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace base::trace_event {
namespace {

// Counts its own destruction.
class CountingSource : public MemoryDumpSource {
 public:
  // The counter is borrowed and written on destruction, so it must outlive the source; the tests
  // declare it first.
  explicit CountingSource(int* deleted) : deleted_(deleted) {}
  ~CountingSource() override { ++*deleted_; }
  bool DumpInto(const MemoryDumpArgs&, ProcessMemoryDump*) override { return true; }

 private:
  int* deleted_;
};

// Distinct runner identities; the registry only keeps and compares them.
SingleThreadTaskRunner* Runner(const char* storage) {
  // No runner object exists behind this pointer, so nothing may call through it.
  return reinterpret_cast<SingleThreadTaskRunner*>(const_cast<char*>(storage));
}

TEST(MemoryDumpRegistryTest, RecordFields) {
  MemoryDumpRegistry registry;
  int deleted = 0;
  CountingSource tracker(&deleted), other(&deleted);
  registry.RegisterProvider(&tracker, "SharedMemoryTracker", nullptr);
  registry.RegisterProvider(&other, "SomeoneElse", nullptr);
  std::vector<RefPtr<DumpSourceRecord>> records = registry.GetSourceRecords();
  ASSERT_EQ(records.size(), 2u);
  for (const RefPtr<DumpSourceRecord>& record : records) {
    // The order of the two records depends on where the locals sit in memory, so each is
    // identified by its source, not its index.
    const bool is_tracker = record->source() == &tracker;
    EXPECT_STREQ(record->name(), is_tracker ? "SharedMemoryTracker" : "SomeoneElse");
    EXPECT_EQ(record->allowlisted(), is_tracker);
    EXPECT_EQ(record->options(), DumpSourceRecord::kDefaultOptions);
    EXPECT_EQ(record->task_runner(), nullptr);
    EXPECT_FALSE(record->disabled());
    EXPECT_FALSE(record->owns_source());
  }
  // The registry was declared first and so outlives both sources; unregistering keeps its set from
  // pointing at destroyed objects.
  registry.UnregisterProvider(&tracker);
  registry.UnregisterProvider(&other);
}

TEST(MemoryDumpRegistryTest, OrderedByRunnerThenSourceDescendingWithoutDuplicates) {
  MemoryDumpRegistry registry;
  int deleted = 0;
  // Array elements have a known address order, which separate locals would not promise. They are
  // constructed in place, so no temporary raises the counter.
  CountingSource sources[2] = {CountingSource(&deleted), CountingSource(&deleted)};
  const char runners[2] = {};
  CountingSource* low = &sources[0];
  CountingSource* high = &sources[1];
  SingleThreadTaskRunner* low_runner = Runner(&runners[0]);
  SingleThreadTaskRunner* high_runner = Runner(&runners[1]);

  registry.RegisterProvider(low, "a", nullptr);
  registry.RegisterProvider(high, "b", low_runner);
  registry.RegisterProvider(low, "c", high_runner);
  registry.RegisterProvider(high, "d", nullptr);
  registry.RegisterProvider(low, "again", nullptr);     // same runner and source: dropped
  registry.RegisterProvider(high, "again", low_runner);  // likewise

  // Six registrations leave four records: c (high runner), b (low runner), then d and a without a
  // runner, where the source address decides.
  std::vector<RefPtr<DumpSourceRecord>> records = registry.GetSourceRecords();
  ASSERT_EQ(records.size(), 4u);
  const char* names[4];
  for (size_t i = 0; i < 4; ++i) names[i] = records[i]->name();
  EXPECT_STREQ(names[0], "c");  // the greatest runner first
  EXPECT_STREQ(names[1], "b");
  EXPECT_STREQ(names[2], "d");  // no runner: the greater source first
  EXPECT_STREQ(names[3], "a");

  // Unregistering finds the source under the first runner in order;
  // repeated, it takes the registrations one by one.
  registry.UnregisterProvider(low);
  // The low source had records c and a; c came first and is gone, leaving b, d, a.
  records = registry.GetSourceRecords();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_STREQ(records[0]->name(), "b");
  // These three calls remove a, then b, then d.
  registry.UnregisterProvider(low);
  registry.UnregisterProvider(high);
  registry.UnregisterProvider(high);
  EXPECT_TRUE(registry.GetSourceRecords().empty());
  EXPECT_EQ(deleted, 0);
}

TEST(MemoryDumpRegistryTest, UnregisteringLeavesTheSourceToItsOwner) {
  MemoryDumpRegistry registry;
  int deleted = 0;
  CountingSource source(&deleted);
  registry.RegisterProvider(&source, "VyroHandleTable", nullptr);
  // The temporary snapshot dies at the end of this statement, so the set and this variable hold
  // the only two references.
  RefPtr<DumpSourceRecord> held = registry.GetSourceRecords().at(0);
  registry.UnregisterProvider(&source);
  EXPECT_TRUE(registry.GetSourceRecords().empty());
  // Whoever still holds the record sees it disabled.
  EXPECT_TRUE(held->disabled());
  EXPECT_FALSE(held->owns_source());
  // This frees the record, but it never owned the source, so the counter stays at 0.
  held.reset();
  EXPECT_EQ(deleted, 0);
  // Unknown sources are ignored.
  registry.UnregisterProvider(&source);
}

TEST(MemoryDumpRegistryTest, HandedOverSourceIsDeletedWithItsLastRecordReference) {
  MemoryDumpRegistry registry;
  int deleted = 0;
  auto owned = std::make_unique<CountingSource>(&deleted);
  // The raw pointer is registered while the test still owns the source; the hand-over below
  // matches the record by that same address.
  registry.RegisterProvider(owned.get(), "VyroMessages", nullptr);
  RefPtr<DumpSourceRecord> held = registry.GetSourceRecords().at(0);

  registry.UnregisterAndDeleteProvider(std::move(owned));
  EXPECT_TRUE(registry.GetSourceRecords().empty());
  EXPECT_EQ(deleted, 0);  // a dump in progress may still call it
  EXPECT_TRUE(held->disabled());
  EXPECT_TRUE(held->owns_source());
  // The set's reference is already gone, so this one is the last: the record dies and takes the
  // source with it.
  held.reset();
  EXPECT_EQ(deleted, 1);

  // With no other holder the record, and the source, go at once.
  auto second = std::make_unique<CountingSource>(&deleted);
  // No snapshot is taken this time, so the erase drops the only reference and the count goes from
  // 1 to 2 before the next call returns.
  registry.RegisterProvider(second.get(), "VyroMessages", nullptr);
  registry.UnregisterAndDeleteProvider(std::move(second));
  EXPECT_EQ(deleted, 2);
}

TEST(MemoryDumpRegistryTest, HandedOverSourceNeverRegisteredIsDeleted) {
  MemoryDumpRegistry registry;
  int deleted = 0;
  // The set is empty, so the scan finds no record to take the source over.
  registry.UnregisterAndDeleteProvider(std::make_unique<CountingSource>(&deleted));
  EXPECT_EQ(deleted, 1);
}

TEST(MemoryDumpRegistryTest, ProcessRegistryIsOne) {
  EXPECT_NE(MemoryDumpRegistry::Instance(), nullptr);
  EXPECT_EQ(MemoryDumpRegistry::Instance(), MemoryDumpRegistry::Instance());
}

}  // namespace
}  // namespace base::trace_event
