#!/usr/bin/env python3
"""The library's control PDUs against the independent codec, both ways: what the library builds
equals what the codec encodes (and the golden bytes), and what the codec encodes the library
parses back to the same fields; broken PDUs are refused. Argument: the wire tool."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ospcodec  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testtime  # noqa: E402

TOOL = sys.argv.pop(1)

DEFAULT_REQUEST = ("0000002C 00000001 00000001 00000000 00000020 00000001 00000001 00000000 00002000 00001000 "
                   "00000001 00000001 00000078").replace(" ", "")
DEFAULT_PARAMS = {"MaxBlkLen": 8192, "MaxPckLen": 4096, "MultiPlexed": 1, "Alive": 1, "AliveInterval": 120}


def run_tool(lines):
    r = subprocess.run([TOOL], input="\n".join(lines) + "\n", capture_output=True, text=True, timeout=testtime.scaled(60))
    if r.returncode != 0:
        raise AssertionError("tool failed: " + r.stderr)
    return r.stdout.splitlines()


def args_text(fields):
    out = []
    for k, v in fields.items():
        out.append("%s=%s" % (k, v.hex() if isinstance(v, (bytes, bytearray)) else v))
    return " ".join(out)


def parse_answer(line):
    return dict(part.split("=", 1) for part in line.split())


def wire_fields(pdu, fields):
    """The library's record or parameter names -> the fields of the wire table."""
    f = dict(fields)
    if pdu == "open_req":
        return {"ApplKey": f.get("ApplKey", 0), "MaxBlkLenRequired": f.get("MaxBlkLen", 0),
                "MaxPckLenRequired": f.get("MaxPckLen", 0), "MultiPlexingRequired": f.get("MultiPlexed", 0),
                "AliveRequired": f.get("Alive", 0), "AliveInterval": f.get("AliveInterval", 0)}
    return f


PROBE = bytes(range(1, 33))

# (name, pdu, library fields, proxy, hook bytes, expected block size)
BUILD_CASES = [
    ("default request", "open_req", dict(DEFAULT_PARAMS), b"", None, 52),
    ("request with key", "open_req", dict(DEFAULT_PARAMS, ApplKey=0xCAFEBABE, Alive=7), b"", None, 52),
    ("version 2 with VUN", "open_req", dict(DEFAULT_PARAMS), b"VUN", None, 60),
    ("proxy of 64", "open_req", dict(DEFAULT_PARAMS), b"P" * 64, None, 52 + 4 + 64),
    ("hook bytes", "open_req", dict(DEFAULT_PARAMS), b"", bytes.fromhex("DEADBEEF01"), 57),
    ("proxy and hook", "open_req", dict(DEFAULT_PARAMS), b"AB", b"\x10\x20\x30\x40", 64),
    ("response", "open_res", dict(DEFAULT_PARAMS, ApplKey=77, ResultCode=0), b"", None, 56),
    ("response refused", "open_res", dict(DEFAULT_PARAMS, ResultCode=-5, Alive=3), b"", None, 56),
    ("alive", "alive", {"AliveTime": 12345678}, b"", None, 28),
    ("open channel request", "open_ch_req", {"GChannel": 1, "FlowSource": 2}, b"", None, 32),
    ("open channel response", "open_ch_res",
     {"ResultCode": 1, "ChannelID": 65535, "GChannel": 1, "GAckTimeOut": 15, "FlowSource": 1}, b"", None, 44),
    ("close channel request", "close_ch_req", {"ChannelID": 3, "ReasonCode": 2}, b"", None, 32),
    ("close channel response", "close_ch_res", {"ChannelID": 40000}, b"", None, 28),
    ("protocol error", "proto_err", {"ChannelID": 9, "ErrorCode": 8}, b"", None, 32),
    ("probe", "probe", {"ProbeData": PROBE}, b"", None, 56),
]


def library_fields(pdu, fields):
    f = dict(fields)
    if pdu in ("open_req", "open_res"):
        f.pop("ResultCode", None)
    return f


class Build(unittest.TestCase):
    def test_library_bytes_equal_codec_bytes(self):
        lines = []
        for _, pdu, fields, proxy, hook, _ in BUILD_CASES:
            args = dict(fields)
            if proxy:
                args["ProxyString"] = proxy
            if hook is not None:
                args["Hook"] = hook
            lines.append("build %s %s" % (pdu, args_text(args)))
        answers = run_tool(lines)
        for (name, pdu, fields, proxy, hook, size), got in zip(BUILD_CASES, answers):
            with self.subTest(name):
                want = ospcodec.encode_pdu(pdu, wire_fields(pdu, fields), proxy, hook or b"")
                self.assertEqual(got, want.hex().upper())
                self.assertEqual(len(want), size)
                # and the codec reads the library's block back to the same fields
                rname, values, rproxy, extra = ospcodec.decode_pdu(bytes.fromhex(got))
                self.assertEqual(rname, pdu)
                self.assertEqual(rproxy, proxy)
                self.assertEqual(extra, hook or b"")

    def test_golden_default_request(self):
        self.assertEqual(ospcodec.encode_pdu("open_req", wire_fields("open_req", DEFAULT_PARAMS)).hex().upper(),
                         DEFAULT_REQUEST)
        self.assertEqual(run_tool(["build open_req " + args_text(DEFAULT_PARAMS)]), [DEFAULT_REQUEST])

    def test_hook_bytes_go_whole_or_no_request_is_built(self):
        # All the room the 1024-byte block leaves after a version-1 request: the bytes go whole.
        got = run_tool(["build open_req %s Hook=%s" % (args_text(DEFAULT_PARAMS), (b"\xAB" * 972).hex())])[0]
        block = bytes.fromhex(got)
        self.assertEqual(len(block), 1024)
        _, _, _, extra = ospcodec.decode_pdu(block)
        self.assertEqual(extra, b"\xAB" * 972)
        # One byte more, or a proxy string that takes the room, and no request is built: a check
        # cut to the room would reach the server as a wrong one.
        for params, size in ((DEFAULT_PARAMS, 973), (DEFAULT_PARAMS, 2000), (dict(DEFAULT_PARAMS, ProxyString=b"gw:1"), 972)):
            with self.subTest(size=size, proxy="ProxyString" in params):
                got = run_tool(["build open_req %s Hook=%s" % (args_text(params), (b"\xAB" * size).hex())])
                self.assertEqual(got, [""])


class Parse(unittest.TestCase):
    def test_codec_blocks_parse_to_the_same_fields(self):
        cases = [c for c in BUILD_CASES if not (c[1] == "open_res" and c[2].get("ResultCode"))]
        lines = []
        for _, pdu, fields, proxy, hook, _ in cases:
            block = ospcodec.encode_pdu(pdu, wire_fields(pdu, fields), proxy, hook or b"")
            lines.append("parse %s %s check=1" % (pdu, block.hex()))
        for (name, pdu, fields, proxy, hook, _), got in zip(cases, run_tool(lines)):
            with self.subTest(name):
                ans = parse_answer(got)
                self.assertEqual(ans.pop("rc"), "0")
                want = library_fields(pdu, fields)
                if pdu in ("open_req", "open_res"):
                    want["Alive"] = 1 if want.get("Alive") else 0
                    want.setdefault("ApplKey", 0)
                    want["ProxyString"] = proxy[:63] if pdu == "open_req" else b""
                    if pdu == "open_req":
                        self.assertEqual(bytes.fromhex(ans.pop("Hook")), hook or b"")
                for k, v in want.items():
                    self.assertEqual(ans[k], v.hex().upper() if isinstance(v, bytes) else str(v), k)

    def test_refused_response_leaves_parameters_untouched(self):
        block = ospcodec.encode_pdu("open_res", dict(wire_fields("open_res", DEFAULT_PARAMS), ResultCode=5))
        ans = parse_answer(run_tool(["parse open_res " + block.hex()])[0])
        self.assertEqual(ans["rc"], "5")
        self.assertEqual(ans["MaxBlkLen"], str(0x5A5A))
        self.assertEqual(ans["ApplKey"], str(0x5A5A))

    def test_check_answer_and_no_check(self):
        block = ospcodec.encode_pdu("open_req", wire_fields("open_req", DEFAULT_PARAMS), b"VUN", b"\x01\x02")
        refused, unchecked = run_tool(["parse open_req %s check=1 answer=7" % block.hex(),
                                       "parse open_req %s check=0 answer=7" % block.hex()])
        self.assertEqual(parse_answer(refused)["rc"], "7")
        self.assertEqual(parse_answer(refused)["Hook"], "0102")
        self.assertEqual(parse_answer(unchecked)["rc"], "0")
        self.assertNotIn("Hook", parse_answer(unchecked))

    def test_broken_pdus_are_refused(self):
        def with_body(pdu, body, ptype=ospcodec.FLOW_PACKET):
            return ospcodec.block([(ptype, 0, body)])

        def short(pdu):
            """A well-formed block whose PDU lacks its last word."""
            full = ospcodec.encode_pdu(pdu, {})
            _, packets = ospcodec.read_block(full)
            return with_body(pdu, packets[0][2][:-4])

        cases = [("%s shorter than its fields" % pdu, pdu, short(pdu), "-1")
                 for pdu in ospcodec.PDUS if pdu != "probe"]
        cases += [
            ("probe shorter than its data", "probe", short("probe"), "-1"),
            ("request without identifier", "open_req", with_body("open_req", b"\0\0"), "-1"),
            ("request of another pdu", "open_req", ospcodec.encode_pdu("alive", {}), "-2"),
            ("request in a data packet", "open_req",
             with_body("open_req", ospcodec.encode_pdu("open_req", {})[20:], ospcodec.DATA_PACKET_MSG), "-3"),
            ("request with two packets", "open_req", ospcodec.block([(1, 0, b"\0\0\0\1" + b"\0" * 28)] * 2), "-1"),
            ("proxy longer than 64", "open_req",
             with_body("open_req", ospcodec.encode_pdu("open_req", {}, b"x" * 64)[20:].replace(
                 b"\0\0\0\x40", b"\0\0\0\x44", 1)), "-1"),
            ("proxy past the packet", "open_req",
             with_body("open_req", ospcodec.encode_pdu("open_req", {}, b"abcd")[20:-4]), "-1"),
            ("response of another pdu", "open_res", ospcodec.encode_pdu("open_req", {}), "-1"),
            ("unknown error code", "proto_err", ospcodec.encode_pdu("proto_err", {"ErrorCode": 9}), "-1"),
            ("unknown flow", "open_ch_req", ospcodec.encode_pdu("open_ch_req", {"FlowSource": 3}), "-1"),
            ("negative result", "open_ch_res", ospcodec.encode_pdu("open_ch_res", {"ResultCode": -1}), "-1"),
            ("block length off", "alive", ospcodec.encode_pdu("alive", {}) + b"\0\0\0\0", "-1"),
            ("empty", "close_ch_res", b"", "-1"),
        ]
        lines = ["parse %s %s check=1" % (pdu, block.hex() or "-") for _, pdu, block, _ in cases]
        for (name, _, _, rc), got in zip(cases, run_tool(lines)):
            with self.subTest(name):
                self.assertEqual(parse_answer(got)["rc"], rc)


if __name__ == "__main__":
    unittest.main()
