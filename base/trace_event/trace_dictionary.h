// TracedDictionary: a dictionary argument of a trace event, written as the
// dictionary entries of a debug annotation (each entry is itself an
// annotation with a name and a value). Objects that describe themselves in
// traces take one:
//
//   void SourceLocation::WriteIntoTrace(TracedDictionary& dict) const;
//
// Entries appear in the order they are added. A null string is written as
// the empty string. Valid only inside the fill callback it was made in.
#ifndef BASE_TRACE_EVENT_TRACE_DICTIONARY_H_
#define BASE_TRACE_EVENT_TRACE_DICTIONARY_H_

#include <cstdint>
#include <string_view>

#include "base/trace_event/traced_proto.h"

namespace base::trace_event {

// Fields of a debug annotation.
inline constexpr uint32_t kDebugAnnotationBool = 2;
inline constexpr uint32_t kDebugAnnotationUint = 3;
inline constexpr uint32_t kDebugAnnotationInt = 4;
inline constexpr uint32_t kDebugAnnotationDouble = 5;
inline constexpr uint32_t kDebugAnnotationString = 6;
inline constexpr uint32_t kDebugAnnotationPointer = 7;
inline constexpr uint32_t kDebugAnnotationLegacyJson = 9;
inline constexpr uint32_t kDebugAnnotationName = 10;
inline constexpr uint32_t kDebugAnnotationDictionaryEntries = 11;

class TracedDictionary {
 public:
  // `annotation` is the debug annotation whose value this dictionary is.
  explicit TracedDictionary(TracedProto annotation) : annotation_(annotation) {}

  void AddString(const char* key, std::string_view value);
  void AddInt(const char* key, int64_t value);
  void AddUint(const char* key, uint64_t value);
  void AddBool(const char* key, bool value);
  void AddDouble(const char* key, double value);

  // A nested dictionary, filled by `fill`(TracedDictionary&).
  template <typename Fill>
  void AddDictionary(const char* key, Fill&& fill) {
    annotation_.AppendNested(kDebugAnnotationDictionaryEntries, [&](TracedProto entry) {
      entry.AppendString(kDebugAnnotationName, key ? key : "");
      TracedDictionary nested(entry);
      fill(nested);
    });
  }

 private:
  TracedProto annotation_;
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_TRACE_DICTIONARY_H_
