/*
 * Checks the parameter table and its text reader with a live registry behind them. Each test gets
 * a new registry, so no trial is active at its start, while associations stay in the table. One
 * test runs the reader over a list of texts, and the other calls the table directly before and
 * after a trial is activated.
 */
#include "base/metrics/trial_param_table.h"

#include <memory>
#include <string>

#include "base/metrics/trial.h"
#include "base/metrics/trial_registry.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::IsEmpty;
using Params = TrialParamTable::Params;

// The table lives for the whole process, so every case names trials of its
// own.
class TrialParamTableTest : public ::testing::Test {
 protected:
  // The new registry makes itself the current one; without it CreateTrial() would return null.
  void SetUp() override { registry_ = std::make_unique<TrialRegistry>(); }
  void TearDown() override { registry_.reset(); }

  static Params LookUp(const std::string& trial, const std::string& group) {
    Params params;
    // The marker tells a pair that was never stored from one stored with an empty set, as "P3.G:"
    // is.
    if (!TrialParamTable::Instance().Lookup(trial, group, &params)) params = {{"<none>", ""}};
    return params;
  }

  std::unique_ptr<TrialRegistry> registry_;
};

TEST_F(TrialParamTableTest, ParameterListsAreReadPieceByPiece) {
  struct Case {
    std::string text;
    bool result;
    // The pair this case's text names first, and what it holds afterwards.
    std::string trial;
    std::string group;
    Params params;
  };
  const Params kNone = {{"<none>", ""}};
  // P5 shows the split coming before the unescaping: "a%2Fb" stays one value. P7's "/v/k/" splits
  // into "", "v", "k" and "", so an empty key and an empty value are both kept. P11 has two colons
  // and so three parts. In P14 the empty middle piece ends the reading before P14.H is reached.
  const Case kCases[] = {
      {"P1.G:a/1/b/2", true, "P1", "G", {{"a", "1"}, {"b", "2"}}},
      {" P2 . G : a / 1 ", true, "P2", "G", {{"a", "1"}}},
      {"P3.G:", true, "P3", "G", {}},
      {"P4.G:k/first/k/last", true, "P4", "G", {{"k", "last"}}},
      {"P5.G:k/a%2Fb/%3A/%2E%2C", true, "P5", "G", {{":", ".,"}, {"k", "a/b"}}},
      {"P%2E6.G%3A:k/v", true, "P.6", "G:", {{"k", "v"}}},
      {"P7.G:/v/k/", true, "P7", "G", {{"", "v"}, {"k", ""}}},
      {"P8.G:a", false, "P8", "G", kNone},
      {"P9:k/v", false, "P9", "", kNone},
      {"P10.G.H:k/v", false, "P10", "G", kNone},
      {"P11.G:k/v:w", false, "P11", "G", kNone},
      // Stopped at the second piece: the first stays associated.
      {"P12.G:k/v,P12.G:x/y", false, "P12", "G", {{"k", "v"}}},
      {"P13.G:k/v,", false, "P13", "G", {{"k", "v"}}},
      {"P14.G:k/v,,P14.H:x/y", false, "P14", "H", kNone},
      {",P15.G:k/v", false, "P15", "G", kNone},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.text);
    EXPECT_EQ(AssociateParamsFromList(test_case.text, UnescapeParamText), test_case.result);
    EXPECT_EQ(LookUp(test_case.trial, test_case.group), test_case.params);
  }
  EXPECT_TRUE(AssociateParamsFromList("", UnescapeParamText));
}

TEST_F(TrialParamTableTest, AGroupGetsItsParametersOnceAndOnlyBeforeActivation) {
  EXPECT_TRUE(TrialParamTable::Instance().Associate("Once", "G", {{"k", "v"}}));
  // The refused call carries another value, so the later lookup can prove that the first one
  // stayed.
  EXPECT_FALSE(TrialParamTable::Instance().Associate("Once", "G", {{"k", "w"}}));
  EXPECT_TRUE(TrialParamTable::Instance().Associate("Once", "H", {}));
  EXPECT_EQ(LookUp("Once", "G"), (Params{{"k", "v"}}));
  EXPECT_THAT(LookUp("Once", "H"), IsEmpty());

  // A later text naming an associated pair fails at that piece.
  EXPECT_FALSE(AssociateParamsFromList("Once.G:x/y", UnescapeParamText));

  Trial* trial = TrialRegistry::CreateTrial("Active", "G", false);
  ASSERT_NE(trial, nullptr);
  // Creating the trial does not close the table to it; only activation does.
  EXPECT_TRUE(TrialParamTable::Instance().Associate("Active", "Before", {{"k", "v"}}));
  trial->MarkActive();
  EXPECT_FALSE(TrialParamTable::Instance().Associate("Active", "G", {{"k", "v"}}));
  // Activation refuses new parameters for the whole trial, even for a group it did not choose.
  EXPECT_FALSE(AssociateParamsFromList("Active.Other:k/v", UnescapeParamText));
  EXPECT_EQ(LookUp("Active", "G"), (Params{{"<none>", ""}}));
}

}  // namespace
}  // namespace base
