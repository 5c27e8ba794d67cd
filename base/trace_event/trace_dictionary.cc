/*
 * Writes the typed entries of a trace dictionary. Each Add method passes AddEntry a small lambda
 * that writes just the value field; AddEntry opens the nested entry and writes the key first. The
 * value's type is told by which field number is used, so each method must pair its field with the
 * matching append call.
 */
#include "base/trace_event/trace_dictionary.h"

namespace base::trace_event {

namespace {

// `write` runs before AppendNested's callback ends, as the entry is valid only there; this is why
// the lambdas may capture by reference.
template <typename Write>
void AddEntry(TracedProto& annotation, const char* key, Write&& write) {
  annotation.AppendNested(kDebugAnnotationDictionaryEntries, [&](TracedProto entry) {
    entry.AppendString(kDebugAnnotationName, key ? key : "");
    write(entry);
  });
}

}  // namespace

void TracedDictionary::AddString(const char* key, std::string_view value) {
  AddEntry(annotation_, key, [&](TracedProto entry) {
    entry.AppendString(kDebugAnnotationString, value);
  });
}

void TracedDictionary::AddInt(const char* key, int64_t value) {
  AddEntry(annotation_, key, [&](TracedProto entry) {
    entry.AppendSignedVarInt(kDebugAnnotationInt, value);
  });
}

void TracedDictionary::AddUint(const char* key, uint64_t value) {
  AddEntry(annotation_, key, [&](TracedProto entry) {
    entry.AppendVarInt(kDebugAnnotationUint, value);
  });
}

void TracedDictionary::AddBool(const char* key, bool value) {
  AddEntry(annotation_, key, [&](TracedProto entry) {
    entry.AppendBool(kDebugAnnotationBool, value);
  });
}

void TracedDictionary::AddDouble(const char* key, double value) {
  AddEntry(annotation_, key, [&](TracedProto entry) {
    entry.AppendDouble(kDebugAnnotationDouble, value);
  });
}

}  // namespace base::trace_event
