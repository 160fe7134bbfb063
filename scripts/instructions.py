#!/usr/bin/env python3
"""Instruction budgets of the hot paths: each entry below runs one benchmark under callgrind with a
fixed number of iterations (QV_BENCH_ITERATIONS, bench/BenchIterations.h), once at N and once at
2N, and takes the difference over N, divided by the units an iteration carries (updates,
messages, round trips, objects, entries, classes). Of the benchmark's process only its timed loop
is counted (zeroed as the loop starts, dumped as it ends), and of that only the benchmark's own
thread (--toggle-collect on its function): a feeder or writer thread, which stands for a peer, is
not, nor what the benchmark sets up (a login, a negotiation, a subscription, whose waits vary); a
peer process it forks is counted from the fork to its end, as an entry of its own. What the first
iterations cost beyond the others (first use of a path) is the same at N and 2N and cancels.

The figures are compared with bench/instructions.baseline; an entry that grew by more than the
tolerance fails the run. A deliberate change of cost is recorded with --update (every entry, or
those named), in the same commit as the change, saying why in its message.

usage: scripts/instructions.py [--build DIR] [--jobs J] [--tolerance T] [--update] [--only REGEX]
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BASELINE = os.path.join(ROOT, "bench", "instructions.baseline")

# Callgrind counts instructions exactly; what varies from run to run is how often a loop that
# waits on a peer goes round (a poll that finds nothing, a pass of the pump with nothing to read).
# Over loaded runs the codec, hash table, parse and served-row entries did not move (at most
# 0.36 %), the one-way send up to 0.67 %, the updates up to 0.41 %, the one-way receiver (in step with its sender)
# up to 0.37 %, the transport round trips up to 1.1 % and the transaction round trip up to 1.5 %.
# Each kind has a tolerance just above its spread, so that a slowdown of a few instructions a unit
# on a steady entry fails.
TOLERANCE = 0.005
UPDATES = 0.01      # the pump's idle passes between updates vary
RECEIVER = 0.01     # a block that reaches the receiver in two parts costs it a second pass
# The sender's loop meets a full socket more often when its reader runs late on a loaded machine:
# 285.9 on a quiet one, 287.8 (+0.67 %) in a test run beside the sanitizer build.
SENDER = 0.015
ROUND_TRIP = 0.015
TRANSACTION = 0.025

# glibc picks its string functions (strcmp, memcpy, strlen...) by the CPU's features: the same
# lookup took 275.9 instructions with the AVX2 versions and 321.9 with the SSE2 ones. The counted
# programs take the x86-64 baseline versions whatever the machine has, so that the figures do not
# depend on it.
GLIBC_TUNABLES = ("glibc.cpu.hwcaps=" + ",".join(
    "-" + f for f in ("AVX", "AVX2", "AVX512F", "AVX512VL", "AVX512BW", "AVX512DQ", "BMI1", "BMI2", "LZCNT",
                      "MOVBE", "ERMS", "FSRM", "SSSE3", "SSE4_1", "SSE4_2", "POPCNT", "RTM", "FMA", "F16C",
                      "Fast_Unaligned_Load", "Fast_Unaligned_Copy", "Fast_Rep_String", "Prefer_PMINUB_for_stringop",
                      "Slow_BSF", "Fast_Copy_Backward", "Prefer_ERMS", "Prefer_FSRM", "AVX_Fast_Unaligned_Load")))


class Entry:
    """One figure: the benchmark (program and a filter naming one benchmark), the units one
    iteration carries (a number; "items": the benchmark's items; "bytes/<n>": its bytes over n;
    both read off rates of real time, so only for benchmarks that use it), N, and the process
    counted ("parent": the benchmark's own; "child": the peer it forks)."""

    def __init__(self, name, program, benchmark, units=1, n=10, process="parent", tolerance=None, function=None):
        self.name, self.program, self.benchmark = name, program, benchmark
        self.units, self.n, self.process, self.tolerance = units, n, process, tolerance
        # What callgrind counts: the benchmark function (without its arguments), or the one named.
        self.function = function or benchmark.split("/")[0]


# The entries: add a line to measure another path, then run --update --only <its name> and commit
# the baseline with it.
ENTRIES = [
    *[Entry("update through QVRun, " + flow, "QVUpdateRun_bench",
            "BM_UpdatesThroughQVRun/subscriptions:1/masked:%d/" % masked, "items", 10, tolerance=UPDATES)
      for masked, flow in enumerate(["plain flow", "plain flow with a mask (masked form)", "zero-masked flow",
                                     "incremental flow"])],
    Entry("one-way message sent", "OSPTCP_bench", "BM_OSPOneWay/1/", "bytes/100", 60, tolerance=SENDER),
    # The receiver in step with its sender, its pump loop alone (ReceiveBlocks): each pass reads one
    # whole block, whatever the load (bench/OSPTCP_bench.cc says why).
    Entry("one-way message received", "OSPTCP_bench", "BM_OSPReceiveInStep/", "bytes/100", 60, "child",
          RECEIVER, function="ReceiveBlocks"),
    Entry("transport round trip, client process", "OSPTCP_bench", "BM_OSPRoundTrip/100/", 1, 500, tolerance=ROUND_TRIP),
    Entry("transport round trip, echoing process", "OSPTCP_bench", "BM_OSPRoundTrip/100/", 1, 500,
          "child", ROUND_TRIP),
    Entry("transaction round trip, host process", "QVWholeRoad_bench", "BM_TransactionRoundTrip/", 1, 100,
          tolerance=TRANSACTION),
    *[Entry("codec %s, %d fields" % (way.lower(), fields), "SKCodecFields_bench",
            "BM_%s_Codec/%d/0/" % (way, fields), 1, n)
      for way in ("Encode", "Decode") for fields, n in ((10, 2000), (100, 500), (1000, 100))],
    Entry("hash table lookup, 1000 entries", "QVDT_bench", "BM_HashFindHit/1000/", 1, 10000),
    Entry("hash table walk, per entry of 1000", "QVDT_bench", "BM_HashWalk/1000/", 1000, 20),
    Entry("definition-language parse, per class of 1000", "Skeleton_bench", "BM_ParseClasses/1000/", 1000, 2),
    *[Entry("query row served, %d users before the asker" % users, "GCServeRows_bench",
            "BM_ServedQueryRow/%d/" % users, 1, 1000) for users in (10, 1000)],
    *[Entry("query request read, %d users logged in" % users, "GCServeRows_bench",
            "BM_QueryRequest/%d/" % users, 1, 1000) for users in (10, 1000)],
    Entry("class dispatch, 3 procedures on the class", "MLDispatcher_bench", "BM_Dispatch/", 1, 10000),
]


def run_once(build, entry, n, outdir):
    """Callgrind's counts of one run of the entry at n iterations: {pid: instructions}, and the
    benchmark's JSON and the pid of the process it ran in."""
    program = os.path.join(build, "bench", entry.program)
    stem = os.path.join(outdir, "%s.%d" % (re.sub(r"\W+", "_", entry.name), n))
    # The benchmark's thread only, and of its process only the timed loop: zeroed as it starts and
    # dumped (part 1) as it ends, so that what the benchmark sets up (a login, a subscription, a
    # negotiation, whose waits vary) is not counted. A forked peer counts from the fork to its end.
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s.%%p" % stem,
           "--toggle-collect=*%s(*" % entry.function,
           "--zero-before=benchmark::State::StartKeepRunning()",
           "--dump-before=benchmark::State::FinishKeepRunning()", program,
           "--benchmark_filter=^%s" % re.escape(entry.benchmark), "--benchmark_format=json"]
    env = dict(os.environ, QV_BENCH_ITERATIONS=str(n), GLIBC_TUNABLES=GLIBC_TUNABLES)
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True, cwd=outdir)
    out, err = p.communicate()
    if p.returncode != 0:
        raise RuntimeError("%s exited %d: %s" % (" ".join(cmd), p.returncode, err[-2000:]))
    counts = {}  # (pid, part) -> instructions; part 1: the dump at the timed loop's end, 0: at exit
    for f in os.listdir(outdir):
        m = re.fullmatch(re.escape(os.path.basename(stem)) + r"\.(\d+)(?:\.(\d+))?", f)
        if m:
            with open(os.path.join(outdir, f)) as fh:
                t = re.search(r"^totals: (\d+)", fh.read(), re.M)
            counts[(int(m.group(1)), int(m.group(2) or 0))] = int(t.group(1)) if t else 0
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    if len(runs) != 1 or runs[0].get("error_occurred"):
        raise RuntimeError("%s: %s" % (entry.name, runs[0].get("error_message") if runs else "no benchmark ran"))
    return counts, runs[0], p.pid


def units_of(entry, run):
    """The units of one iteration of the run."""
    if isinstance(entry.units, (int, float)):
        return float(entry.units)
    seconds = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]] * run["real_time"] * run["iterations"]
    if entry.units == "items":
        total = run["items_per_second"] * seconds
    else:
        total = run["bytes_per_second"] * seconds / float(entry.units.split("/")[1])
    return round(total) / run["iterations"]


def counted(entry, counts, pid):
    if entry.process == "parent":
        if (pid, 1) not in counts:
            raise RuntimeError("%s: the timed loop was not dumped" % entry.name)
        return counts[(pid, 1)]
    children = [c for (p, part), c in counts.items() if p != pid and part == 0]
    if len(children) != 1:
        raise RuntimeError("%s: %d child processes counted" % (entry.name, len(children)))
    return children[0]


def measure(build, entry, outdir):
    """Instructions per unit of the entry, and the seconds it took."""
    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        a, b = pool.map(lambda n: run_once(build, entry, n, outdir), (entry.n, 2 * entry.n))
    units = units_of(entry, a[1])
    if units != units_of(entry, b[1]) or units <= 0:
        raise RuntimeError("%s: iterations carry %g and %g units" % (entry.name, units, units_of(entry, b[1])))
    per = (counted(entry, *b[::2]) - counted(entry, *a[::2])) / (entry.n * units)
    return per, time.monotonic() - t0


def read_baseline():
    base = {}
    if os.path.exists(BASELINE):
        with open(BASELINE) as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    name, value = line.rstrip("\n").rsplit("\t", 1)
                    base[name] = float(value)
    return base


def write_baseline(base):
    with open(BASELINE, "w") as f:
        f.write("# Instructions per unit of the hot paths (scripts/instructions.py, which says how they are\n"
                "# taken). Rewritten by scripts/instructions.py --update; a change goes in the commit that\n"
                "# changes the cost, which says why.\n")
        for e in ENTRIES:
            if e.name in base:
                f.write("%s\t%.1f\n" % (e.name, base[e.name]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "normal"), help="a Release build with benchmarks")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="entries measured at once (each runs two programs)")
    ap.add_argument("--tolerance", type=float, default=TOLERANCE,
                    help="growth allowed (0.005: 0.5 %%; the moving entries keep their own unless this is given)")
    ap.add_argument("--update", action="store_true", help="rewrite the baseline of the entries measured")
    ap.add_argument("--only", help="measure only the entries whose name matches this expression")
    a = ap.parse_args()
    if shutil.which("valgrind") is None:
        print("valgrind is not installed (scripts/install-deps.sh installs it)", file=sys.stderr)
        return 2
    entries = [e for e in ENTRIES if not a.only or re.search(a.only, e.name)]
    base = read_baseline()
    failed = []
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="qvinstr") as tmp:
        def one(i_e):
            i, e = i_e
            d = os.path.join(tmp, str(i))
            os.mkdir(d)
            return e, measure(os.path.abspath(a.build), e, d)
        # Each entry runs two programs at once: half the jobs' worth of entries.
        with concurrent.futures.ThreadPoolExecutor(max(1, a.jobs // 2)) as pool:
            futures = [pool.submit(one, ie) for ie in enumerate(entries)]
            results = {}
            for f in futures:
                try:
                    e, (per, took) = f.result()
                    results[e.name] = (per, took)
                except RuntimeError as err:
                    print("error: %s" % err, file=sys.stderr)
                    failed.append(str(err).split(":")[0])
    print("%-62s %10s %10s %8s %6s" % ("entry", "baseline", "now", "change", "s"))
    for e in entries:
        if e.name not in results:
            continue
        per, took = results[e.name]
        was = base.get(e.name)
        if was is None:
            verdict = "NO BASELINE" if not a.update else "new"
            change = ""
        else:
            ratio = per / was - 1
            change = "%+.2f%%" % (100 * ratio)
            tolerance = e.tolerance if e.tolerance is not None and a.tolerance == TOLERANCE else a.tolerance
            verdict = "FAIL" if ratio > tolerance else ("faster" if ratio < -tolerance else "ok")
        if verdict in ("FAIL", "NO BASELINE") and not a.update:
            failed.append(e.name)
        print("%-62s %10s %10.1f %8s %6.0f  %s" % (e.name, "-" if was is None else "%.1f" % was, per, change, took,
                                                   verdict))
        if a.update:
            base[e.name] = per
    print("%d entries in %.0f s, tolerance %.1f%% (the moving entries their own)" % (len(results), time.monotonic() - started,
                                                                        100 * a.tolerance))
    if a.update:
        write_baseline(base)
        print("baseline rewritten: %s" % os.path.relpath(BASELINE, ROOT))
    if failed:
        print("over budget or not measured: %s" % "; ".join(failed))
        if not a.update:
            print("a deliberate change of cost: scripts/instructions.py --update, committed with the change")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
