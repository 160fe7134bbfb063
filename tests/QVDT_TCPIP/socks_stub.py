#!/usr/bin/env python3
"""A scripted SOCKS proxy for the tests: listens on 127.0.0.1, prints "PORT <n>", accepts one
client and plays its script, then prints "RECV <hex>" with every byte the client sent.

Script tokens: r<N> read exactly N bytes; s<hex> send bytes; p<ms> pause; c close at once. After the script
the stub reads until the client closes. Every wait is bounded."""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testtime  # noqa: E402

# Seconds any one wait may take, stretched on a loaded machine.
WAIT = testtime.scaled(10.0)


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(WAIT)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.settimeout(WAIT)
    got = bytearray()
    closed = False
    try:
        for token in sys.argv[1:]:
            if token.startswith("r"):
                want = len(got) + int(token[1:])
                while len(got) < want:
                    chunk = conn.recv(want - len(got))
                    if not chunk:
                        break
                    got += chunk
            elif token.startswith("s"):
                conn.sendall(bytes.fromhex(token[1:]))
            elif token.startswith("p"):
                time.sleep(int(token[1:]) / 1000.0)
            elif token == "c":
                conn.close()
                closed = True
                break
        while not closed:
            chunk = conn.recv(4096)
            if not chunk:
                break
            got += chunk
    except (socket.timeout, OSError):
        pass
    print("RECV %s" % got.hex(), flush=True)


if __name__ == "__main__":
    main()
