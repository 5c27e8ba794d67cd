/*
 * Pins the exact bytes and the returned flag of JsonWriter for scalars, doubles, containers,
 * binary values and the depth limit. Most tests walk a table of cases, build each Value, write it
 * through WriteJson and compare text and result separately, because a failed write still leaves
 * text behind. Small builders such as SmallDict, Blob and Nest supply the inputs. The expected
 * strings spell out every space and "\r\n", so a change of layout in the writer has to be matched
 * here.
 */
#include "base/json/json_writer.h"

#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "base/values.h"
#include "gtest/gtest.h"

namespace base {
namespace {

struct Written {
  std::string text;
  bool result;
};

// The defaults give the compact form with the largest permitted limit, so a test names only what
// it varies.
Written WriteJson(ValueConstView value, int32_t flags = 0,
                  uint64_t max_depth = kJsonWriterMaxDepth) {
  Written written;
  written.result = JsonWriter::WriteWithFlags(value, flags, &written.text, max_depth);
  return written;
}

// The writer looks only at the kind of a binary value, so the two bytes are arbitrary.
Value Blob() { return Value(ValueBlob{1, 2}); }

TEST(JsonWriterTest, Scalars) {
  struct Case {
    std::function<Value()> make;
    const char* json;
  };
  const Case kCases[] = {
      {[] { return Value(); }, "null"},
      {[] { return Value(true); }, "true"},
      {[] { return Value(false); }, "false"},
      {[] { return Value(0); }, "0"},
      {[] { return Value(-1); }, "-1"},
      {[] { return Value(std::numeric_limits<int32_t>::min()); }, "-2147483648"},
      {[] { return Value(std::numeric_limits<int32_t>::max()); }, "2147483647"},
      {[] { return Value(""); }, "\"\""},
      {[] { return Value("a<b\t"); }, "\"a\\u003Cb\\t\""},
      // Malformed text is replaced and does not fail the write.
      {[] { return Value("\xFF"); }, "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    const Value value = c.make();
    const Written compact = WriteJson(value);
    EXPECT_TRUE(compact.result);
    EXPECT_EQ(compact.text, c.json);
    const Written pretty = WriteJson(value, kJsonPretty);
    EXPECT_TRUE(pretty.result);
    // For a scalar the pretty form differs only by the final line break, which WriteWithFlags adds
    // after the value.
    EXPECT_EQ(pretty.text, std::string(c.json) + "\r\n");
  }
}

TEST(JsonWriterTest, Doubles) {
  struct Case {
    double value;
    const char* json;
    const char* integral;  // Under kJsonIntegralDoublesAsInts.
  };
  // The cases near 2^63 fix the edge of the integer form: doubles just below it are 1024 apart, so
  // 9223372036854774784 is the last one written as an integer, and 2^63 itself keeps its exponent.
  // The lower end, -2^63, is included. 1e12 has an exponent by default but becomes plain digits
  // under the flag, and -0.0 loses its sign there.
  const Case kCases[] = {
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "0"},
      {1.0, "1.0", "1"},
      {3.0, "3.0", "3"},
      {-3.0, "-3.0", "-3"},
      {3.5, "3.5", "3.5"},
      {0.5, "0.5", "0.5"},
      {-0.5, "-0.5", "-0.5"},
      {1e-6, "0.000001", "0.000001"},
      {1e-7, "1e-7", "1e-7"},
      {-1e-7, "-1e-7", "-1e-7"},
      {999999999999.0, "999999999999.0", "999999999999"},
      {1e12, "1e+12", "1000000000000"},
      {1e19, "1e+19", "1e+19"},
      {1e21, "1e+21", "1e+21"},
      {9223372036854774784.0, "9.223372036854775e+18", "9223372036854774784"},
      {9223372036854775808.0, "9.223372036854776e+18", "9.223372036854776e+18"},
      {-9223372036854775808.0, "-9.223372036854776e+18", "-9223372036854775808"},
      {5e-324, "5e-324", "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308",
       "1.7976931348623157e+308"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    const Value value(c.value);
    EXPECT_EQ(WriteJson(value).text, c.json);
    const Written integral = WriteJson(value, kJsonIntegralDoublesAsInts);
    EXPECT_TRUE(integral.result);
    EXPECT_EQ(integral.text, c.integral);
  }
}

// {"a": 1, "b": [true, "x"]}, built b first.
ValueDict SmallDict() {
  ValueDict dict;
  ValueList list;
  list.Append(Value(true));
  list.Append(Value("x"));
  // Setting "b" before "a" shows that the output order comes from the dictionary and not from
  // insertion.
  dict.SetList("b", std::move(list));
  dict.SetInt("a", 1);
  return dict;
}

// Nested dictionaries inside a list, empty containers at several levels.
ValueDict NestedDict() {
  ValueDict dict = SmallDict();
  ValueDict in_list;
  in_list.SetDict("d", ValueDict());
  in_list.Put("c", Value());
  ValueList list;
  list.Append(Value(true));
  list.Append(Value("x"));
  list.AppendDict(std::move(in_list));
  list.Append(Value(ValueList()));
  // Replaces the "b" list that SmallDict made; the expected text holds the key once, with the new
  // list.
  dict.SetList("b", std::move(list));
  ValueDict e;
  e.SetString("f", "g");
  dict.SetDict("e", std::move(e));
  dict.SetDict("h", ValueDict());
  return dict;
}

// A list at the top shows that lists add no indentation: the inner dictionary is written at level
// 0, so its entry gets three spaces and its closing brace none.
Value ListOfDict() {
  ValueList list;
  ValueDict dict;
  dict.SetInt("a", 1);
  list.AppendDict(std::move(dict));
  return Value(std::move(list));
}

TEST(JsonWriterTest, CompactAndPrettyForms) {
  struct Case {
    const char* name;
    std::function<Value()> make;
    const char* compact;
    const char* pretty;
  };
  // In "nested", the dictionary inside list "b" is written at level 1, the level the list
  // received. Its entries therefore start at 3 * 2 = 6 spaces and its closing brace at 3.
  const Case kCases[] = {
      {"small", [] { return Value(SmallDict()); },
       "{\"a\":1,\"b\":[true,\"x\"]}",
       "{\r\n"
       "   \"a\": 1,\r\n"
       "   \"b\": [ true, \"x\" ]\r\n"
       "}\r\n"},
      {"nested", [] { return Value(NestedDict()); },
       "{\"a\":1,\"b\":[true,\"x\",{\"c\":null,\"d\":{}},[]],\"e\":{\"f\":\"g\"},"
       "\"h\":{}}",
       "{\r\n"
       "   \"a\": 1,\r\n"
       "   \"b\": [ true, \"x\", {\r\n"
       "      \"c\": null,\r\n"
       "      \"d\": {\r\n"
       "      }\r\n"
       "   }, [  ] ],\r\n"
       "   \"e\": {\r\n"
       "      \"f\": \"g\"\r\n"
       "   },\r\n"
       "   \"h\": {\r\n"
       "   }\r\n"
       "}\r\n"},
      {"list of dict", ListOfDict, "[{\"a\":1}]",
       "[ {\r\n"
       "   \"a\": 1\r\n"
       "} ]\r\n"},
      {"empty dict", [] { return Value(ValueDict()); }, "{}", "{\r\n}\r\n"},
      {"empty list", [] { return Value(ValueList()); }, "[]", "[  ]\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Value value = c.make();
    const Written compact = WriteJson(value);
    EXPECT_TRUE(compact.result);
    EXPECT_EQ(compact.text, c.compact);
    const Written pretty = WriteJson(value, kJsonPretty);
    EXPECT_TRUE(pretty.result);
    EXPECT_EQ(pretty.text, c.pretty);
  }
}

TEST(JsonWriterTest, KeysAreEscapedAndViewsOverDictionariesWrite) {
  ValueDict dict;
  dict.SetString("<k\"", "v");
  // A lone lead byte is a sequence cut short. The key becomes U+FFFD, yet the write still returns
  // true, because the writer ignores the result of AppendJsonStringLiteral.
  dict.SetInt("\xC3", 1);
  std::string out;
  // The dictionary is passed as it is, without being wrapped in a Value first.
  EXPECT_TRUE(JsonWriter::Write(dict, &out, kJsonWriterMaxDepth));
  EXPECT_EQ(out, "{\"\\u003Ck\\\"\":\"v\",\"\xEF\xBF\xBD\":1}");
}

TEST(JsonWriterTest, BinaryValuesFailOrAreSkipped) {
  struct Case {
    const char* name;
    std::function<Value()> make;
    const char* kept;     // Without flags: the result is false.
    const char* skipped;  // Under kJsonSkipBinary: the result is true.
  };
  // In "list elements", the first blob writes nothing but still counts as an element, so 1 is
  // preceded by a comma; the second blob adds only its comma, giving "[,1,,2]". When skipped,
  // neither blob touches the separators. At top level both texts are empty and only the result
  // tells the two modes apart.
  const Case kCases[] = {
      {"top level", Blob, "", ""},
      {"first entry",
       [] {
         ValueDict d;
         d.Put("a", Blob());
         d.SetInt("b", 1);
         return Value(std::move(d));
       },
       "{\"a\":,\"b\":1}", "{\"b\":1}"},
      {"last entry",
       [] {
         ValueDict d;
         d.SetInt("a", 1);
         d.Put("b", Blob());
         return Value(std::move(d));
       },
       "{\"a\":1,\"b\":}", "{\"a\":1}"},
      {"nested entry",
       [] {
         ValueDict inner;
         inner.Put("x", Blob());
         ValueDict d;
         d.SetDict("a", std::move(inner));
         d.SetInt("b", 2);
         return Value(std::move(d));
       },
       "{\"a\":{\"x\":},\"b\":2}", "{\"a\":{},\"b\":2}"},
      {"list elements",
       [] {
         ValueList l;
         l.Append(Blob());
         l.Append(Value(1));
         l.Append(Blob());
         l.Append(Value(2));
         return Value(std::move(l));
       },
       "[,1,,2]", "[1,2]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Value value = c.make();
    const Written kept = WriteJson(value);
    EXPECT_FALSE(kept.result);
    EXPECT_EQ(kept.text, c.kept);
    const Written skipped = WriteJson(value, kJsonSkipBinary);
    EXPECT_TRUE(skipped.result);
    EXPECT_EQ(skipped.text, c.skipped);
  }

  // A dictionary whose only entry is skipped has no entry line.
  ValueDict only_binary;
  only_binary.Put("a", Blob());
  const Written pretty = WriteJson(only_binary, kJsonSkipBinary | kJsonPretty);
  EXPECT_TRUE(pretty.result);
  EXPECT_EQ(pretty.text, "{\r\n}\r\n");
}

// `levels` dictionaries, each holding the next under "k", the innermost
// empty; or lists, each holding the next.
Value Nest(int levels, bool lists) {
  // The recursion ends at one level, so levels must be at least 1.
  if (levels == 1) return lists ? Value(ValueList()) : Value(ValueDict());
  Value inner = Nest(levels - 1, lists);
  if (lists) {
    ValueList list;
    list.Append(std::move(inner));
    return Value(std::move(list));
  }
  ValueDict dict;
  dict.Put("k", std::move(inner));
  return Value(std::move(dict));
}

std::string Repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

TEST(JsonWriterTest, ContainersAtTheDepthLimitAreLeftOut) {
  struct Case {
    int levels;
    bool lists;
    uint64_t max_depth;
    std::string json;
    bool result;
  };
  // With limit 200 the 200th container is refused. For dictionaries this shows in the text: 199
  // keys are open and the innermost has no value. For lists the refused element leaves an empty
  // list, so 199 and 200 levels give the same text and only the result differs.
  const Case kCases[] = {
      {199, false, 200, Repeat("{\"k\":", 198) + "{}" + Repeat("}", 198), true},
      {200, false, 200, Repeat("{\"k\":", 199) + Repeat("}", 199), false},
      {199, true, 200, Repeat("[", 199) + Repeat("]", 199), true},
      {200, true, 200, Repeat("[", 199) + Repeat("]", 199), false},
      {1, false, 1, "", false},
      {2, false, 2, "{\"k\":}", false},
      {1, false, 0, "", false},
      {1, true, 0, "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.levels << (c.lists ? " lists" : " dicts")
                                    << ", limit " << c.max_depth);
    const Value value = Nest(c.levels, c.lists);
    const Written written = WriteJson(value, 0, c.max_depth);
    EXPECT_EQ(written.result, c.result);
    EXPECT_EQ(written.text, c.json);
  }

  // Lists and dictionaries count alike.
  ValueList list;
  // The outer list adds one to the count: 198 dictionaries make 199 open containers, under the
  // limit of 200, while 199 make 200 and fail.
  list.Append(Nest(198, false));
  EXPECT_TRUE(WriteJson(Value(std::move(list))).result);
  ValueList deeper;
  deeper.Append(Nest(199, false));
  EXPECT_FALSE(WriteJson(Value(std::move(deeper))).result);

  // A scalar needs no depth; an empty top-level container under pretty print
  // leaves only the final line break.
  EXPECT_EQ(WriteJson(Value(1), 0, 0).text, "1");
  const Written pretty = WriteJson(Nest(1, false), kJsonPretty, 0);
  EXPECT_FALSE(pretty.result);
  EXPECT_EQ(pretty.text, "\r\n");
}

TEST(JsonWriterTest, ReplacesTheOutputAndReservesRoom) {
  std::string out = "stale text";
  // A depth limit of 0 is enough here, since only dictionaries and lists are checked against it.
  EXPECT_TRUE(JsonWriter::Write(Value(2), &out, 0));
  EXPECT_EQ(out, "2");
  // Repeats the value of kInitialCapacity, which is local to json_writer.cc; the two must change
  // together.
  EXPECT_GE(out.capacity(), 1024u);
}

TEST(JsonWriterDeathTest, ADepthLimitAbove200Stops) {
  std::string out;
  // 201 is one above kJsonWriterMaxDepth. The value is a scalar, so the limit itself is refused
  // even when nothing nests. The statement runs in a child process, whose error output must
  // contain the given text.
  EXPECT_DEATH(JsonWriter::Write(Value(1), &out, 201), "Check failed");
}

}  // namespace
}  // namespace base
