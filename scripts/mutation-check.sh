#!/usr/bin/env bash
# Mutation check of the transport's defences against host code. Two kinds of change, made one at a
# time:
# - re-lookup: removes one re-lookup after host code (the check a site makes, after a debug or
#   flow line, a block procedure, a hook or a failed write, that the record it holds is still
#   there);
# - mechanism: breaks the release mechanism itself: a socket's close() no longer waits for the
#   outermost call, the fast send (direct send) is no longer counted as a call, a close's
#   received messages are freed at once (back to the queue's pools) rather than when the
#   outermost call returns, and the waiting releases run newest first;
# - failed-open: the record of a connection whose open failed stays listed, or keeps the events of
#   the attempt, rather than going with the open; and, as mechanisms, opens that host code asks
#   for at the lines of a close of everything no longer refused, and a start asked for at the lines
#   of a shutdown that ends the transport counted again;
# - stock: the thread's stock of send descriptors holds one past its array, or stays when its
#   thread ends;
# - serving: the serving engine's kept keys of forgotten queries and their shares (the key's
#   protocol and socket number, the order they go in, a connection's and an address's share, the
#   bound on all, their lapse), the owner lookup's memo bound, and the line naming a status request
#   no module takes;
# - equivalent: a re-lookup whose removal no test can see, since the code after it answers alike
#   for a record that went (each says why); made and run like the others, reported apart, and
#   never a gap.
# For each it rebuilds the AddressSanitizer + UndefinedBehaviorSanitizer tree (whose pools poison
# what they keep) and runs the transport sweeps, the tunnel tests and the tests of host code
# closing at a failed write's line, the open that host code ends, the start counts, the releases
# and the closed sockets' numbers, each test case on its own, with the environment CTest gives
# the program (the peers' scripts, the HTTP tunnel client, the time scale). The tree is first run
# as it is; for each change it prints the cases that then fail and those that then bring a
# sanitizer report, beyond what the unchanged tree did, and at the end a table: every change and
# the test cases that catch it. A change may name the programs that can catch it (the others are not
# run for it); a program whose cases depend on those before it (the serving engine's, which creates
# its module once) runs whole, as one case. A change no case catches, other than an equivalent one,
# is a gap in the tests: the script then exits with status 2. A change none of whose forms is in
# the tree any more fails with its name (the code it aimed at moved: aim it again), and the script
# then exits with status 3; with every change made and caught it exits 0.
#
# Usage: scripts/mutation-check.sh [source tree] [build directory]
#   the source tree defaults to this checkout, the build directory to <tree>/build/asan (made
#   with the sanitizer options of scripts/test.sh when missing). The tree's files are restored
#   after each change; the build is left as the last change made it, and rebuilt unchanged at the
#   end. QV_JOBS (default 4) bounds the build's jobs; QV_MUTATIONS, a regular expression, picks
#   the changes to make by name.
# Not run by CI: one rebuild and one run of the tests per change take some minutes each.
set -uo pipefail
tree=$(cd "${1:-$(dirname "$0")/..}" && pwd)
build=${2:-$tree/build/asan}
# Absolute: the tests run from directories of their own, where a relative path names nothing.
mkdir -p "$build" && build=$(cd "$build" && pwd) || { echo "mutation-check.sh: no build directory $build" >&2; exit 1; }
jobs=${QV_JOBS:-4}
pick=${QV_MUTATIONS:-.}
export CCACHE_BASEDIR=$tree CCACHE_NOHASHDIR=true
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_BUILD_TYPE=Debug \
    -DQV_SANITIZE=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DQV_TEST_DEBUG_INFO=OFF \
    "-DCMAKE_C_FLAGS_DEBUG=-g1 -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" >/dev/null || exit 1
fi

wanted=(QVDT_OSPTCP_DTOSPServerSweep_test qvapi_c_QVTransportSweepPeer_test QVDT_TCPIP_DTTCPIP_test
        QVDT_DTStartCount_test QVDT_DTEndingCallbacks_test QVDT_DTReleases_test QVDT_DTRegistry_test
        QVDT_TCPIP_DTClosedSockets_test QVDT_OSPTCP_DTNGOSP_test HTTPTUN_HTTPTunnel_test
        QVDT_DTConn_test QVDT_OSPTCP_DTOSPHostilePeer_test qvapi_c_QVConversationPeer_test
        QVDT_DTFlushAlloc_test QVDT_DTThreads_test hipx_GCServeAnswers_test hipx_GCDrivers_test)
# Programs run whole, as one case: their cases run in their order, on what those before made.
whole=" hipx_GCServeAnswers_test hipx_GCDrivers_test "
# Those the tree has (an older tree may lack a newer test).
known=$(ninja -C "$build" -t targets all 2>/dev/null | cut -d: -f1)
targets=()
for t in "${wanted[@]}"; do grep -qx "$t" <<<"$known" && targets+=("$t"); done

# The changes. A change names its kind and file, then ways to make it: a literal text and what
# stands for it, or a regular expression (multi-line, "." matching newlines) and its replacement,
# tried in turn (an older or newer form of the same code): the first that occurs exactly once is
# made (a regular expression marked "every": the first that occurs at all, at every place). "append"
# is added at the end of the file after a regular expression's replacement.
mutations() {
  python3 - "$@" <<'PY'
import os, re, sys

# A way may bring its own text to add at the file's end (None: the change's).
def lit(old, new, append=None):
    return ("lit", old, new, append)

def rx(pattern, repl, every=False, append=None):
    return ("re-every" if every else "re", pattern, repl, append)

# Inside one function's body: from its head up to the first line that closes it.
def body(head):
    return head + r"(?:(?!\n\}).)*?"

M = []
def change(kind, name, path, *ways, append="", programs=()):
    M.append(dict(kind=kind, name=name, path=path, ways=ways, append=append, programs=programs))

# --- re-lookups after host code -----------------------------------------------------------
change("re-lookup", "dispatch-after-its-first-line", "src/QVDT/DTQueue.cc",
       lit("            if (DT == nullptr) return last;\n            e = ready(true);\n",
           "            if (DT == nullptr) return last;\n"))
# No test sees this removal: the tests after it (the connection broken, its queue's head changed,
# the head not written) answer alike for a record that went, since a record leaves its list
# marked closed and stays readable until the outermost call returns.
change("equivalent", "send-pass-after-the-back-end's-send", "src/QVDT/DTQueue.cc",
       lit("            if (Held(p, prot, c, kByRecord, generation) == nullptr) break;\n",
           "            (void)prot, (void)generation;\n"),
       lit("            if (RecordsGeneration() != generation &&\n"
           "                ((p = StillLoaded(p, prot, generation)) == nullptr || ElemOf(p->LConn, c) == nullptr))\n"
           "                break;\n",
           "            (void)prot, (void)generation;\n"))
# No test sees this removal: DTDisposeConn looks the record up in its list itself.
change("equivalent", "idle-pass-dispose-after-its-line", "src/QVDT/DTQueue.cc",
       lit("            if (Held(p, prot, c, kByRecord, generation) != nullptr) DTDisposeConn(p, c);\n",
           "            DTDisposeConn(p, c);\n"),
       lit("            if (StillHere(p, prot, c, generation) != nullptr) DTDisposeConn(p, c);\n",
           "            DTDisposeConn(p, c);\n"))
change("re-lookup", "PrepareBlock-after-the-block-procedure", "src/QVDT/TCPIP_UNIX/DTOSPData.cc",
       lit("    if (!held.Back() || (HeadSnd(Conn) != S && qvdt::ElemOf(Conn->LSnd, S) == nullptr)) return Prepared::Gone;\n",
           "    (void)held;\n"))
change("re-lookup", "QueueMsg-after-the-block-procedure", "src/QVDT/TCPIP_UNIX/DTOSPData.cc",
       lit("        if (!held.Back()) return -2;\n", "        (void)held;\n"))
# No test sees this removal: a socket closed at the lines, alone or with its protocol, is marked
# closed with its channels, which MangConnectionBroken then leaves alone.
change("equivalent", "osptcp::Send-after-its-break-lines", "src/QVDT/TCPIP_UNIX/DTOSPData.cc",
       lit("    if (held.Back()) MangConnectionBroken(Prot, Conn, 0);\n", "    MangConnectionBroken(Prot, Conn, 0);\n"))
change("re-lookup", "DTAttention-after-its-lines", "src/QVDT/DTInterpose.cc",
       lit("    if (DT == nullptr || Held(prot, tp, conn, kByRecord, generation) == nullptr) return 0;\n",
           "    if ((void)generation, DT == nullptr) return 0;\n"),
       lit("    if (DT == nullptr || StillHere(prot, tp, conn, generation) == nullptr) return 0;\n",
           "    if ((void)generation, DT == nullptr) return 0;\n"))
change("re-lookup", "tcp-WriteOn-after-its-break-line", "src/QVDT/TCPIP_UNIX/DTTCPIP.cc",
       lit("        if (HeldData(prot, tp, conn, generation) != nullptr) Broken(prot, conn);\n    } else {\n",
           "        (void)tp, (void)generation;\n        Broken(prot, conn);\n    } else {\n"),
       lit("        if (StillThere(prot, tp, conn, generation) != nullptr) Broken(prot, conn);\n    } else {\n",
           "        (void)tp, (void)generation;\n        Broken(prot, conn);\n    } else {\n"))

# --- the record of a failed open -------------------------------------------------------------
change("failed-open", "failed-open-record-kept", "src/QVDT/DTConn.cc",
       lit("        DropFailedOpen(p, TProtocol, c, generation);\n        return -1;\n",
           "        if (false) DropFailedOpen(p, TProtocol, c, generation);\n        return -1;\n"))
change("failed-open", "failed-open-events-kept", "src/QVDT/DTConn.cc",
       lit("    DropReceived(c);\n    if (c->NumRcv != 0) return;  // events under another identifier: delivered as ever\n",
           "    if (c->NumRcv != 0) return;\n"))

# --- opens and starts at the lines of a close that ends things --------------------------------
# Host code that opens at each close line of a shutdown or protocol close is no longer refused:
# the close walk then starts again after every open, and sockets outlive the transport.
change("mechanism", "opens-not-refused-while-closing", "src/QVDT/DTConn.cc",
       lit("    if (p == nullptr || p->OpenOK == 0 || OpensRefused(TProtocol)) return -1;\n    DTNewConn(p, DT_CLIENT_SIDE);\n",
           "    if (p == nullptr || p->OpenOK == 0) return -1;\n    DTNewConn(p, DT_CLIENT_SIDE);\n"))
# A start asked for at the lines of a shutdown that ends the transport is counted again.
change("mechanism", "start-accepted-during-an-ending-shutdown", "src/QVDT/DTCore.cc",
       lit("    if (DT != nullptr && (DeferredShutdownEnds() || Calls().endingShutdowns > 0)) {\n",
           "    if (DT != nullptr && DeferredShutdownEnds()) {\n"))

# --- the release mechanism ------------------------------------------------------------------
# A socket closed while a call runs is closed at once.
change("mechanism", "socket-close-not-deferred", "src/QVDT/TCPIP_UNIX/TCPUtil.cc",
       rx(r"(" + body(r"ClosedSocket\s+CloseWithCall\s*\(\s*int\s+\w+\s*\)\s*\{") +
          r")\bif\s*\(\s*(?:qvdt::)?CallRunning\s*\(\s*\)\s*\)", r"\1if (false)"))
# The fast send is no call of the transport: what host code at its lines closes goes at once.
change("mechanism", "fast-send-not-counted-as-a-call", "src/QVDT/TCPIP_UNIX/DTOSPDirect.cc",
       rx(r"(" + body(r"DTDWORD\s+DTSendMessage_xQVAPI\s*\([^)]*\)\s*\{") +
          r")^[ \t]*(?:const\s+)?(?:qvdt::)?TransportCall\s+\w+\s*(?:\{\s*\})?;[^\n]*\n", r"\1"))
# A close's received messages go back to the queue's pools at once, wherever they are let go.
change("mechanism", "closed-messages-freed-at-once", "src/QVDT/DTQueue.cc",
       rx(r"\bReleaseLater\s*\(\s*ReleaseRcvElem\s*,\s*(\w+)\s*\)", r"ReleaseRcvElem(\1)", every=True))
# Every release asked for while a call runs is kept aside and run newest first, when the first
# one of them (kept by the mechanism as it is) runs: whatever the mechanism keeps its queue in.
change("mechanism", "releases-run-newest-first", "src/QVDT/DTCore.cc",
       lit("            *r = Release{release, record, nullptr, descriptor};\n"
           "            (calls.lastRelease != nullptr ? calls.lastRelease->next : calls.releases) = r;\n"
           "            calls.lastRelease = r;\n",
           "            *r = Release{release, record, calls.releases, descriptor};\n"
           "            if (calls.releases == nullptr) calls.lastRelease = r;\n"
           "            calls.releases = r;\n", append=""),
       rx(r"^([ \t]*)void\s+ReleaseLater\s*\(\s*ReleaseFn\s+(\w+)\s*,\s*void\s*\*\s*(\w+)\s*\)\s*\{",
          r"\1static void ReleaseLaterAsAsked(ReleaseFn \2, void* \3) {"),
       append=r"""
// Mutation: the releases of a call run newest first.
#include <utility>
#include <vector>
namespace qvdt {
namespace {
thread_local std::vector<std::pair<ReleaseFn, void*>>* t_newestFirst = nullptr;
}  // namespace
void ReleaseLater(ReleaseFn release, void* record) {
    if (!CallRunning()) {
        release(record);
        return;
    }
    if (t_newestFirst == nullptr) {
        t_newestFirst = new std::vector<std::pair<ReleaseFn, void*>>();
        ReleaseLaterAsAsked(
            [](void*) {
                auto* all = std::exchange(t_newestFirst, nullptr);
                for (auto r = all->rbegin(); r != all->rend(); ++r) r->first(r->second);
                delete all;
            },
            nullptr);
    }
    t_newestFirst->push_back({release, record});
}
}  // namespace qvdt
""")

# --- the send descriptor stock ----------------------------------------------------------------
change("stock", "descriptor-stock-bound-one-past", "src/QVDT/DTQueue.cc",
       lit("pool->sndCount < kSndPool", "pool->sndCount <= kSndPool"))
change("stock", "descriptor-stock-kept-past-its-thread", "src/QVDT/DTQueue.cc",
       lit("        while (sndCount > 0) {\n            DTLPtr e = TakeSnd();\n            std::free(e->Data);\n"
           "            std::free(e);\n        }\n",
           "        sndCount = 0;\n"))

# --- the serving engine's kept keys, owner memo and status requests ---------------------------
SERVE = ("hipx_GCServeAnswers_test",)
ANSWERS = "src/hipx/GCAnswers.cc"
# A connection's push-outs are no longer held to its own share: they evict what its address and
# then all the keys hold, other connections' among them.
change("serving", "kept-keys-without-a-connection's-share", ANSWERS,
       lit("    if (o != nullptr)\n        while (o->kept.count > KeptPerConnection) DropKept(o->kept.head);\n",
           "    (void)o;\n"), programs=SERVE)
change("serving", "kept-keys-without-an-address's-share", ANSWERS,
       lit("    if (a != nullptr)\n        while (a->kept.count > KeptPerAddress) DropKept(a->kept.head);\n", ""),
       programs=SERVE)
# Past the bound on all, the oldest key of all goes, whoever's it is.
change("serving", "kept-keys-bound-takes-the-oldest-of-all", ANSWERS,
       lit("        if (fullest == a && a->kept.count == 1) a = nullptr;\n        DropKept(fullest->kept.head);\n",
           "        if (fullest == a && a->kept.count == 1) a = nullptr;\n        DropKept(AllKept.head);\n"),
       programs=SERVE)
# A key forgotten a second time keeps its first place in the order kept keys go in.
change("serving", "kept-key-forgotten-again-keeps-its-first-stamp", ANSWERS,
       lit("    if (const auto f = ForgottenKeys.find(key); f != ForgottenKeys.end()) DropKept(f);\n",
           "    if (const auto f = ForgottenKeys.find(key); f != ForgottenKeys.end()) return;\n"), programs=SERVE)
# A kept key stands for its key on every transport protocol, or on every socket number.
change("serving", "kept-key-without-its-protocol", ANSWERS,
       rx(r"bool operator==\(const OpenKey&\) const = default;(.*?)static_cast<uint64_t>\(static_cast<uint32_t>\(k\.protocol\)\) << 16",
          r"bool operator==(const OpenKey& o) const { return socket == o.socket && key == o.key; }\1uint64_t{0}"),
       programs=SERVE)
change("serving", "kept-key-looked-up-without-its-socket", ANSWERS,
       rx(r"bool operator==\(const OpenKey&\) const = default;(.*?)\^ \(k\.socket & 0xFFFF\)",
          r"bool operator==(const OpenKey& o) const { return protocol == o.protocol && key == o.key; }\1"),
       programs=SERVE)
# Kept keys stay past the module's hearing of their socket's end, or past their time.
change("serving", "kept-keys-kept-after-the-module-heard", ANSWERS,
       lit("    const bool heard = ModuleHandles(GC_SOCKET_ID);\n", "    const bool heard = false;\n"), programs=SERVE)
change("serving", "kept-keys-never-lapse", ANSWERS,
       lit("bool Lapsed(long long since, long long now) { return now - since >= KeptLapseMs; }\n",
           "bool Lapsed(long long since, long long now) { return (void)since, (void)now, false; }\n"), programs=SERVE)
# The owner lookup's memo keeps an owner found past the modules it notes.
change("serving", "owner-memo-past-its-bound", "src/hipx/GCEngine.cc",
       lit("            memo.owner = memo.before <= OwnerMemo::kBefore ? id : -1;\n", "            memo.owner = id;\n"),
       programs=("hipx_GCDrivers_test",))
# A status request no module takes goes unnamed.
change("serving", "status-request-no-module-takes-unnamed", "src/hipx/GCRecvTransQuery.cc",
       lit("    if (!hipx::ModuleHandles(GC_TRANS_STATUS_REQ_ID))\n", "    if (false)\n"), programs=SERVE)

def make(tree, m):
    full = os.path.join(tree, m["path"])
    text = open(full).read()
    for kind, old, new, append in m["ways"]:
        if kind == "lit":
            if text.count(old) != 1:
                continue
            changed = text.replace(old, new, 1)
        else:
            found = re.findall(old, text, re.S | re.M)
            if len(found) != 1 and not (kind == "re-every" and found):
                continue
            changed = re.sub(old, new, text, count=0 if kind == "re-every" else 1, flags=re.S | re.M)
        open(full + ".unmutated", "w").write(text)
        open(full, "w").write(changed + (m["append"] if append is None else append))
        return m["path"]
    return ""

cmd = sys.argv[1]
if cmd == "list":  # index, kind, name and the programs that may catch each change (-: all)
    for i, m in enumerate(M):
        print(i, m["kind"], m["name"], ",".join(m["programs"]) or "-")
elif cmd == "make":  # makes change i in the tree: prints the file changed, nothing when none fits
    print(make(sys.argv[2], M[int(sys.argv[3])]))
PY
}

# The environment CTest gives each program (its peers' scripts, the tunnel client, the time
# scale), one "program<TAB>VAR=value..." line each.
declare -A envs
while IFS=$'\t' read -r name vars; do envs[$name]=$vars; done < <(
  ctest --test-dir "$build" --show-only=json-v1 2>/dev/null | python3 -c '
import json, sys
for t in json.load(sys.stdin).get("tests", []):
    for p in t.get("properties", []):
        if p.get("name") == "ENVIRONMENT":
            print(t["name"] + "\t" + "\x1f".join(p["value"]))')

# Runs every test case of the programs on its own (a sanitizer's abort ends one case only) and
# prints one line per case: "<program> <case> pass|fail|skip clean|report".
# prints one line per case: "<program> <case> pass|fail|skip clean|report". The programs: those
# given, else every target; a program of $whole runs as one case, "(whole)", its line ending
# with the cases that failed in it.
run_cases() {
  local t bin case log vars cases
  for t in "${@:-${targets[@]}}"; do
    bin=$(find "$build/tests" -name "$t" -type f -perm -u+x | head -1)
    [ -n "$bin" ] || continue
    IFS=$'\x1f' read -r -a vars <<<"${envs[$t]:-QV_PYTHON=$(command -v python3)}"
    if [[ $whole == *" $t "* ]]; then cases="(whole)"
    else cases=$("$bin" --gtest_list_tests | awk '/^[^ ]/ {s=$1} /^  / {print s $1}'); fi
    for case in $cases; do
      local filter=$case
      [ "$case" = "(whole)" ] && filter="*"
      log=$(cd "$(dirname "$bin")" && timeout 1200 env "${vars[@]}" "$bin" --gtest_filter="$filter" 2>&1)
      local ok=fail report=clean
      grep -qE '^\[  PASSED  \] [0-9]+ tests?' <<<"$log" && ! grep -q '^\[  FAILED  \]' <<<"$log" && ok=pass
      [ "$case" != "(whole)" ] && grep -q '^\[  SKIPPED \] 1 test' <<<"$log" && ok=skip
      grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' <<<"$log" && report=report
      local failed=""
      [ "$case" = "(whole)" ] && failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_/]*\.[A-Za-z0-9_./]*\).*/\1/p' <<<"$log" | sort -u | paste -sd, -)
      echo "$t $case $ok $report${failed:+ $failed}"
    done
  done
}

# The changes picked, and the programs they may be caught by (those the tree has; "-": all).
mapfile -t changes < <(mutations list | while read -r i kind name programs; do
  grep -qE "$pick" <<<"$name" && echo "$i $kind $name $programs"; done)
programsOf() {
  local p out=()
  [ "$1" = "-" ] && { echo "${targets[@]}"; return; }
  for p in ${1//,/ }; do [[ " ${targets[*]} " == *" $p "* ]] && out+=("$p"); done
  echo "${out[@]}"
}
needed=()
for line in "${changes[@]}"; do
  read -r _ _ _ programs <<<"$line"
  for p in $(programsOf "$programs"); do [[ " ${needed[*]} " == *" $p "* ]] || needed+=("$p"); done
done
[ ${#needed[@]} -gt 0 ] || { echo "no change picked, or none of the programs that catch them is in the tree"; exit 1; }

ninja -C "$build" -j"$jobs" "${needed[@]}" >/dev/null 2>&1 || { echo "the tree does not build"; exit 1; }
baseline=$(mktemp)
run_cases "${needed[@]}" >"$baseline"
echo "unmutated: $(grep -c ' fail ' "$baseline") of $(wc -l <"$baseline") cases fail, $(grep -c ' skip ' "$baseline") skipped, $(grep -c ' report$' "$baseline") with a sanitizer report"
grep -E ' fail | skip | report$' "$baseline" | sed 's/^/  /'

table=$(mktemp)
printf '%-46s %-10s %-10s %s\n' "change" "kind" "new fails" "new sanitizer reports"
for line in "${changes[@]}"; do
  read -r i kind name programs <<<"$line"
  file=$(mutations make "$tree" "$i")
  if [ -z "$file" ]; then
    echo "mutation-check.sh: change $name no longer applies: none of its forms is in the tree (aim it again)" >&2
    printf '%-46s %-10s %s\n' "$name" "$kind" "(NOT APPLIED: none of its forms is in the tree)"
    printf '%s\t%s\t%s\n' "$name" "$kind" "NOT APPLIED: none of its forms is in the tree" >>"$table"
    continue
  fi
  read -r -a mine <<<"$(programsOf "$programs")"
  log=$(mktemp)
  if ! ninja -C "$build" -j"$jobs" "${mine[@]}" >"$log" 2>&1; then
    printf '%-46s %-10s %s\n' "$name" "$kind" "(does not build: see $log)"
    printf '%s\t%s\t%s\n' "$name" "$kind" "NOT MADE: does not build" >>"$table"
  else
    run_cases "${mine[@]}" >"$log"
    # What the change did: cases that now fail, and new sanitizer reports, against the same
    # cases of the unchanged tree.
    newfail=$(awk 'NR==FNR {ok[$1" "$2]=$3; next} ok[$1" "$2]=="pass" && $3=="fail" {print $1 ":" $2 ($5 != "" ? "[" $5 "]" : "")}' "$baseline" "$log")
    newreport=$(awk 'NR==FNR {r[$1" "$2]=$4; next} r[$1" "$2]=="clean" && $4=="report" {print $1 ":" $2}' "$baseline" "$log")
    printf '%-46s %-10s %-10s %s\n' "$name" "$kind" "$(wc -w <<<"$newfail") failed" "$(wc -w <<<"$newreport") reported"
    # A whole program's line names its failed cases in brackets: compared without them.
    failnames=$(sed 's/\[.*//' <<<"$newfail")
    for c in $newfail; do echo "    fails: $c$(grep -qxF "${c%%\[*}" <<<"$newreport" && echo ' (sanitizer report)')"; done
    for c in $newreport; do grep -qxF "$c" <<<"$failnames" || echo "    reported, passing: $c"; done
    caught=$(printf '%s\n' $newfail $(for c in $newreport; do grep -qxF "$c" <<<"$failnames" || echo "$c"; done) |
             sed '/^$/d' | sort -u | tr '\n' ' ')
    printf '%s\t%s\t%s\n' "$name" "$kind" "${caught:-NOT CAUGHT}" >>"$table"
    rm -f "$log"
  fi
  # Restored with a fresh time, so that the build takes it again (the copy kept beside it is
  # older than what the change built).
  mv "$tree/$file.unmutated" "$tree/$file" && touch "$tree/$file"
done
ninja -C "$build" -j"$jobs" "${needed[@]}" >/dev/null 2>&1 || true

echo
printf '%-46s %-10s %s\n' "change" "kind" "caught by (test cases that fail or report)"
while IFS=$'\t' read -r name kind caught; do printf '%-46s %-10s %s\n' "$name" "$kind" "$caught"; done <"$table"
made=$(grep -vc $'\tNOT ' "$table")
equivalent=$(grep -c $'\tequivalent\t' "$table")
unapplied=$(grep -c $'\tNOT APPLIED' "$table")
# An equivalent change is made and run, but whether a case happens to see it is no gap.
missed=$(grep -v $'\tequivalent\t' "$table" | grep -c $'\tNOT ')
echo "$(wc -l <"$table") changes ($equivalent equivalent, counted apart), $made made; of the others $(( $(wc -l <"$table") - equivalent - missed )) caught, $missed not made or not caught"
if [ "$unapplied" -gt 0 ]; then
  echo "no longer applying (aim them again):" $(grep $'\tNOT APPLIED' "$table" | cut -f1)
  rm -f "$baseline" "$table"
  exit 3
fi
rm -f "$baseline" "$table"
[ "$missed" -eq 0 ] || exit 2
