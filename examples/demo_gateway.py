"""A local demo gateway for the example hosts: starts the gateway test peer listening on loopback
and answers what a host asks, as a small market would: logs every user in, serves one quote
class (an image of 1,000 instruments, then a steady stream of price updates until the host stops
its subscription) in the form the subscription asks for (its flow and its field mask), answers each transaction after a short delay, and serves a query of 5,000
quotes a page at a time. Writes the port to the file given, then serves until it is terminated or
the process that started it ends. Usage: demo_gateway.py <gwpeer.py> <port-file> [<starter-pid>]

The starter's process id is best given: a starter that ends before this interpreter has started
is otherwise never seen, since the parent is then already the reaper that took the orphan in."""
import collections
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
# The subscription's flow (FType of the start request) and the form its objects travel in.
PLAIN_FLOWS = ("0", "1")        # all, last: the plain form (the plain masked form with a mask)
INCREMENTAL_FLOWS = ("4",)      # changed fields: the incremental form; the other flows the masked form


def quote(i, bid):
    """Code (the key), Bid, Ask, Qty and Note (the instrument's board, 1 to 4) of instrument i."""
    return "key:str11:INST%04d,u32:%d,u32:%d,u32:%d,u32:%d" % (i, bid, bid + 2, 100 + i % 50, 1 + i % 4)


def bid_of(i, n):
    """The bid of instrument i after its n-th update (0: the image's)."""
    return 1000 + i + n


class Form:
    """How the objects of one subscription travel: its flow and its field mask (a set bit leaves a
    field out; none set: every field travels)."""

    def __init__(self, fields):
        flow = fields.get("FType", "0")
        mask = fields.get("SubMask", "").rstrip("0")
        mask = mask + "0" * (len(mask) % 2)
        self.mask = " mask=" + mask if mask else ""
        self.plain = flow in PLAIN_FLOWS
        self.incremental = flow in INCREMENTAL_FLOWS

    def image(self, i):
        obj = quote(i, bid_of(i, 0))
        if self.plain:
            return "image key=%d keyid=1%s %s obj=%s" % (SUB_KEY, self.mask, stamp(), obj)
        form = "inc" if self.incremental else "masked"
        return "masked key=%d form=%s keyid=1 ca=0%s %s obj=%s" % (SUB_KEY, form, self.mask, stamp(), obj)

    def update(self, i, n):
        obj = quote(i, bid_of(i, n))
        if self.plain:
            return "update key=%d keyid=1 ca=2%s %s obj=%s" % (SUB_KEY, self.mask, stamp(), obj)
        if self.incremental:
            return "masked key=%d form=inc keyid=1 ca=2%s %s obj=%s prev=%s" % (
                SUB_KEY, self.mask, stamp(), obj, quote(i, bid_of(i, n - 1)))
        return "masked key=%d form=masked keyid=1 ca=2%s %s obj=%s" % (SUB_KEY, self.mask, stamp(), obj)


def stamp():
    """ts= and prog=: seconds and microseconds of the time the message leaves, which the
    subscriber compares with the time its callback runs."""
    now = time.time()
    return "ts=%d prog=%d" % (int(now), int(now % 1 * 1e6))


class Gateway:
    def __init__(self, peer_script):
        self.peer = subprocess.Popen([sys.executable, peer_script, "--listen", "0"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        # Commands go to the peer from a thread of their own: the thread that reads the peer's
        # events never waits on a full pipe to it (the peer may be waiting for its events to be read).
        self.lock = threading.Condition()
        self.queue = collections.deque()
        self.streaming = threading.Event()
        self.stream_after_image = False
        self.form = Form({})
        self.generation = 0     # of the stream: a stream of an earlier one sends nothing more
        self.writer = threading.Thread(target=self.write, daemon=True)
        self.writer.start()

    def send(self, *commands, generation=None):
        """Queues the commands for the peer (None: close its input), unless they come from a stream
        that has been stopped."""
        with self.lock:
            if generation is not None and generation != self.generation:
                return
            self.queue.extend(commands)
            self.lock.notify()

    def write(self):
        while True:
            with self.lock:
                while not self.queue:
                    self.lock.wait()
                batch = list(self.queue)
                self.queue.clear()
                self.lock.notify_all()
            try:
                for c in batch:
                    if c is None:
                        self.peer.stdin.close()
                        return
                    self.peer.stdin.write(c + "\n")
                self.peer.stdin.flush()
            except (BrokenPipeError, ValueError, OSError):
                return

    def backlog(self):
        with self.lock:
            return len(self.queue)

    def stream(self, form, generation):
        """Price updates on the subscription, round the instruments, until it is stopped."""
        n = 0
        while self.streaming.is_set() and generation == self.generation:
            i = n % INSTRUMENTS
            self.send(form.update(i, n // INSTRUMENTS + 1), generation=generation)
            n += 1
            time.sleep(UPDATE_EVERY)
            while self.backlog() > INSTRUMENTS and self.streaming.is_set():
                time.sleep(0.01)    # the peer is behind: no more than an image's worth waits

    def stop_stream(self):
        """Ends the stream: nothing of it follows what is sent next."""
        self.stream_after_image = False
        self.streaming.clear()
        with self.lock:
            self.generation += 1

    def on_request(self, cls, fields):
        if cls == "100":
            self.send("login ok osid=11 serviceid=12 cid=1")
        elif cls == "120":
            # Every subscription gets the same key: the one before it stops streaming first.
            self.stop_stream()
            self.form = Form(fields)
            self.send("sub ok key=%d" % SUB_KEY)
            self.send(*[self.form.image(i) for i in range(INSTRUMENTS)])
            self.send("idle key=%d" % SUB_KEY)
            self.stream_after_image = True
        elif cls == "122":
            self.stop_stream()
            self.send("stopres key=%d result=0" % SUB_KEY)
        elif cls in ("98", "112"):
            # Each request its own answer, in the order they came: the peer's "first" answers the
            # oldest it has not yet answered (without it, the newest, so a burst got one answer).
            time.sleep(TX_DELAY)
            self.send("tx result=0 reason=0 first")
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
                threading.Thread(target=self.stream, args=(self.form, self.generation), daemon=True).start()
            elif words and words[0] in ("EOF", "BROKEN", "CLOSED"):
                self.streaming.clear()

    def stop(self):
        self.streaming.clear()
        self.send("quit", None)
        try:
            self.peer.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.peer.kill()


def alive(pid):
    """Whether process pid runs: a zombie, ended but not yet reaped, does not."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return True


def main():
    # The starter first: one that ends while the peer starts must still end this gateway.
    parent = os.getppid()
    if len(sys.argv) not in (3, 4) or (len(sys.argv) == 4 and not sys.argv[3].isdigit()):
        print("usage: demo_gateway.py <gwpeer.py> <port-file> [<starter-pid>]", file=sys.stderr)
        return 2
    starter = int(sys.argv[3]) if len(sys.argv) == 4 else parent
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
    # The parent test catches a starter that was the parent even after its number is reused.
    while alive(starter) and (starter != parent or os.getppid() == parent) and gw.peer.poll() is None:
        time.sleep(0.2)
    gw.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
