#!/usr/bin/env python3
"""Client side of the HTTP tunnel, written from the wire description alone (standard library
only), to stand as an independent peer of the library's tunnel server in loopback tests.

The tunnel: one GET per downstream leg, whose HTTP/1.0 response body (exactly Content-Length
bytes) holds records: a key record first (0x03 + 16-bit big-endian key), then data records
(0x01 + 16-bit big-endian length + data), then padding (0x02 to the end of the body), after
which the server closes; the client then reopens the leg with a GET carrying the key. Every
block the client sends goes in its own POST: body 0x01 + length + data + 0x02, answered by the
17 bytes "HTTP/1.0 200 OK\\r\\n" alone and a close.

Modes:
  --self-check                      encoders, decoders and a scripted loopback exchange
  --emit-get HOST PORT KEY STAMP    write a GET head to stdout
  --emit-post HOST PORT KEY STAMP HEXDATA
                                    write a POST head and body to stdout
  --parse-response                  read a response head (and body start) from stdin, print
                                    "status content_length head_length key"
  --run HOST PORT STEP...           play a client against a tunnel server, one line of output
                                    per step that reports, "ok" at the end; exit 1 on an error.
      open                  GET with key 0: prints "key K length L"
      opensmall             the same, with receive buffers as small as the system allows
      pause:SECS            reads nothing for SECS seconds
      readrate:BYTES:SECS   from now on the downstream leg is read at most BYTES at a time, with
                            a pause of SECS seconds after each read: a slow but steady reader
      send:HEX / sendn:N    one block in a POST (N bytes of a counting pattern)
      recv:HEX / recvn:N    the next block must be this
      recvany               the next block, whatever it holds
      noreget               from now on a finished body is not followed by a new GET: the
                            downstream leg stays closed and the server's next response unfetched
      reget                 the downstream leg reopened (after noreget), and reopened again
                            after each finished body from now on
      rawpost:KEY:HEX       a POST with that key and raw body: prints "answer HEX" (empty when
                            closed unanswered); KEY is a number, "key" (this tunnel's key) or
                            "key+N" (another key N further on, never this tunnel's)
      slowpost:PART:SECS:HEX
                            a POST with this tunnel's key and raw body HEX, of which only the
                            head ("head") or the head and the body but its closing byte
                            ("record") is sent at first, the rest SECS seconds later unless the
                            server has answered: prints "answer HEX"
      second:ADDR           a second tunnel client, connecting from the local address ADDR,
                            opens its own tunnel: prints "second key K"
      secondsend:HEX / secondrecv:HEX
                            a block of the second tunnel, out and back
      stealpost:HEX         the second client POSTs a block naming the first tunnel's key:
                            prints "answer HEX"
      stealget              the second client reopens a downstream leg naming the first
                            tunnel's key: prints "answer HEX" (what it was sent before the close)
      posts:N:HEX           N POSTs of the block, one after the other, whatever the server
                            does with them: prints "posts " and a letter per POST, "a" answered,
                            "u" closed or reset unanswered
      holdpost              a POST with this tunnel's key whose head alone is sent; its socket is
                            held open, the body never sent, until the script ends
      reset                 resets the downstream leg (a close that discards what is unread)
      opens:N               N new tunnels opened one after the other, each given up once its key
                            record came or its leg ended: prints "opens K" (how many gave a key)
      hold:N                N new tunnels opened and kept: prints "held K" (how many gave a key),
                            then waits for the server to end each one's downstream leg: prints
                            "ended E" (how many ended within the time-out)
      broken                the downstream leg must end before a whole body: prints "broken"
      ends                  reads blocks until the downstream leg ends (before a whole body, or
                            its reopening is refused): prints "ends"
      bodies                prints "bodies N reconnects R" (every finished body had exactly L bytes)
      closes:answer:SECS / closes:ignore:SECS
                            reads OSP blocks until SECS seconds after the first close-channel
                            request, answering each at once, or none: prints "closes C" (the
                            requests seen)
      stream:COUNT:SIZE:AT:SECS
                            reads OSP blocks until COUNT numbered messages of SIZE bytes came
                            (any channel, checked in order), answering every close-channel
                            request with its answer in a POST; after AT messages it prints
                            "stalled" and reads nothing for SECS seconds: prints
                            "stream N closes C mismatches M", followed by " broken:" and the
                            error when the tunnel ended first
      postfor:SECS:GAP:HEX  POSTs the block again and again for SECS seconds, each once the
                            one before it was answered, its head first and its body GAP
                            seconds later (as a client writes a head and then a body): prints
                            "postfor N" and the wall-clock time (seconds) at which each of the
                            N answered POSTs was answered
"""

import os
import select
import socket
import struct
import sys
import threading
import time

# The OSP wire formats, for the stream step, from the independent OSP peer's module.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "QVDT_OSPTCP", "osp_peer"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import ospwire  # noqa: E402
import testtime  # noqa: E402

POST_ANSWER = b"HTTP/1.0 200 OK\r\n"
REC_DATA, REC_PAD, REC_KEY = 1, 2, 3


class TunnelError(Exception):
    """The server broke the wire format or the exchange."""


def _rest_of_head(host, port, proxy_auth, user_agent):
    return ("Host: %s:%d\r\nConnection: close\r\nProxy-Authorization: %s\r\nUser-Agent: %s\r\n\r\n"
            % (host, port, proxy_auth, user_agent))


def get_head(host, port, key, stamp, proxy_auth="", user_agent=""):
    line = "GET http://%s:%d/index.html?crap=%d+%d HTTP/1.0\r\n" % (host, port, stamp, key)
    return (line + _rest_of_head(host, port, proxy_auth, user_agent)).encode("ascii")


def post_body(data):
    if len(data) > 0xFFFF:
        raise ValueError("a record holds at most 65535 bytes")
    return bytes([REC_DATA]) + struct.pack(">H", len(data)) + data + bytes([REC_PAD])


def post_request(host, port, key, stamp, data, proxy_auth="", user_agent=""):
    body = post_body(data)
    line = ("POST http://%s:%d/index.html?crap=%d+%d HTTP/1.0\r\nContent-Length: %d\r\n"
            % (host, port, stamp, key, len(body)))
    return (line + _rest_of_head(host, port, proxy_auth, user_agent)).encode("ascii") + body


def parse_response_head(buf):
    """None while the head is incomplete, else (status, headers, head_length); headers have
    lower-case names. Raises TunnelError for what is not an HTTP/1.x response head."""
    if buf[:5] != b"HTTP/"[:len(buf[:5])]:
        raise TunnelError("response does not start with HTTP/: %r" % buf[:16])
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        if len(buf) >= 1024:
            raise TunnelError("response head too long")
        return None
    lines = buf[:end].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[1].isdigit():
        raise TunnelError("bad status line %r" % lines[0])
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep:
            raise TunnelError("bad header line %r" % line)
        headers[name.strip().lower()] = value.strip()
    return int(parts[1]), headers, end + 4


class BodyReader:
    """Splits one response body of exactly `length` bytes into records, checking the order:
    the key record first, data records, then padding to the very end."""

    def __init__(self, length):
        self.length = length
        self.seen = 0          # body bytes consumed
        self.pending = b""     # bytes of an incomplete record
        self.key = None
        self.padding = False

    def done(self):
        return self.seen == self.length

    def feed(self, data):
        """Returns the records completed by these bytes: ("key", k), ("data", bytes) or
        ("pad", count)."""
        if self.seen + len(self.pending) + len(data) > self.length:
            raise TunnelError("body longer than its Content-Length %d" % self.length)
        buf = self.pending + data
        out = []
        pos = 0
        while pos < len(buf):
            kind = buf[pos]
            if self.padding:
                if kind != REC_PAD:
                    raise TunnelError("byte %d after padding" % kind)
                run = len(buf) - pos
                if buf[pos:] != bytes([REC_PAD]) * run:
                    raise TunnelError("padding holds other bytes")
                out.append(("pad", run))
                pos += run
                continue
            if self.key is None and kind != REC_KEY:
                raise TunnelError("body does not open with a key record (type %d)" % kind)
            if kind == REC_KEY:
                if self.key is not None:
                    raise TunnelError("second key record")
                if len(buf) - pos < 3:
                    break
                self.key = struct.unpack(">H", buf[pos + 1:pos + 3])[0]
                out.append(("key", self.key))
                pos += 3
            elif kind == REC_DATA:
                if len(buf) - pos < 3:
                    break
                n = struct.unpack(">H", buf[pos + 1:pos + 3])[0]
                if len(buf) - pos < 3 + n:
                    break
                out.append(("data", buf[pos + 3:pos + 3 + n]))
                pos += 3 + n
            elif kind == REC_PAD:
                self.padding = True
            else:
                raise TunnelError("unknown record type %d" % kind)
        self.seen += pos
        self.pending = buf[pos:]
        return out


class TunnelClient:
    """One tunnel: the downstream GET leg kept open, a POST per block sent."""

    def __init__(self, host, port, timeout=None, proxy_auth="", user_agent="qv-test", source=None):
        # Five seconds a socket call, stretched on a loaded machine, unless the caller says.
        self.host, self.port = host, port
        self.timeout = testtime.scaled(5.0) if timeout is None else timeout
        self.source = (source, 0) if source else None
        self.receive_buffer = 0     # when set, SO_RCVBUF of every socket, before it connects
        self.proxy_auth, self.user_agent = proxy_auth, user_agent
        self.key = None
        self.content_length = None
        self.down = None
        self.body = None
        self.blocks = []           # data records received, not yet taken
        self.bodies = []           # length of every finished body, for checks
        self.reconnects = 0
        self.reget = True           # a finished body is followed by the next GET
        self.read_size = 65536      # the most one read of the downstream leg takes
        self.read_pause = 0.0       # seconds of pause after each read of the downstream leg

    def _connect(self):
        if self.receive_buffer:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.receive_buffer)
            s.settimeout(self.timeout)
            s.connect((self.host, self.port))
            return s
        s = socket.create_connection((self.host, self.port), timeout=self.timeout, source_address=self.source)
        s.settimeout(self.timeout)
        return s

    def _stamp(self):
        return int(time.time())

    def _open_leg(self, key):
        self.down = self._connect()
        self.down.sendall(get_head(self.host, self.port, key, self._stamp(), self.proxy_auth, self.user_agent))
        buf = b""
        while True:
            chunk = self.down.recv(1)   # one byte at a time: the body must stay unread here
            if not chunk:
                raise TunnelError("server closed before the response head")
            buf += chunk
            head = parse_response_head(buf)
            if head is not None:
                break
        status, headers, _ = head
        if status != 200 or "content-length" not in headers:
            raise TunnelError("GET answered %d %r" % (status, headers))
        length = int(headers["content-length"])
        if self.content_length is not None and length != self.content_length:
            raise TunnelError("Content-Length changed from %d to %d" % (self.content_length, length))
        self.content_length = length
        self.body = BodyReader(length)
        while self.body.key is None:
            self._pump()
        if key != 0 and self.body.key != key & 0xFFFF:
            raise TunnelError("reopened leg has key %d, not %d" % (self.body.key, key))
        return self.body.key

    def _pump(self):
        """Reads once from the downstream leg; on a finished body checks the close and
        reopens the leg with the key."""
        chunk = self.down.recv(self.read_size)
        if self.read_pause:
            time.sleep(self.read_pause)
        if not chunk:
            if not self.body.done():
                raise TunnelError("downstream closed after %d of %d body bytes"
                                  % (self.body.seen + len(self.body.pending), self.body.length))
            self._reopen()
            return
        for kind, value in self.body.feed(chunk):
            if kind == "key" and self.key is None:
                self.key = value
            elif kind == "data":
                self.blocks.append(value)
        if self.body.done():
            # The server closes after the padding: nothing may follow.
            if self.down.recv(1):
                raise TunnelError("bytes after the body")
            self._reopen()

    def _reopen(self):
        self.bodies.append(self.body.length)
        self.down.close()
        if not self.reget:
            return
        self.reconnects += 1
        self._open_leg(self.key)

    def open(self):
        self.key = self._open_leg(0)
        return self.key

    def send_block(self, data):
        """One POST; returns after the server's bare answer and close."""
        s = self._connect()
        try:
            s.sendall(post_request(self.host, self.port, self.key, self._stamp(), data,
                                   self.proxy_auth, self.user_agent))
            answer = b""
            while True:
                chunk = s.recv(64)
                if not chunk:
                    break
                answer += chunk
        finally:
            s.close()
        if answer != POST_ANSWER:
            raise TunnelError("POST answered %r" % answer)

    def recv_block(self):
        while not self.blocks:
            self._pump()
        return self.blocks.pop(0)

    def close(self):
        if self.down is not None:
            self.down.close()
            self.down = None


def pattern(n):
    return bytes(i % 251 for i in range(n))


def _read_until_close(s):
    answer = b""
    try:
        while True:
            chunk = s.recv(64)
            if not chunk:
                break
            answer += chunk
    except (ConnectionResetError, BrokenPipeError):
        pass
    return answer


def raw_post(host, port, key, body, timeout, source=None, first=None, later=None, pause=0.0):
    """A POST with any key and body; returns whatever the server answers before it closes.
    With `first`, only that many bytes of the request go out at once; the rest follows `pause`
    seconds later unless the server answered meanwhile (`later` False: never)."""
    s = socket.create_connection((host, port), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    s.settimeout(timeout)
    head = ("POST /index.html?crap=%d+%d HTTP/1.0\r\nContent-Length: %d\r\n\r\n"
            % (int(time.time()), key, len(body))).encode("ascii")
    request = head + body
    try:
        if first is None:
            s.sendall(request)
        else:
            cut = first(len(head), len(request))
            s.sendall(request[:cut])
            s.settimeout(pause)
            try:
                early = s.recv(64)
            except socket.timeout:
                early = None
            s.settimeout(timeout)
            if early is not None:
                return early + _read_until_close(s)
            s.sendall(request[cut:])
        return _read_until_close(s)
    except (ConnectionResetError, BrokenPipeError):
        return b""
    finally:
        s.close()


def other_key(key, step):
    """A key `step` further on than key, within 1..65535 and never key itself."""
    return (key - 1 + step) % 0xFFFF + 1


def key_of(text, client):
    if text == "key":
        return client.key
    if text.startswith("key+"):
        return other_key(client.key, int(text[4:]))
    return int(text)


def read_leg(sock):
    """What the server sends on a leg until it closes it (or a second of silence, stretched on a loaded
    machine)."""
    sock.settimeout(testtime.scaled(1.0))
    got = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return got


def stream(client, count, size, at, secs):
    """The stream step: numbered messages read and checked, close requests answered, one stall."""
    got = closes = mismatches = 0
    stalled = False
    try:
        while got < count:
            if not stalled and got >= at:
                print("stalled", flush=True)
                time.sleep(secs)
                stalled = True
            for ptype, channel, data in ospwire.split_block(ospwire.expand_block(client.recv_block())):
                if ptype in (ospwire.DATA_REQ, ospwire.DATA_RES, ospwire.DATA_MSG):
                    mismatches += ospwire.check_numbered(data, got, size) is not None
                    got += 1
                elif ptype == ospwire.FLOW_PACKET and channel == 0 and len(data) >= 8:
                    pdu, closed = struct.unpack_from(">II", data)
                    if pdu == ospwire.CLOSE_CHANNEL_REQ:
                        client.send_block(ospwire.close_channel_res(closed))
                        closes += 1
    except (TunnelError, OSError) as e:
        return "stream %d closes %d mismatches %d broken: %s" % (got, closes, mismatches, e)
    return "stream %d closes %d mismatches %d" % (got, closes, mismatches)


def read_closes(client, answer, secs):
    """The closes step: blocks read, close-channel requests among them counted (and answered, or
    not), until SECS seconds (stretched on a loaded machine) after the first of them."""
    closes, end = 0, None
    while end is None or time.time() < end:
        if not client.blocks and not select.select([client.down], [], [], 0.2)[0]:
            continue
        blk = client.recv_block()
        for ptype, channel, data in ospwire.split_block(ospwire.expand_block(blk)):
            if ptype == ospwire.FLOW_PACKET and channel == 0:
                pdu, closed = struct.unpack_from(">II", data) if len(data) >= 8 else (0, 0)
                if pdu == ospwire.CLOSE_CHANNEL_REQ:
                    if answer:
                        client.send_block(ospwire.close_channel_res(closed))
                    closes += 1
                    end = end or time.time() + testtime.scaled(secs)
    return closes


def run_script(host, port, steps, timeout=None):
    client = TunnelClient(host, port, timeout=timeout)
    timeout = client.timeout
    second = None
    held = []
    for step in steps:
        cmd, _, arg = step.partition(":")
        if cmd in ("open", "opensmall"):
            if cmd == "opensmall":
                client.receive_buffer = 1024
            key = client.open()
            print("key %d length %d" % (key, client.content_length), flush=True)
        elif cmd == "pause":
            time.sleep(float(arg))
        elif cmd == "readrate":
            size, _, secs = arg.partition(":")
            client.read_size, client.read_pause = int(size), float(secs)
        elif cmd == "postfor":
            secs, gap, body = arg.split(":")
            end, answered = time.time() + float(secs), []
            while time.time() < end:
                answer = raw_post(host, port, client.key, post_body(bytes.fromhex(body)), timeout,
                                  first=lambda head, whole: head, pause=float(gap))
                if answer != POST_ANSWER:
                    raise TunnelError("POST answered %r" % answer)
                answered.append("%.3f" % time.time())
            print("postfor %d %s" % (len(answered), " ".join(answered)), flush=True)
        elif cmd == "send":
            client.send_block(bytes.fromhex(arg))
        elif cmd == "sendn":
            client.send_block(pattern(int(arg)))
        elif cmd in ("recv", "recvn"):
            want = bytes.fromhex(arg) if cmd == "recv" else pattern(int(arg))
            got = client.recv_block()
            if got != want:
                raise TunnelError("%s: got %d bytes %r" % (step, len(got), got[:16]))
        elif cmd == "recvany":
            client.recv_block()
        elif cmd == "noreget":
            client.reget = False
        elif cmd == "reget":
            client.reget = True
            client.reconnects += 1
            client._open_leg(client.key)
        elif cmd == "rawpost":
            key, _, body = arg.partition(":")
            answer = raw_post(host, port, key_of(key, client), bytes.fromhex(body), timeout)
            print("answer %s" % answer.hex(), flush=True)
        elif cmd == "slowpost":
            part, secs, body = arg.split(":")
            cuts = {"head": lambda head, whole: head, "record": lambda head, whole: whole - 1}
            answer = raw_post(host, port, client.key, bytes.fromhex(body), timeout,
                              first=cuts[part], pause=float(secs))
            print("answer %s" % answer.hex(), flush=True)
        elif cmd == "second":
            second = TunnelClient(host, port, timeout=timeout, source=arg)
            print("second key %d" % second.open(), flush=True)
        elif cmd == "secondsend":
            second.send_block(bytes.fromhex(arg))
        elif cmd == "secondrecv":
            got = second.recv_block()
            if got != bytes.fromhex(arg):
                raise TunnelError("%s: got %r" % (step, got[:16]))
        elif cmd == "stealpost":
            answer = raw_post(host, port, client.key, bytes.fromhex(arg), timeout, source=second.source[0])
            print("answer %s" % answer.hex(), flush=True)
        elif cmd == "stealget":
            leg = second._connect()
            leg.sendall(get_head(host, port, client.key, client._stamp()))
            print("answer %s" % read_leg(leg).hex(), flush=True)
            leg.close()
        elif cmd == "posts":
            count, _, body = arg.partition(":")
            marks = ""
            for _ in range(int(count)):
                answer = raw_post(host, port, client.key, post_body(bytes.fromhex(body)), timeout)
                marks += "a" if answer == POST_ANSWER else "u"
            print("posts %s" % marks, flush=True)
        elif cmd == "holdpost":
            s = socket.create_connection((host, port), timeout=timeout)
            s.sendall(("POST /index.html?crap=%d+%d HTTP/1.0\r\nContent-Length: %d\r\n\r\n"
                       % (int(time.time()), client.key, len(post_body(b"x")))).encode("ascii"))
            held.append(s)
        elif cmd == "reset":
            client.down.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.down.close()
            client.down = None
        elif cmd == "opens":
            keys = 0
            for _ in range(int(arg)):
                one = TunnelClient(host, port, timeout=timeout)
                try:
                    one.open()
                    keys += 1
                except (TunnelError, OSError):
                    pass
                one.close()
            print("opens %d" % keys, flush=True)
        elif cmd == "hold":
            kept = []
            for _ in range(int(arg)):
                one = TunnelClient(host, port, timeout=timeout)
                try:
                    one.open()
                    kept.append(one)
                except (TunnelError, OSError):
                    one.close()
            print("held %d" % len(kept), flush=True)
            ended = 0
            for one in kept:
                try:
                    while one.down.recv(65536):
                        pass
                    ended += 1
                except socket.timeout:
                    pass
                except OSError:
                    ended += 1
                one.close()
            print("ended %d" % ended, flush=True)
        elif cmd == "broken":
            try:
                got = client.recv_block()
            except (TunnelError, OSError):
                print("broken", flush=True)
            else:
                raise TunnelError("a block after the tunnel should have broken: %r" % got[:16])
        elif cmd == "ends":
            try:
                while True:
                    client.recv_block()
            except socket.timeout:
                raise TunnelError("the downstream leg did not end")
            except (TunnelError, OSError):
                print("ends", flush=True)
        elif cmd == "stream":
            count, size, at, secs = arg.split(":")
            print(stream(client, int(count), int(size), int(at), float(secs)), flush=True)
        elif cmd == "closes":
            mode, _, secs = arg.partition(":")
            print("closes %d" % read_closes(client, mode == "answer", float(secs)), flush=True)
        elif cmd == "bodies":
            print("bodies %d reconnects %d" % (len(client.bodies), client.reconnects), flush=True)
        else:
            raise ValueError("unknown step " + step)
    client.close()
    if second is not None:
        second.close()
    for s in held:
        s.close()
    print("ok", flush=True)


# --- self-check ---------------------------------------------------------------------------

def _expect(cond, what):
    if not cond:
        raise AssertionError(what)


def _expect_error(fn, what):
    try:
        fn()
    except TunnelError:
        return
    raise AssertionError("no error: " + what)


def _check_codecs():
    _expect(get_head("H", 8080, 0, 99) ==
            b"GET http://H:8080/index.html?crap=99+0 HTTP/1.0\r\nHost: H:8080\r\nConnection: close\r\n"
            b"Proxy-Authorization: \r\nUser-Agent: \r\n\r\n", "GET head")
    req = post_request("h", 1, 5, 7, b"abc")
    head, _, body = req.partition(b"\r\n\r\n")
    _expect(head.startswith(b"POST http://h:1/index.html?crap=7+5 HTTP/1.0\r\nContent-Length: 7\r\n"), "POST head")
    _expect(body == b"\x01\x00\x03abc\x02", "POST body")
    _expect(parse_response_head(b"HTTP/1.0 200 OK\r\nContent-Len") is None, "incomplete head")
    _expect(parse_response_head(b"HTTP/1.0 404 Not Found\r\ncontent-length: 3\r\n\r\nabc")
            == (404, {"content-length": "3"}, 45), "404 head")
    _expect_error(lambda: parse_response_head(b"HTTX/1.0"), "not HTTP")
    r = BodyReader(10)
    _expect(r.feed(b"\x03\x00") == [], "split key record")
    _expect(r.feed(b"\x07\x01\x00\x02hi") == [("key", 7), ("data", b"hi")], "key and data")
    _expect(r.feed(b"\x02\x02") == [("pad", 2)] and r.done(), "padding to the end")
    _expect_error(lambda: BodyReader(8).feed(b"\x01\x00\x00"), "data before the key")
    _expect_error(lambda: BodyReader(8).feed(b"\x03\x00\x01\x02\x01"), "data after padding")
    _expect_error(lambda: BodyReader(4).feed(b"\x03\x00\x01\x02\x02"), "body over its length")
    _expect_error(lambda: BodyReader(8).feed(b"\x03\x00\x01\x09"), "unknown record type")


def _read_head(conn):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(1)
        if not chunk:
            raise AssertionError("client closed before its head")
        buf += chunk
    return buf


def _scripted_server(listener, log):
    """Plays the server of one exchange: body of 32 bytes with "hello" then padding; a POST;
    the reopening GET answered with "again"."""
    def head(length):
        return b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % length
    conn, _ = listener.accept()
    conn.settimeout(testtime.scaled(5.0))
    log["get"] = _read_head(conn)
    body = b"\x03\x00\x07" + b"\x01\x00\x05hello"
    conn.sendall(head(32) + body + b"\x02" * (32 - len(body)))
    conn.close()
    for _ in range(2):
        conn, _ = listener.accept()
        conn.settimeout(testtime.scaled(5.0))
        req = _read_head(conn)
        if req.startswith(b"POST"):
            log["post"] = req
            length = int(req.split(b"Content-Length: ")[1].split(b"\r\n")[0])
            data = b""
            while len(data) < length:
                data += conn.recv(length - len(data))
            log["post_body"] = data
            conn.sendall(POST_ANSWER)
            conn.close()
        else:
            log["reget"] = req
            conn.sendall(head(32) + b"\x03\x00\x07" + b"\x01\x00\x05again")
            log["open"] = conn  # kept open; closed by the check


def _check_exchange():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(testtime.scaled(5.0))
    log = {}
    server = threading.Thread(target=_scripted_server, args=(listener, log), daemon=True)
    server.start()
    client = TunnelClient("127.0.0.1", listener.getsockname()[1])
    _expect(client.open() == 7, "key from the first body")
    _expect(client.recv_block() == b"hello", "first block")
    client.send_block(b"ping")
    _expect(client.recv_block() == b"again", "block after the reopening GET")
    server.join(testtime.scaled(5.0))
    _expect(not server.is_alive(), "scripted server finished")
    _expect(b"+0 HTTP/1.0" in log["get"], "first GET carries key 0")
    _expect(b"+7 HTTP/1.0" in log["post"], "POST carries the key")
    _expect(log["post_body"] == b"\x01\x00\x04ping\x02", "POST body")
    _expect(log["reget"].startswith(b"GET ") and b"+7 HTTP/1.0" in log["reget"], "reopening GET carries the key")
    _expect(client.bodies == [32] and client.reconnects == 1, "first body was exactly 32 bytes")
    log["open"].close()
    client.close()
    listener.close()


def main(argv):
    if argv[1:2] == ["--self-check"]:
        _check_codecs()
        _check_exchange()
        print("http tunnel client self-check: ok")
        return 0
    if argv[1:2] == ["--emit-get"] and len(argv) == 6:
        sys.stdout.buffer.write(get_head(argv[2], int(argv[3]), int(argv[4]), int(argv[5])))
        return 0
    if argv[1:2] == ["--emit-post"] and len(argv) == 7:
        sys.stdout.buffer.write(post_request(argv[2], int(argv[3]), int(argv[4]), int(argv[5]),
                                             bytes.fromhex(argv[6])))
        return 0
    if argv[1:2] == ["--parse-response"]:
        data = sys.stdin.buffer.read()
        head = parse_response_head(data)
        if head is None:
            print("incomplete")
            return 1
        status, headers, head_len = head
        reader = BodyReader(int(headers.get("content-length", "0")))
        records = reader.feed(data[head_len:])
        key = records[0][1] if records and records[0][0] == "key" else -1
        print(status, headers.get("content-length", "-"), head_len, key)
        return 0
    if argv[1:2] == ["--run"] and len(argv) >= 4:
        try:
            run_script(argv[2], int(argv[3]), argv[4:])
        except (TunnelError, OSError) as e:
            print("error: %s" % e, flush=True)
            return 1
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
