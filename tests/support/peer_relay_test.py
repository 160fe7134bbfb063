#!/usr/bin/env python3
"""The relay that runs the Windows build's test programs under wine: how a program ended reaches
the test log. Here the "launcher" is this Python and the "program" a small script of each case."""
import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testtime  # noqa: E402

RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer_relay.py")

# (name, program body, relay's exit status, the line on stderr or None for none)
CASES = [
    ("passes", "print('ok')", 0, None),
    ("fails", "sys.exit(3)", 3, "exited with status 3"),
    ("fails_silently_at_once", "os._exit(1)", 1, "exited with status 1"),
    ("crashes", "os.kill(os.getpid(), signal.SIGSEGV)", 256 - signal.SIGSEGV,
     "ended by signal %d (SIGSEGV)" % signal.SIGSEGV),
    ("aborts", "os.kill(os.getpid(), signal.SIGABRT)", 256 - signal.SIGABRT,
     "ended by signal %d (SIGABRT)" % signal.SIGABRT),
]


class RelayStatus(unittest.TestCase):
    def run_case(self, body):
        with tempfile.TemporaryDirectory() as d:
            program = os.path.join(d, "program.py")
            with open(program, "w") as f:
                f.write("import os, signal, sys\n" + body + "\n")
            return subprocess.run([sys.executable, RELAY, sys.executable, program], capture_output=True,
                                  text=True, timeout=testtime.scaled(60)), program

    def test_status_of_each_ending(self):
        for name, body, want_rc, want_line in CASES:
            with self.subTest(name):
                done, program = self.run_case(body)
                self.assertEqual(done.returncode, want_rc, done.stderr)
                relay_lines = [l for l in done.stderr.splitlines() if l.startswith("peer_relay:")]
                if want_line is None:
                    self.assertEqual(relay_lines, [])
                else:
                    self.assertEqual(relay_lines, ["peer_relay: %s %s" % (program, want_line)])

    def test_program_still_running_is_killed_and_said_once(self):
        with tempfile.TemporaryDirectory() as d:
            program = os.path.join(d, "program.py")
            with open(program, "w") as f:
                f.write("import time\ntime.sleep(60)\n")
            done = subprocess.run([sys.executable, RELAY, sys.executable, program], capture_output=True, text=True,
                                  timeout=testtime.scaled(60), env=dict(os.environ, QV_PEER_RELAY_LIMIT="1"))
        self.assertEqual(done.returncode, 1)
        relay_lines = [l for l in done.stderr.splitlines() if l.startswith("peer_relay:")]
        self.assertEqual(relay_lines, ["peer_relay: %s still running after 1 s: killed" % program])


if __name__ == "__main__":
    unittest.main()
