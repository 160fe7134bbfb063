"""Runs the transaction sender example against the gateway peer on loopback: the peer accepts the
login and answers every transaction it receives; the example must see every result.
Usage: txsender_peer.py <gwpeer.py> <txsender> [count]"""
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testtime  # noqa: E402

def main():
    peer_script, sender, count = sys.argv[1], sys.argv[2], (sys.argv[3] if len(sys.argv) > 3 else "3")
    peer = subprocess.Popen([sys.executable, peer_script, "--listen", "0"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, bufsize=1)
    ready = peer.stdout.readline().split()
    if not ready or ready[0] != "READY":
        print("peer did not start:", ready)
        return 1
    run = subprocess.Popen([sender, "127.0.0.1", ready[1], "trader", "secret", count])

    def answer():
        for line in peer.stdout:
            if line.startswith("RECV 100 "):
                peer.stdin.write("login ok osid=11 serviceid=12 cid=1\n")
            elif line.startswith("RECV 98 "):
                peer.stdin.write("tx result=0 reason=0\n")
    threading.Thread(target=answer, daemon=True).start()
    try:
        rc = run.wait(timeout=testtime.scaled(60))
    except subprocess.TimeoutExpired:
        run.kill()
        rc = 1
    peer.stdin.close()
    peer.wait(timeout=testtime.scaled(10))
    return rc

if __name__ == "__main__":
    sys.exit(main())
