/*
 * Captures where a call was made and renders it as text or trace fields. Both outputs allow for
 * missing names, since an empty location holds null pointers.
 */
#include "base/location.h"

#include <cstdio>

#include "base/trace_event/trace_dictionary.h"

namespace base {

SourceLocation SourceLocation::Capture(const char* function_name,
                                       const char* file_path_literal,
                                       int line) {
  // The offset is added only to a non-null path, so null stays recognisable as unknown. A path
  // must have at least the prefix's six characters.
  return SourceLocation(function_name,
                        file_path_literal ? file_path_literal + kSourcePathPrefixLength
                                          : nullptr,
                        line, __builtin_extract_return_addr(__builtin_return_address(0)));
}

std::string SourceLocation::ToString() const {
  if (!function_name_ || !file_name_) {
    // Room for "pc:", 16 hex digits and the NUL, 20 bytes in all.
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "pc:%p", program_counter_);
    return buffer;
  }
  std::string text = function_name_;
  text += '@';
  text += file_name_;
  text += ':';
  text += std::to_string(line_number_);
  return text;
}

void SourceLocation::WriteIntoTrace(trace_event::TracedDictionary& dict) const {
  // Null becomes an empty string, so the three keys are present for an empty location too.
  dict.AddString("function_name", function_name_ ? function_name_ : "");
  dict.AddString("file_name", file_name_ ? file_name_ : "");
  dict.AddInt("line_number", line_number_);
}

const void* CurrentProgramCounter() {
  return __builtin_extract_return_addr(__builtin_return_address(0));
}

}  // namespace base
