/*
 * Maps real regions and checks what the shared memory tracker records and dumps about them.
 * Mappings enter the process-wide tracker when constructed and leave it when unmapped, so tests on
 * that instance need not register views themselves. Dumps are read back by node name, built from
 * the region's guid, and by the guid computed from that name. One test drives a tracker of its
 * own, and a death test removes a view twice.
 */
#include "base/memory/shared_memory_tracker.h"

#include <cstring>
#include <string>

#include "base/memory/writable_shared_region.h"
#include "base/trace_event/dump_guid.h"
#include "base/trace_event/memory_dump_registry.h"
#include "base/trace_event/process_memory_dump.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using trace_event::AllocatorDump;
using trace_event::ProcessMemoryDump;

constexpr uint64_t k64K = 0x10000;

// The scalar `name` of `node`, which must have exactly one.
uint64_t Scalar(const AllocatorDump& node, const std::string& name) {
  // A repeated name fails the test but the loop goes on, so the last match is the one returned; a
  // missing name fails too and reads as 0.
  const trace_event::AllocatorDumpEntry* found = nullptr;
  for (const trace_event::AllocatorDumpEntry& entry : node.entries()) {
    if (entry.name != name) continue;
    EXPECT_EQ(found, nullptr) << name << " twice in " << node.name();
    found = &entry;
  }
  if (!found) {
    ADD_FAILURE() << name << " missing in " << node.name();
    return 0;
  }
  EXPECT_EQ(found->units, "bytes");
  EXPECT_EQ(found->type, trace_event::AllocatorDumpEntry::kUint64);
  return found->value;
}

class SharedMemoryTrackerTest : public testing::Test {
 protected:
  // A fresh restricted-level dump of the process's tracker.
  std::unique_ptr<ProcessMemoryDump> Dump() {
    auto dump = std::make_unique<ProcessMemoryDump>(RandomToken::Create(), 0);
    EXPECT_TRUE(SharedMemoryTracker::Instance()->DumpInto({}, dump.get()));
    return dump;
  }
};

TEST_F(SharedMemoryTrackerTest, IsARegisteredDumpSource) {
  SharedMemoryTracker* tracker = SharedMemoryTracker::Instance();
  ASSERT_EQ(tracker, SharedMemoryTracker::Instance());
  // Counting matches instead of stopping at the first makes a second registration of the same
  // tracker fail the test.
  int found = 0;
  for (const auto& record : trace_event::MemoryDumpRegistry::Instance()->GetSourceRecords()) {
    if (record->source() != tracker) continue;
    ++found;
    EXPECT_STREQ(record->name(), "SharedMemoryTracker");
    EXPECT_EQ(record->task_runner(), nullptr);
    EXPECT_TRUE(record->allowlisted());
  }
  EXPECT_EQ(found, 1);
}

TEST_F(SharedMemoryTrackerTest, DumpNodesScalarsAndEdges) {
  WritableSharedRegion region = WritableSharedRegion::Create(2 * k64K);
  WritableSharedMapping mapping = region.Map();
  ASSERT_TRUE(mapping.IsValid());
  std::memset(mapping.memory(), 1, k64K);  // the first half resident

  std::unique_ptr<ProcessMemoryDump> dump = Dump();
  const std::string name = "shared_memory/" + region.GetGuid().ToString();
  const AllocatorDump* local = dump->GetDump(name);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(dump->discard_dump(), nullptr);  // every name is allowlisted
  EXPECT_EQ(Scalar(*local, "virtual_size"), 2 * k64K);
  // Only touched pages count here: the memset wrote 65536 of the 131072 bytes mapped, so size is
  // half of virtual_size.
  EXPECT_EQ(Scalar(*local, "size"), k64K);
  EXPECT_EQ(local->entries().size(), 2u);

  const uint64_t global_guid = trace_event::DumpGuidFromName(name);
  const AllocatorDump* global = dump->GetSharedGlobalDump(global_guid);
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(global->guid(), global_guid);
  EXPECT_EQ(Scalar(*global, "size"), k64K);
  EXPECT_EQ(global->entries().size(), 1u);

  ASSERT_TRUE(dump->ownership_edges().contains(local->guid()));
  const trace_event::MemoryDumpEdge& edge = dump->ownership_edges().at(local->guid());
  EXPECT_EQ(edge.target, global_guid);
  EXPECT_EQ(edge.importance, 0);

  // Unmapped, the view is gone from the next dump.
  mapping.Unmap();
  EXPECT_EQ(Dump()->GetDump(name), nullptr);
}

TEST_F(SharedMemoryTrackerTest, TwoViewsOfOneRegionAreOneNode) {
  WritableSharedRegion region = WritableSharedRegion::Create(k64K);
  WritableSharedRegion other = WritableSharedRegion::Create(k64K);
  WritableSharedMapping first = region.Map();
  WritableSharedMapping second = region.Map();
  WritableSharedMapping third = other.Map();
  ASSERT_TRUE(first.IsValid() && second.IsValid() && third.IsValid());
  // Usages are keyed by view address, so two views of one region are two usages, although they
  // share a guid and hence a dump name.
  auto usages = SharedMemoryTracker::Instance()->GetUsagesForTesting();
  EXPECT_TRUE(usages.contains(reinterpret_cast<uintptr_t>(first.raw_memory())));
  EXPECT_TRUE(usages.contains(reinterpret_cast<uintptr_t>(second.raw_memory())));
  EXPECT_EQ(usages.at(reinterpret_cast<uintptr_t>(second.raw_memory())).guid, region.GetGuid());

  std::unique_ptr<ProcessMemoryDump> dump = Dump();
  const std::string name = "shared_memory/" + region.GetGuid().ToString();
  const AllocatorDump* local = dump->GetDump(name);
  ASSERT_NE(local, nullptr);
  // The two entries are virtual_size and size; adding them again for the second view would make
  // four.
  EXPECT_EQ(local->entries().size(), 2u);  // written once, not once per view
  const AllocatorDump* global = dump->GetSharedGlobalDump(trace_event::DumpGuidFromName(name));
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(global->entries().size(), 1u);
  EXPECT_NE(dump->GetDump("shared_memory/" + other.GetGuid().ToString()), nullptr);
}

TEST_F(SharedMemoryTrackerTest, LocalTrackerKeepsTheFirstEntryOfAnAddress) {
  WritableSharedRegion region = WritableSharedRegion::Create(100);
  WritableSharedMapping mapping = region.Map();
  // This tracker is separate from the process's, where the mapping entered itself, so it must be
  // told of the view by hand. The second increment adds nothing and one decrement empties it; the
  // mapping's own unmapping goes to the process's tracker.
  SharedMemoryTracker tracker;
  tracker.IncrementMemoryUsage(mapping);
  tracker.IncrementMemoryUsage(mapping);
  EXPECT_EQ(tracker.GetUsagesForTesting().size(), 1u);
  tracker.DecrementMemoryUsage(mapping);
  EXPECT_TRUE(tracker.GetUsagesForTesting().empty());
}

TEST(SharedMemoryTrackerDeathTest, ForgettingAnUnknownViewStops) {
  WritableSharedRegion region = WritableSharedRegion::Create(100);
  // The statement runs in a child process, so the parent's tracker is untouched. The explicit
  // decrement removes the entry that construction made; Unmap then asks for the same removal,
  // finds no entry and hits the check.
  EXPECT_DEATH(
      {
        WritableSharedMapping mapping = region.Map();
        SharedMemoryTracker::Instance()->DecrementMemoryUsage(mapping);
        mapping.Unmap();  // the tracker no longer knows it
      },
      "shared_memory_tracker.cc.*Check failed: it != usages_.end\\(\\)");
}

}  // namespace
}  // namespace base
