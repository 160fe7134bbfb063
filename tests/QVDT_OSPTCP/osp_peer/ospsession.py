"""The OSP connection loop that the interop peers share: one socket's negotiation (as server or
client), its channels and control PDUs, the reading of its blocks and the writing of packets, the
stdin command loop and the line events on stdout. A peer subclasses Endpoint for its commands and
Session for what it does with data packets."""
import asyncio
import os
import socket
import struct
import sys
import urllib.parse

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
        self.stats = dict(blocks=0, compressed=0, packets=0, alives=0, probes=0, bad=0, mismatches=0, expected=0)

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
        elif pdu in (w.OPEN_CHANNEL_REQ, w.CLOSE_CHANNEL_REQ) and getattr(self.opt, "channel_flood", None) == (
                "open" if pdu == w.OPEN_CHANNEL_REQ else "close"):
            await self.flood_data()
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
            if getattr(self.opt, "channels", "normal") == "noclose":
                emit("CHCLOSE_UNANSWERED", ch)
                return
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

    async def flood_data(self):
        """Instead of an answer: data blocks of 4000 bytes, as fast as the other side takes them,
        until it goes or the flood's blocks are all sent; nothing is read meanwhile."""
        blk = w.block([w.packet(w.DATA_MSG, 1, w.numbered(0, 4000))])
        emit("DATAFLOOD")
        sent = 0
        try:
            while sent < getattr(self.opt, "flood_blocks", 2000):
                self.w.write(blk)
                sent += 1
                await self.w.drain()
        except (ConnectionError, OSError):
            pass
        emit("DATAFLOODED", sent)

    async def data(self, ptype, ch, data):
        if ptype == w.DATA_REQ and self.autoack:
            await self.write_block([w.packet(w.DATA_RES, ch, data[:4])])
        exp = self.expect.get(ch)
        if exp is None:
            return
        seq, size, count = exp
        self.stats["expected"] += 1  # messages of an awaited run that arrived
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
        fixed = getattr(self.opt, "grant_channel", None)
        if fixed is not None:
            return fixed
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


class Endpoint:
    """The sessions of one peer process; subclasses give command()."""
    session_class = Session

    def __init__(self, opt):
        self.opt = opt
        self.sessions = []
        self.tasks = set()

    def current(self):
        live = [s for s in self.sessions if not s.closed]
        return live[-1] if live else None

    def parse_command(self, line):
        """(session, command, arguments) of a command line; "quit" for quit, None when there is
        nothing to run (an empty line, or no connection: reported)."""
        words = line.split()
        if not words:
            return None
        if words[0] == "quit":
            return "quit"
        s = self.current()
        if s is None:
            emit("ERROR", "no_connection")
            return None
        return s, words[0], words[1:]

    def spawn(self, coro):
        t = asyncio.ensure_future(coro)
        self.tasks.add(t)
        t.add_done_callback(self.tasks.discard)

    # --- server side ----------------------------------------------------------------------------
    async def accepted(self, reader, writer):
        s = self.session_class(reader, writer, True, self.opt)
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
        emit("OPENREQ", req["maxblk"], req["maxpck"], req["mux"], req["alive"], req["interval"],
             urllib.parse.quote(req["proxy"], safe="") or "-")
        if req["extra"]:
            emit("OPENEXTRA", len(req["extra"]), req["extra"].hex())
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
        if getattr(self.opt, "grant_interval", None) is not None:
            g["interval"] = self.opt.grant_interval
        await s.write(w.open_res(key, 0, g["maxblk"], g["maxpck"], g["mux"], g["alive"], g["interval"]))
        s.maxblk, s.compress = g["maxblk"], g["mux"] == w.MUX_COMPRESS
        emit("NEGOTIATED", key, g["maxblk"], g["maxpck"], g["mux"], g["alive"], g["interval"], req["proxy"] or "-")
        await s.run()

    async def before_answer(self, s):
        """What a misbehaving server sends before its socket-open answer: probes, data blocks, and
        then perhaps no answer at all but a closed socket. False when the socket was closed."""
        o = self.opt
        probes = getattr(o, "probes_before_answer", 0)
        blocks = getattr(o, "blocks_before_answer", 0)
        close = getattr(o, "close_before_answer", False)
        if probes == 0 and blocks == 0 and not close:
            return True
        probe = w.probe(b"\0" * 32)
        data = w.block([w.packet(w.DATA_MSG, 1, w.numbered(0, 1000))])
        try:
            for _ in range(probes):
                s.w.write(probe)
            for i in range(blocks):
                s.w.write(data)
                if i % 64 == 0:
                    await s.w.drain()
            await s.w.drain()
        except (ConnectionError, OSError):
            emit("EOF")
            s.close()
            return False
        emit("EARLY", probes, blocks)
        if close:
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
        rcvbuf = getattr(self.opt, "rcvbuf", 0)
        if rcvbuf:
            # Set before the connect: a buffer shrunk on an open socket drops data the server sent
            # into the window it was offered, and then takes none of the server's window updates
            # until its retransmission timer fires (seconds, up to minutes), so the client's own
            # sends stall meanwhile.
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            sock.setblocking(False)
            try:
                await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, (host, int(port))), ANSWER_WAIT)
            except BaseException:
                sock.close()
                raise
            conn = asyncio.open_connection(sock=sock)
        else:
            source = getattr(self.opt, "source", "")
            conn = asyncio.open_connection(host, int(port), local_addr=(source, 0) if source else None)
        reader, writer = await asyncio.wait_for(conn, ANSWER_WAIT)
        s = self.session_class(reader, writer, False, self.opt)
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
            rcvbuf = getattr(self.opt, "rcvbuf", 0)
            if rcvbuf:  # accepted sockets take the listener's buffer size
                for ls in server.sockets:
                    ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            emit("READY", server.sockets[0].getsockname()[1])
        else:
            emit("READY", 0)
            # Deferred: the process starts now, and connects once told (its first command line).
            while getattr(self.opt, "deferred", False) and (await stdin.readline()).strip() not in (b"connect", b""):
                pass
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


