// SourceLocation: where a call was made.
//
// Every posted task, log line and check carries one. It holds only pointers
// to static strings, a line number and a code address, so building one is a
// handful of stores and it is passed by value.
//
// File names come from VYRO_FILE: __FILE__, which the build writes relative
// to the source root behind the fixed prefix "..\..\" (six characters),
// with Windows separators. The location stores the path without the prefix
// ("base\location.cc").
#ifndef BASE_LOCATION_H_
#define BASE_LOCATION_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

namespace trace_event {
class TracedDictionary;
}  // namespace trace_event

// Length of the relative prefix that the build puts in front of every
// source path.
inline constexpr int kSourcePathPrefixLength = 6;

class SourceLocation {
 public:
  // The empty location: {null, null, -1, null}.
  constexpr SourceLocation() = default;

  // Stores the function name, the path literal past its relative prefix,
  // the line and the caller's return address. Use FROM_HERE at call sites.
  __attribute__((noinline)) static SourceLocation Capture(
      const char* function_name, const char* file_path_literal, int line);

  // A location with an explicit program counter (tests, and code that
  // records where a callback came from).
  static constexpr SourceLocation CreateForTesting(const char* function_name,
                                                   const char* file_name,
                                                   int line,
                                                   const void* program_counter) {
    return SourceLocation(function_name, file_name, line, program_counter);
  }

  const char* function_name() const { return function_name_; }
  const char* file_name() const { return file_name_; }
  int line_number() const { return line_number_; }
  const void* program_counter() const { return program_counter_; }

  // "Function@file:line", or "pc:%p" when the function or file is unknown.
  std::string ToString() const;

  // Writes "function_name" and "file_name" (strings; empty when unknown)
  // and "line_number" (an integer), in that order.
  void WriteIntoTrace(trace_event::TracedDictionary& dict) const;

  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;

 private:
  constexpr SourceLocation(const char* function_name, const char* file_name,
                           int line, const void* program_counter)
      : function_name_(function_name),
        file_name_(file_name),
        line_number_(line),
        program_counter_(program_counter) {}

  const char* function_name_ = nullptr;
  const char* file_name_ = nullptr;
  int line_number_ = -1;
  const void* program_counter_ = nullptr;
};

// The code address this call returns to.
__attribute__((noinline)) const void* CurrentProgramCounter();

// The hash of a 128-bit name given as two 64-bit halves: the four 32-bit
// halves weighted by fixed odd factors, summed modulo 2^64.
constexpr uint64_t HashUint64Pair(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>(static_cast<uint32_t>(a)) * 842304669u +
         static_cast<uint64_t>(static_cast<uint32_t>(a >> 32)) * 619063811u +
         static_cast<uint64_t>(static_cast<uint32_t>(b)) * 937041849u +
         static_cast<uint64_t>(static_cast<uint32_t>(b >> 32)) * 3309708029u;
}

namespace internal {

// A source path literal with its separators turned into backslashes, made at
// compile time into static read-only storage (no initialiser runs).
template <size_t N>
struct WindowsPathLiteral {
  consteval WindowsPathLiteral(const char (&path)[N]) {
    for (size_t i = 0; i < N; ++i) {
      data[i] = path[i] == '/' ? '\\' : path[i];
    }
  }
  char data[N];
};

template <WindowsPathLiteral kPath>
struct WindowsPathHolder {
  static constexpr WindowsPathLiteral value = kPath;
};

}  // namespace internal
}  // namespace base

// The current source file as a static literal: "..\..\base\location.cc".
// sizeof(VYRO_FILE) is the literal's size including its NUL.
#define VYRO_FILE                                                       \
  (::base::internal::WindowsPathHolder<                                 \
      ::base::internal::WindowsPathLiteral(__FILE__)>::value.data)

#define FROM_HERE ::base::SourceLocation::Capture(__func__, VYRO_FILE, __LINE__)

// A location whose function name, file and line are fixed values that the
// system reports (trace events, dumps and texts that name where a task or a
// report comes from), not where the call now sits: the line is not the line
// of the call and must stay as written when the code around it moves. The
// file is written like VYRO_FILE ("..\\..\\base\\run_loop.cc"); the code
// address is the caller's, as for FROM_HERE.
#define FIXED_LOCATION(function_name, file_path, line) \
  ::base::SourceLocation::Capture(function_name, file_path, line)

#endif  // BASE_LOCATION_H_
