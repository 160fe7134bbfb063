#!/usr/bin/env bash
# Mutation check of the transport's re-lookups after host code: removes one at a time (the check
# a site makes, after a debug or flow line, a block procedure, a hook or a failed write, that the
# record it holds is still there), rebuilds the AddressSanitizer + UndefinedBehaviorSanitizer tree
# and runs the transport sweeps and the tests of host code closing at a failed write's line, the
# open that host code ends and the start counts, each test case on its own. The tree is first run
# as it is; for each removal it prints the cases that then fail and those that then bring a
# sanitizer report, beyond what the unmutated tree did.
#
# Read the result two ways. Where a record is freed while a call holds it, each removal that
# matters must make a test fail; one that no test notices is a gap in the sweeps. Where nothing is
# freed while a call of the transport runs, no removal may bring back a sanitizer report (a test
# may still fail on what the removed check decided, which is no memory fault).
#
# Usage: scripts/mutation-check.sh [source tree] [build directory]
#   the source tree defaults to this checkout, the build directory to <tree>/build/asan (made
#   with the sanitizer options of scripts/test.sh when missing). The tree's files are restored
#   after each removal; the build is left as the last removal made it, so rebuild after use.
# Not run by CI: one rebuild and one run of the sweeps per removal take some minutes in all.
set -uo pipefail
tree=$(cd "${1:-$(dirname "$0")/..}" && pwd)
build=${2:-$tree/build/asan}
jobs=${QV_JOBS:-4}
export CCACHE_BASEDIR=$tree CCACHE_NOHASHDIR=true
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_BUILD_TYPE=Debug \
    -DQV_SANITIZE=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DQV_TEST_DEBUG_INFO=OFF \
    "-DCMAKE_C_FLAGS_DEBUG=-g1 -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" >/dev/null || exit 1
fi

wanted=(QVDT_OSPTCP_DTOSPServerSweep_test qvapi_c_QVTransportSweepPeer_test QVDT_TCPIP_DTTCPIP_test
        QVDT_DTStartCount_test QVDT_DTEndingCallbacks_test)
# Those the tree has (an older tree may lack a newer test).
known=$(ninja -C "$build" -t targets all 2>/dev/null | cut -d: -f1)
targets=()
for t in "${wanted[@]}"; do grep -qx "$t" <<<"$known" && targets+=("$t"); done

# The sites: a name, the file, then the text of the check and what stands for it once removed.
# A site may be written in more than one way (an older form of the same check): the first text
# found is the one removed. The fields are separated by a line holding only "--".
sites=$(cat <<'EOF'
dispatch-after-its-first-line
src/QVDT/DTQueue.cc
            if (DT == nullptr) return last;
            e = ready(true);
--
            if (DT == nullptr) return last;
==
send-pass-after-the-back-end's-send
src/QVDT/DTQueue.cc
            if (Held(p, prot, c, kByRecord, generation) == nullptr) break;
--
            (void)prot, (void)generation;
--
            if (RecordsGeneration() != generation &&
                ((p = StillLoaded(p, prot, generation)) == nullptr || ElemOf(p->LConn, c) == nullptr))
                break;
--
            (void)prot, (void)generation;
==
idle-pass-dispose-after-its-line
src/QVDT/DTQueue.cc
            if (Held(p, prot, c, kByRecord, generation) != nullptr) DTDisposeConn(p, c);
--
            DTDisposeConn(p, c);
--
            if (StillHere(p, prot, c, generation) != nullptr) DTDisposeConn(p, c);
--
            DTDisposeConn(p, c);
==
PrepareBlock-after-the-block-procedure
src/QVDT/TCPIP_UNIX/DTOSPData.cc
    if (!held.Back() || (HeadSnd(Conn) != S && qvdt::ElemOf(Conn->LSnd, S) == nullptr)) return Prepared::Gone;
--
    (void)held;
==
QueueMsg-after-the-block-procedure
src/QVDT/TCPIP_UNIX/DTOSPData.cc
        if (!held.Back()) return -2;
--
        (void)held;
==
osptcp::Send-after-its-break-lines
src/QVDT/TCPIP_UNIX/DTOSPData.cc
    if (held.Back()) MangConnectionBroken(Prot, Conn, 0);
--
    MangConnectionBroken(Prot, Conn, 0);
==
DTAttention-after-its-lines
src/QVDT/DTInterpose.cc
    if (DT == nullptr || Held(prot, tp, conn, kByRecord, generation) == nullptr) return 0;
--
    if ((void)generation, DT == nullptr) return 0;
--
    if (DT == nullptr || StillHere(prot, tp, conn, generation) == nullptr) return 0;
--
    if ((void)generation, DT == nullptr) return 0;
==
tcp-WriteOn-after-its-break-line
src/QVDT/TCPIP_UNIX/DTTCPIP.cc
        if (HeldData(prot, tp, conn, generation) != nullptr) Broken(prot, conn);
    } else {
--
        (void)tp, (void)generation;
        Broken(prot, conn);
    } else {
--
        if (StillThere(prot, tp, conn, generation) != nullptr) Broken(prot, conn);
    } else {
--
        (void)tp, (void)generation;
        Broken(prot, conn);
    } else {
EOF
)

# Applies the removal of site number $1 (0-based), keeping the file as it was beside it
# (<file>.unmutated); prints the file changed, or nothing when none of the site's texts is in it.
apply() {
  SITES="$sites" python3 - "$tree" "$1" <<'PY'
import os, sys
tree, want = sys.argv[1], int(sys.argv[2])
site = os.environ["SITES"].split("\n==\n")[want]
name, path, rest = site.split("\n", 2)
parts = rest.split("\n--\n")
full = os.path.join(tree, path)
text = open(full).read()
for old, new in zip(parts[0::2], parts[1::2]):
    if text.count(old + "\n") == 1:
        open(full + ".unmutated", "w").write(text)
        open(full, "w").write(text.replace(old + "\n", new + "\n" if new else "", 1))
        print(path)
        break
PY
}

# Runs every test case of the programs on its own (a sanitizer's abort ends one case only) and
# prints one line per case: "<program> <case> pass|fail clean|report".
run_cases() {
  local t bin case log
  for t in "${targets[@]}"; do
    bin=$(find "$build/tests" -name "$t" -type f -perm -u+x | head -1)
    [ -n "$bin" ] || continue
    for case in $("$bin" --gtest_list_tests | awk '/^[^ ]/ {s=$1} /^  / {print s $1}'); do
      log=$(cd "$(dirname "$bin")" && timeout 600 env "${peers[@]}" "$bin" --gtest_filter="$case" 2>&1)
      local ok=fail report=clean
      grep -q '^\[  PASSED  \] 1 test' <<<"$log" && ok=pass
      grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' <<<"$log" && report=report
      echo "$t $case $ok $report"
    done
  done
}
peers=(QV_GW_PEER="$tree/tests/QVDT_OSPTCP/osp_peer/gwpeer.py" QV_OSP_PEER="$tree/tests/QVDT_OSPTCP/osp_peer/osp_peer.py"
       QV_PYTHON="$(command -v python3)")

ninja -C "$build" -j"$jobs" "${targets[@]}" >/dev/null 2>&1 || { echo "the tree does not build"; exit 1; }
baseline=$(mktemp)
run_cases >"$baseline"
echo "unmutated: $(grep -c ' fail ' "$baseline") of $(wc -l <"$baseline") cases fail, $(grep -c ' report$' "$baseline") with a sanitizer report"
grep -E ' fail | report$' "$baseline" | sed 's/^/  /'

count=$(printf '%s\n' "$sites" | grep -c '^==$')
count=$((count + 1))
printf '%-42s %-10s %s\n' "re-lookup removed" "new fails" "new sanitizer reports"
for ((i = 0; i < count; i++)); do
  name=$(SITES="$sites" python3 -c 'import os, sys; print(os.environ["SITES"].split("\n==\n")[int(sys.argv[1])].split("\n")[0])' "$i")
  file=$(apply "$i")
  if [ -z "$file" ]; then
    printf '%-42s %s\n' "$name" "(not in this tree)"
    continue
  fi
  log=$(mktemp)
  if ! ninja -C "$build" -j"$jobs" "${targets[@]}" >"$log" 2>&1; then
    printf '%-42s %s\n' "$name" "(does not build: see $log)"
  else
    run_cases >"$log"
    # What the removal changed: cases that now fail, and new sanitizer reports.
    newfail=$(paste -d' ' <(cut -d' ' -f1-3 "$baseline") <(cut -d' ' -f3 "$log") | awk '$3=="pass" && $4=="fail" {print $2}')
    newreport=$(paste -d' ' <(cut -d' ' -f1,2,4 "$baseline") <(cut -d' ' -f4 "$log") | awk '$3=="clean" && $4=="report" {print $2}')
    printf '%-42s %-10s %s\n' "$name" "$(wc -w <<<"$newfail") failed" "$(wc -w <<<"$newreport") reported"
    for c in $newfail; do echo "    fails: $c$(grep -qx "$c" <<<"$newreport" && echo ' (sanitizer report)')"; done
    for c in $newreport; do grep -qx "$c" <<<"$newfail" || echo "    reported, passing: $c"; done
    rm -f "$log"
  fi
  mv "$tree/$file.unmutated" "$tree/$file"
done
ninja -C "$build" -j"$jobs" "${targets[@]}" >/dev/null 2>&1 || true
rm -f "$baseline"
