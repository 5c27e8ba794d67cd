// VlogTable: the verbose levels of source files, made from the values of the
// switches "v" and "vmodule".
//
//   --v=1                     every file: verbose levels up to 1
//   --vmodule=foo=2,*/net/*=3 files named foo (foo.cc, foo.h, foo-inl.h):
//                             up to 2; files below a net directory: up to 3
//
// "vmodule" is a comma-separated list of pattern=level pairs, tried in order;
// the first pattern that matches a file gives its level. A pattern without
// a slash or backslash is matched against the file's module name: its base
// name without the last extension and without a trailing "-inl". A pattern
// with one is matched against the whole path as the statement gives it,
// relative prefix ("..\..\") included. Files that no pattern matches get
// -(minimum log level), which "v" sets.
//
// A table is built once and then only read, from any thread, without a lock.
#ifndef BASE_VLOG_TABLE_H_
#define BASE_VLOG_TABLE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/allocator/guarded_ptr.h"

namespace base {

// One pattern=level pair of "vmodule".
struct VmoduleEntry {
  enum MatchTarget : int32_t {
    kMatchModule = 0,  // the module name
    kMatchFile = 1,    // the whole file path
  };

  std::string pattern;
  int32_t level = 0;
  MatchTarget match_target = kMatchModule;
};

class VlogTable {
 public:
  // Parses `vmodule_switch` into entries. When `v_switch` is a decimal
  // number v, writes -v to `*min_log_level`; the table keeps reading the
  // level there for files that no entry matches.
  VlogTable(std::string_view v_switch, std::string_view vmodule_switch,
            int32_t* min_log_level);
  VlogTable(const VlogTable&) = delete;
  VlogTable& operator=(const VlogTable&) = delete;

  // The verbose level in effect for the source file at `file` (the path
  // literal without its NUL).
  int32_t GetVlogLevel(std::string_view file) const;

  const std::vector<VmoduleEntry>& entries() const { return entries_; }

 private:
  std::vector<VmoduleEntry> entries_;
  GuardedPtr<int32_t> min_log_level_;
};

// The module name of a source path: the base name (after the last slash or
// backslash), cut before its last "." and without a trailing "-inl".
std::string_view VlogModuleName(std::string_view file);

// Glob match of the whole `text` against `pattern`: "*" matches any run of
// characters (also none), "?" any one character, a slash or backslash either
// separator; everything else matches itself, case-sensitively.
bool MatchVmodulePattern(std::string_view text, std::string_view pattern);

}  // namespace base

#endif  // BASE_VLOG_TABLE_H_
