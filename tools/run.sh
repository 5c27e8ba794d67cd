#!/usr/bin/env bash
# The main job: sets up and builds the deliverables, vyro_core.dll and
# brevand.exe, into build/out/, then runs the installer stub once under Wine
# with a sample payload (build/sample/brevand_sample.exe) and prints the
# command line its setup program got and the stub's exit code, and runs the
# sample host of the IPC core (build/sample_host/vyro_sample_host.exe, built
# against vyro/public/ alone), which invites a second process, sends it a
# shared buffer and a data pipe end and streams 4 MiB through the pipe,
# printing what each side saw and the time taken. A failure of either run
# fails the job.
#
#   tools/run.sh
#
# Takes no arguments; --help (or -h) prints this and does nothing else.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/help.sh"
answer_help "${1:-}"
if [ $# -ne 0 ]; then print_usage >&2; exit 2; fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build_dir=${VYRO_BUILD_DIR:-$root/build}
"$here/build.sh" --no-tests
echo "built the deliverables:"
ls -l "$build_dir"/out/*.dll "$build_dir"/out/*.exe 2>/dev/null || true
echo "running the sample installer stub once:"
"$here/wine-run" "$build_dir/sample/run_stub.exe" \
  "$build_dir/sample/brevand_sample.exe" --sample-argument
echo "running the sample host of the IPC core:"
"$here/wine-run" "$build_dir/sample_host/vyro_sample_host.exe"
