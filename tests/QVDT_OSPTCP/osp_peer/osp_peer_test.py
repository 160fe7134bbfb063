#!/usr/bin/env python3
"""Self-test of the OSP interop peer: the wire helpers against the formats' own edge cases, then two
peer processes on loopback, one serving and one connecting, through negotiation (plain and
compressed), channels, numbered messages both ways, probes, alive messages and every injected
fault. Every wait has a deadline."""
import os
import queue
import struct
import subprocess
import sys
import threading
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import testtime  # noqa: E402
import ospwire as w  # noqa: E402
import osp_peer  # noqa: E402

PEER = os.path.join(HERE, "osp_peer.py")


def deadline():
    """Seconds a wait for the peers may take: ten, stretched on a loaded machine."""
    return testtime.scaled(10.0)


class Proc:
    """A peer process whose stdout lines are collected by a thread, so waits can have deadlines."""

    def __init__(self, *args):
        self.p = subprocess.Popen([sys.executable, PEER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.p.stdout:
            self.lines.put(line.split())

    def cmd(self, text):
        self.p.stdin.write(text + "\n")
        self.p.stdin.flush()

    def wait(self, *prefix):
        """The first event starting with prefix; fails after the deadline, or on an ERROR."""
        while True:
            try:
                limit = deadline()
                ev = self.lines.get(timeout=limit)
            except queue.Empty:
                raise AssertionError("no %s within %.1fs; seen %s" % (" ".join(prefix), limit, self.seen))
            self.seen.append(ev)
            if ev[0] == "ERROR":
                raise AssertionError("peer error %s" % ev)
            if tuple(ev[:len(prefix)]) == tuple(str(x) for x in prefix):
                return ev

    def stats(self):
        self.cmd("stats")
        return dict(kv.split("=") for kv in self.wait("STATS")[1:])

    def stop(self):
        if self.p.poll() is None:
            try:
                self.p.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.p.wait(timeout=deadline())
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(timeout=deadline())
        self.p.stdout.close()


class Wire(unittest.TestCase):
    def test_version1_socket_open_request_is_52_bytes(self):
        blk = w.open_req(0, 8192, 8180, 1, 1, 120)
        self.assertEqual(len(blk), 52)
        self.assertEqual(w.read_block_header(blk), (44, 1, False))
        self.assertEqual(w.split_block(blk)[0][:2], (w.FLOW_PACKET, 0))
        self.assertEqual(struct.unpack_from(">III", blk, 8)[2], 32)
        self.assertEqual(w.control_pdu(blk)[0], w.SOCKET_OPEN_REQ)

    def test_pdu_sizes(self):
        sizes = [(w.open_res(1, 0, 8192, 8180, 1, 1, 60), 56), (w.alive(0), 28), (w.open_channel_req(0, 2), 32),
                 (w.open_channel_res(0, 1, 0, 15, 2), 44), (w.close_channel_req(1), 32), (w.close_channel_res(1), 28),
                 (w.protocol_error(0, 8), 32), (w.probe(b"\0" * 32), 56)]
        for blk, size in sizes:
            self.assertEqual(len(blk), size, w.control_pdu(blk))

    def test_proxy_string_makes_version_2_and_reads_back(self):
        req = w.parse_open_req(w.control_pdu(w.open_req(7, 4096, 4084, 0xAA, 1, 30, proxy="gw:1"))[1])
        self.assertEqual((req["version"], req["key"], req["mux"], req["proxy"], req["extra"]), (2, 7, 0xAA, "gw:1", b""))

    def test_header_with_count_word_8002_is_two_compressed_packets(self):
        self.assertEqual(w.read_block_header(struct.pack(">II", 10, 0x8002)), (10, 2, True))

    def test_malformed_blocks_are_refused(self):
        good = [w.packet(w.DATA_MSG, 1, b"abcd"), w.packet(w.DATA_MSG, 1, b"efgh")]
        blk = w.block(good)
        cases = {
            "last packet overruns": blk[:-1],
            "four bytes unclaimed": w.block_header(len(blk) - 4, 2) + blk[8:] + b"\0" * 4,
            "count too high": w.block_header(len(blk) - 8, 3) + blk[8:],
            "length word too short": w.block_header(len(blk) - 9, 2) + blk[8:],
        }
        for name, data in cases.items():
            with self.subTest(name):
                self.assertRaises(w.WireError, w.split_block, data)

    def test_compression_matches_zlib_level_1_and_skips_small_or_useless(self):
        big = w.block([w.packet(w.DATA_MSG, 1, w.numbered(3, 5000))])
        packed = w.compress_block(big)
        self.assertEqual(packed[8:], zlib.compress(big[8:], 1))
        self.assertEqual(w.read_block_header(packed), (len(packed) - 8, 1, True))
        self.assertEqual(w.expand_block(packed), big)
        small = w.block([w.packet(w.DATA_MSG, 1, b"x" * 200)])
        self.assertEqual(w.compress_block(small), small)
        noise = w.block([w.packet(w.DATA_MSG, 1, os.urandom(3000))])
        self.assertEqual(w.compress_block(noise), noise)

    def test_expanding_refuses_junk_and_oversize(self):
        self.assertRaises(w.WireError, w.expand_block, w.block_header(4, 1, True) + b"\x55" * 4)
        huge = zlib.compress(b"\0" * (w.COMPRESS_LIMIT + 1), 1)
        self.assertRaises(w.WireError, w.expand_block, w.block_header(len(huge), 1, True) + huge)

    def test_numbered_messages_are_checked_to_the_byte(self):
        m = w.numbered(300, 100)
        self.assertIsNone(w.check_numbered(m, 300, 100))
        self.assertIn("byte 50", w.check_numbered(m[:50] + b"\0" + m[51:], 300, 100))
        self.assertIn("number", w.check_numbered(m, 301, 100))
        self.assertIn("length", w.check_numbered(m[:-1], 300, 100))

    def test_server_clamps(self):
        class Opt:
            maxblk, min_blk, alive_interval, min_alive, no_compression = 8192, 0, 60, 0, False

        def req(maxblk=4096, interval=30, mux=1):
            return dict(maxblk=maxblk, interval=interval, mux=mux)

        cases = [(req(interval=5), "interval", 10), (req(interval=100), "interval", 60), (req(interval=0), "interval", 120),
                 (req(maxblk=0), "maxblk", 8192), (req(maxblk=40000), "maxblk", 8192), (req(maxblk=0), "maxpck", 8180),
                 (req(mux=0xAA), "mux", 0xAA), (req(mux=7), "mux", 1)]
        for r, field, want in cases:
            with self.subTest(r=r, field=field):
                self.assertEqual(osp_peer.clamp(r, Opt)[field], want)
        Opt.alive_interval = 0
        self.assertEqual(osp_peer.clamp(req(interval=100), Opt)["interval"], 120)
        Opt.no_compression = True
        self.assertEqual(osp_peer.clamp(req(mux=0xAA), Opt)["mux"], 1)


class PeerToPeer(unittest.TestCase):
    def pair(self, server_args=(), client_args=()):
        srv = Proc("--listen", "0", *server_args)
        self.addCleanup(srv.stop)
        port = srv.wait("READY")[1]
        cli = Proc("--connect", "127.0.0.1:" + port, *client_args)
        self.addCleanup(cli.stop)
        srv.wait("ACCEPTED")
        return srv, cli

    def negotiated(self, srv, cli):
        s, c = srv.wait("NEGOTIATED"), cli.wait("NEGOTIATED")
        self.assertEqual(s[1:7], c[1:7])
        return s

    def test_plain_and_compressed_sessions(self):
        for compress in (False, True):
            with self.subTest(compress=compress):
                srv, cli = self.pair(client_args=("--compress",) if compress else ())
                neg = self.negotiated(srv, cli)
                self.assertEqual(int(neg[4]), 0xAA if compress else 1)
                cli.cmd("open 0 2")
                self.assertEqual(cli.wait("OPENED")[1:], ["0", "1", "0", "15", "2"])
                srv.wait("CHOPEN", 1, 0, 2)
                srv.cmd("expect 1 2000 100")
                cli.cmd("send 1 2000 100")
                srv.wait("RECEIVED", 1, 2000)
                cli.cmd("expect 1 300 3000")
                srv.cmd("send 1 300 3000")
                cli.wait("RECEIVED", 1, 300)
                self.assertEqual(int(srv.stats()["mismatches"]), 0)
                self.assertEqual(int(cli.stats()["compressed"]) > 0, compress)
                srv.cmd("probe")
                cli.wait("PROBE", 0)
                srv.wait("PROBE_ECHO", "ok")
                cli.cmd("alive 1405090")
                srv.wait("ALIVE", 1405090)
                cli.cmd("close 1")
                cli.wait("CLOSED", 1)
                srv.wait("CHCLOSE", 1)
                cli.cmd("shutdown")
                srv.wait("EOF")

    def test_server_without_compression_grants_plain(self):
        srv, cli = self.pair(server_args=("--no-compression",), client_args=("--compress",))
        self.assertEqual(int(self.negotiated(srv, cli)[4]), 1)

    def test_keys_proxy_and_refusals(self):
        srv, cli = self.pair(server_args=("--next-key", "5"), client_args=("--proxy", "gw:9"))
        self.assertEqual(srv.wait("NEGOTIATED")[1::6], ["5", "gw:9"])
        srv, cli = self.pair(server_args=("--refuse",))
        cli.wait("EOF")
        srv, cli = self.pair(server_args=("--silent",), client_args=("--wait", "0.5"))
        cli.wait("TIMEOUT", "negotiation")
        srv, cli = self.pair(server_args=("--channels", "noresources"))
        self.negotiated(srv, cli)
        cli.cmd("open 1 1")
        self.assertEqual(cli.wait("OPENED")[1], "1")

    def test_faults(self):
        # (command sent by the client, what the server must report, whether the socket survives)
        cases = [("malformed 1", ("BADBLOCK",), True), ("junkblock 40 7", ("BADBLOCK",), True),
                 ("raw 0000000C000000010000000100000000000000000000000000000000", ("BADBLOCK",), True),
                 ("vanish 1 400", ("EOF",), False), ("overlong", ("BROKEN",), False),
                 ("compressed 1 2000", ("BROKEN",), False), ("garbage 64 3", ("BROKEN",), False)]
        for command, event, survives in cases:
            with self.subTest(command=command):
                srv, cli = self.pair()
                self.negotiated(srv, cli)
                cli.cmd("open 0 2")
                cli.wait("OPENED")
                cli.cmd(command)
                srv.wait(*event)
                if survives:
                    srv.cmd("expect 1 10 64")
                    cli.cmd("send 1 10 64")
                    srv.wait("RECEIVED", 1, 10)

    def test_lying_grants(self):
        srv, cli = self.pair(server_args=("--grant-interval", "0", "--grant-channel", "0"))
        self.assertEqual(self.negotiated(srv, cli)[6], "0")
        for _ in range(2):
            cli.cmd("open 0 2")
            self.assertEqual(cli.wait("OPENED")[1:3], ["0", "0"])

    def test_probes_before_the_socket_open_answer(self):
        srv, cli = self.pair(server_args=("--probes-before-answer", "2", "--blocks-before-answer", "1"))
        # This client takes only the answer first (the server may see it gone before its own
        # writes end, so it is not asked what it sent).
        cli.wait("BROKEN", "bad_socket_open_answer")

    def test_probe_flood_paused_reading_and_reset(self):
        srv, cli = self.pair(server_args=("--rcvbuf", "4096"))
        self.negotiated(srv, cli)
        srv.cmd("pauseread")
        srv.wait("PAUSED")
        srv.cmd("resumeread")
        srv.wait("RESUMED")
        srv.cmd("probeflood 300")
        srv.wait("FLOODED", 300)
        for _ in range(300):
            srv.wait("PROBE_ECHO")
        self.assertEqual(int(cli.stats()["probes"]), 300)
        srv.cmd("reset")
        srv.wait("RESET")
        cli.wait("EOF")

    def test_bad_compressed_block_breaks_a_compressed_session(self):
        srv, cli = self.pair(client_args=("--compress",))
        self.negotiated(srv, cli)
        cli.cmd("badcompressed")
        srv.wait("BROKEN")


if __name__ == "__main__":
    unittest.main()
