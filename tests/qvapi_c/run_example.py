"""Runs an example host program against the gateway test peer: starts the peer listening on
loopback, starts the example with its port, answers what the example sends as the scenario says,
and exits with the example's status. Usage: run_example.py <gwpeer.py> <example> <scenario>

The scenario "arguments" runs no peer: the example is given ports it must refuse and a port
nobody listens on, and must stop with a message that says why each time."""
import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testtime  # noqa: E402

SCENARIOS = {
    # class received -> commands the peer runs
    "subscriber": {
        "100": ["login ok"],
        "120": ["sub ok key=7", "idle key=7",
                "masked key=7 form=inc keyid=1 ca=0 mask=f0 obj=key:str11:ISIN1,u32:10,u32:11,u32:5,u32:0",
                "masked key=7 form=inc keyid=1 ca=2 mask=f0 obj=key:str11:ISIN1,u32:12,u32:11,u32:5,u32:0"
                " prev=key:str11:ISIN1,u32:10,u32:11,u32:5,u32:0"],
        "122": ["stopres key=7 result=0"],
    },
    "login": {
        "100": ["login ok"],
    },
    "pager": {
        "100": ["login ok"],
        "135": ["query ok key=44 rows=3 follows=0"] +
               ["row key=44 seq=%d class=5601 obj=key:str11:ISIN%d,u32:%d,u32:%d,u32:5,u32:0" % (i, i, 10 + i, 11 + i)
                for i in (1, 2, 3)] + ["eoq key=44"],
        "140": ["destroyres key=44 result=0"],
    },
}


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def check_arguments(example):
    """The example's answers to a bad port and to a port where nothing listens."""
    port = closed_port()
    cases = [
        ("70000", 2, ['port "70000": not a number from 1 to 65535']),
        ("notaport", 2, ['port "notaport": not a number from 1 to 65535']),
        ("0", 2, ['port "0": not a number from 1 to 65535']),
        (str(port), 1, ["127.0.0.1:%d: connection refused" % port, "QVNoServer (-7)"]),
    ]
    failures = 0
    for arg, want_rc, want_texts in cases:
        run = subprocess.run([example, "127.0.0.1", arg, "user", "pw", "2"], capture_output=True, text=True,
                             timeout=testtime.scaled(60))
        missing = [t for t in want_texts if t not in run.stderr]
        if run.returncode != want_rc or missing:
            print("port %s: exit %d (want %d), missing %s; stderr:\n%s" % (arg, run.returncode, want_rc, missing,
                                                                          run.stderr), file=sys.stderr)
            failures += 1
    return 1 if failures else 0


def main():
    peer_script, example, scenario = sys.argv[1:4]
    if scenario == "arguments":
        return check_arguments(example)
    script = SCENARIOS[scenario]
    peer = subprocess.Popen([sys.executable, peer_script, "--listen", "0"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, bufsize=1)
    port = None
    for line in peer.stdout:
        if line.startswith("READY "):
            port = line.split()[1]
            break
    if port is None:
        print("the peer did not start", file=sys.stderr)
        return 1

    def answer():
        for line in peer.stdout:
            words = line.split()
            if len(words) >= 2 and words[0] == "RECV" and words[1] in script:
                for cmd in script[words[1]]:
                    peer.stdin.write(cmd + "\n")
                peer.stdin.flush()

    threading.Thread(target=answer, daemon=True).start()
    try:
        rc = subprocess.run([example, "127.0.0.1", port, "user", "pw", "2"], timeout=testtime.scaled(60)).returncode
    except subprocess.TimeoutExpired:
        print("the example did not finish", file=sys.stderr)
        rc = 1
    peer.stdin.write("quit\n")
    peer.stdin.flush()
    peer.wait(timeout=testtime.scaled(10))
    return rc


if __name__ == "__main__":
    sys.exit(main())
