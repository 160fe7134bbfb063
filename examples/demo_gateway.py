"""A local demo gateway for the example hosts: starts the gateway test peer listening on loopback
and answers what a host asks, as a small market would: logs every user in, serves one quote
class (an image of 1,000 instruments, then a steady stream of price updates until the host stops
its subscription), answers each transaction after a short delay, and serves a query of 5,000
quotes a page at a time. Writes the port to the file given, then serves until it is terminated or
the process that started it ends. Usage: demo_gateway.py <gwpeer.py> <port-file>"""
import os
import signal
import subprocess
import sys
import threading
import time

QUOTE_CLASS = 5601
INSTRUMENTS = 1000
UPDATE_EVERY = 0.0005   # seconds between two updates of the stream
TX_DELAY = 0.001        # seconds before a transaction is answered
QUERY_ROWS = 5000
SUB_KEY, QUERY_KEY = 7, 44
MASK = "f0"             # Code, Bid, Ask and Qty travel; Note stays out


def quote(i, bid):
    return "key:str11:INST%04d,u32:%d,u32:%d,u32:%d,u32:0" % (i, bid, bid + 2, 100 + i % 50)


def stamp():
    """ts= and prog=: seconds and microseconds of the time the message leaves, which the
    subscriber compares with the time its callback runs."""
    now = time.time()
    return "ts=%d prog=%d" % (int(now), int(now % 1 * 1e6))


class Gateway:
    def __init__(self, peer_script):
        self.peer = subprocess.Popen([sys.executable, peer_script, "--listen", "0"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lock = threading.Lock()
        self.streaming = threading.Event()
        self.stream_after_image = False

    def send(self, *commands):
        with self.lock:
            try:
                for c in commands:
                    self.peer.stdin.write(c + "\n")
                self.peer.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass

    def stream(self):
        """Price updates on the subscription, round the instruments, until it is stopped."""
        n = 0
        while self.streaming.is_set():
            i = n % INSTRUMENTS
            self.send("masked key=%d form=inc keyid=1 ca=2 mask=%s %s obj=%s prev=%s" %
                      (SUB_KEY, MASK, stamp(), quote(i, 1000 + i + n // INSTRUMENTS + 1), quote(i, 1000 + i)))
            n += 1
            time.sleep(UPDATE_EVERY)

    def on_request(self, cls, fields):
        if cls == "100":
            self.send("login ok osid=11 serviceid=12 cid=1")
        elif cls == "120":
            self.send("sub ok key=%d" % SUB_KEY)
            self.send(*["masked key=%d form=inc keyid=1 ca=0 mask=%s %s obj=%s" % (SUB_KEY, MASK, stamp(), quote(i, 1000 + i))
                        for i in range(INSTRUMENTS)])
            self.send("idle key=%d" % SUB_KEY)
            self.stream_after_image = True
        elif cls == "122":
            self.streaming.clear()
            self.send("stopres key=%d result=0" % SUB_KEY)
        elif cls in ("98", "112"):
            time.sleep(TX_DELAY)
            self.send("tx result=0 reason=0")
        elif cls == "135":
            self.send("query ok key=%d rows=%d follows=1" % (QUERY_KEY, QUERY_ROWS))
        elif cls == "137":
            first, n = int(fields.get("FirstRow", "1")), int(fields.get("RowNumber", "0"))
            last = min(first + n - 1, QUERY_ROWS)
            rows = ["row key=%d seq=%d class=%d obj=%s" % (QUERY_KEY, seq, QUOTE_CLASS, quote(seq % INSTRUMENTS, 1000 + seq))
                    for seq in range(first, last + 1)]
            self.send("rowsres key=%d result=0" % QUERY_KEY, *rows, *(["eoq key=%d" % QUERY_KEY] if last == QUERY_ROWS else []))
        elif cls == "140":
            self.send("destroyres key=%d result=0" % QUERY_KEY)

    def serve(self):
        for line in self.peer.stdout:
            words = line.split()
            if len(words) >= 2 and words[0] == "RECV":
                self.on_request(words[1], dict(w.split("=", 1) for w in words[2:] if "=" in w))
            elif words[:2] == ["SENT", "125"] and self.stream_after_image:
                # The image has left: the stream starts now, so no update waits behind it.
                self.stream_after_image = False
                self.streaming.set()
                threading.Thread(target=self.stream, daemon=True).start()
            elif words and words[0] in ("EOF", "BROKEN", "CLOSED"):
                self.streaming.clear()

    def stop(self):
        self.streaming.clear()
        self.send("quit")
        try:
            self.peer.stdin.close()
            self.peer.wait(timeout=5)
        except (subprocess.TimeoutExpired, BrokenPipeError, ValueError):
            self.peer.kill()


def main():
    peer_script, port_file = sys.argv[1:3]
    gw = Gateway(peer_script)
    port = None
    for line in gw.peer.stdout:
        if line.startswith("READY "):
            port = line.split()[1]
            break
    if port is None:
        print("the gateway peer did not start", file=sys.stderr)
        gw.stop()
        return 1
    signal.signal(signal.SIGTERM, lambda *_: (gw.stop(), os._exit(0)))
    threading.Thread(target=gw.serve, daemon=True).start()
    with open(port_file + ".tmp", "w") as f:
        f.write(port + "\n")
    os.replace(port_file + ".tmp", port_file)  # the reader never sees half a port
    parent = os.getppid()
    while os.getppid() == parent and gw.peer.poll() is None:
        time.sleep(0.2)
    gw.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
