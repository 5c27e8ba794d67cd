/*
 * Checks the bookkeeping of memory-dump nodes: how a guid is derived, which names get a node of
 * their own, and what a node or ownership edge keeps. The fixture supplies one fixed process
 * token, so that guids can be compared with literals. Each test builds its own dump, whose second
 * constructor argument, the level of detail, decides how CreateDump treats a name: level 0 folds
 * names it does not know into one shared node, level 2 keeps them. Global nodes and ownership
 * edges are exercised at level 0, and AllocatorDump is also tested alone.
 */
#include "base/trace_event/process_memory_dump.h"

#include <string>

#include "base/trace_event/dump_guid.h"
#include "gtest/gtest.h"

namespace base::trace_event {
namespace {

TEST(DumpGuidTest, FirstEightDigestBytesLittleEndian) {
  // SHA-1("abc") = a9993e36 4706816a ..., SHA-1("") = da39a3ee 5e6b4b0d ...
  EXPECT_EQ(DumpGuidFromName("abc"), 0x6A810647363E99A9u);
  EXPECT_EQ(DumpGuidFromName(""), 0x0D4B6B5EEEA339DAu);
  // Every byte counts, an embedded NUL included.
  EXPECT_NE(DumpGuidFromName(std::string("ab\0c", 4)), DumpGuidFromName("ab"));
}

class ProcessMemoryDumpTest : public testing::Test {
 protected:
  // The guid test spells these two halves out as 32 upper-case hex digits, high half first, so a
  // change here must be made in that literal too.
  const RandomToken token_ = *RandomToken::FromHalves(0x0123456789ABCDEF, 0xFEDCBA9876543210);
};

TEST_F(ProcessMemoryDumpTest, NodeGuidsComeFromTokenAndName) {
  ProcessMemoryDump dump(token_, 0);
  // The dump is at level 0, yet this name gets a node of its own, unlike "malloc/partitions" in
  // the discard test.
  AllocatorDump* node = dump.CreateDump("vyro/messages");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->name(), "vyro/messages");
  EXPECT_EQ(node->guid(),
            DumpGuidFromName("0123456789ABCDEFFEDCBA9876543210:vyro/messages"));
  EXPECT_EQ(node->level_of_detail(), 0);
  EXPECT_EQ(node->flags(), 0);
  EXPECT_TRUE(node->entries().empty());

  // Another process token, another guid for the same name.
  ProcessMemoryDump other(*RandomToken::FromHalves(1, 2), 0);
  EXPECT_NE(other.CreateDump("vyro/messages")->guid(), node->guid());
}

TEST_F(ProcessMemoryDumpTest, SameNameGivesTheFirstNode) {
  ProcessMemoryDump dump(token_, 0);
  AllocatorDump* first = dump.CreateDump("vyro/watcher");
  // The scalar marks the first node: if the second CreateDump made a fresh node or cleared this
  // one, the entry count below would be 0.
  first->AddScalar("object_count", "objects", 3);
  AllocatorDump* second = dump.CreateDump("vyro/watcher");
  EXPECT_EQ(second, first);
  ASSERT_EQ(second->entries().size(), 1u);
  EXPECT_EQ(dump.dumps().size(), 1u);
  EXPECT_EQ(dump.GetDump("vyro/watcher"), first);
}

TEST_F(ProcessMemoryDumpTest, RestrictedLevelFoldsUnknownNamesIntoOneDiscardNode) {
  ProcessMemoryDump dump(token_, 0);
  // The discard node does not exist until a name has been refused, so a null here means that
  // nothing was folded.
  EXPECT_EQ(dump.discard_dump(), nullptr);
  AllocatorDump* a = dump.CreateDump("malloc/partitions");
  AllocatorDump* b = dump.CreateDump("vyro/unknown_kind");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, dump.discard_dump());
  EXPECT_EQ(a->name(), "discarded");
  EXPECT_EQ(a->guid(), dump.GuidForName("discarded"));
  // Writing into it is harmless, and nothing is kept under either name.
  a->AddScalar("size", "bytes", 1);
  EXPECT_TRUE(dump.dumps().empty());
  EXPECT_EQ(dump.GetDump("malloc/partitions"), nullptr);
  EXPECT_EQ(dump.GetDump("discarded"), nullptr);
}

TEST_F(ProcessMemoryDumpTest, OtherLevelsKeepEveryName) {
  ProcessMemoryDump dump(token_, 2);
  AllocatorDump* node = dump.CreateDump("malloc/partitions");
  EXPECT_EQ(node->name(), "malloc/partitions");
  EXPECT_EQ(node->level_of_detail(), 2);
  EXPECT_EQ(dump.GetDump("malloc/partitions"), node);
  EXPECT_EQ(dump.discard_dump(), nullptr);
}

TEST_F(ProcessMemoryDumpTest, SharedGlobalNodes) {
  ProcessMemoryDump dump(token_, 0);
  EXPECT_EQ(dump.GetSharedGlobalDump(0xABCDEF), nullptr);
  AllocatorDump* global = dump.CreateSharedGlobalDump(0xABCDEF);
  // Global names are not subject to the level 0 folding: "global/abcdef" gets a real node although
  // the dump is restricted.
  ASSERT_NE(global, dump.discard_dump());
  EXPECT_EQ(global->name(), "global/abcdef");  // lower case, no leading zeros
  // The guid is the number passed in, not a hash of the node's name as it is for CreateDump.
  EXPECT_EQ(global->guid(), 0xABCDEFu);
  EXPECT_EQ(dump.GetSharedGlobalDump(0xABCDEF), global);
  EXPECT_EQ(dump.CreateSharedGlobalDump(0)->name(), "global/0");
  EXPECT_EQ(dump.CreateSharedGlobalDump(UINT64_MAX)->name(), "global/ffffffffffffffff");

  // Found again, a node loses its weak flag and keeps the others.
  global->set_flags(AllocatorDump::kWeak | 4);
  EXPECT_EQ(dump.CreateSharedGlobalDump(0xABCDEF), global);
  EXPECT_EQ(global->flags(), 4);
}

TEST_F(ProcessMemoryDumpTest, FirstOwnershipEdgeFromASourceStays) {
  ProcessMemoryDump dump(token_, 0);
  dump.AddOwnershipEdge(1, 2, 0);
  // Source 1 already has an edge, so this one is dropped whole: neither target 3 nor importance 7
  // replaces the earlier 2 and 0.
  dump.AddOwnershipEdge(1, 3, 7);
  // Edges are keyed by source, so a second source may own the same target 2. Three calls therefore
  // leave two edges.
  dump.AddOwnershipEdge(4, 2, -1);
  ASSERT_EQ(dump.ownership_edges().size(), 2u);
  const MemoryDumpEdge& edge = dump.ownership_edges().at(1);
  EXPECT_EQ(edge.source, 1u);
  EXPECT_EQ(edge.target, 2u);
  EXPECT_EQ(edge.importance, 0);
  EXPECT_EQ(edge.flag, 1);
  EXPECT_EQ(dump.ownership_edges().at(4).importance, -1);
}

TEST(AllocatorDumpTest, ScalarsAreCopiedInOrder) {
  AllocatorDump node("vyro", 9, 0);
  {
    // Both strings end with this block and one is overwritten before that, so the checks below
    // hold only if the node stores its own copies.
    std::string name = "size";
    std::string units = "bytes";
    node.AddScalar(name, units, 4096);
    name = "overwritten";
  }
  // The largest value shows that scalars keep all 64 bits unsigned.
  node.AddScalar("object_count", "objects", UINT64_MAX);
  ASSERT_EQ(node.entries().size(), 2u);
  EXPECT_EQ(node.entries()[0].name, "size");
  EXPECT_EQ(node.entries()[0].units, "bytes");
  EXPECT_EQ(node.entries()[0].type, AllocatorDumpEntry::kUint64);
  EXPECT_EQ(node.entries()[0].value, 4096u);
  EXPECT_TRUE(node.entries()[0].string_value.empty());
  EXPECT_EQ(node.entries()[1].name, "object_count");
  EXPECT_EQ(node.entries()[1].value, UINT64_MAX);
}

}  // namespace
}  // namespace base::trace_event
