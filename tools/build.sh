#!/usr/bin/env bash
# Sets the machine up (tools/setup.sh), then configures and builds the tree.
# Usage: tools/build.sh [--no-tests] [ninja targets...]
# Environment: VYRO_BUILD_DIR (default: build/ in the checkout), VYRO_CACHE.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build_dir=${VYRO_BUILD_DIR:-$root/build}

tests=ON
if [ "${1:-}" = "--no-tests" ]; then tests=OFF; shift; fi

deps=$("$here/setup.sh" | tail -n 1)

launcher=()
if command -v ccache >/dev/null; then
  # No CCACHE_BASEDIR: with it ccache hands the compiler source paths
  # relative to the build directory, which -fmacro-prefix-map does not match,
  # and it leaves that option out of its hash, so __FILE__ (and every source
  # location) would lose its "..\..\" prefix.
  unset CCACHE_BASEDIR
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/tools/cmake/mingw-w64-x86_64.cmake" \
  -DVYRO_DEPS_PREFIX="$deps" -DVYRO_BUILD_TESTS=$tests "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -- "$@"
