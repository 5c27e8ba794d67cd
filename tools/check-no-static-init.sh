#!/usr/bin/env bash
# Fails when any of the given images or archives runs a static initialiser
# of our own: loading vyro_core.dll must run only the C runtime's start-up.
set -euo pipefail
nm=x86_64-w64-mingw32-nm
status=0
for f in "$@"; do
  hits=$("$nm" -C "$f" 2>/dev/null | grep -E '_GLOBAL__sub_I_' | grep -v '__gnu_cxx' || true)
  if [ -n "$hits" ]; then
    echo "static initialisers in $f:"
    echo "$hits"
    status=1
  fi
done
exit $status
