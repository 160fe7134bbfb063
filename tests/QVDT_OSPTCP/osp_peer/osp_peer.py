#!/usr/bin/env python3
"""Independent OSP peer for the interop tests: a separate process on loopback that speaks OSP over
TCP as a server (--listen) or a client (--connect), negotiates plain or compressed blocks, opens and
answers channels, echoes and sends probes, sends alive messages, sends and checks numbered
messages byte by byte, and injects faults on command.

Commands arrive one per line on stdin; events leave one per line on stdout (flushed), so that a
test drives the peer and waits, always with a deadline, for a line. Commands act on the most
recent connection. Events:
  READY <port>                      listening (server) or about to connect (client, port 0)
  ACCEPTED <n>                      a socket was accepted
  NEGOTIATED <key> <maxblk> <maxpck> <mux> <alive> <interval> <proxy>
  REFUSED <rc>                      the server answered a non-zero result (client)
  OPENED <rc> <ch> <gch> <acktimeout> <flow>   answer to our open-channel request
  CHOPEN <ch> <gch> <flow>          the other side opened a channel
  CHCLOSE <ch>                      the other side closed a channel (answered)
  CLOSED <ch>                       answer to our close-channel request
  ALIVE <time>                      an alive message arrived
  PROBE <delay>                     a probe arrived and was echoed (client side)
  PROBE_ECHO ok|bad                 the echo of our probe arrived (server side)
  PROTOERR <ch> <code>              a protocol-error PDU arrived
  RECEIVED <ch> <count>             the expected numbered messages of a channel all arrived
  MISMATCH <ch> <seq> <what>        a numbered message was wrong
  SENT <ch> <count>                 a send command finished
  BADBLOCK <why>                    a malformed block arrived and was dropped
  BROKEN <why>                      the connection was given up (over-long, bad compression...)
  EOF                               the other side closed the socket
  STATS k=v ...                     answer to 'stats'
  TIMEOUT <what>                    an awaited answer did not come in time
  ERROR <what>                      a command could not be run
  EARLY <probes> <blocks>           what was sent before the socket-open answer (--probes/--blocks-before-answer)
  RESET                             the socket was reset (command 'reset')
  FLOODED <count>                   probes sent by 'probeflood'
  PAUSED / RESUMED                  reading stopped / started again ('pauseread', 'resumeread')
"""
import argparse
import asyncio
import os
import random
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ospwire as w  # noqa: E402

ANSWER_WAIT = 5.0  # seconds to wait for an answer to one of our requests


def emit(*parts):
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()


def clamp(req, opt):
    """The server's answer to a request: the same adjustments, in the same order, as any OSP server
    of this system applies against its own limits."""
    rcv = opt.maxblk + 8
    maxblk = min(req["maxblk"], rcv - 8)
    maxblk = max(maxblk, opt.min_blk)
    mux = w.MUX_COMPRESS if req["mux"] == w.MUX_COMPRESS and not opt.no_compression else 1
    interval = min(req["interval"], opt.alive_interval)
    interval = max(interval, opt.min_alive)
    if maxblk == 0:
        maxblk = rcv - 8
    if interval == 0:
        interval = 120
    if interval <= 9:
        interval = 10
    return dict(maxblk=maxblk, maxpck=maxblk - 12, mux=mux, alive=1, interval=interval)


class Session:
    """One OSP socket: its negotiated parameters, its channels and what has been seen on it."""

    def __init__(self, reader, writer, server, opt):
        self.r, self.w, self.server, self.opt = reader, writer, server, opt
        self.maxblk = 1024
        self.compress = False
        self.channels = {}            # number -> (gch, flow)
        self.next_channel = 1
        self.expect = {}              # channel -> [next seq, size, count]
        self.waiters = {}             # pdu id -> future
        self.probe_sent = None
        self.autoack = False
        self.closed = False
        self.stats = dict(blocks=0, compressed=0, packets=0, alives=0, probes=0, bad=0, mismatches=0)

    # --- writing --------------------------------------------------------------------------------
    async def write(self, data):
        self.w.write(data)
        await self.w.drain()

    async def send_blocks(self, packets):
        """Joins packets into blocks no longer than the negotiated maximum, compressing them when
        the connection negotiated it."""
        cur, size = [], w.BLOCK_HDR
        for pk in packets:
            if cur and size + len(pk) > self.maxblk:
                await self.write_block(cur)
                cur, size = [], w.BLOCK_HDR
            cur.append(pk)
            size += len(pk)
        if cur:
            await self.write_block(cur)

    async def write_block(self, packets):
        blk = w.block(packets)
        await self.write(w.compress_block(blk) if self.compress else blk)

    async def request(self, blk, answer_id):
        fut = asyncio.get_running_loop().create_future()
        self.waiters[answer_id] = fut
        await self.write(blk)
        try:
            return await asyncio.wait_for(fut, ANSWER_WAIT)
        except asyncio.TimeoutError:
            emit("TIMEOUT", answer_id)
            return None
        finally:
            self.waiters.pop(answer_id, None)

    # --- reading --------------------------------------------------------------------------------
    async def read_block(self, limit):
        hdr = await self.r.readexactly(w.BLOCK_HDR)
        body_len, _, _ = w.read_block_header(hdr)
        if body_len + w.BLOCK_HDR > limit:
            raise w.WireError("over-long block of %d bytes" % (body_len + w.BLOCK_HDR))
        return hdr + await self.r.readexactly(body_len)

    async def run(self):
        try:
            while True:
                blk = await self.read_block(self.maxblk + w.BLOCK_HDR)
                self.stats["blocks"] += 1
                if w.read_block_header(blk)[2]:
                    if not self.compress:
                        raise w.WireError("compressed block on a plain connection")
                    self.stats["compressed"] += 1
                    blk = w.expand_block(blk)
                try:
                    packets = w.split_block(blk)
                except w.WireError as e:
                    self.stats["bad"] += 1
                    emit("BADBLOCK", str(e).replace(" ", "_"))
                    continue
                for ptype, ch, data in packets:
                    self.stats["packets"] += 1
                    if ch == 0:
                        await self.control(ptype, data)
                        break  # a control PDU travels alone in its block
                    await self.data(ptype, ch, data)
        except asyncio.IncompleteReadError:
            emit("EOF")
        except (ConnectionError, OSError):
            emit("EOF")
        except w.WireError as e:
            emit("BROKEN", str(e).replace(" ", "_"))
        except asyncio.CancelledError:
            pass  # the peer is ending
        self.close()

    async def control(self, ptype, data):
        if ptype != w.FLOW_PACKET or len(data) < 4:
            emit("BADBLOCK", "bad_control_packet")
            return
        pdu, body = struct.unpack_from(">I", data)[0], data[4:]
        fut = self.waiters.get(pdu)
        if fut and not fut.done():
            fut.set_result(body)
            return
        if pdu == w.SOCKET_ALIVE:
            self.stats["alives"] += 1
            emit("ALIVE", w.fields(body, 1)[0])
        elif pdu == w.OPEN_CHANNEL_REQ:
            gch, flow = w.fields(body, 2)
            if self.opt.channels == "silent":
                return
            if self.opt.channels == "noresources":
                await self.write(w.open_channel_res(1, 0, gch, 15, flow))
                return
            ch = self.grant_channel()
            self.channels[ch] = (gch, flow)
            await self.write(w.open_channel_res(0, ch, gch, 15, flow))
            emit("CHOPEN", ch, gch, flow)
        elif pdu == w.CLOSE_CHANNEL_REQ:
            ch, _ = w.fields(body, 2)
            self.channels.pop(ch, None)
            await self.write(w.close_channel_res(ch))
            emit("CHCLOSE", ch)
        elif pdu == w.PROBE:
            self.stats["probes"] += 1
            if len(body) != 32:
                emit("BADBLOCK", "probe_of_%d_bytes" % len(body))
            elif self.server:
                emit("PROBE_ECHO", "ok" if body == self.probe_sent else "bad")
            else:
                await self.write(w.probe(body))
                emit("PROBE", struct.unpack_from(">I", body, 16)[0])
        elif pdu == w.PROTOCOL_ERROR:
            ch, code = w.fields(body, 2)
            emit("PROTOERR", ch, code)
        else:
            emit("BADBLOCK", "unexpected_pdu_%d" % pdu)

    async def data(self, ptype, ch, data):
        if ptype == w.DATA_REQ and self.autoack:
            await self.write_block([w.packet(w.DATA_RES, ch, data[:4])])
        exp = self.expect.get(ch)
        if exp is None:
            return
        seq, size, count = exp
        why = w.check_numbered(data, seq, size)
        if why:
            self.stats["mismatches"] += 1
            emit("MISMATCH", ch, seq, why.replace(" ", "_"))
        exp[0] = seq + 1
        if exp[0] == count:
            emit("RECEIVED", ch, count)
            del self.expect[ch]

    def grant_channel(self):
        """The number the answer to an open-channel request gives: the next one, or always the
        one --grant-channel names (0, or a number given twice, as a lying server would)."""
        if self.opt.grant_channel is not None:
            return self.opt.grant_channel
        ch = self.next_channel
        self.next_channel += 1
        return ch

    def reset(self):
        """Closes the socket with a reset instead of an orderly end: writes to it fail at once."""
        sock = self.w.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.w.transport.abort()
        self.closed = True

    def close(self):
        if not self.closed:
            self.closed = True
            self.w.close()


class Peer:
    def __init__(self, opt):
        self.opt = opt
        self.sessions = []
        self.tasks = set()

    def current(self):
        live = [s for s in self.sessions if not s.closed]
        return live[-1] if live else None

    def spawn(self, coro):
        t = asyncio.ensure_future(coro)
        self.tasks.add(t)
        t.add_done_callback(self.tasks.discard)

    # --- server side ----------------------------------------------------------------------------
    async def accepted(self, reader, writer):
        s = Session(reader, writer, True, self.opt)
        self.sessions.append(s)
        emit("ACCEPTED", len(self.sessions))
        try:
            blk = await asyncio.wait_for(s.read_block(1024), ANSWER_WAIT)
            pdu = w.control_pdu(blk)
            if pdu is None or pdu[0] != w.SOCKET_OPEN_REQ:
                raise w.WireError("first block is no socket-open request")
            req = w.parse_open_req(pdu[1])
        except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError, w.WireError) as e:
            emit("BROKEN", ("negotiation:" + str(e)).replace(" ", "_"))
            s.close()
            return
        if self.opt.silent:
            emit("SILENT")
            await s.r.read()  # hold the socket, answer nothing, until the client gives up
            s.close()
            emit("EOF")
            return
        if self.opt.refuse:
            s.close()
            emit("REFUSED_PEER")
            return
        if not await self.before_answer(s):
            return
        key = req["key"]
        if key == 0:
            key = self.opt.next_key
            self.opt.next_key += 1
        g = clamp(req, self.opt)
        if self.opt.grant_interval is not None:
            g["interval"] = self.opt.grant_interval
        await s.write(w.open_res(key, 0, g["maxblk"], g["maxpck"], g["mux"], g["alive"], g["interval"]))
        s.maxblk, s.compress = g["maxblk"], g["mux"] == w.MUX_COMPRESS
        emit("NEGOTIATED", key, g["maxblk"], g["maxpck"], g["mux"], g["alive"], g["interval"], req["proxy"] or "-")
        await s.run()

    async def before_answer(self, s):
        """What a misbehaving server sends before its socket-open answer: probes, data blocks, and
        then perhaps no answer at all but a closed socket. False when the socket was closed."""
        o = self.opt
        if o.probes_before_answer == 0 and o.blocks_before_answer == 0 and not o.close_before_answer:
            return True
        probe = w.probe(b"\0" * 32)
        data = w.block([w.packet(w.DATA_MSG, 1, w.numbered(0, 1000))])
        try:
            for _ in range(o.probes_before_answer):
                s.w.write(probe)
            for i in range(o.blocks_before_answer):
                s.w.write(data)
                if i % 64 == 0:
                    await s.w.drain()
            await s.w.drain()
        except (ConnectionError, OSError):
            emit("EOF")
            s.close()
            return False
        emit("EARLY", o.probes_before_answer, o.blocks_before_answer)
        if o.close_before_answer:
            s.close()  # while the client still reads and echoes
            emit("SHUTDOWN")
            return False
        return True

    async def flood_probes(self, s, count):
        """Sends count probes at once, whatever is read of their echoes."""
        blk = w.probe(b"\0" * 32)
        for i in range(count):
            s.w.write(blk)
            if i % 256 == 0:
                await s.w.drain()
        await s.w.drain()
        emit("FLOODED", count)

    # --- client side ----------------------------------------------------------------------------
    async def connect(self):
        host, port = self.opt.connect.rsplit(":", 1)
        reader, writer = await asyncio.wait_for(asyncio.open_connection(host, int(port)), ANSWER_WAIT)
        s = Session(reader, writer, False, self.opt)
        self.sessions.append(s)
        o = self.opt
        mux = w.MUX_COMPRESS if o.compress else 1
        await s.write(w.open_req(o.key, o.maxblk, max(o.maxblk - 12, 0), mux, 1, o.alive_interval, o.proxy))
        try:
            blk = await asyncio.wait_for(s.read_block(1024), ANSWER_WAIT)
        except (asyncio.IncompleteReadError, ConnectionError):
            emit("EOF")
            s.close()
            return
        except asyncio.TimeoutError:
            emit("TIMEOUT", "negotiation")
            s.close()
            return
        pdu = w.control_pdu(blk)
        if pdu is None or pdu[0] != w.SOCKET_OPEN_RES:
            emit("BROKEN", "bad_socket_open_answer")
            s.close()
            return
        res = w.parse_open_res(pdu[1])
        if res["rc"] != 0:
            emit("REFUSED", res["rc"])
            s.close()
            return
        s.maxblk, s.compress = res["maxblk"], res["mux"] == w.MUX_COMPRESS
        emit("NEGOTIATED", res["key"], res["maxblk"], res["maxpck"], res["mux"], res["alive"], res["interval"], "-")
        self.spawn(s.run())

    # --- commands -------------------------------------------------------------------------------
    async def command(self, line):
        args = line.split()
        if not args:
            return True
        cmd, a = args[0], args[1:]
        if cmd == "quit":
            return False
        s = self.current()
        if s is None:
            emit("ERROR", "no_connection")
            return True
        n = [int(x, 0) for x in a if x.lstrip("-").isdigit() or x.startswith("0x")]
        if cmd == "open":  # open <gch> <flow>
            body = await s.request(w.open_channel_req(n[0], n[1]), w.OPEN_CHANNEL_RES)
            if body is not None:
                rc, ch, gch, ackto, flow = w.fields(body, 5)
                if rc == 0:
                    s.channels[ch] = (gch, flow)
                emit("OPENED", rc, ch, gch, ackto, flow)
        elif cmd == "close":  # close <ch>
            body = await s.request(w.close_channel_req(n[0]), w.CLOSE_CHANNEL_RES)
            if body is not None:
                s.channels.pop(n[0], None)
                emit("CLOSED", w.fields(body, 1)[0])
        elif cmd == "expect":  # expect <ch> <count> <size>
            s.expect[n[0]] = [0, n[2], n[1]]
        elif cmd == "send":  # send <ch> <count> <size> [packet type]
            ptype = n[3] if len(n) > 3 else w.DATA_MSG
            await s.send_blocks(w.packet(ptype, n[0], w.numbered(i, n[2])) for i in range(n[1]))
            emit("SENT", n[0], n[1])
        elif cmd == "autoack":
            s.autoack = True
        elif cmd == "alive":
            await s.write(w.alive(n[0] if n else 0))
        elif cmd == "autoalive":  # autoalive <seconds>: keep the other side's supervision fed
            self.spawn(self.feed_alive(s, n[0]))
        elif cmd == "probe":
            s.probe_sent = struct.pack("=Q", int(time.time() * 1000)) + b"\0" * 24
            await s.write(w.probe(s.probe_sent))
        elif cmd == "vanish":  # vanish <ch> <size>: half a block, then the socket disappears
            blk = w.block([w.packet(w.DATA_MSG, n[0], w.numbered(0, n[1]))])
            await s.write(blk[:len(blk) // 2])
            s.w.transport.abort()
            s.closed = True
            emit("VANISHED")
        elif cmd == "garbage":  # garbage <bytes> <seed>: raw random bytes
            await s.write(random.Random(n[1]).randbytes(n[0]))
        elif cmd == "junkblock":  # junkblock <bytes> <seed>: a correct header over random bytes
            await s.write(w.block_header(n[0], 1) + random.Random(n[1]).randbytes(n[0]))
        elif cmd == "malformed":  # two packets whose lengths leave 4 bytes of the block unclaimed
            pk = [w.packet(w.DATA_MSG, n[0], w.numbered(i, 16)) for i in range(2)]
            body = b"".join(pk) + b"\0" * 4
            await s.write(w.block_header(len(body), 2) + body)
        elif cmd == "overlong":  # a header announcing more than the connection allows, and some body
            await s.write(w.block_header(0xFFFF, 1) + b"\0" * 100)
        elif cmd == "compressed":  # compressed <ch> <size>: a compressed block, asked for or not
            blk = w.block([w.packet(w.DATA_MSG, n[0], w.numbered(0, n[1]))])
            packed = w.compress_block(blk)
            await s.write(packed)
        elif cmd == "badcompressed":  # the compressed flag over bytes zlib refuses
            await s.write(w.block_header(300, 1, True) + b"\x55" * 300)
        elif cmd == "raw":  # raw <hex>
            await s.write(bytes.fromhex(a[0]))
        elif cmd == "shutdown":  # orderly close of the socket
            s.close()
            emit("SHUTDOWN")
        elif cmd == "reset":  # the socket ends with a reset
            s.reset()
            emit("RESET")
        elif cmd == "probeflood":  # probeflood <count>: in the background, so commands go on meanwhile
            self.spawn(self.flood_probes(s, n[0]))
        elif cmd == "pauseread":  # the socket is no longer read: the other side's writes pile up
            s.w.transport.pause_reading()
            emit("PAUSED")
        elif cmd == "resumeread":
            s.w.transport.resume_reading()
            emit("RESUMED")
        elif cmd == "stats":
            emit("STATS", *("%s=%d" % kv for kv in s.stats.items()))
        else:
            emit("ERROR", "unknown_command_" + cmd)
        return True

    async def feed_alive(self, s, every):
        while not s.closed:
            await s.write(w.alive(0))
            await asyncio.sleep(every)

    async def main(self):
        loop = asyncio.get_running_loop()
        stdin = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
        if self.opt.listen is not None:
            fam = socket.AF_INET
            server = await asyncio.start_server(self.accepted, "127.0.0.1", self.opt.listen, family=fam)
            if self.opt.rcvbuf:  # accepted sockets take the listener's buffer size
                for ls in server.sockets:
                    ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.opt.rcvbuf)
            emit("READY", server.sockets[0].getsockname()[1])
        else:
            emit("READY", 0)
            try:
                await self.connect()
            except (OSError, asyncio.TimeoutError) as e:
                emit("ERROR", "connect_" + type(e).__name__)
        while True:
            line = await stdin.readline()
            if not line:
                break
            try:
                if not await self.command(line.decode()):
                    break
            except (ConnectionError, OSError) as e:
                emit("ERROR", type(e).__name__)
            except (IndexError, ValueError, w.WireError) as e:
                emit("ERROR", str(e).replace(" ", "_") or "bad_arguments")
        for s in self.sessions:
            s.close()


def options(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    role = p.add_mutually_exclusive_group(required=True)
    role.add_argument("--listen", type=int, metavar="PORT", help="serve on 127.0.0.1:PORT (0: any port)")
    role.add_argument("--connect", metavar="HOST:PORT", help="connect to a server")
    p.add_argument("--maxblk", type=int, default=8192, help="block size asked for (client) or offered (server)")
    p.add_argument("--min-blk", type=int, default=0)
    p.add_argument("--alive-interval", type=int, default=120)
    p.add_argument("--min-alive", type=int, default=0)
    p.add_argument("--compress", action="store_true", help="client: ask for compressed blocks")
    p.add_argument("--no-compression", action="store_true", help="server: never grant compression")
    p.add_argument("--key", type=lambda x: int(x, 0), default=0, help="client: application key asked for")
    p.add_argument("--next-key", type=int, default=1, help="server: first key handed out for key 0")
    p.add_argument("--proxy", default="", help="client: proxy string (protocol version 2)")
    p.add_argument("--silent", action="store_true", help="server: never answer the negotiation")
    p.add_argument("--refuse", action="store_true", help="server: close the socket instead of answering")
    p.add_argument("--wait", type=float, default=5.0, help="seconds an answer is awaited")
    p.add_argument("--channels", choices=("normal", "noresources", "silent"), default="normal",
                   help="how open-channel requests are answered")
    p.add_argument("--grant-channel", type=int, default=None,
                   help="server: answer every open-channel request with this channel number")
    p.add_argument("--grant-interval", type=int, default=None,
                   help="server: grant this alive interval, whatever was asked")
    p.add_argument("--probes-before-answer", type=int, default=0,
                   help="server: probes sent before the socket-open answer")
    p.add_argument("--blocks-before-answer", type=int, default=0,
                   help="server: data blocks sent before the socket-open answer")
    p.add_argument("--close-before-answer", action="store_true",
                   help="server: close the socket instead of answering (after what the options above send)")
    p.add_argument("--rcvbuf", type=int, default=0, help="receive buffer of the peer's sockets (0: the system's)")
    return p.parse_args(argv)


if __name__ == "__main__":
    try:
        opts = options(sys.argv[1:])
        ANSWER_WAIT = opts.wait
        asyncio.run(Peer(opts).main())
    except KeyboardInterrupt:
        pass
