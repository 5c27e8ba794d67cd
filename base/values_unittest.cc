/*
 * Checks dictionaries, lists, Values and views against expected results, with death tests for the
 * reads and steps that must stop the process. Ownership is judged by address: a buffer taken over
 * keeps its data pointer, and a stored Value keeps its place while its dictionary grows. Freed
 * memory is judged by the process's committed bytes. Each death test runs its statement in a child
 * process, so a stop or a corrupted Value there does not disturb the tests that follow.
 */
#include "base/values.h"

#include <windows.h>

#include <psapi.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::ElementsAreArray;

std::vector<std::string> KeysOf(const ValueDict& dict) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict) keys.push_back(key);
  return keys;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search resumes one character after each hit, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(ValueDictTest, IteratesInBytewiseKeyOrderWhateverTheInsertionOrder) {
  // Bytes compare unsigned; on a common prefix the shorter key comes first,
  // and an embedded NUL is an ordinary byte.
  const std::vector<std::string> kSorted = {
      "", "B", "a", std::string("a\0b", 3), "ab", "b", "\x7F", "\x80",
      "\xC3\xA9", "\xFF"};
  // The numbers index the sorted table, so each one is also the position expected of its key. The
  // table gives its NUL key an explicit length of 3, because a plain literal would end at the NUL.
  const std::vector<std::vector<size_t>> kInsertionOrders = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
      {9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
      {4, 9, 0, 7, 2, 3, 8, 1, 6, 5},
  };
  for (const auto& order : kInsertionOrders) {
    ValueDict dict;
    for (size_t index : order) {
      dict.SetInt(kSorted[index], static_cast<int32_t>(index));
    }
    EXPECT_THAT(KeysOf(dict), ElementsAreArray(kSorted));
    int32_t expected = 0;
    // Reading 0 to 9 in turn shows that each value moved together with its key when entries
    // shifted.
    for (const auto& [key, value] : dict) EXPECT_EQ(value.GetInt(), expected++);
  }
}

TEST(ValueDictTest, SettingAKeyAgainReplacesTheValueInPlace) {
  ValueDict dict;
  dict.SetInt("a", 1);
  dict.SetInt("k", 2);
  dict.SetInt("z", 3);
  // This pointer is good until "k" is set again below, which destroys the Value it names.
  Value* const replaced = dict.SetString("k", "two");
  ASSERT_EQ(replaced->kind(), ValueKind::kString);

  EXPECT_EQ(dict.size(), 3u);
  EXPECT_THAT(KeysOf(dict), ElementsAreArray({"a", "k", "z"}));
  EXPECT_EQ(dict.LookupString("k"), &replaced->GetString());
  EXPECT_EQ(*dict.LookupString("k"), "two");

  // Another kind may replace it again.
  ValueDict inner;
  inner.SetBool("b", true);
  Value* const dict_value = dict.SetDict("k", std::move(inner));
  EXPECT_EQ(dict.LookupString("k"), nullptr);
  EXPECT_EQ(dict_value->GetDict().size(), 1u);
  EXPECT_THAT(KeysOf(dict), ElementsAreArray({"a", "k", "z"}));
}

TEST(ValueDictTest, StoredValuesStayPutWhileTheDictionaryGrows) {
  ValueDict dict;
  Value* const middle = dict.SetString("m", "kept");
  // Odd numbers give "a" keys that push "m" back, 150 of them, and even numbers give "z" keys
  // behind it. The number in each key keeps them distinct, so 300 keys and "m" make 301 entries.
  for (int i = 0; i < 300; ++i) {
    // Keys on both sides of "m", so that entries shift and the vector
    // reallocates several times.
    dict.SetInt((i % 2 ? "a" : "z") + std::to_string(i), i);
  }
  EXPECT_EQ(dict.size(), 301u);
  EXPECT_EQ(dict.LookupString("m"), &middle->GetString());
  EXPECT_EQ(middle->GetString(), "kept");
}

TEST(ValueDictTest, LookupStringFindsOnlyExactKeysHoldingStrings) {
  ValueDict dict;
  dict.SetString("name", "queue");
  dict.SetString("empty", "");
  dict.SetInt("count", 4);
  dict.SetList("list", ValueList());
  struct Case {
    const char* key;
    const char* found;  // Null when the lookup must fail.
  };
  // The stored keys sort as count, empty, list, name. "nam" lands on name at index 3 and fails the
  // equality test, "names" lands on 4, the size, and both "" and "Name" land on count at index 0,
  // since an upper-case letter sorts before a lower-case one.
  const Case kCases[] = {
      {"name", "queue"}, {"empty", ""},  {"count", nullptr}, {"list", nullptr},
      {"nam", nullptr},  {"names", nullptr}, {"", nullptr},  {"Name", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    const std::string* found = dict.LookupString(c.key);
    if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, c.found);
    }
  }
  EXPECT_EQ(ValueDict().LookupString("name"), nullptr);
}

TEST(ValueDictTest, NonFiniteDoublesAreStoredAsZeroWithOneReportEach) {
  const std::string kReport =
      "values.cc(221)] NOTREACHED hit. Non-finite (i.e. NaN or "
      "positive/negative infinity) values cannot be represented in JSON";
  struct Case {
    double value;
    double stored;
    bool reported;
  };
  // 5e-324 is the smallest positive double, a subnormal, and must pass unchanged like the largest
  // one.
  const Case kCases[] = {
      {std::numeric_limits<double>::quiet_NaN(), 0.0, true},
      {std::numeric_limits<double>::infinity(), 0.0, true},
      {-std::numeric_limits<double>::infinity(), 0.0, true},
      {-0.0, -0.0, false},
      {0.0, 0.0, false},
      {5e-324, 5e-324, false},
      {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
       false},
      {-1.5, -1.5, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.value);
    ValueDict dict;
    // The capture surrounds only the store, so the output holds what SetDouble itself reported.
    testing::internal::CaptureStderr();
    const double stored = dict.SetDouble("d", c.value)->GetDouble();
    const std::string output = testing::internal::GetCapturedStderr();
    // Bit for bit, so that -0.0 and 0.0 differ.
    EXPECT_EQ(std::memcmp(&stored, &c.stored, sizeof(double)), 0) << stored;
    if (c.reported) {
      // Exactly one, although the number is moved into a heap Value after the check: copying a
      // DoubleStorage does not check again.
      EXPECT_EQ(CountOf(output, kReport), 1u) << output;
      EXPECT_NE(output.find(":ERROR:"), std::string::npos) << output;
    } else {
      EXPECT_EQ(output, "");
    }
  }
}

TEST(ValueDictTest, SetCStringCopiesTheText) {
  char text[] = "abc";
  ValueDict dict;
  dict.SetCString("k", text);
  text[0] = 'x';
  EXPECT_EQ(*dict.LookupString("k"), "abc");
}

TEST(ValueDictDeathTest, SetCStringOfNullStops) {
  ValueDict dict;
  EXPECT_DEATH(dict.SetCString("k", nullptr), "Check failed");
}

TEST(ValueTest, OwnedStringsAndBytesAreTakenOverNotCopied) {
  // 200 characters exceed the inline buffer of std::string, so the text lies on the heap and a
  // move can pass the buffer on; a short text would be copied and its address would differ.
  std::string text(200, 's');
  const char* const characters = text.data();
  ValueDict dict;
  Value* const stored = dict.SetString("k", std::move(text));
  EXPECT_EQ(stored->GetString().data(), characters);

  ValueBlob bytes(200, 0xAB);
  const uint8_t* const data = bytes.data();
  Value* const blob = dict.Put("b", Value(std::move(bytes)));
  EXPECT_EQ(blob->GetBlob().data(), data);
  EXPECT_EQ(blob->GetBlob().size(), 200u);
}

TEST(ValueTest, MovedFromValuesKeepTheirKindWithAnEmptyPayload) {
  Value string_value(std::string(100, 'x'));
  Value moved_string(std::move(string_value));
  EXPECT_EQ(moved_string.GetString(), std::string(100, 'x'));
  EXPECT_EQ(string_value.kind(), ValueKind::kString);
  EXPECT_EQ(string_value.GetString(), "");

  Value blob_value(ValueBlob{1, 2, 3});
  Value moved_blob(std::move(blob_value));
  EXPECT_EQ(moved_blob.GetBlob(), (ValueBlob{1, 2, 3}));
  EXPECT_EQ(blob_value.kind(), ValueKind::kBinary);
  EXPECT_TRUE(blob_value.GetBlob().empty());

  ValueDict dict;
  dict.SetInt("a", 1);
  Value dict_value(std::move(dict));
  EXPECT_TRUE(dict.empty());
  Value moved_dict(std::move(dict_value));
  EXPECT_EQ(moved_dict.GetDict().size(), 1u);
  EXPECT_EQ(dict_value.kind(), ValueKind::kDict);
  EXPECT_TRUE(dict_value.GetDict().empty());

  ValueList list;
  list.Append(Value(true));
  Value list_value(std::move(list));
  EXPECT_TRUE(list.empty());
  Value moved_list(std::move(list_value));
  EXPECT_EQ(moved_list.GetList().size(), 1u);
  EXPECT_EQ(list_value.kind(), ValueKind::kList);
  EXPECT_TRUE(list_value.GetList().empty());

  // Scalars are copied; the source keeps its value.
  Value int_value(7);
  Value moved_int(std::move(int_value));
  EXPECT_EQ(moved_int.GetInt(), 7);
  EXPECT_EQ(int_value.GetInt(), 7);
  Value double_value(2.5);
  Value moved_double(std::move(double_value));
  EXPECT_EQ(moved_double.GetDouble(), 2.5);
  Value none;
  Value moved_none(std::move(none));
  EXPECT_TRUE(moved_none.is_none());
}

TEST(ValueListTest, AppendedValuesSurviveGrowthInOrder) {
  ValueList list;
  for (int32_t i = 0; i < 100; ++i) {
    ValueDict dict;
    dict.SetInt("i", i);
    dict.SetString("s", std::string(40, static_cast<char>('a' + i % 26)));
    list.AppendDict(std::move(dict));
    // A string follows the dicts numbered 0, 10, up to 90, so 10 strings join 100 dicts for the
    // 110 elements expected below.
    if (i % 10 == 0) list.Append(Value(std::to_string(i)));
  }
  ASSERT_EQ(list.size(), 110u);
  int32_t next_dict = 0;
  int32_t next_string = 0;
  for (const Value& value : list) {
    if (value.kind() == ValueKind::kString) {
      EXPECT_EQ(value.GetString(), std::to_string(next_string));
      next_string += 10;
      continue;
    }
    const ValueDict& dict = value.GetDict();
    // Letters repeat every 26 dicts: number 27 holds forty b's.
    EXPECT_EQ(*dict.LookupString("s"),
              std::string(40, static_cast<char>('a' + next_dict % 26)));
    ++next_dict;
  }
  EXPECT_EQ(next_dict, 100);
}

TEST(ValueListDeathTest, IteratorsStayInsideTheirList) {
  ValueList list;
  list.Append(Value(1));
  ValueList other;
  other.Append(Value(2));
  EXPECT_DEATH(*list.end(), "Check failed");
  // The first step from 0 to 1 reaches end() and is allowed; the second one stops.
  EXPECT_DEATH(
      {
        auto it = list.begin();
        ++it;
        ++it;
      },
      "Check failed");
  // Both iterators are at index 0, so it is the difference of lists that stops the comparison.
  EXPECT_DEATH((void)(list.begin() == other.begin()), "Check failed");
  EXPECT_DEATH(*ValueList().begin(), "Check failed");
}

// Private bytes of the process.
size_t CommittedBytes() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  EXPECT_TRUE(K32GetProcessMemoryInfo(GetCurrentProcess(), &counters,
                                      sizeof(counters)));
  return counters.PagefileUsage;
}

// About 1 MiB in strings spread over nested dictionaries and lists.
ValueDict BuildNestedDict(int depth) {
  ValueDict dict;
  dict.SetString("text", std::string(1 << 14, 't'));
  ValueList list;
  for (int i = 0; i < 4; ++i) {
    ValueDict element;
    element.SetString("text", std::string(1 << 14, 'e'));
    list.AppendDict(std::move(element));
  }
  list.Append(Value(ValueBlob(1 << 14, 0x42)));
  dict.SetList("list", std::move(list));
  // Each level holds six payloads of 16 KiB: one text, four list texts and one blob, 96 KiB in
  // all. Depth 10 therefore gives 960 KiB, and the recursion ends at depth 1.
  if (depth > 1) dict.SetDict("child", BuildNestedDict(depth - 1));
  return dict;
}

TEST(ValueTest, DestroyingANestedDictionaryFreesEveryLevel) {
  // A leak of any level would keep about 300 MiB committed.
  BuildNestedDict(10);
  // The measurement starts after one build and release, so heap growth from the first use is not
  // counted.
  const size_t before = CommittedBytes();
  for (int i = 0; i < 300; ++i) {
    Value value(BuildNestedDict(10));
  }
  const size_t after = CommittedBytes();
  // Keeping all 300 builds would add 300 times 960 KiB, about 281 MiB; the 64 MiB allowance leaves
  // room for ordinary heap growth.
  EXPECT_LT(after, before + (64u << 20)) << before << " -> " << after;
}

TEST(ValueConstViewTest, ViewsCopyScalarsAndPointAtStoredPayloads) {
  ValueDict dict;
  const Value* const flag = dict.SetBool("bool", true);
  const Value* const number = dict.SetInt("int", -5);
  const Value* const real = dict.SetDouble("double", 0.25);
  const Value* const text = dict.SetString("string", "chars");
  const Value* const blob = dict.Put("binary", Value(ValueBlob{9}));
  const Value* const inner = dict.SetDict("dict", ValueDict());
  const Value* const list = dict.SetList("list", ValueList());
  const Value none;

  EXPECT_EQ(ValueConstView(none).kind(), ValueKind::kNone);
  EXPECT_EQ(ValueConstView(*flag).GetBool(), true);
  EXPECT_EQ(ValueConstView(*number).GetInt(), -5);
  EXPECT_EQ(ValueConstView(*real).GetDouble(), 0.25);
  // The temporary view is gone after this statement, but the string_view points at characters
  // owned by the dictionary.
  const std::string_view chars = ValueConstView(*text).GetString();
  EXPECT_EQ(chars.data(), text->GetString().data());
  EXPECT_EQ(chars.size(), 5u);
  EXPECT_EQ(&ValueConstView(*blob).GetBlob(), &blob->GetBlob());
  EXPECT_EQ(&ValueConstView(*inner).GetDict(), &inner->GetDict());
  EXPECT_EQ(&ValueConstView(*list).GetList(), &list->GetList());

  // A view straight over a dictionary that no Value holds.
  const ValueConstView direct(dict);
  EXPECT_EQ(direct.kind(), ValueKind::kDict);
  EXPECT_EQ(&direct.GetDict(), &dict);
}

TEST(ValueConstViewDeathTest, ReadingTheWrongKindStops) {
  const Value number(3);
  // An int is not turned into text, and below a none Value is not read as false.
  EXPECT_DEATH(ValueConstView(number).GetString(), "Bad variant access");
  EXPECT_DEATH(number.GetDict(), "Bad variant access");
  EXPECT_DEATH(Value().GetBool(), "Bad variant access");
}

TEST(ValueConstViewDeathTest, AKindWordOutsideTheKindsStops) {
  // Here 8 is the first number past kList. It is written over the last eight bytes of the Value,
  // so the test depends on kind_ staying the last member. The view's constructor stops before the
  // Value's destructor can meet the same bad kind.
  EXPECT_DEATH(
      {
        Value value;
        // The kind word follows the payload.
        const uint64_t corrupt = 8;
        std::memcpy(reinterpret_cast<char*>(&value) + sizeof(Value) -
                        sizeof(corrupt),
                    &corrupt, sizeof(corrupt));
        ValueConstView view(value);
      },
      "Bad variant access: Value of kind 8");
}

}  // namespace
}  // namespace base
