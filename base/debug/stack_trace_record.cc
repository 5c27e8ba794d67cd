/*
 * Captures through RtlCaptureStackBackTrace, which stops at kMaxFrames and returns the count
 * stored.
 */
#include "base/debug/stack_trace_record.h"

#include <windows.h>

namespace base {

StackTraceRecord::StackTraceRecord() {
  count = ::RtlCaptureStackBackTrace(0, kMaxFrames, const_cast<void**>(frames), nullptr);
}

}  // namespace base
