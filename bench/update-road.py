#!/usr/bin/env python3
"""The update road's figures against their goals, each a ratio of two benchmarks of one run.

usage: bench/update-road.py BENCH_DIR [BASELINE_BENCH_DIR] [--cores C] [--reps N]

BENCH_DIR holds the benchmark programs of a Release build (build/bench/bench). With a second
directory (an older build's programs), every program runs once from each, alternating, and the
table shows both columns, so that the comparison is made at one moment of the machine.
Medians of N repetitions (default 5); the programs are pinned to the cores C (default "2,3")
when taskset is there. The two sides of a latency ratio run in one program run of their own, their
repetitions interleaved, so that a burst on the machine falls on both alike. How long each program took, and all of them, goes to standard error.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

INTERLEAVED = "--benchmark_enable_random_interleaving=true"
# run -> (program, extra arguments); each run is made once per directory.
PROGRAMS = {
    "QVWholeRoad_bench": ("QVWholeRoad_bench", ["--benchmark_filter=OneWay|UpdatesThroughQVRun|RoundTrip"]),
    "QVWholeRoad_bench second thread": ("QVWholeRoad_bench", ["--benchmark_filter=SecondThread", INTERLEAVED]),
    "OSPTCP_bench": ("OSPTCP_bench", ["--benchmark_filter=OneWay"]),
    "OSPTCP_bench round trip": ("OSPTCP_bench", ["--benchmark_filter=^BM_(OSP|RawTCP)RoundTrip/100/", INTERLEAVED]),
    "QVUpdateRun_bench": ("QVUpdateRun_bench", ["--benchmark_filter=UpdatesThroughQVRun/(subscriptions:)?1/"]),
    "GCDispatch_bench": ("GCDispatch_bench", []),
    "SKCodecFields_bench": ("SKCodecFields_bench", ["--benchmark_filter=(Encode|Decode)_(Codec|Hand)/(100|1000)/"]),
}


def run(directory, program, args, reps, cores):
    cmd = [os.path.join(directory, program), "--benchmark_format=json", *args]
    if program in ("OSPTCP_bench", "GCDispatch_bench", "SKCodecFields_bench"):
        # These have no repetitions of their own.
        cmd += [f"--benchmark_repetitions={reps}", "--benchmark_report_aggregates_only=true"]
    if cores and shutil.which("taskset"):
        cmd = ["taskset", "-c", cores, *cmd]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].split("/repeats:")[0].replace("/real_time", "").replace("/manual_time", "")
        medians[name] = b
    return medians


def figure(m, name, field):
    b = m.get(name)
    if b is None:
        raise KeyError(f"{name} did not run")
    return float(b[field])


def named(m, *names):
    """The first of names that ran: older builds name some benchmarks without the form."""
    for name in names:
        if name in m:
            return name
    return names[0]


def rate(m, name):
    b = m.get(name)
    # The transport's own benchmarks count bytes, the whole road's count updates.
    return figure(m, name, "bytes_per_second" if b is not None and "items_per_second" not in b else "items_per_second")


def time_of(m, name):
    return figure(m, name, "real_time")


# Each form of update is divided by the baselines that carry that form's own blocks (a masked
# block holds more updates than a plain one); older builds had plain baselines only, named
# without the form.
def road(r, form, baseline):
    m = r["QVWholeRoad_bench"]
    names = [f"{baseline}/{form}"] + ([baseline] if form == 0 else [])
    return rate(m, f"BM_UpdatesThroughQVRun/{form}") / rate(m, named(m, *names))


def per_update(r, form, field):
    m = r["QVUpdateRun_bench"]
    names = [f"BM_UpdatesThroughQVRun/subscriptions:1/masked:{form}"] + (["BM_UpdatesThroughQVRun/1"] if form == 0 else [])
    return figure(m, named(m, *names), field)


# (what, how it is read off the medians, goal as (">=" or "<=", value) or None)
ROWS = [
    ("updates through QVRun, plain, / the transport's one-way of plain blocks",
     lambda r: road(r, 0, "BM_TransportOneWay"), (">=", 0.70)),
    ("updates through QVRun, masked, / the transport's one-way of masked blocks",
     lambda r: road(r, 1, "BM_TransportOneWay"), (">=", 0.70)),
    ("updates through QVRun, plain, / raw TCP one-way of plain blocks",
     lambda r: road(r, 0, "BM_RawTCPOneWay"), (">=", 0.30)),
    ("updates through QVRun, masked, / raw TCP one-way of masked blocks",
     lambda r: road(r, 1, "BM_RawTCPOneWay"), (">=", 0.30)),
    ("transport one-way, 1 connection, / raw TCP 32 KB writes",
     lambda r: rate(r["OSPTCP_bench"], "BM_OSPOneWay/1") / rate(r["OSPTCP_bench"], "BM_RawTCPOneWay/1"), (">=", 0.40)),
    ("transport one-way, 20 connections, / raw",
     lambda r: rate(r["OSPTCP_bench"], "BM_OSPOneWay/20") / rate(r["OSPTCP_bench"], "BM_RawTCPOneWay/20"), None),
    ("transport one-way, 200 connections, / raw",
     lambda r: rate(r["OSPTCP_bench"], "BM_OSPOneWay/200") / rate(r["OSPTCP_bench"], "BM_RawTCPOneWay/200"), None),
    ("transport one-way, compressed, / raw with zlib",
     lambda r: rate(r["OSPTCP_bench"], "BM_OSPCompressedOneWay") / rate(r["OSPTCP_bench"], "BM_RawZlibOneWay"), None),
    ("transport round trip, 100 bytes, x raw TCP",
     lambda r: time_of(r["OSPTCP_bench round trip"], "BM_OSPRoundTrip/100")
     / time_of(r["OSPTCP_bench round trip"], "BM_RawTCPRoundTrip/100"), None),
    ("transaction round trip x raw TCP ping-pong",
     lambda r: time_of(r["QVWholeRoad_bench"], "BM_TransactionRoundTrip") / time_of(r["QVWholeRoad_bench"], "BM_RawTCPRoundTrip"),
     None),
    # A repetition's time is the mean of its sends, which a few slow ones set: its median send is
    # divided instead.
    ("fast transaction from a second thread, send to receipt, median, x a raw write from that thread",
     lambda r: figure(r["QVWholeRoad_bench second thread"], "BM_FastTransactionFromSecondThread/iterations:2000", "p50_us")
     / figure(r["QVWholeRoad_bench second thread"], "BM_RawWriteFromSecondThread/iterations:2000", "p50_us"), None),
    ("send-side dispatch through the send layer x its baseline",
     lambda r: time_of(r["GCDispatch_bench"], "BM_TransactionThroughTheSendLayer")
     / time_of(r["GCDispatch_bench"], "BM_EncodeAndSendBaseline"), ("<=", 1.3)),
    ("send-side dispatch through the module x its baseline",
     lambda r: time_of(r["GCDispatch_bench"], "BM_TransactionThroughTheModule")
     / time_of(r["GCDispatch_bench"], "BM_EncodeAndSendBaseline"), None),
]
for op in ("Encode", "Decode"):
    for n in (100, 1000):
        for kind, label in ((0, "opaque"), (1, "string")):
            ROWS.append((f"entity codec {op.lower()}, {n} {label} fields, x the hand coder",
                         lambda r, op=op, n=n, kind=kind: time_of(r["SKCodecFields_bench"], f"BM_{op}_Codec/{n}/{kind}")
                         / time_of(r["SKCodecFields_bench"], f"BM_{op}_Hand/{n}/{kind}"),
                         ("<=", 2.2)))
for form, label in ((0, "plain"), (1, "masked")):
    ROWS += [
        (f"allocations per update on the pumping thread, {label}",
         lambda r, form=form: per_update(r, form, "allocs_per_update"), ("<=", 0.0)),
        (f"mutex sections per update on the pumping thread, {label}",
         lambda r, form=form: per_update(r, form, "mutex_per_update"), ("<=", 1.0)),
    ]


def cell(fn, results):
    try:
        return fn(results)
    except (KeyError, ZeroDivisionError) as e:
        print(f"  ({e})", file=sys.stderr)
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench_dir")
    ap.add_argument("baseline_dir", nargs="?")
    ap.add_argument("--cores", default="2,3")
    ap.add_argument("--reps", type=int, default=5)
    a = ap.parse_args()
    dirs = [d for d in (a.baseline_dir, a.bench_dir) if d]
    results = {d: {} for d in dirs}
    started = time.monotonic()
    for key, (program, args) in PROGRAMS.items():
        for d in dirs:
            print(f"running {d}/{program} {' '.join(args)}", file=sys.stderr, end="", flush=True)
            t0 = time.monotonic()
            results[d][key] = run(d, program, args, a.reps, a.cores)
            print(f": {time.monotonic() - t0:.0f} s", file=sys.stderr)
    print(f"all programs: {time.monotonic() - started:.0f} s", file=sys.stderr)
    head = "| measure | goal |" + ("".join(" before |" for _ in dirs[1:])) + " figure | met |"
    print(head)
    print("|---" * (head.count("|") - 1) + "|")
    for what, fn, goal in ROWS:
        values = [cell(fn, results[d]) for d in dirs]
        last = values[-1]
        goal_text = f"{goal[0]} {goal[1]:g}" if goal else ""
        met = ""
        if goal and last is not None:
            met = "yes" if (last >= goal[1] if goal[0] == ">=" else last <= goal[1]) else "no"
        shown = " | ".join("-" if v is None else f"{v:.3g}" for v in values)
        print(f"| {what} | {goal_text} | {shown} | {met} |")


if __name__ == "__main__":
    main()
