#!/usr/bin/env bash
# Fails when an image that links the allocator imports an allocation
# function of the C runtime DLL, or a function of it that hands the caller
# memory of the DLL's own heap: every allocation of such an image must be
# the allocator shim's, and a pointer of the DLL's heap must never reach the
# shim's free. The image's runtime binding (base/allocator/shim_binding)
# defines what it can of these; the rest must not be used.
#
#   tools/check-runtime-imports.sh <image>...
#
# Reads the import tables with objdump. Any C runtime DLL counts: msvcrt,
# the universal runtime and its api-ms-win-crt forwarders, msvcr*.
# --help (or -h) prints this and does nothing else.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/help.sh"
answer_help "${1:-}"
if [ $# -eq 0 ]; then print_usage >&2; exit 2; fi
objdump=x86_64-w64-mingw32-objdump

# Allocation functions, and functions that return memory of the runtime's
# heap (or take a block of the caller's and resize it with that heap).
banned="
malloc calloc realloc free _recalloc _msize _expand
_aligned_malloc _aligned_free _aligned_realloc _aligned_recalloc _aligned_msize
_aligned_offset_malloc _aligned_offset_realloc _aligned_offset_recalloc
_malloc_dbg _calloc_dbg _realloc_dbg _free_dbg _recalloc_dbg _msize_dbg _expand_dbg
_strdup _wcsdup strdup wcsdup _mbsdup _strdup_dbg _wcsdup_dbg
_getcwd _wgetcwd getcwd _getdcwd _wgetdcwd _getdcwd_nolock _wgetdcwd_nolock
_fullpath _wfullpath _tempnam _wtempnam tempnam
_dupenv_s _wdupenv_s _dupenv_s_dbg _wdupenv_s_dbg
__dllonexit
"

status=0
for image in "$@"; do
  hits=$("$objdump" -p "$image" | awk -v banned="$banned" '
    BEGIN { n = split(banned, names); for (i = 1; i <= n; i++) ban[names[i]] = 1 }
    /^[ \t]*DLL Name:/ {
      dll = tolower($NF)
      crt = (dll ~ /^msvcr/ || dll ~ /^ucrtbase/ || dll ~ /^api-ms-win-crt-/)
      next
    }
    /^[ \t]*$/ { crt = 0; next }
    crt && NF >= 3 && ($NF in ban) { print dll ": " $NF }')
  if [ -n "$hits" ]; then
    echo "$image imports what the allocator shim must serve:"
    echo "$hits" | sort -u | sed 's/^/  /'
    status=1
  fi
done
exit $status
