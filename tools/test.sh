#!/usr/bin/env bash
# Sets up, builds everything and runs every test under Wine.
#
#   tools/test.sh [ctest arguments...]
#   tools/test.sh -j6
#   tools/test.sh -R base_unittests
#
# The arguments go to ctest. A test shard that fails is run once more and
# fails the run only when it fails twice. --help (or -h) prints this and
# does nothing else.
# Environment: VYRO_BUILD_DIR (default: build/ in the checkout), VYRO_CACHE.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/help.sh"
answer_help "$@"
# The run's time counts from here, set-up and build included.
start=$(date +%s)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build_dir=${VYRO_BUILD_DIR:-$root/build}

"$here/build.sh"

# One prefix for the whole run, created before the tests start in parallel,
# and one wineserver with Wine's service processes kept alive across them:
# each test program then starts in a fraction of the cold time, and no
# service process started by a test holds that test's output pipe open.
"$here/wine-run"
WINEPREFIX=$("$here/wine-run" --print-prefix)
export WINEPREFIX
if wineserver -p 2>/dev/null; then
  trap 'wineserver -k 2>/dev/null || true' EXIT
else
  # Another run (or a program started by hand) has a server in this prefix:
  # share it, and leave it to its owner at the end.
  echo "test: a Wine server already runs in $WINEPREFIX; sharing it"
fi
"$here/wine-run" cmd /c exit </dev/null >/dev/null 2>&1 || true

status=0
# A shard that fails is run once more (Wine on a loaded machine has been
# seen to lose a child process start); both runs stay in the output, and a
# shard that fails twice fails the run.
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --repeat until-pass:2 "$@" || status=$?
echo "tests finished in $(( $(date +%s) - start )) s with status $status"
exit $status
