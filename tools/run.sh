#!/usr/bin/env bash
# The main job: sets up and builds the deliverables, vyro_core.dll and
# brevand.exe, into build/out/.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build_dir=${VYRO_BUILD_DIR:-$root/build}
"$here/build.sh" --no-tests
echo "built the deliverables:"
ls -l "$build_dir"/out/*.dll "$build_dir"/out/*.exe 2>/dev/null || true
