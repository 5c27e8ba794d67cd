#!/usr/bin/env bash
# Sets up a Debian 12 machine to build and test the Windows x64 images:
# Debian packages (MinGW-w64, Wine, CMake, Ninja, ...), then the third-party
# libraries cross-built once into a cache outside the checkout, keyed by
# their package versions and by this script's recipes.
#
# Idempotent: a second run checks what is there and returns in seconds.
#
#   tools/setup.sh
#
# Takes no arguments; --help (or -h) prints this and does nothing else.
# Environment:
#   VYRO_CACHE   cache root (default: ${XDG_CACHE_HOME:-$HOME/.cache}/vyro)
# Prints nothing but progress; on success the last line is the deps prefix.
# Builds of other recipes in the cache (other checkouts' dependencies) are
# left alone.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/help.sh"
answer_help "${1:-}"
if [ $# -ne 0 ]; then print_usage >&2; exit 2; fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache_root=${VYRO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vyro}
mkdir -p "$cache_root"

# One set-up at a time per cache: checkouts side by side share it.
exec 9>"$cache_root/.setup.lock"
flock 9

log() { printf 'setup: %s\n' "$*" >&2; }

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

packages=(
  cmake ninja-build ccache dpkg-dev xz-utils
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64 googletest gcab clang lld
)

# --- Debian packages -------------------------------------------------------
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Source packages of the dependencies -----------------------------------
# Source entries mirror the machine's own binary entries (same URIs, suites
# and components), so no registry is named here.
src_list=/etc/apt/sources.list.d/vyro-deb-src.sources
ensure_deb_src() {
  if apt-cache showsrc abseil 2>/dev/null | grep -q '^Package: abseil'; then
    return 0
  fi
  log "adding deb-src entries derived from the machine's apt sources"
  local tmp
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    [ "$f" = "$src_list" ] && continue
    awk '
      BEGIN { RS=""; ORS="\n\n" }
      /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ && !/(^|\n)Enabled: *no/ {
        gsub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
      }' "$f" >>"$tmp"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    grep -E '^[[:space:]]*deb[[:space:]]' "$f" | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' \
      | awk '{ print "Types: deb-src"; print "URIs: " $2; print "Suites: " $3;
               c=""; for (i=4;i<=NF;i++) c=c (i>4?" ":"") $i; print "Components: " c; print "" }' \
      >>"$tmp" || true
  done
  "${sudo_cmd[@]}" install -m 0644 "$tmp" "$src_list"
  rm -f "$tmp"
  "${sudo_cmd[@]}" apt-get update -qq
}

src_version() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -V | tail -n 1
}

# Wanted upstream versions; the Debian revision is whatever the archive has.
declare -A want=(
  [abseil]=20220623.1
  [double-conversion]=3.2.1
  [android-platform-external-boringssl]=13.0.0+r24
)

ensure_deb_src
declare -A ver
for p in "${!want[@]}"; do
  v=$(src_version "$p")
  case "$v" in
    "${want[$p]}"-*) ver[$p]=$v ;;
    *) log "source package $p: found '$v', need ${want[$p]}"; exit 1 ;;
  esac
done

toolchain="$here/cmake/mingw-w64-x86_64.cmake"
gcc_version=$(x86_64-w64-mingw32-g++-posix -dumpfullversion 2>/dev/null || echo unknown)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
# The recipe's text as the key reads it: the script from the recipe's first
# line on, with the four lines that once followed its touch of .complete and
# deleted every other build in the cache. They no longer run (two checkouts
# on different recipes rebuilt each other's dependencies), but they stay in
# the key so that the builds in caches shared now keep their names. When the
# recipe next changes, the key can read the recipe alone.
retired_recipe_lines=(
  '# Older builds of the dependencies are no longer used.'
  'for old in "$cache_root"/deps-*; do'
  '  [ "$old" = "$prefix" ] || rm -rf "$old"'
  'done'
)
recipe_text() {
  local done_line='^touch "\$prefix/\.complete"$'
  sed -n "/^# --- Recipe/,\\|$done_line|p" "$0"
  printf '%s\n' "${retired_recipe_lines[@]}"
  sed -n "\\|$done_line|,\$p" "$0" | tail -n +2
}
# The key covers what the built libraries depend on: the recipe below this
# point, the toolchain, and the versions.
recipe_hash=$( (recipe_text; cat "$toolchain" "$here/deps/boringssl/CMakeLists.txt"; echo "$gcc_version $gtest_version";
                for p in $(printf '%s\n' "${!ver[@]}" | sort); do echo "$p=${ver[$p]}"; done) \
               | sha256sum | cut -c1-16)
prefix="$cache_root/deps-$recipe_hash"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# --- Recipe: everything from here on is part of the cache key ---------------
log "building dependencies into $prefix"
work="$cache_root/work-$recipe_hash"
rm -rf "$work" "$prefix"
mkdir -p "$work/src" "$prefix"
(cd "$work/src" && apt-get source --download-only -qq \
  "abseil=${ver[abseil]}" \
  "double-conversion=${ver[double-conversion]}" \
  "android-platform-external-boringssl=${ver[android-platform-external-boringssl]}" >/dev/null 2>&1)
for t in "$work"/src/*.orig.tar.*; do tar -C "$work/src" -xf "$t"; done

jobs=$(nproc)
cmake_build() {  # name source-dir [cmake args...]
  local name=$1 src=$2; shift 2
  log "building $name"
  cmake -S "$src" -B "$work/build-$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    "$@" >"$work/$name.configure.log" 2>&1 || { cat "$work/$name.configure.log" >&2; exit 1; }
  cmake --build "$work/build-$name" -j "$jobs" >"$work/$name.build.log" 2>&1 \
    || { tail -n 60 "$work/$name.build.log" >&2; exit 1; }
  cmake --install "$work/build-$name" >/dev/null
}

cmake_build abseil "$work/src/abseil-${want[abseil]}" \
  -DCMAKE_CXX_STANDARD=20 -DABSL_PROPAGATE_CXX_STD=ON -DBUILD_TESTING=OFF \
  -DABSL_ENABLE_INSTALL=ON
cmake_build double-conversion "$work/src/double-conversion-${want[double-conversion]}" \
  -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF
cmake_build boringssl "$here/deps/boringssl" \
  -DBORINGSSL_SOURCE_DIR="$work/src/android-platform-external-boringssl-${want[android-platform-external-boringssl]}"
cmake_build googletest /usr/src/googletest -DCMAKE_CXX_STANDARD=20 \
  -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON

rm -rf "$work"
touch "$prefix/.complete"
log "dependencies ready"
echo "$prefix"
