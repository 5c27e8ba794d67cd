#include "base/vlog_table.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(MatchVmodulePatternTest, GlobWithBacktracking) {
  struct Case {
    const char* text;
    const char* pattern;
    bool matches;
  };
  const Case kCases[] = {
      {"abc", "a*c", true},
      {"ac", "a*c", true},
      {"ab", "a*c", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"", "", true},
      {"a", "", false},
      {"", "*", true},
      {"anything at all", "*", true},
      {"", "?", false},
      // The star retries after a partial match of what follows it.
      {"abxbc", "*b*c", true},
      {"aXbXbc", "a*bc", true},
      {"abcbd", "a*bc", false},
      {"xyzab", "*ab", true},
      {"abab", "*ab*ab", true},
      // Either separator matches either separator, but nothing else does.
      {"a\\b", "a/b", true},
      {"a/b", "a\\b", true},
      {"a/b", "a/b", true},
      {"a.b", "a/b", false},
      {"a/b", "a?b", true},
      // Case matters; a pattern must use the whole text.
      {"Foo", "foo", false},
      {"foobar", "foo", false},
      {"foo", "foobar", false},
      {"foo", "foo**", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(MatchVmodulePattern(c.text, c.pattern), c.matches)
        << "text \"" << c.text << "\" pattern \"" << c.pattern << "\"";
  }
}

TEST(VlogModuleNameTest, BaseNameWithoutExtensionAndInlineSuffix) {
  struct Case {
    const char* file;
    const char* module;
  };
  const Case kCases[] = {
      {"..\\..\\base\\foo.cc", "foo"},
      {"..\\..\\base\\foo-inl.h", "foo"},
      {"../../base/foo.h", "foo"},
      {"dir/x.tar.gz", "x.tar"},
      {"noext", "noext"},
      {"a\\b/c-inl", "c"},
      {"foo-INL.h", "foo-INL"},
      {"foo-inl-inl.h", "foo-inl"},
      {"..\\..\\base\\.h", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(VlogModuleName(c.file), c.module) << c.file;
  }
}

TEST(VlogTableTest, EntriesInOrderWithTheirMatchTargets) {
  int32_t min_log_level = 0;
  VlogTable table("", "foo=2,*/bar/*=3,a\\b=1,x=7y,=4", &min_log_level);
  ASSERT_EQ(table.entries().size(), 5u);
  EXPECT_EQ(table.entries()[0].pattern, "foo");
  EXPECT_EQ(table.entries()[0].level, 2);
  EXPECT_EQ(table.entries()[0].match_target, VmoduleEntry::kMatchModule);
  EXPECT_EQ(table.entries()[1].match_target, VmoduleEntry::kMatchFile);
  EXPECT_EQ(table.entries()[2].match_target, VmoduleEntry::kMatchFile);
  // A level that does not parse keeps what was read of it.
  EXPECT_EQ(table.entries()[3].level, 7);
  EXPECT_EQ(table.entries()[4].pattern, "");
  EXPECT_EQ(table.entries()[4].level, 4);
  EXPECT_EQ(min_log_level, 0);
}

TEST(VlogTableTest, LevelPerFile) {
  int32_t min_log_level = 0;
  VlogTable table("1", "foo=2,*/bar/*=3,bar/*=4,baz*=5,baz=6", &min_log_level);
  EXPECT_EQ(min_log_level, -1);
  struct Case {
    const char* file;
    int32_t level;
  };
  const Case kCases[] = {
      {"..\\..\\base\\foo.cc", 2},
      {"..\\..\\base\\foo-inl.h", 2},
      {"..\\..\\net\\foo.h", 2},
      // The key with a slash is matched against the whole path.
      {"..\\..\\net\\bar\\x.cc", 3},
      {"../../bar/x.cc", 3},
      // The first matching entry wins.
      {"..\\..\\base\\bazooka.cc", 5},
      {"..\\..\\base\\baz.cc", 5},
      // Everything else gets -(minimum log level).
      {"..\\..\\base\\foobar.cc", 1},
      {"..\\..\\base\\other.cc", 1},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(table.GetVlogLevel(c.file), c.level) << c.file;
  }
  // The table reads the minimum level when it is asked, not when built.
  min_log_level = -4;
  EXPECT_EQ(table.GetVlogLevel("..\\..\\base\\other.cc"), 4);
}

TEST(VlogTableTest, RelativeKeyWithoutLeadingStarMatchesNoPath) {
  int32_t min_log_level = 0;
  VlogTable table("", "bar/*=4", &min_log_level);
  EXPECT_EQ(table.GetVlogLevel("..\\..\\bar\\x.cc"), 0);
  EXPECT_EQ(table.GetVlogLevel("bar\\x.cc"), 4);
}

TEST(VlogTableTest, VerboseSwitchSetsTheMinimumLevelOnlyWhenItParses) {
  struct Case {
    const char* v;
    int32_t min_log_level;
  };
  const Case kCases[] = {
      {"2", -2}, {"0", 0}, {"-1", 1}, {"", 5}, {"2x", 5}, {" 2", 5},
  };
  for (const Case& c : kCases) {
    int32_t min_log_level = 5;
    VlogTable table(c.v, "", &min_log_level);
    EXPECT_EQ(min_log_level, c.min_log_level) << "v=\"" << c.v << "\"";
    EXPECT_EQ(table.GetVlogLevel("..\\..\\base\\x.cc"), -c.min_log_level);
  }
}

}  // namespace
}  // namespace base
