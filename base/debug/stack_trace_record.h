// StackTraceRecord: the calling thread's stack, captured into a fixed
// record.
//
//   StackTraceRecord record;  // captured here
//   for (uint64_t i = 0; i < record.count; ++i) Use(record.frames[i]);
//
// Holds at most kMaxFrames return addresses, innermost first, starting with
// the caller of the constructor's capture. A plain value that a crash dump
// can show; capturing takes no lock and may run on any thread.
#ifndef BASE_DEBUG_STACK_TRACE_RECORD_H_
#define BASE_DEBUG_STACK_TRACE_RECORD_H_

#include <cstdint>

namespace base {

struct StackTraceRecord {
  static constexpr int kMaxFrames = 250;

  // Captures the current stack.
  StackTraceRecord();

  const void* frames[kMaxFrames];
  // The number of valid entries of `frames`.
  uint64_t count;
};

}  // namespace base

#endif  // BASE_DEBUG_STACK_TRACE_RECORD_H_
