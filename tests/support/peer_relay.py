#!/usr/bin/env python3
"""Runs a test program of the Windows build under wine and starts, for it, the Python peers it
asks for as native processes (a program under wine cannot start or pipe to a Linux process).

Usage: peer_relay.py <wine> <program> [args...]

The relay listens on 127.0.0.1 and hands the port to the program in QV_PEER_RELAY_PORT. Each
peer the program wants is one TCP connection to the relay: its first line is
  SPAWN <python> <script> [args...]      (arguments separated by tabs)
after which every line the program sends goes to the peer's stdin, and is acknowledged with the
line ACK_LINE once the peer's stdin has it (so that the program can let the peer read a command
before it sends the peer data on another path, as with a pipe); every line the peer writes goes
back on the connection. The program closing the connection closes the peer's stdin;
a peer still running a few seconds later is killed. The relay's exit code is the program's, and
a program that fails has its status or signal written on stderr (a test log shows nothing else of
a program that dies at start-up); a program still running after QV_PEER_RELAY_LIMIT seconds (600
by default) is killed.
"""
import os
import signal
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testtime  # noqa: E402

ACK_LINE = b"\x06relay\n"


def serve_peer(conn, peers, lock):
    rfile = conn.makefile("rb")
    first = rfile.readline().decode("utf-8", "replace").rstrip("\r\n")
    parts = first.split("\t")
    if len(parts) < 3 or parts[0] != "SPAWN":
        conn.close()
        return
    try:
        proc = subprocess.Popen(parts[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    except OSError as e:
        conn.sendall(("ERROR spawn %s\n" % e).encode())
        conn.close()
        return
    with lock:
        peers.append(proc)
    send_lock = threading.Lock()

    def send(data):
        with send_lock:
            conn.sendall(data)

    send(ACK_LINE)  # the SPAWN line is taken

    def peer_to_program():
        try:
            for line in iter(proc.stdout.readline, b""):
                send(line)
        except OSError:
            pass
        try:
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    out = threading.Thread(target=peer_to_program, daemon=True)
    out.start()
    try:
        for line in iter(rfile.readline, b""):
            proc.stdin.write(line.replace(b"\r\n", b"\n"))
            send(ACK_LINE)
    except OSError:
        pass
    try:
        proc.stdin.close()
    except OSError:
        pass
    try:
        proc.wait(timeout=testtime.scaled(5.0))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    out.join(timeout=testtime.scaled(5.0))
    conn.close()


def say_status(name, rc):
    """Writes on stderr how a program that failed ended: its exit status, or the signal that ended it."""
    if rc < 0:
        try:
            signame = signal.Signals(-rc).name
        except ValueError:
            signame = "unknown"
        print("peer_relay: %s ended by signal %d (%s)" % (name, -rc, signame), file=sys.stderr)
    elif rc != 0:
        print("peer_relay: %s exited with status %d" % (name, rc), file=sys.stderr)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    limit = float(os.environ.get("QV_PEER_RELAY_LIMIT", "600"))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    peers, lock = [], threading.Lock()

    def accept_loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve_peer, args=(conn, peers, lock), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    env = dict(os.environ, QV_PEER_RELAY_PORT=str(listener.getsockname()[1]))
    program = subprocess.Popen(argv[1:], env=env)
    try:
        rc = program.wait(timeout=limit)
        say_status(argv[2], rc)
    except subprocess.TimeoutExpired:
        print("peer_relay: %s still running after %.0f s: killed" % (argv[2], limit), file=sys.stderr)
        program.kill()
        program.wait()
        rc = 1
    listener.close()
    with lock:
        for proc in peers:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv))
