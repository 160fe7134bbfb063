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
  OPENREQ <maxblk> <maxpck> <mux> <alive> <interval> <proxy>   what a client asked for (server)
  OPENEXTRA <count> <hex>          the bytes after the request's fields, when there are any (server)
  NEGOTIATED <key> <maxblk> <maxpck> <mux> <alive> <interval> <proxy>
  REFUSED <rc>                      the server answered a non-zero result (client)
  OPENED <rc> <ch> <gch> <acktimeout> <flow>   answer to our open-channel request
  CHOPEN <ch> <gch> <flow>          the other side opened a channel
  CHCLOSE <ch>                      the other side closed a channel (answered)
  CHCLOSE_UNANSWERED <ch>           the same, left unanswered (--channels noclose)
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
  DATAFLOOD, DATAFLOODED <blocks>   a channel request answered by a flood of data (--channel-flood)
  PAUSED / RESUMED                  reading stopped / started again ('pauseread [secs]', 'resumeread')
"""
import argparse
import asyncio
import os
import random
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import ospwire as w  # noqa: E402
import ospsession  # noqa: E402
import testtime  # noqa: E402
from ospsession import Endpoint, Session, clamp, emit  # noqa: E402,F401


class Peer(Endpoint):
    @staticmethod
    def resume(s):
        if not s.closed:
            s.w.transport.resume_reading()
        emit("RESUMED")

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
        elif cmd == "pauseread":  # pauseread [secs]: the socket is no longer read, the other side's
            s.w.transport.pause_reading()  # writes pile up; with secs, reading resumes by itself then
            emit("PAUSED")
            if a:
                asyncio.get_running_loop().call_later(float(a[0]), self.resume, s)
        elif cmd == "resumeread":
            self.resume(s)
        elif cmd == "stats":
            emit("STATS", *("%s=%d" % kv for kv in s.stats.items()))
        else:
            emit("ERROR", "unknown_command_" + cmd)
        return True


def options(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    role = p.add_mutually_exclusive_group(required=True)
    role.add_argument("--listen", type=int, metavar="PORT", help="serve on 127.0.0.1:PORT (0: any port)")
    role.add_argument("--connect", metavar="HOST:PORT", help="connect to a server")
    p.add_argument("--deferred", action="store_true", help="client: connect on the command 'connect', not at start")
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
    p.add_argument("--wait", type=float, default=None,
                   help="seconds an answer is awaited (default 5, stretched on a loaded machine)")
    p.add_argument("--channels", choices=("normal", "noresources", "silent", "noclose"), default="normal",
                   help="how open-channel requests are answered (noclose: as normal, but the other side's "
                        "close-channel requests are read and never answered)")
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
    p.add_argument("--channel-flood", choices=("open", "close"), default=None,
                   help="answer the channel requests of that kind with a flood of data blocks instead")
    p.add_argument("--flood-blocks", type=int, default=2000, help="how many blocks such a flood sends at most")
    p.add_argument("--source", default="", help="client: the local address to connect from (another loopback "
                   "address stands for another peer host)")
    p.add_argument("--rcvbuf", type=int, default=0, help="receive buffer of the peer's sockets, set before they listen or connect "
                   "(0: the system's)")
    opts = p.parse_args(argv)
    if opts.wait is None:
        opts.wait = testtime.scaled(5.0)
    return opts


if __name__ == "__main__":
    try:
        opts = options(sys.argv[1:])
        ospsession.ANSWER_WAIT = opts.wait
        asyncio.run(Peer(opts).main())
    except KeyboardInterrupt:
        pass
