/*
 * Turns a Value tree into JSON text by appending to one caller-owned string during the walk.
 * WriteWithFlags clears the string, builds a short-lived writer and starts BuildJsonString, which
 * writes scalars itself and hands dictionaries and lists to WriteDict and WriteList; those call it
 * back for their contents. Two counters travel separately: stack_depth_ counts open containers of
 * both kinds for the depth limit, while level grows only through dictionaries and serves
 * indentation. A failure makes the final result false but does not stop the walk.
 */
#include "base/json/json_writer.h"

#include <cmath>

#include "absl/base/internal/raw_logging.h"
#include "base/check.h"
#include "base/json/string_escape.h"
#include "base/strings/string_number_conversions.h"

namespace base {

namespace {

constexpr char kLineBreak[] = "\r\n";
constexpr uint64_t kIndentWidth = 3;

// The largest double below 2^63; every whole double from -2^63 up to it
// converts to int64 exactly.
constexpr double kLargestInt64Double = 9223372036854774784.0;
constexpr double kSmallestInt64Double = -9223372036854775808.0;

// Text is reserved once per write for the typical snapshot.
constexpr size_t kInitialCapacity = 1024;

}  // namespace

bool JsonWriter::Write(ValueConstView value, std::string* out,
                       uint64_t max_depth) {
  return WriteWithFlags(value, 0, out, max_depth);
}

bool JsonWriter::WriteWithFlags(ValueConstView value, int32_t flags,
                                std::string* out, uint64_t max_depth) {
  out->clear();
  if (out->capacity() < kInitialCapacity) out->reserve(kInitialCapacity);
  JsonWriter writer(flags, out, max_depth);
  // The limit bounds the mutual recursion of BuildJsonString, WriteDict and WriteList, and with it
  // their use of the thread's stack.
  CHECK(max_depth <= kJsonWriterMaxDepth);
  const bool result = writer.BuildJsonString(value, 0);
  if (writer.pretty_print_) out->append(kLineBreak);
  return result;
}

JsonWriter::JsonWriter(int32_t flags, std::string* out, uint64_t max_depth)
    : skip_binary_values_((flags & kJsonSkipBinary) != 0),
      integral_doubles_as_ints_((flags & kJsonIntegralDoublesAsInts) != 0),
      pretty_print_((flags & kJsonPretty) != 0),
      out_(out),
      max_depth_(max_depth) {}

bool JsonWriter::BuildJsonString(ValueConstView value, uint64_t level) {
  switch (value.kind()) {
    case ValueKind::kNone:
      out_->append("null");
      return true;
    case ValueKind::kBool:
      out_->append(value.GetBool() ? "true" : "false");
      return true;
    case ValueKind::kInt:
      out_->append(IntToString(value.GetInt()));
      return true;
    case ValueKind::kDouble:
      AppendDouble(value.GetDouble());
      return true;
    case ValueKind::kString:
      // Malformed UTF-8 has been replaced; the text is still valid JSON.
      AppendJsonStringLiteral(value.GetString(), /*put_in_quotes=*/true, out_);
      return true;
    case ValueKind::kBinary:
      // With the flag on, only a top-level binary value gets here, since WriteDict and WriteList
      // pass over theirs first; it counts as written and leaves no text.
      return skip_binary_values_;
    case ValueKind::kDict:
      return WriteDict(value.GetDict(), level);
    case ValueKind::kList:
      return WriteList(value.GetList(), level);
  }
  ABSL_RAW_LOG(FATAL, "Bad variant access: Value of kind %llu",
               static_cast<unsigned long long>(value.kind()));
  ImmediateCrash();
}

void JsonWriter::AppendDouble(double value) {
  // The range test must come before the cast, because converting a double outside int64 is
  // undefined. NaN fails the equality and the infinities fail the bounds. -0.0 passes and loses
  // its sign, giving "0".
  if (integral_doubles_as_ints_ && value == std::floor(value) &&
      value >= kSmallestInt64Double && value <= kLargestInt64Double) {
    out_->append(Int64ToString(static_cast<int64_t>(value)));
    return;
  }
  std::string text = DoubleToString(value);
  // Keep the number a double for readers that tell the two apart.
  if (text.find_first_of(".eE") == std::string::npos) text.append(".0");
  // A bare leading point is not JSON.
  if (!text.empty() && text[0] == '.') {
    text.insert(0, 1, '0');
  } else if (text.size() >= 2 && text[0] == '-' && text[1] == '.') {
    text.insert(1, 1, '0');
  }
  out_->append(text);
}

bool JsonWriter::WriteDict(const ValueDict& dict, uint64_t level) {
  ++stack_depth_;
  // The container being entered is already counted, so a limit of 2 admits the outer one (1 >= 2
  // is false) and refuses one inside it. The decrement on refusal keeps the count right for later
  // siblings.
  if (stack_depth_ >= max_depth_) {
    --stack_depth_;
    return false;
  }
  out_->push_back('{');
  if (pretty_print_) out_->append(kLineBreak);

  bool result = true;
  bool first = true;
  for (const auto& [key, value] : dict) {
    // Skipping has to precede the comma and the key and leave first untouched, or a skipped
    // leading entry would cause a stray comma.
    if (skip_binary_values_ && value.kind() == ValueKind::kBinary) continue;
    if (!first) {
      out_->push_back(',');
      if (pretty_print_) out_->append(kLineBreak);
    }
    first = false;
    if (pretty_print_) Indent(level + 1);
    AppendJsonStringLiteral(key, /*put_in_quotes=*/true, out_);
    out_->push_back(':');
    if (pretty_print_) out_->push_back(' ');
    // A failed value leaves its key in the text; the others still follow.
    if (!BuildJsonString(ValueConstView(value), level + 1)) result = false;
  }

  if (pretty_print_) {
    // An empty dictionary already has its line break from after the opening brace; another would
    // add a blank line.
    if (!first) out_->append(kLineBreak);
    Indent(level);
  }
  out_->push_back('}');
  --stack_depth_;
  return result;
}

bool JsonWriter::WriteList(const ValueList& list, uint64_t level) {
  ++stack_depth_;
  if (stack_depth_ >= max_depth_) {
    --stack_depth_;
    return false;
  }
  out_->push_back('[');
  if (pretty_print_) out_->push_back(' ');

  bool result = true;
  bool first = true;
  for (const Value& value : list) {
    if (skip_binary_values_ && value.kind() == ValueKind::kBinary) continue;
    if (!first) {
      out_->push_back(',');
      if (pretty_print_) out_->push_back(' ');
    }
    first = false;
    // Elements stay at the list's own indentation level.
    if (!BuildJsonString(ValueConstView(value), level)) result = false;
  }

  // Together with the space after the opening bracket this gives an empty list two spaces.
  if (pretty_print_) out_->push_back(' ');
  out_->push_back(']');
  --stack_depth_;
  return result;
}

void JsonWriter::Indent(uint64_t level) {
  out_->append(static_cast<size_t>(kIndentWidth * level), ' ');
}

}  // namespace base
