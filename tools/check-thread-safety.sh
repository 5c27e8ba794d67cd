#!/usr/bin/env bash
# Checks the lock discipline our annotations write down (GUARDED_BY,
# EXCLUSIVE_LOCKS_REQUIRED, ...): GCC, which builds the product, ignores
# them, so clang's -Wthread-safety reads the library's sources against the
# same MinGW headers and fails on any finding.
#
#   tools/check-thread-safety.sh <source root> <deps prefix>
#
# The Windows API definitions are the build's own, from
# tools/cmake/compile_flags.txt (its -D lines; the build's other warnings
# are GCC's to enforce). --help (or -h) prints this and does nothing else.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/help.sh"
answer_help "${1:-}"
if [ $# -ne 2 ]; then print_usage >&2; exit 2; fi
root=$1
deps=$2
cxx=$(command -v clang++ || true)
if [ -z "$cxx" ]; then
  echo "clang++ not found (tools/setup.sh installs it)" >&2
  exit 1
fi
gcc_cxx=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=include/c++/vector)")
mapfile -t definitions < <(grep -E '^-D' "$root/tools/cmake/compile_flags.txt")
flags=(--target=x86_64-w64-mingw32 -std=c++20 -fsyntax-only
       -Wthread-safety -Werror=thread-safety
       -Wno-unknown-warning-option -Wno-ignored-attributes
       "${definitions[@]}"
       -nostdinc++ -isystem "$gcc_cxx" -isystem "$gcc_cxx/x86_64-w64-mingw32"
       -isystem "$gcc_cxx/backward" -I"$root" -isystem "$deps/include")
cd "$root"
# The library's own sources; tests and fixtures hold no annotated locks.
# platform_thread_win.cc takes the addresses of imported functions in a
# constant expression, which GCC accepts and clang does not.
find base vyro -name '*.cc' | sort |
  grep -v -E '_unittest\.cc$|/test/|/bench/|_fixture\.cc$' |
  grep -v -x 'base/threading/platform_thread_win.cc' |
  xargs -P "$(nproc)" -n 8 "$cxx" "${flags[@]}"
