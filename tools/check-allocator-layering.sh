#!/usr/bin/env bash
# Fails when the allocator's library refers to any symbol of the foundation
# library: the allocator is the lowest layer, and the foundation library
# links against it, never the other way round.
#
#   tools/check-allocator-layering.sh <libbase_allocator.a>
#
# --help (or -h) prints this and does nothing else.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/help.sh"
answer_help "${1:-}"
if [ $# -ne 1 ]; then print_usage >&2; exit 2; fi
nm=x86_64-w64-mingw32-nm
filt=x86_64-w64-mingw32-c++filt
hits=$("$nm" -u "$1" | awk '{print $NF}' | "$filt" |
       grep -E '^base::' | grep -v -E '^base::allocator::' | sort -u || true)
if [ -n "$hits" ]; then
  echo "the allocator refers to the foundation library:"
  echo "$hits"
  exit 1
fi
