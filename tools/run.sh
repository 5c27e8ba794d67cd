#!/usr/bin/env bash
# The main job: sets up and builds the deliverables, vyro_core.dll and
# brevand.exe, into build/out/, then runs the installer stub once under Wine
# with a sample payload (build/sample/brevand_sample.exe) and prints the
# command line its setup program got and the stub's exit code.
#
#   tools/run.sh
#
# Takes no arguments; --help (or -h) prints this and does nothing else.
set -euo pipefail
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
case "${1:-}" in --help | -h) usage; exit 0 ;; esac
if [ $# -ne 0 ]; then usage >&2; exit 2; fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build_dir=${VYRO_BUILD_DIR:-$root/build}
"$here/build.sh" --no-tests
echo "built the deliverables:"
ls -l "$build_dir"/out/*.dll "$build_dir"/out/*.exe 2>/dev/null || true
echo "running the sample installer stub once:"
"$here/wine-run" "$build_dir/sample/run_stub.exe" \
  "$build_dir/sample/brevand_sample.exe" --sample-argument
