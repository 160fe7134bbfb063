#!/usr/bin/env bash
# Checks that the shared library carries the hardening a distribution gives a network service:
#  - relocations read-only after load (a GNU_RELRO segment) and every symbol bound at load (BIND_NOW);
#  - every object compiled with the stack protector and stack clash probes (the compile switches
#    the objects record);
#  - checked libc calls (_FORTIFY_SOURCE: some __*_chk function is called).
# usage: hardening_test.sh <library> <readelf>
set -euo pipefail
lib=$1 readelf=$2
fail=0

# Each output is read whole first: grep -q stopping early would fail the pipe.
segments=$("$readelf" -lW "$lib")
dynamic=$("$readelf" -dW "$lib")
symbols=$("$readelf" --dyn-syms -W "$lib")
if ! grep -q 'GNU_RELRO' <<<"$segments"; then
  echo "no GNU_RELRO segment: relocations stay writable"; fail=1
fi
if ! grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic"; then
  echo "no BIND_NOW: symbols are bound lazily, the GOT stays writable"; fail=1
fi
switches=$("$readelf" -p .GCC.command.line "$lib" 2>/dev/null | grep -E '^ *\[ *[0-9a-f]+\] ' || true)
if [ -z "$switches" ]; then
  echo "no recorded compile switches"; fail=1
else
  for flag in -fstack-protector-strong -fstack-clash-protection; do
    missing=$(grep -vc -- " $flag" <<<"$switches" || true)
    if [ "$missing" != 0 ]; then
      echo "$missing compile(s) without $flag:"; grep -v -- " $flag" <<<"$switches" | head -3; fail=1
    fi
  done
fi
if ! grep -Eq ' UND __[a-z_]+_chk(@|$)' <<<"$symbols"; then
  echo "no checked libc call (__*_chk): built without _FORTIFY_SOURCE"; fail=1
fi
if [ "$fail" = 0 ]; then
  echo "hardened: RELRO, BIND_NOW, stack protector and clash probes, checked libc calls"
fi
exit $fail
