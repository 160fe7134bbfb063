#!/usr/bin/env bash
# Installs the library into a fresh prefix and builds and runs a small C program against it,
# once through the CMake package (find_package(QVApi30)) and once through pkg-config; then builds
# examples/ as a separate project against that prefix, as a user builds the example hosts.
# usage: consumer_test.sh <build dir> <source dir> <C compiler> [C flags]
set -euo pipefail
build=$1 src=$2 cc=$3 cflags=${4:-}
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
for example in quickstart qvdemo subscriber txsender pager; do
  [ -x "$work/examples/$example" ] || { echo "example $example not built"; exit 1; }
done
"$work/examples/quickstart"
