/*
 * Writes a trace argument into a debug annotation, as proto when it can and as JSON text
 * otherwise, and adds its size to per-kind totals.
 */
#include "base/trace_event/value_trace_argument.h"

#include "base/check.h"
#include "base/trace_event/trace_dictionary.h"

namespace base::trace_event {

void TraceMemoryOverhead::Add(size_t kind, uint64_t allocated_bytes,
                              uint64_t resident_bytes) {
  CHECK(kind < kKindCount);
  Entry& entry = entries_[kind];
  entry.count += 1;
  entry.allocated_bytes += allocated_bytes;
  entry.resident_bytes += resident_bytes;
}

void ValueTraceArgument::AddToAnnotation(TracedProto debug_annotation) const {
  // An override that answers true must have written the whole value, because the JSON text is then
  // never asked for.
  if (AppendToProto(debug_annotation)) return;
  std::string json;
  AppendAsJson(&json);
  debug_annotation.AppendString(kDebugAnnotationLegacyJson, json);
}

bool ValueTraceArgument::AppendToProto(TracedProto /*message*/) const { return false; }

void ValueTraceArgument::EstimateMemoryOverhead(TraceMemoryOverhead* overhead) const {
  overhead->Add(TraceMemoryOverhead::kTraceArgumentKind, 8, 8);
}

}  // namespace base::trace_event
