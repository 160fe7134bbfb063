"""Runs an example host program against the examples' demo gateway (examples/demo_gateway.py over
the gateway test peer) and checks what it prints. Usage:
run_demo_example.py <demo_gateway.py> <gwpeer.py> <example> <scenario> [<count>]

The scenario "strategy": every send of both threads has exactly one outcome line, the
subscription started, the conversation ended by the strategy's close (type 1), and the summary
counts no send without an outcome and none with more than one."""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testtime  # noqa: E402


def check_strategy(out, count):
    problems = []
    for path in ("strategy", "fast"):
        seen = {}
        for m in re.finditer(r"^%s send (\d+): (.*)$" % path, out, re.M):
            seen.setdefault(int(m.group(1)), []).append(m.group(2))
        for i in range(count):
            if len(seen.get(i, [])) != 1:
                problems.append("%s send %d: %d outcomes %s" % (path, i, len(seen.get(i, [])), seen.get(i, [])))
        extra = sorted(set(seen) - set(range(count)))
        if extra:
            problems.append("%s sends never made have outcomes: %s" % (path, extra))
    for want in ("subscription started: QVOK", "strategy: %d of %d sends taken by the library" % (count, count),
                 "strategy: close answered 0", "0 without an outcome, 0 with more than one"):
        if want not in out:
            problems.append("missing: %r" % want)
    if not re.search(r"^conversation \d+ ended \(1\)$", out, re.M):
        problems.append("missing: the conversation ended by the close")
    summary = re.search(r"^strategy: (\d+) sends through the pump \((\d+) accepted\), (\d+) fast sends \((\d+) accepted\)",
                        out, re.M)
    if not summary or summary.groups() != (str(count), str(count), str(count), str(count)):
        problems.append("summary: %s" % (summary.group(0) if summary else "none"))
    return problems


def main():
    gateway, peer_script, example, scenario = sys.argv[1:5]
    count = int(sys.argv[5]) if len(sys.argv) > 5 else 50
    with tempfile.TemporaryDirectory() as tmp:
        portfile = os.path.join(tmp, "port")
        gw = subprocess.Popen([sys.executable, gateway, peer_script, portfile, str(os.getpid())])
        try:
            # The gateway writes its port once it takes connections: two interpreters to start.
            deadline = time.monotonic() + testtime.scaled(60)
            while not os.path.exists(portfile) and gw.poll() is None and time.monotonic() < deadline:
                time.sleep(0.1)
            if not os.path.exists(portfile):
                print("the demo gateway wrote no port", file=sys.stderr)
                return 1
            port = open(portfile).read().strip()
            # The example runs in the temporary folder: the log files the library writes stay there.
            run = subprocess.run([example, "127.0.0.1", port, "demo", "demo", str(count)], cwd=tmp,
                                 capture_output=True, text=True, timeout=testtime.scaled(120))
        finally:
            gw.terminate()
            try:
                gw.wait(timeout=testtime.scaled(10))
            except subprocess.TimeoutExpired:
                gw.kill()
    problems = [] if scenario != "strategy" else check_strategy(run.stdout, count)
    if run.returncode != 0:
        problems.append("exit %d" % run.returncode)
    if problems:
        print("\n".join(problems), file=sys.stderr)
        print("-- stdout:\n%s\n-- stderr:\n%s" % (run.stdout, run.stderr), file=sys.stderr)
        return 1
    print(run.stdout, end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
