#!/usr/bin/env bash
# Checks that the shared library exports exactly its public C interface:
#  - no C++ symbol is exported except the appendField overloads and the tree2xml class library;
#  - every function the public headers declare is exported (a C compiler reads the headers and
#    lists their prototypes with -aux-info, so declarations are never parsed by hand);
#  - every exported C function is declared in a public header.
# usage: exports_test.sh <library> <gcc> <public include dir>...
set -euo pipefail
lib=$1 gcc=$2
shift 2
includes=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

nm -D --defined-only "$lib" | awk '{print $3}' | sort -u > "$work/exported"
grep '^_Z' "$work/exported" | c++filt | grep -v -e '^appendField(' -e '^tree2xml::' > "$work/cxx" || true
if [ -s "$work/cxx" ]; then
  echo "C++ symbols exported beyond appendField and tree2xml:"; cat "$work/cxx"; fail=1
fi

# Every public header, from every folder, through a C compiler; -aux-info lists the prototypes
# as "/* <dir>/X.h:12:NC */ extern int Name (args);".
: > "$work/all.c"
flags=()
for dir in "${includes[@]}"; do
  for h in "$dir"/*.h; do echo "#include \"$(basename "$h")\"" >> "$work/all.c"; done
  flags+=(-I"$dir")
done
"$gcc" -std=c11 "${flags[@]}" -c "$work/all.c" -o "$work/all.o" -aux-info "$work/aux"
: > "$work/declared.all"
for dir in "${includes[@]}"; do
  grep -F "/* $dir/" "$work/aux" | sed -E 's/^\/\*[^*]*\*\/ *//; s/ \(.*//; s/.*[ *]//' >> "$work/declared.all" || true
done
sort -u "$work/declared.all" > "$work/declared"
comm -23 "$work/declared" "$work/exported" > "$work/hidden"
if [ -s "$work/hidden" ]; then
  echo "declared in a public header but not exported:"; cat "$work/hidden"; fail=1
fi
nm -D --defined-only "$lib" | awk '$2 ~ /^[TW]$/ {print $3}' | grep -v '^_Z' | sort -u > "$work/functions"
comm -23 "$work/functions" "$work/declared" > "$work/undeclared"
if [ -s "$work/undeclared" ]; then
  echo "exported but declared in no public header:"; cat "$work/undeclared"; fail=1
fi
echo "$(wc -l < "$work/declared") functions declared, $(wc -l < "$work/exported") symbols exported"
exit $fail
