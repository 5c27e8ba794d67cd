// ValueTraceArgument: a trace argument that describes itself as JSON text,
// such as a dictionary Value carried by a snapshot event.
//
//   class SnapshotArgument : public ValueTraceArgument {
//     void AppendAsJson(std::string* out) const override { ... }
//   };
//   ctx.AddDebugAnnotation("snapshot", argument);
//
// An argument is first asked to write itself in proto form; no argument of
// this library does (AppendToProto answers false), so its JSON text is
// written into the debug annotation's legacy JSON field. Arguments are used
// by the thread that writes the event.
#ifndef BASE_TRACE_EVENT_VALUE_TRACE_ARGUMENT_H_
#define BASE_TRACE_EVENT_VALUE_TRACE_ARGUMENT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/trace_event/traced_proto.h"

namespace base::trace_event {

// Per object kind: how many objects and how many bytes they hold.
class TraceMemoryOverhead {
 public:
  static constexpr size_t kKindCount = 16;
  // The kind trace arguments count under.
  static constexpr size_t kTraceArgumentKind = 6;

  struct Entry {
    uint64_t count = 0;
    uint64_t allocated_bytes = 0;
    uint64_t resident_bytes = 0;
  };

  // Adds one object of `kind` (below kKindCount).
  void Add(size_t kind, uint64_t allocated_bytes, uint64_t resident_bytes);
  const Entry& entry(size_t kind) const { return entries_[kind]; }

 private:
  Entry entries_[kKindCount];
};

class ValueTraceArgument {
 public:
  ValueTraceArgument() = default;
  ValueTraceArgument(const ValueTraceArgument&) = delete;
  ValueTraceArgument& operator=(const ValueTraceArgument&) = delete;
  virtual ~ValueTraceArgument() = default;

  // Writes the argument as the value of `debug_annotation`: its proto form
  // when it has one, else its JSON text in the legacy JSON field.
  virtual void AddToAnnotation(TracedProto debug_annotation) const;

  // The argument's JSON text, appended to `out`.
  virtual void AppendAsJson(std::string* out) const = 0;

  // Writes the proto form into `message`; false when there is none.
  virtual bool AppendToProto(TracedProto message) const;

  // Counts the argument: kind 6, one object of 8 bytes.
  virtual void EstimateMemoryOverhead(TraceMemoryOverhead* overhead) const;

  // Forwards to the virtual operation, for code that holds the argument.
  static void AddToAnnotation(const ValueTraceArgument& argument,
                              TracedProto debug_annotation) {
    argument.AddToAnnotation(debug_annotation);
  }
  static void EstimateMemoryOverhead(const ValueTraceArgument& argument,
                                     TraceMemoryOverhead* overhead) {
    argument.EstimateMemoryOverhead(overhead);
  }
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_VALUE_TRACE_ARGUMENT_H_
