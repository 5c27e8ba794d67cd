#!/usr/bin/env bash
# Sets the machine up (tools/setup.sh), then configures and builds the tree.
#
#   tools/build.sh [--no-tests] [ninja arguments and targets...]
#   tools/build.sh -j4
#   tools/build.sh vyro_benchmarks
#
# --no-tests leaves the tests and their fixtures out; the other arguments go
# to ninja. --help (or -h) prints this and does nothing else.
# Environment: VYRO_BUILD_DIR (default: build/ in the checkout), VYRO_CACHE.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/help.sh"
answer_help "$@"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build_dir=${VYRO_BUILD_DIR:-$root/build}

tests=ON
if [ "${1:-}" = "--no-tests" ]; then tests=OFF; shift; fi

deps=$("$here/setup.sh" | tail -n 1)

launcher=()
if command -v ccache >/dev/null; then
  # No CCACHE_BASEDIR: ccache would rewrite the absolute source paths into
  # paths relative to the build directory, which the -fmacro-prefix-map of
  # the build no longer matches, and every __FILE__ (source locations, log
  # lines) would lose its fixed "../../" prefix. Set empty, it also overrides
  # a base_dir from the ccache configuration.
  export CCACHE_BASEDIR=
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/tools/cmake/mingw-w64-x86_64.cmake" \
  -DVYRO_DEPS_PREFIX="$deps" -DVYRO_BUILD_TESTS=$tests "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -- "$@"
