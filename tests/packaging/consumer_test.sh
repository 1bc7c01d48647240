#!/usr/bin/env bash
# A program outside the tree builds against libkest as `cmake --install` puts it into a
# prefix of its own, once through pkg-config and once through find_package(kest), and runs.
# Usage: consumer_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prefix=$work/prefix
for component in library development; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
pc=$(dirname "$(find "$prefix" -name kest.pc)")
libdir=$(dirname "$pc")

export PKG_CONFIG_PATH=$pc
[ "$(pkg-config --modversion kest)" = 1.0.0 ] || fail "pkg-config does not know kest 1.0.0"
# Only the C interface: a C compiler and the flags pkg-config gives.
cc -Wall -Wextra -Werror -o "$work/stream_to_file" "$source/examples/stream_to_file.c" \
  $(pkg-config --cflags --libs kest) || fail "the C example does not build with pkg-config"

cmake -S "$source/examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package(kest)"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "the examples do not build with find_package"; }

# They run on the installed library: with no server in a network of their own they say so.
run() {
  local user=()
  [ "$(id -u)" = 0 ] || user=(-r)
  LD_LIBRARY_PATH=$libdir unshare "${user[@]}" -n sh -c 'ip link set lo up && exec "$@"' -- "$@"
}
for program in "$work/stream_to_file A $work/out 1" "$work/cmake/locked_exchange A ping"; do
  # shellcheck disable=SC2086
  if out=$(run $program 2>&1); then fail "$program succeeded without a server"; fi
  grep -q "no answer from kestd" <<<"$out" || fail "$program: $out"
done
[ "$(LD_LIBRARY_PATH=$libdir ldd "$work/stream_to_file" | grep -c "$libdir/libkest.so.1")" = 1 ] ||
  fail "the program does not load the installed libkest.so.1"
echo "PASS: built with pkg-config and find_package(kest) against an installed prefix, and ran"
