/*
 * Checks the entry parser, the override table, the cache and the link to trials on lists local to
 * a test, and the effects of installation in child processes. A local list is filled by
 * ApplySwitchLists or AddOverride and asked through IsEnabledInList. Tests that need trials put a
 * TrialRegistry on the stack before filling the list, because trials are created only while a
 * registry is current. The process tests run feature_list_fixture with a command line and compare
 * its exit code and output.
 */
#include "base/feature_list.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/metrics/trial.h"
#include "base/metrics/trial_param_table.h"
#include "base/metrics/trial_registry.h"
#include "base/strings/string_split.h"
#include "base/test/child_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Lists are built and asked here without being installed: installing one in
// this process would make every later unreachable-code report fatal. What
// needs the installed list runs in feature_list_fixture.

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(FeatureListTest, EnableEntriesAreReadOrRefused) {
  struct Case {
    const char* entry;
    // When false, `expected` is not looked at.
    bool parsed;
    EnableEntry expected;
  };
  // "Foo:" reads as plain Foo, since empty parameters bring in no default study or group.
  // "Foo<T.G<H" passes because '<' is counted only before the '.', whereas "Foo<T<U.G:k/v" has two
  // there and is refused. "Foo:k.x/v<w" shows that '.' and '<' are plain text after the ':'.
  const Case kCases[] = {
      {"Foo", true, {"Foo", "", "", ""}},
      {"Foo<T", true, {"Foo", "T", "", ""}},
      {"Foo<T.G", true, {"Foo", "T", "G", ""}},
      {"Foo<T.G:k/v", true, {"Foo", "T", "G", "k/v"}},
      {"Foo:k/v", true, {"Foo", "StudyFoo", "GroupFoo", "k/v"}},
      {"Foo.G:k/v", true, {"Foo", "StudyFoo", "G", "k/v"}},
      {"Foo<T:k/v", true, {"Foo", "T", "GroupFoo", "k/v"}},
      {" Foo < T . G : k/v ", true, {"Foo", "T", "G", "k/v"}},
      {"Foo:", true, {"Foo", "", "", ""}},
      {"Foo<T.G<H", true, {"Foo", "T", "G<H", ""}},
      {"Foo:k.x/v<w", true, {"Foo", "StudyFoo", "GroupFoo", "k.x/v<w"}},
      {"Foo:k/v:w", false, {}},
      {"A.B.C", false, {}},
      {"Foo<T<U", false, {}},
      {"Foo<T<U.G:k/v", false, {}},
      // No name before the separators: refused like the malformed entries.
      {":k/v", false, {}},
      {".G", false, {}},
      {"<T", false, {}},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.entry);
    EnableEntry entry;
    // Fatal on a mismatch, so the fields below are not compared after a wrong verdict.
    ASSERT_EQ(ParseEnableEntry(test_case.entry, &entry), test_case.parsed);
    if (!test_case.parsed) continue;
    EXPECT_EQ(entry.name, test_case.expected.name);
    EXPECT_EQ(entry.study, test_case.expected.study);
    EXPECT_EQ(entry.group, test_case.expected.group);
    EXPECT_EQ(entry.params, test_case.expected.params);
  }
}

// One read of a feature with the given default.
struct Query {
  const char* name;
  int32_t default_state;
  bool enabled;
};

// A pair of switch values with the trials and answers it should lead to. The difference between
// trials_before and trials_after is what reading the features did.
struct DecisionCase {
  const char* label;
  // Trials made before the switch lists are applied.
  const char* existing_trials;
  // The enable value stands before the disable value, as in the arguments of ApplySwitchLists,
  // although the disable list is applied first.
  const char* enable;
  const char* disable;
  // Trials that exist after applying, as "name:group", with "*" in front
  // when active; before and after the queries.
  std::vector<std::string> trials_before;
  // Asked in this order, through one list.
  std::vector<Query> queries;
  std::vector<std::string> trials_after;
};

// "*name:group" / "name:group" for each trial of `names` that exists.
std::vector<std::string> DescribeTrials(const std::vector<std::string>& names) {
  std::vector<std::string> result;
  for (const std::string& name : names) {
    const Trial* trial = TrialRegistry::Find(name);
    // A name without a trial gives no line, so the comparison fails when an expected trial is
    // missing.
    if (trial == nullptr) continue;
    // Describing a trial must not activate it. Otherwise the case with an unread feature would end
    // with "*TUnread:G".
    result.push_back((TrialRegistry::IsActive(name) ? "*" : "") + name + ":" +
                     trial->group_name());
  }
  return result;
}

std::vector<std::string> TrialNamesOf(const DecisionCase& test_case) {
  std::vector<std::string> names;
  // Gathers the names of both lists without repeats, in order of first mention: "TStar:G" and
  // "*TStar:G" give one "TStar". The order matters, because the descriptions are compared in
  // sequence.
  for (const auto* list : {&test_case.trials_before, &test_case.trials_after}) {
    for (std::string name : *list) {
      if (name[0] == '*') name.erase(0, 1);
      // Keeps the text before the ':'. A description without one would make resize throw, as find
      // then returns npos.
      name.resize(name.find(':'));
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

// The duplicate case creates both TFirst and TSecond, as trials are made from every parsed entry,
// but Foo stays tied to TFirst, so reading it activates that one alone. In the starred cases Foo
// keeps its default, 0 or 1, and its trial still becomes active. In the case of names not trimmed
// before '<', the override is stored under "Foo " with a space, so Foo stays on and TUntrimmed
// stays inactive.
TEST(FeatureListTest, SwitchListsDecideFeaturesAndTrials) {
  // The parameter table outlives every case, so each case names trials of
  // its own.
  const DecisionCase kCases[] = {
      {"enable and disable", "", "Foo,Bar", "Foo", {}, {{"Foo", 0, false}, {"Bar", 0, true}}, {}},
      {"disable wins over a later enable", "", "Foo", "Foo,Bar",
       {}, {{"Foo", 1, false}, {"Bar", 1, false}, {"Other", 1, true}}, {}},
      {"names are case-sensitive", "", "foo", "", {}, {{"Foo", 0, false}, {"foo", 0, true}}, {}},
      {"whitespace around entries", "", " Foo , ,Bar ", "", {},
       {{"Foo", 0, true}, {"Bar", 0, true}}, {}},
      {"star keeps the default, ties the trial", "", "*Foo<TStar.G:k/v", "",
       {"TStar:G"}, {{"Foo", 0, false}}, {"*TStar:G"}},
      {"star with a default-on feature", "", "*Foo<TStarOn.G:k/v", "",
       {"TStarOn:G"}, {{"Foo", 1, true}}, {"*TStarOn:G"}},
      {"parameters without study or group", "", "Foo:k/v", "",
       {"StudyFoo:GroupFoo"}, {{"Foo", 0, true}}, {"*StudyFoo:GroupFoo"}},
      {"a group without parameters creates no trial", "", "Foo<TNoParams.G", "",
       {}, {{"Foo", 0, true}}, {}},
      {"a group without parameters ties an existing trial", "TExisting/X", "Foo<TExisting.G", "",
       {"TExisting:X"}, {{"Foo", 0, true}}, {"*TExisting:X"}},
      {"a malformed entry drops the whole enable list", "", "Foo,A.B.C,Baz:k/v", "Bar",
       {}, {{"Foo", 0, false}, {"Bar", 1, false}, {"Baz", 0, false}}, {}},
      {"an entry without a name drops the enable list", "", "Qux:k/v,:x/y", "",
       {}, {{"Qux", 0, false}}, {}},
      {"disable entry tied to a trial", "TDisable/G", "", "Foo<TDisable",
       {"TDisable:G"}, {{"Foo", 1, false}}, {"*TDisable:G"}},
      {"disable entry tied to a missing trial", "", "", "Foo<TMissing",
       {}, {{"Foo", 1, false}}, {}},
      {"the first duplicate decides", "", "Foo<TFirst.G:k/v,Foo<TSecond.G:x/y", "",
       {"TFirst:G", "TSecond:G"}, {{"Foo", 0, true}}, {"*TFirst:G", "TSecond:G"}},
      {"a starred disable entry beats the enable list", "", "Foo", "*Foo",
       {}, {{"Foo", 0, false}, {"Foo", 1, true}}, {}},
      {"disable names are not trimmed before '<'", "TUntrimmed/G", "", "Foo <TUntrimmed",
       {"TUntrimmed:G"}, {{"Foo", 1, true}}, {"TUntrimmed:G"}},
      {"an unread feature activates nothing", "", "Foo<TUnread.G:k/v", "",
       {"TUnread:G"}, {{"Bar", 0, false}}, {"TUnread:G"}},
  };
  for (const DecisionCase& test_case : kCases) {
    SCOPED_TRACE(test_case.label);
    // Made before the list is filled, and anew for each case, so a case sees the trials it made
    // itself.
    TrialRegistry registry;
    ASSERT_TRUE(TrialRegistry::CreateTrialsFromList(test_case.existing_trials, false));
    FeatureList list;
    list.ApplySwitchLists(test_case.enable, test_case.disable);
    EXPECT_TRUE(list.from_switches());
    EXPECT_FALSE(list.installed());
    const std::vector<std::string> names = TrialNamesOf(test_case);
    // Taken before the first query, when creation alone has not activated a trial, so no star is
    // expected here.
    EXPECT_THAT(DescribeTrials(names), ElementsAreArray(test_case.trials_before));
    for (const Query& query : test_case.queries) {
      // A new Feature starts with cache word 0, which matches no list's tag, so each query
      // searches the table. Two queries for Foo with different defaults thus do not affect each
      // other.
      const Feature feature = {query.name, query.default_state, 0};
      EXPECT_EQ(list.IsEnabledInList(feature), query.enabled) << query.name;
    }
    EXPECT_THAT(DescribeTrials(names), ElementsAreArray(test_case.trials_after));
  }
}

TEST(FeatureListTest, EnableEntriesGiveTheirTrialsParameters) {
  TrialRegistry registry;
  FeatureList list;
  // "%2F" is unescaped after the text has been split at its slashes, so the value of path becomes
  // "a/b" instead of adding another piece. The space before Bar is trimmed, and Bar gets the
  // default study and group.
  list.ApplySwitchLists("Foo<TParams.G:size/10/path/a%2Fb, Bar:mode/fast", "");
  TrialParamTable::Params params;
  ASSERT_TRUE(TrialParamTable::Instance().Lookup("TParams", "G", &params));
  EXPECT_EQ(params, (TrialParamTable::Params{{"path", "a/b"}, {"size", "10"}}));
  ASSERT_TRUE(TrialParamTable::Instance().Lookup("StudyBar", "GroupBar", &params));
  EXPECT_EQ(params, (TrialParamTable::Params{{"mode", "fast"}}));
  // Holds only if the trial existed when the override was added.
  EXPECT_EQ(list.FindOverride("Foo")->trial.get(), TrialRegistry::Find("TParams"));
}

TEST(FeatureListTest, WithoutARegistryOverridesStillApply) {
  // The premise of the test: registries of other tests must be gone by now.
  ASSERT_EQ(TrialRegistry::Current(), nullptr);
  FeatureList list;
  // Both entries name TNone, but without a registry no trial is made, so the overrides are stored
  // with a null trial and still decide.
  list.ApplySwitchLists("Foo<TNone.G:k/v", "Bar<TNone");
  const Feature foo = {"Foo", 0, 0};
  const Feature bar = {"Bar", 1, 0};
  EXPECT_TRUE(list.IsEnabledInList(foo));
  EXPECT_FALSE(list.IsEnabledInList(bar));
  EXPECT_EQ(list.FindOverride("Foo")->trial.get(), nullptr);
  TrialParamTable::Params params;
  // Parameters are skipped together with the trials, so the table has nothing for this group.
  EXPECT_FALSE(TrialParamTable::Instance().Lookup("TNone", "G", &params));
}

TEST(FeatureListTest, OverridesAreSortedBytewiseAndNeverChanged) {
  FeatureList list;
  list.AddOverride("b", kOverrideEnableFeature, nullptr);
  // Strings compare their bytes as unsigned, so 0xC3 sorts after the ASCII letters, just as "B"
  // (0x42) sorts before "a" (0x61).
  list.AddOverride("\xC3\xA9", kOverrideEnableFeature, nullptr);
  list.AddOverride("ab", kOverrideDisableFeature, nullptr);
  list.AddOverride("a", kOverrideEnableFeature, nullptr);
  list.AddOverride("B", kOverrideEnableFeature, nullptr);
  // Repeats do not change an entry: "a" stays enabled, and "*b" finds "b" taken and is dropped.
  // "*c" is a new name, so it is stored as "c" with state 0 instead of the enabled state passed
  // in.
  list.AddOverride("a", kOverrideDisableFeature, nullptr);
  list.AddOverride("*b", kOverrideDisableFeature, nullptr);
  list.AddOverride("*c", kOverrideEnableFeature, nullptr);
  std::vector<std::string> table;
  for (const FeatureOverride& entry : list.overrides()) {
    table.push_back(entry.name + "=" + std::to_string(entry.state));
  }
  EXPECT_THAT(table, ElementsAre("B=2", "a=2", "ab=1", "b=2", "c=0", "\xC3\xA9=2"));
  EXPECT_EQ(list.FindOverride("ab")->state, kOverrideDisableFeature);
  // Both searches stop at a neighbour, "abc" at "b" and the empty name at "B", and must report
  // null instead of that entry.
  EXPECT_EQ(list.FindOverride("abc"), nullptr);
  EXPECT_EQ(list.FindOverride(""), nullptr);
}

TEST(FeatureListTest, AnswersAreCachedPerList) {
  const Feature feature = {"Cached", 0, 0};
  FeatureList first;
  first.ApplySwitchLists("Cached", "");
  EXPECT_TRUE(first.IsEnabledInList(feature));
  // State 2, enabled, in the top byte and the list's tag in the low 16 bits.
  EXPECT_EQ(feature.cached_state.load(), (2u << 24) | first.cache_tag());

  // The cache answers for its own list without a lookup...
  feature.cached_state.store((1u << 24) | first.cache_tag());
  // The planted word says disabled while the table says enabled, so a false answer can come only
  // from the cache.
  EXPECT_FALSE(first.IsEnabledInList(feature));

  // ...and a new list, with a new tag, looks the feature up again.
  FeatureList second;
  second.ApplySwitchLists("Cached", "");
  EXPECT_NE(second.cache_tag(), first.cache_tag());
  EXPECT_TRUE(second.IsEnabledInList(feature));
  // The lookup overwrote the word, so the cache now belongs to the second list and the first would
  // have to search again.
  EXPECT_EQ(feature.cached_state.load(), (2u << 24) | second.cache_tag());
}

TEST(FeatureListTest, CacheTagsSkipZeroWhenTheyWrap) {
  // Tag 0 would match the cache word of features never read.
  const Feature unread = {"Unread", 0, 0};
  bool wrapped = false;
  uint16_t previous = FeatureList().cache_tag();
  // The loop makes 65536 lists, more than the 65535 tags other than 0, so the counter wraps
  // wherever it started. A tag smaller than the one before it marks the wrap.
  for (int i = 0; i < 0x10000; ++i) {
    FeatureList list;
    ASSERT_NE(list.cache_tag(), 0);
    wrapped |= list.cache_tag() < previous;
    previous = list.cache_tag();
  }
  EXPECT_TRUE(wrapped);
  FeatureList list;
  list.ApplySwitchLists("Unread", "");
  // A tag of 0 would match the unread cache word and answer with the default, which is off. True
  // shows that the table was searched.
  EXPECT_TRUE(list.IsEnabledInList(unread));
}

// What a child process that installs the list reports.
std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  // Trimming also removes a carriage return before the line break, and blank lines are dropped, so
  // the expectations hold bare text.
  for (std::string_view line : SplitTextViews(output, "\n", SplitTrimWhitespace, SplitNonEmptyPieces)) {
    lines.emplace_back(line);
  }
  return lines;
}

TEST(FeatureListProcessTest, AChildSeesTheDecisionsOfItsSwitches) {
  const test::ChildResult result = test::RunFixture(
      L"feature_list_fixture",
      L"switches \"--enable-features=Alpha,Gamma<T1.G1:k/v%2Fw,*Delta<T2.G2:x/y\" "
      L"--disable-features=Beta,NotReachedIsFatal --trials=T1,T2,T3 --params=T1.G1");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  // T1 and T2 are created by the parameters of Gamma and Delta and turn active once those features
  // are read. No switch names T3 as a study, so it stays missing. Delta has a star, so its 1 is
  // the default state, and "%2F" arrives as the slash in "v/w".
  EXPECT_THAT(Lines(result.output),
              ElementsAre("init=1", "trial T1=inactive G1", "trial T2=inactive G2",
                          "trial T3=missing", "Alpha=1", "Beta=0", "Gamma=1", "Delta=1",
                          "NotReachedIsFatal=0", "UseBoringSSLForRandBytes=0",
                          "trial T1=active G1", "trial T2=active G2", "trial T3=missing",
                          "param T1.G1 k=v/w", "again=0", "Alpha=1"));
}

TEST(FeatureListProcessTest, AMalformedEnableListIsDroppedInTheChild) {
  const test::ChildResult result = test::RunFixture(
      L"feature_list_fixture",
      L"switches --enable-features=Alpha,Gamma:k/v:w --disable-features=Beta --trials=StudyGamma");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  // The second ':' in Gamma's entry drops the whole enable list, so Alpha reads 0 although its own
  // entry is well formed, and StudyGamma is not created. NotReachedIsFatal is in neither list here
  // and shows its default, 1.
  EXPECT_THAT(Lines(result.output),
              ElementsAre("init=1", "trial StudyGamma=missing", "Alpha=0", "Beta=0", "Gamma=0",
                          "Delta=1", "NotReachedIsFatal=1", "UseBoringSSLForRandBytes=0",
                          "trial StudyGamma=missing", "again=0", "Alpha=0"));
}

TEST(FeatureListProcessTest, AFeatureReadBeforeInstallationStopsTheInstallation) {
  const test::ChildResult result = test::RunFixture(L"feature_list_fixture", L"early");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0xC000001Du) << result.output;  // the trap
  // The early read itself succeeds with the default, so "read=0" comes first; the stop follows at
  // the installation. The last key is false because no list was installed at the time of the read.
  EXPECT_THAT(Lines(result.output),
              ElementsAre("read=0", "crash key FeatureList-feature-accessed-too-early=Gamma",
                          "crash key FeatureList-early-access-allow-list=false"));
}

TEST(FeatureListProcessTest, UnreachableCodeIsFatalOnceTheListIsInstalled) {
  test::ChildResult result = test::RunFixture(L"feature_list_fixture", L"notreached");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0xC000001Du) << result.output;
  // NotReachedIsFatal is left at its default here, which is on, so the report is fatal.
  EXPECT_THAT(result.output,
              HasSubstr(":FATAL:check.cc(376)] Check failed: false. NOTREACHED log messages are "
                        "omitted in official builds. Sorry!"));
  // The child must not get past the report.
  EXPECT_THAT(result.output, Not(HasSubstr("continued")));

  result = test::RunFixture(L"feature_list_fixture",
                            L"notreached --disable-features=NotReachedIsFatal");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  // With the feature switched off the same check is logged as an error, and the child carries on
  // to a normal exit.
  EXPECT_THAT(result.output, HasSubstr(":ERROR:check.cc(376)] Check failed: false."));
  EXPECT_THAT(result.output, HasSubstr("continued"));
}

TEST(FeatureListProcessTest, InstallationFixesTheRandomSource) {
  test::ChildResult result = test::RunFixture(L"feature_list_fixture", L"random");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  // Whether bcryptprimitives gets loaded tells which source was chosen; UseBoringSSLForRandBytes
  // is off by default.
  EXPECT_THAT(Lines(result.output), ElementsAre("bcryptprimitives loaded: yes"));

  // Needs a process of its own, since a list made from switches is not replaced.
  result = test::RunFixture(L"feature_list_fixture",
                            L"random --enable-features=UseBoringSSLForRandBytes");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_THAT(Lines(result.output), ElementsAre("bcryptprimitives loaded: no"));
}

}  // namespace
}  // namespace base
