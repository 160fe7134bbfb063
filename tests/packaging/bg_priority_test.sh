#!/usr/bin/env bash
# The test command's background builds' priority (scripts/bg-priority.sh): every process below the
# builds' first process is raised and lowered, those a build tool started in process groups of
# their own and their children too, and nothing outside it. A tree of sleeping processes stands
# for the builds: a shell, a child in its group, and a child that leads a group of its own (as
# each compile of a build tool does) with a child of its own.
# usage: bg_priority_test.sh <source dir>
set -uo pipefail
src=$1
command -v chrt > /dev/null && chrt --idle 0 true 2> /dev/null || { echo "no idle scheduling here: skipped"; exit 77; }
tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL ($1): $2"; failures=$((failures + 1)); }
policy() { chrt -p "$1" 2> /dev/null | sed -n 's/.*scheduling policy: //p' | head -n 1; }

# The stand-in builds, started at idle priority in a process group of their own as the test
# command starts them; each process writes its pid where the test finds it.
set -m
chrt --idle 0 bash -c '
  sleep 300 & echo $! > "$1/in-group"
  set -m
  bash -c "sleep 300 & echo \$! > \"$1/below-own-group\"; wait" &
  echo $! > "$1/own-group"
  wait' stand-in "$tmp" &
root=$!
set +m
pids+=("$root")
sleep 300 &  # a process of the test's own, outside the tree
outside=$!
pids+=("$outside")
for f in in-group own-group below-own-group; do
  while [ ! -s "$tmp/$f" ] && kill -0 "$root" 2> /dev/null; do sleep 0.1; done
  [ -s "$tmp/$f" ] || { echo "FAIL: the stand-in did not start $f"; exit 1; }
  pids+=("$(cat "$tmp/$f")")
done
tree=("$root" "$(cat "$tmp/in-group")" "$(cat "$tmp/own-group")" "$(cat "$tmp/below-own-group")")
group() { ps -o pgid= -p "$1" | tr -d ' '; }
[ "$(group "$root")" = "$root" ] && [ "$(group "${tree[1]}")" = "$root" ] && [ "$(group "${tree[2]}")" != "$root" ] ||
  fail "set-up" "the stand-in's process groups are not the builds' own"

check() { # level, expected policy
  local p out
  out=$("$src/scripts/bg-priority.sh" "$1" "$root")
  [ -z "$out" ] || fail "$1" "said: $out"
  for p in "${tree[@]}"; do
    [ "$(policy "$p")" = "$2" ] || fail "$1" "process $p ($(ps -o args= -p "$p")) is $(policy "$p"), not $2"
  done
  [ "$(policy "$outside")" = SCHED_OTHER ] || fail "$1" "a process outside the tree was changed"
}
check normal SCHED_OTHER
check low SCHED_IDLE
check normal SCHED_OTHER

[ "$failures" -eq 0 ] && echo "ok" || exit 1
