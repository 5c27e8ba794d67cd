/*
 * Checks TrialRegistry through its static calls, which act on whichever registry is current. The
 * fixture makes a registry before each test and destroys it afterwards, so the lifetime tests,
 * which use no fixture, start with none. The persistence tests give the registry an allocator over
 * a memory segment, then look at that same segment through a second allocator or by raw word
 * offsets to see what activation wrote.
 */
#include "base/metrics/trial_registry.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/trial.h"
#include "base/metrics/trial_param_table.h"
#include "base/payload_buffer.h"
#include "base/test/persistent_test_segment.h"
#include "base/test/run_concurrently.h"
#include "base/test/scoped_stderr_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::ElementsAreArray;

// A registry that is the current one for the length of a test.
class TrialRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { registry_ = std::make_unique<TrialRegistry>(); }
  void TearDown() override { registry_.reset(); }

  std::unique_ptr<TrialRegistry> registry_;
};

// "name:group" or "*name:group" (active) for every trial named in `names`
// that exists.
std::vector<std::string> Describe(const std::vector<std::string>& names) {
  std::vector<std::string> result;
  for (const std::string& name : names) {
    const Trial* trial = TrialRegistry::Find(name);
    if (trial == nullptr) continue;
    result.push_back((TrialRegistry::IsActive(name) ? "*" : "") + trial->trial_name() + ":" +
                     trial->group_name());
  }
  return result;
}

TEST_F(TrialRegistryTest, TrialListsCreateTheirTrialsOrNothing) {
  struct Case {
    const char* text;
    bool result;
    std::vector<std::string> trials;
  };
  const Case kCases[] = {
      {"", true, {}},
      {"A/a/B/b", true, {"A:a", "B:b"}},
      {"A/a/B/b/", true, {"A:a", "B:b"}},
      {"*A/a/B/b", true, {"*A:a", "B:b"}},
      {"A/a/A/a", true, {"A:a"}},
      {"A/a/*A/a", true, {"*A:a"}},
      {" A/a ", true, {" A:a "}},
      // Rejected texts create nothing.
      {"A/", false, {}},
      {"A//b", false, {}},
      {"/a", false, {}},
      {"A", false, {}},
      {"*/a", false, {}},
      {"A/a//", false, {}},
      {"A/a/B", false, {}},
      // A pair whose trial cannot be made stops the list; earlier trials stay.
      {"A/a/A/b/B/b", false, {"A:a"}},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.text);
    // Destroys the previous case's registry first; a plain assignment would construct the new one
    // while the old was still current.
    registry_ = nullptr;
    registry_ = std::make_unique<TrialRegistry>();
    EXPECT_EQ(TrialRegistry::CreateTrialsFromList(test_case.text, false), test_case.result);
    // " A" is looked up to show that spaces are kept, and "*A" to show that the star is left out
    // of the name.
    EXPECT_THAT(Describe({"A", " A", "B", "*A"}), ElementsAreArray(test_case.trials));
  }
}

TEST_F(TrialRegistryTest, CreatedTrialsAreForcedToTheirGroup) {
  Trial* trial = TrialRegistry::CreateTrial("Forced", "Chosen", true);
  ASSERT_NE(trial, nullptr);
  EXPECT_EQ(trial->trial_name(), "Forced");
  EXPECT_EQ(trial->default_group_name(), "Chosen");
  EXPECT_EQ(trial->group_name(), "Chosen");
  EXPECT_EQ(trial->group(), Trial::kDefaultGroupNumber);
  EXPECT_EQ(trial->total_probability(), 100);
  EXPECT_TRUE(trial->forced());
  EXPECT_TRUE(trial->overridden());
  EXPECT_TRUE(trial->registered());
  // Zero means no persistent entry: the fixture's registry has no allocator, and the trial is not
  // active yet.
  EXPECT_EQ(trial->persisted_reference(), 0u);
  // Forcing the group and reading it back above must not count as activation.
  EXPECT_FALSE(TrialRegistry::IsActive("Forced"));

  // Only name and group decide the match: the trial was made with overridden true, and asking with
  // false still returns it.
  EXPECT_EQ(TrialRegistry::CreateTrial("Forced", "Chosen", false), trial);
  EXPECT_EQ(TrialRegistry::CreateTrial("Forced", "Other", false), nullptr);
  EXPECT_EQ(TrialRegistry::Find("Forced"), trial);
  EXPECT_EQ(TrialRegistry::Find("forced"), nullptr);
  EXPECT_EQ(TrialRegistry::CreateTrial("", "Chosen", false), nullptr);
  EXPECT_EQ(TrialRegistry::CreateTrial("Groupless", "", false), nullptr);
  EXPECT_EQ(TrialRegistry::Find("Groupless"), nullptr);
}

TEST_F(TrialRegistryTest, ActivationHappensOnce) {
  Trial* trial = TrialRegistry::CreateTrial("Activated", "G", false);
  ASSERT_NE(trial, nullptr);
  trial->MarkActive();
  EXPECT_TRUE(TrialRegistry::IsActive("Activated"));
  trial->MarkActive();
  TrialRegistry::ReportGroupChosen(trial);
  EXPECT_TRUE(TrialRegistry::IsActive("Activated"));
  EXPECT_FALSE(TrialRegistry::IsActive("Missing"));
}

TEST_F(TrialRegistryTest, RegisteringANameTwiceStopsTheProcess) {
  Trial* trial = TrialRegistry::CreateTrial("Twice", "G", false);
  ASSERT_NE(trial, nullptr);
  // CreateTrial has registered the trial already. The second registration dies in a child process,
  // leaving this one running.
  EXPECT_DEATH(TrialRegistry::Register(trial), "Check failed");
}

TEST_F(TrialRegistryTest, RacingCreatorsGetTheSameTrial) {
  constexpr int kThreads = 4;
  Trial* created[kThreads] = {};
  test::RunConcurrently(
      kThreads, [&](int i) { created[i] = TrialRegistry::CreateTrial("Raced", "G", false); });
  // Without this check, four null results would compare equal and pass.
  ASSERT_NE(created[0], nullptr);
  for (Trial* trial : created) EXPECT_EQ(trial, created[0]);
}

TEST(TrialRegistryLifetimeTest, WithoutARegistryNothingIsCreated) {
  ASSERT_EQ(TrialRegistry::Current(), nullptr);
  EXPECT_EQ(TrialRegistry::CreateTrial("Nowhere", "G", false), nullptr);
  // Unlike CreateTrial, which gives null, the list call reports success without a registry
  // although it creates nothing.
  EXPECT_TRUE(TrialRegistry::CreateTrialsFromList("Nowhere/G", false));
  EXPECT_EQ(TrialRegistry::Find("Nowhere"), nullptr);
  EXPECT_FALSE(TrialRegistry::IsActive("Nowhere"));
}

TEST(TrialRegistryLifetimeTest, AReplacedRegistryLeavesItsSuccessorCurrent) {
  auto first = std::make_unique<TrialRegistry>();
  EXPECT_EQ(TrialRegistry::Current(), first.get());
  Trial* kept = TrialRegistry::CreateTrial("Kept", "G", false);
  ASSERT_NE(kept, nullptr);
  // Keeps the trial alive past first.reset(); otherwise HasOneRef below could read a destroyed
  // trial.
  kept->AddRef();

  auto second = std::make_unique<TrialRegistry>();
  EXPECT_EQ(TrialRegistry::Current(), second.get());
  EXPECT_EQ(TrialRegistry::Find("Kept"), nullptr);
  first.reset();
  EXPECT_EQ(TrialRegistry::Current(), second.get());
  // The old registry dropped its reference to its trial.
  EXPECT_TRUE(kept->HasOneRef());
  kept->Release();

  second.reset();
  EXPECT_EQ(TrialRegistry::Current(), nullptr);
}

TEST_F(TrialRegistryTest, EntryPayloadHoldsTheTrialAndItsParameters) {
  // Parameters are looked up when the payload is written, so they are associated first, with zeta
  // ahead of alpha to show that key order wins.
  ASSERT_TRUE(TrialParamTable::Instance().Associate("Entry", "Group",
                                                    {{"zeta", "last"}, {"alpha", "first"}}));
  Trial* trial = TrialRegistry::CreateTrial("Entry", "Group", true);
  ASSERT_NE(trial, nullptr);
  PayloadBuffer buffer;
  TrialRegistry::WriteEntryPayload(trial, &buffer);

  PayloadReader reader(buffer);
  std::string text;
  int32_t overridden = -1;
  ASSERT_TRUE(reader.ReadString(&text));
  EXPECT_EQ(text, "Entry");
  ASSERT_TRUE(reader.ReadString(&text));
  EXPECT_EQ(text, "Group");
  ASSERT_TRUE(reader.ReadInt(&overridden));
  EXPECT_EQ(overridden, 1);
  // No count precedes the parameters, so strings are read until a read fails; keys and values
  // alternate.
  std::vector<std::string> rest;
  while (reader.ReadString(&text)) rest.push_back(text);
  EXPECT_THAT(rest, ElementsAreArray({"alpha", "first", "zeta", "last"}));
  EXPECT_EQ(reader.remaining(), 0u);
}

// Every field-trial entry linked in `allocator`'s segment.
std::vector<uint32_t> LinkedEntries(const PersistentMemoryAllocator& allocator) {
  std::vector<uint32_t> entries;
  PersistentMemoryAllocator::RecordIterator records(&allocator);
  while (const uint32_t ref = records.NextOfType(TrialEntry::kTypeId)) entries.push_back(ref);
  return entries;
}

TEST_F(TrialRegistryTest, ActivationWritesOneEntryWithTheTrialAndItsParameters) {
  test::PersistentTestSegment segment(2 * 4096);
  registry_->SetPersistentAllocatorForTesting(
      std::make_unique<PersistentMemoryAllocator>(segment.data(), segment.size(), 4096, false));
  // Works on the same memory as the registry's allocator, so it sees the records linked there.
  const PersistentMemoryAllocator reader(segment.data(), segment.size(), 4096, false);
  ASSERT_TRUE(TrialParamTable::Instance().Associate("Persisted", "Group", {{"k", "v"}}));
  Trial* trial = TrialRegistry::CreateTrial("Persisted", "Group", false);
  ASSERT_NE(trial, nullptr);
  EXPECT_TRUE(LinkedEntries(reader).empty());

  trial->MarkActive();
  const std::vector<uint32_t> entries = LinkedEntries(reader);
  ASSERT_EQ(entries.size(), 1u);
  const uint32_t ref = entries[0];
  EXPECT_EQ(trial->persisted_reference(), ref);
  PayloadBuffer expected;
  TrialRegistry::WriteEntryPayload(trial, &expected);
  ASSERT_GE(reader.PayloadSize(ref), 16 + expected.size());
  // The TrialEntry starts 16 bytes into the record, after the allocator's own header: activated at
  // 16, padding at 20, buffer_size as two little-endian words at 24 and 28, and the PayloadBuffer
  // at 32.
  EXPECT_EQ(segment.ReadWord(ref + 16), 1u);  // activated
  EXPECT_EQ(segment.ReadWord(ref + 20), 0u);
  EXPECT_EQ(segment.ReadWord(ref + 24), expected.size());
  EXPECT_EQ(segment.ReadWord(ref + 28), 0u);
  EXPECT_EQ(std::memcmp(segment.data() + ref + 32, expected.data(), expected.size()), 0);

  // Activation happens once, and so does the entry.
  trial->MarkActive();
  TrialRegistry::ReportGroupChosen(trial);
  EXPECT_EQ(LinkedEntries(reader).size(), 1u);
  // The word at 40 must equal the end of this one record, so the repeats allocated nothing. The
  // size is rounded up to 8: a 50-byte buffer would give (16 + 50 + 7) / 8 * 8 = 72, ending at ref
  // + 88.
  EXPECT_EQ(segment.ReadWord(40), ref + 16 + (16 + expected.size() + 7) / 8 * 8);
}

TEST_F(TrialRegistryTest, AReadOnlyAllocatorReceivesNoEntry) {
  test::PersistentTestSegment segment(4096);
  registry_->SetPersistentAllocatorForTesting(
      std::make_unique<PersistentMemoryAllocator>(segment.data(), segment.size(), 4096, true));
  ASSERT_TRUE(TrialRegistry::CreateTrialsFromList("*ReadOnly/Group", false));
  EXPECT_TRUE(TrialRegistry::IsActive("ReadOnly"));
  EXPECT_EQ(TrialRegistry::Find("ReadOnly")->persisted_reference(), 0u);
  EXPECT_EQ(segment.ReadWord(40), 64u);
}

TEST_F(TrialRegistryTest, AnEntryThatCannotBeAllocatedIsReportedAsUnreachable) {
  // Room for one small record only.
  test::PersistentTestSegment segment(128);
  // If records start at 64, as the word at 40 suggests in the test above, 64 of the 128 bytes
  // remain. The entry takes 16 for the record header, 16 for TrialEntry, 26 characters of names
  // and 4 for the flag, 62 in all, before the buffer's size header and string lengths.
  registry_->SetPersistentAllocatorForTesting(
      std::make_unique<PersistentMemoryAllocator>(segment.data(), segment.size(), 0, false));
  std::string output;
  {
    test::ScopedStderrCapture capture;
    ASSERT_TRUE(TrialRegistry::CreateTrialsFromList("*TooLarge/GroupWithALongName", false));
    output = capture.Text();
  }
  EXPECT_NE(output.find("Check failed: false. NOTREACHED log messages are omitted in official "
                        "builds. Sorry!"),
            std::string::npos)
      << output;
  // The activated flag does not depend on the entry: the trial is active while its reference stays
  // 0.
  EXPECT_TRUE(TrialRegistry::IsActive("TooLarge"));
  EXPECT_EQ(TrialRegistry::Find("TooLarge")->persisted_reference(), 0u);
  EXPECT_EQ(segment.ReadWord(36), 2u);  // full
}

}  // namespace
}  // namespace base
