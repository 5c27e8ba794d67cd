// JsonWriter: the JSON text of a Value.
//
//   std::string json;
//   if (!JsonWriter::Write(ValueConstView(dict), &json, kJsonWriterMaxDepth))
//     ...  // Some value could not be written; `json` holds what could.
//
// The compact form has no spaces or line breaks. With kJsonPretty every
// dictionary entry goes on a line of its own ("\r\n" line breaks), indented
// by three spaces per dictionary level, with a space after each colon; list
// elements stay on one line, separated by ", " and enclosed as "[ ... ]",
// and a list adds no indentation level. Pretty text ends with "\r\n".
//
// Keys come out in the dictionary's bytewise order. Strings and keys are
// escaped by AppendJsonStringLiteral; malformed UTF-8 becomes U+FFFD and
// does not fail the write. Doubles are written in their shortest round-trip
// form and always read back as doubles: "1.0", "0.5", "-0.0", "1e+21".
//
// The result is false when a value could not be written: a binary value
// (unless kJsonSkipBinary leaves it out together with its key), or a
// dictionary or list nested as deep as the depth limit, of which nothing is
// written. The text is then not valid JSON: a key and colon, or a separating
// comma, stay without their value. A depth limit above kJsonWriterMaxDepth
// stops the process.
//
// A write runs on the calling thread and keeps its state for the call only;
// the Value must not change meanwhile.
#ifndef BASE_JSON_JSON_WRITER_H_
#define BASE_JSON_JSON_WRITER_H_

#include <cstdint>
#include <string>

#include "base/allocator/guarded_ptr.h"
#include "base/values.h"

namespace base {

// Flags of JsonWriter::WriteWithFlags, a bit set.
// Binary values, and the entries and elements holding them, are left out.
inline constexpr int32_t kJsonSkipBinary = 1;
// A whole double within the int64 range is written as an integer.
inline constexpr int32_t kJsonIntegralDoublesAsInts = 2;
// Line breaks, indentation and spaces (see above).
inline constexpr int32_t kJsonPretty = 4;

// The largest depth limit a caller may pass.
inline constexpr uint64_t kJsonWriterMaxDepth = 200;

class JsonWriter {
 public:
  // WriteWithFlags with no flags.
  static bool Write(ValueConstView value, std::string* out, uint64_t max_depth);

  // Replaces the contents of `out` with the JSON text of `value`. Dictionaries
  // and lists may be nested up to `max_depth` - 1 levels deep; a dictionary
  // or list at depth `max_depth` is not written. Returns true when every
  // value could be written.
  static bool WriteWithFlags(ValueConstView value, int32_t flags,
                             std::string* out, uint64_t max_depth);

 private:
  JsonWriter(int32_t flags, std::string* out, uint64_t max_depth);

  // Writes one value; `level` is the indentation level of pretty text.
  bool BuildJsonString(ValueConstView value, uint64_t level);
  void AppendDouble(double value);
  bool WriteDict(const ValueDict& dict, uint64_t level);
  bool WriteList(const ValueList& list, uint64_t level);
  void Indent(uint64_t level);

  bool skip_binary_values_;
  bool integral_doubles_as_ints_;
  bool pretty_print_;
  GuardedPtr<std::string> out_;
  uint64_t max_depth_;
  // Dictionaries and lists currently open.
  uint64_t stack_depth_ = 0;
};

}  // namespace base

#endif  // BASE_JSON_JSON_WRITER_H_
