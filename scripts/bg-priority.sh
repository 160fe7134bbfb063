#!/usr/bin/env bash
# Sets the priority of a process and of every process below it, at any depth: the test command's
# background builds, whose build tool starts each compile in a process group of its own, so that
# the builds' own group does not hold them. low: idle priority (chrt --idle; where that cannot be
# had, nice 19); normal: ordinary priority. A process started later takes its parent's, and a
# parent is always set before its children. Prints "refused" when this user may not raise a
# process (that needs root, or an RLIMIT_NICE that allows it); a process that ended meanwhile is
# no failure.
# usage: bg-priority.sh low|normal <pid>
set -uo pipefail
level=$1 root=$2

# The process and its descendants, parents before children, from one listing of every process.
tree() {
  ps -e -o pid= -o ppid= | awk -v root="$1" '
    { parent[$1] = $2; pids[NR] = $1 }
    END {
      found[root] = 1
      print root
      do {
        more = 0
        for (i = 1; i <= NR; i++) {
          p = pids[i]
          if (!(p in found) && (parent[p] in found)) { found[p] = 1; print p; more = 1 }
        }
      } while (more)
    }'
}

idle=1
chrt --idle 0 true 2>/dev/null || idle=0
refused=0
for p in $(tree "$root"); do
  if [ $idle = 1 ]; then
    if [ "$level" = low ]; then out=$(chrt --idle -a -p 0 "$p" 2>&1); else out=$(chrt --other -a -p 0 "$p" 2>&1); fi
  else
    out=$(renice -n "$([ "$level" = low ] && echo 19 || echo 0)" -p "$p" 2>&1 > /dev/null)
  fi
  case $out in *"not permitted"*) refused=1 ;; esac
done
[ $refused = 0 ] || echo refused
exit 0
