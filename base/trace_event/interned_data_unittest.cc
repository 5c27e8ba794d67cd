/*
 * Checks which ids the lookups return and which entries land in each event's packet. Most tests
 * intern inside a real trace event, stop the session and compare the recorded entries in order,
 * since a referenced string or mapping has to come before its user. Code addresses come from a
 * fixture DLL and from the test executable, which gives two modules with different debug
 * information. The location map is tested directly, without a session.
 */
#include "base/trace_event/interned_data.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "base/profiler/module_cache.h"
#include "base/test/child_process.h"
#include "base/test/test_trace_session.h"
#include "base/trace_event/trace_event.h"
#include "gtest/gtest.h"

namespace base::trace_event {
namespace {

using test::InternedEntryRecord;
using test::TestTraceSession;
using test::TraceEventRecord;

std::wstring FixturePath() {
  return test::TestExecutableDirectory() + L"module_cache_dll_fixture.dll";
}

// The iid InternUnsymbolizedLocation gives `pc` inside an event.
std::optional<uint64_t> InternInEvent(uintptr_t pc) {
  // Stays empty if the callback doesn't run or finds no module.
  std::optional<uint64_t> iid;
  // Each call records one event, so the tests can match events[i] to the i-th call.
  TRACE_EVENT_INSTANT("base", "Unsymbolized", [&](EventContext& context) {
    iid = InternUnsymbolizedLocation(context, pc);
  });
  return iid;
}

// Builds an expected record; the maps are keyed by field number, and the iid is passed apart from
// them.
InternedEntryRecord Entry(uint32_t kind, uint64_t iid, std::map<uint32_t, uint64_t> numbers,
                          std::map<uint32_t, std::string> strings = {}) {
  InternedEntryRecord entry;
  entry.kind = kind;
  entry.iid = iid;
  entry.numbers = std::move(numbers);
  entry.strings = std::move(strings);
  return entry;
}

// Loads the fixture DLL for each test and keeps the addresses of two of its exports, so that a
// test has two code addresses in one module.
class UnsymbolizedLocationTest : public testing::Test {
 protected:
  void SetUp() override {
    module_ = ::LoadLibraryW(FixturePath().c_str());
    ASSERT_TRUE(module_);
    first_ = reinterpret_cast<uintptr_t>(::GetProcAddress(module_, "ModuleCacheFixtureFirst"));
    second_ = reinterpret_cast<uintptr_t>(::GetProcAddress(module_, "ModuleCacheFixtureSecond"));
    ASSERT_TRUE(first_ && second_);
    // Read from the loaded DLL itself, so a rebuilt fixture needs no new constant here.
    build_id_ = CreateModuleForAddress(first_)->GetBuildId();
    ASSERT_EQ(build_id_.size(), 33u);
  }
  // A session is local to the test body, so it is already destroyed when this reference to the DLL
  // is released.
  void TearDown() override { ::FreeLibrary(module_); }

  // On Windows a module handle from LoadLibraryW is the module's base address.
  uintptr_t base() const { return reinterpret_cast<uintptr_t>(module_); }

  HMODULE module_ = nullptr;
  uintptr_t first_ = 0;
  uintptr_t second_ = 0;
  std::string build_id_;
};

TEST_F(UnsymbolizedLocationTest, ACodeAddressIsDescribedByItsModule) {
  TestTraceSession session({"base"});
  EXPECT_EQ(InternInEvent(first_), 1u);
  EXPECT_EQ(InternInEvent(first_), 1u);
  EXPECT_EQ(InternInEvent(second_), 2u);
  auto events = session.Stop();
  ASSERT_EQ(events.size(), 3u);

  // The first packet names the build id and path, then the mapping that
  // refers to them, then the location in it.
  EXPECT_EQ(events[0].interned,
            (std::vector<InternedEntryRecord>{
                Entry(kInternedBuildIds, 1, {}, {{2, build_id_}}),
                Entry(kInternedMappingPaths, 1, {}, {{2, "module_cache_dll_fixture.pdb"}}),
                Entry(kInternedMappings, 1, {{2, 1}, {7, 1}}),
                Entry(kInternedUnsymbolizedSourceLocations, 1, {{2, 1}, {3, first_ - base()}}),
            }));
  // The repeated address was found in the index, so its packet refers to id 1 without writing an
  // entry.
  EXPECT_TRUE(events[1].interned.empty());
  // A second address of the same module reuses its mapping.
  EXPECT_EQ(events[2].interned,
            (std::vector<InternedEntryRecord>{
                Entry(kInternedUnsymbolizedSourceLocations, 2, {{2, 1}, {3, second_ - base()}}),
            }));
}

TEST_F(UnsymbolizedLocationTest, IdsStartAgainAfterAClear) {
  TestTraceSession session({"base"});
  // Any function of the test program would do; it only has to lie in a module other than the DLL.
  const uintptr_t in_executable = reinterpret_cast<uintptr_t>(&FixturePath);
  EXPECT_EQ(InternInEvent(first_), 1u);
  EXPECT_EQ(InternInEvent(in_executable), 2u);
  session.ClearIncrementalState();
  // The same address had id 2 before the clear; with empty indexes it is now the first.
  EXPECT_EQ(InternInEvent(in_executable), 1u);
  auto events = session.Stop();
  ASSERT_EQ(events.size(), 3u);
  // The executable has no debug record: empty build id and path, each
  // interned once as a string of its own.
  EXPECT_EQ(events[1].interned,
            (std::vector<InternedEntryRecord>{
                Entry(kInternedBuildIds, 2, {}, {{2, ""}}),
                Entry(kInternedMappingPaths, 2, {}, {{2, ""}}),
                Entry(kInternedMappings, 2, {{2, 2}, {7, 2}}),
                Entry(kInternedUnsymbolizedSourceLocations, 2,
                      {{2, 2}, {3, in_executable - reinterpret_cast<uintptr_t>(
                                                       ::GetModuleHandleW(nullptr))}}),
            }));
  // Build id, path, mapping and location are all written again, since the clear dropped each index
  // and not just the one for locations.
  ASSERT_EQ(events[2].interned.size(), 4u);
  EXPECT_EQ(events[2].interned[0], Entry(kInternedBuildIds, 1, {}, {{2, ""}}));
  EXPECT_EQ(events[2].interned[2], Entry(kInternedMappings, 1, {{2, 1}, {7, 1}}));
}

TEST(UnsymbolizedLocationNoModuleTest, AnAddressOutsideEveryModuleInternsNothing) {
  // Committed memory that can be read but belongs to no loaded module.
  void* page = ::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_TRUE(page);
  TestTraceSession session({"base"});
  EXPECT_EQ(InternInEvent(reinterpret_cast<uintptr_t>(page)), std::nullopt);
  EXPECT_EQ(InternInEvent(0), std::nullopt);
  auto events = session.Stop();
  // The events themselves are still recorded; they just carry no interned entries.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].interned.empty());
  EXPECT_TRUE(events[1].interned.empty());
  ::VirtualFree(page, 0, MEM_RELEASE);
}

TEST(InternedMappingTest, ANonAsciiDebugBasenameGivesAnEmptyPath) {
  // Hand-made modules that share a build id. Mappings are keyed by their addresses, so both
  // objects have to outlive the event.
  const NativeModule ascii(nullptr, 0x10000, 0x1000, "AB1", WidePath(u"plain.pdb"));
  const NativeModule wide(nullptr, 0x20000, 0x1000, "AB1", WidePath(u"caf\u00e9.pdb"));
  TestTraceSession session({"base"});
  std::vector<uint64_t> ids;
  TRACE_EVENT_INSTANT("base", "Mappings", [&](EventContext& context) {
    ids.push_back(GetInternedMappingId(context, &ascii));
    ids.push_back(GetInternedMappingId(context, &wide));
    ids.push_back(GetInternedMappingId(context, &ascii));
  });
  // The third call finds the first module again, so it returns 1 and adds no entry.
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 1}));
  auto events = session.Stop();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].interned,
            (std::vector<InternedEntryRecord>{
                Entry(kInternedBuildIds, 1, {}, {{2, "AB1"}}),
                Entry(kInternedMappingPaths, 1, {}, {{2, "plain.pdb"}}),
                Entry(kInternedMappings, 1, {{2, 1}, {7, 1}}),
                // Same build id, so only the path and the mapping are new.
                Entry(kInternedMappingPaths, 2, {}, {{2, ""}}),
                Entry(kInternedMappings, 2, {{2, 1}, {7, 2}}),
            }));
}

TEST(InternedLocationMapTest, KeysCompareNamePointersAndLines) {
  static constexpr char kName[] = "Run";
  // A separate named array has its own address even though its text equals kName, which is what
  // makes it a different key.
  static const char kSameText[] = "Run";
  static constexpr char kFile[] = "f.cc";
  InternedLocationMap map;
  EXPECT_EQ(map.FindOrInsert({kName, kFile, 1}, 1), std::make_pair(uint64_t{1}, true));
  // The offered 9 is ignored because the key already has id 1.
  EXPECT_EQ(map.FindOrInsert({kName, kFile, 1}, 9), std::make_pair(uint64_t{1}, false));
  EXPECT_EQ(map.FindOrInsert({kSameText, kFile, 1}, 2), std::make_pair(uint64_t{2}, true));
  EXPECT_EQ(map.FindOrInsert({kName, kFile, 2}, 3), std::make_pair(uint64_t{3}, true));
  // Four calls but three distinct keys, as the repeated one added nothing.
  EXPECT_EQ(map.size(), 3u);
}

}  // namespace
}  // namespace base::trace_event
