#!/usr/bin/env bash
# Fails when any of the given images or archives runs a static initialiser
# of our own: loading vyro_core.dll must run only the C and C++ runtimes'
# start-up. The C++ runtime's own initialisers (the ones libstdc++.a
# defines, which an image gets once it uses streams or locales) are not ours.
#
#   tools/check-no-static-init.sh <image or archive>...
#
# --help (or -h) prints this and does nothing else.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/help.sh"
answer_help "${1:-}"
if [ $# -eq 0 ]; then print_usage >&2; exit 2; fi
nm=x86_64-w64-mingw32-nm
libstdcxx=$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++.a)
runtime_initialisers=$("$nm" "$libstdcxx" 2>/dev/null | awk '/_GLOBAL__sub_I_/ {print $NF}' | sort -u)
status=0
for f in "$@"; do
  hits=$("$nm" "$f" 2>/dev/null | grep -E '_GLOBAL__sub_I_' | grep -v '__gnu_cxx' |
         awk -v list="$runtime_initialisers" '
           BEGIN { n = split(list, names, "\n"); for (i = 1; i <= n; i++) known[names[i]] = 1 }
           !($NF in known) { print }' || true)
  if [ -n "$hits" ]; then
    echo "static initialisers in $f:"
    echo "$hits"
    status=1
  fi
done
exit $status
