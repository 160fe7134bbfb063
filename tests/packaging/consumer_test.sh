#!/usr/bin/env bash
# Installs the library into a fresh prefix and builds and runs a small C program against it,
# once through the CMake package (find_package(QVApi30)) and once through pkg-config; then builds
# examples/ as a separate project against that prefix, as a user builds the example hosts; and
# the minimal login as the README shows it, as C and as C++.
# usage: consumer_test.sh <build dir> <source dir> <C compiler> [C flags] [C++ compiler]
set -euo pipefail
build=$1 src=$2 cc=$3 cflags=${4:-} cxx=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
so=$(find "$prefix" -name 'libQVApi30.so.3' | head -n 1)
[ -n "$so" ] || { echo "no libQVApi30.so.3 installed"; exit 1; }
libdir=$(dirname "$so")
[ -e "$libdir/libQVApi30.so" ] || { echo "no libQVApi30.so link for the linker"; exit 1; }
readelf -d "$so" | grep -q 'Library soname: \[libQVApi30.so.3\]' || { echo "wrong SONAME"; exit 1; }
[ -f "$prefix/include/QVApi30/Skeleton.h" ] || { echo "headers not installed"; exit 1; }

echo "== find_package(QVApi30)"
cmake -S "$src/tests/packaging/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DQV_EXAMPLE="$src/examples/quickstart.c" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/quickstart"

echo "== pkg-config QVApi30"
pcdir=$(dirname "$(find "$prefix" -name QVApi30.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs QVApi30)
# shellcheck disable=SC2086
"$cc" $cflags "$src/examples/quickstart.c" $flags -o "$work/quickstart-pc"
LD_LIBRARY_PATH=$libdir "$work/quickstart-pc"

echo "== examples/ as a project of its own"
cmake -S "$src/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" >/dev/null
cmake --build "$work/examples" >/dev/null
for example in quickstart qvdemo qvmodules ospecho subscriber txsender strategy pager login; do
  [ -x "$work/examples/$example" ] || { echo "example $example not built"; exit 1; }
done
"$work/examples/quickstart"

echo "== the README's minimal login"
# The C block that follows the line naming examples/login.c under "How a host runs the library".
awk '/^A complete minimal login, `examples\/login.c`/ { found = 1 }
     found && /^```c$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$src/README.md" > "$work/login.c"
[ -s "$work/login.c" ] || { echo "no minimal login in README.md"; exit 1; }
cmp -s "$work/login.c" "$src/examples/login.c" || { echo "README.md's minimal login differs from examples/login.c"; exit 1; }
# shellcheck disable=SC2086
"$cc" $cflags -Wall -Wextra -Werror "$work/login.c" $flags -o "$work/login-c"
if [ -n "$cxx" ]; then
  # shellcheck disable=SC2086
  "$cxx" $cflags -Wall -Wextra -Werror -x c++ "$work/login.c" -x none $flags -o "$work/login-cxx"
fi
# Without a gateway it says why it stops.
if LD_LIBRARY_PATH=$libdir "$work/login-c" 127.0.0.1 notaport user pw 2> "$work/login.err"; then
  echo "login accepted a port that is no number"; exit 1
fi
grep -q 'not a number from 1 to 65535' "$work/login.err" || { cat "$work/login.err"; exit 1; }
