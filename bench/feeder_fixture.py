#!/usr/bin/env python3
"""Writes bench/GatewayFeeder.fixture: the bytes the C++ feeder of the whole-road benchmarks
replays, made once by the gateway test peer's own encoders (gwwire.py, ospwire.py), never by the
library. Run it again only when the bench classes or the login change:

    /usr/bin/python3 bench/feeder_fixture.py > bench/GatewayFeeder.fixture

Each line is one of:
  block <name> <hex>                 a whole OSP block as the peer writes it
  copy <name> <reqclass> <src> <dst> <len>
                                     when answering a request of reqclass, bytes [src, src+len) of
                                     the request message (from its class id; a negative src counts
                                     from its end) go to offset dst of block <name>
  count <name> <dst>                 a word at dst numbered 1, 2, ... per answer (subscription keys)
  key <name> <off>...                the subscription-key words of an update block
  stride <name> <updates>            how many updates the block holds
The bench classes (the library's side defines them in the same layout):
  BQuote 5701: STRING Code[15], 23 ULONG           (updates, 200 bytes in memory)
  BOrder 5702: STRING Account[15], LONG Qty, DOUBLE Price, 8 ULONG  (transactions)
  TFastOrder 30014: LONG Qty, DOUBLE Price, STRING Account[15], LONG Flags[8]  (fast transactions)
The login is user "bench", password "pw"; the negotiation answers a request of 8192-byte blocks
without compression (what the engine asks by default), on application key 1, granting channel 1.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "QVDT_OSPTCP", "osp_peer"))
import gwwire as g  # noqa: E402
import ospsession  # noqa: E402
import ospwire as w  # noqa: E402

MAXBLK = 8192
CHANNEL = 1
USER, PASSWORD = "bench", "pw"
QUOTE, ORDER, FAST = 5701, 5702, 30014
QUOTE_OBJ = "str15:ISIN0000001," + ",".join("u32:%d" % (1000 + i) for i in range(23))
ORDER_OBJ = "str15:ACCT-001,i32:100,dbl:101.25," + ",".join("u32:%d" % i for i in range(8))
FAST_OBJ = "i32:100,dbl:101.25,str15:ACCT-001," + ",".join("i32:%d" % i for i in range(8))
# The masked subscription excludes every third position from the third on (F1, F4, ... F22 of the
# 24 positions; the code is kept): a set bit excludes its position.
EXCLUDED = range(2, 24, 3)
QUOTE_MASK = bytes(sum(1 << (p % 8) for p in EXCLUDED if p // 8 == b) for b in range(4))
MARK = 0x5AA5C33C
PACKET_AT = w.BLOCK_HDR + w.PACKET_HDR  # a lone message's offset in its block


def framed(msg):
    """The block a lone gateway message travels in, as the serving peer sends it."""
    return w.block([w.packet(w.DATA_MSG, CHANNEL, msg)])


def field_at(cls, name, values=None, obj=b"", from_end=False):
    """Offset (from the class id) of a word field in a message of cls, found by encoding a marker."""
    v = dict(values or {})
    v[name] = MARK
    msg = g.message(cls, v, obj)
    at = msg.find(struct.pack(">I", MARK))
    assert at > 0 and msg.count(struct.pack(">I", MARK)) == 1, (cls, name)
    return at - len(msg) if from_end else at


def copies(name, req, ans, fields, req_values=None, req_obj=b"", ans_values=None, from_end=()):
    out = []
    for f in fields:
        src = field_at(req, f, req_values, req_obj, f in from_end)
        dst = field_at(ans, f, ans_values) + PACKET_AT
        out.append("copy %s %d %d %d 4" % (name, req, src, dst))
    return out


def main():
    lines = []
    gr = ospsession.clamp(dict(maxblk=MAXBLK, mux=1, interval=120), type("O", (), dict(
        maxblk=MAXBLK, min_blk=0, no_compression=True, alive_interval=120, min_alive=0))())
    lines.append("block open_res " + w.open_res(1, 0, gr["maxblk"], gr["maxpck"], gr["mux"], gr["alive"],
                                                gr["interval"]).hex())
    lines.append("block channel_res " + w.open_channel_res(0, CHANNEL, w.NG_CHANNEL, 15, w.SR_FLOW).hex())

    # The login answer: the peer's 'login ok' with the conversation's ids, echoing CID and ReqID.
    login = {"Revision": 2, "Result": 0, "UserName": USER, "OSID": 11, "ServiceID": 12, "CID": 0, "ReqID": 0}
    lines.append("block login_res " + framed(g.message(101, login)).hex())
    req100 = {"UserName": USER, "Password": PASSWORD}
    lines += copies("login_res", 100, 101, ["CID", "ReqID"], req100, ans_values=login, from_end=("ReqID",))

    # The subscription answer to an extended start: class, version and ReqID echoed, keys 1, 2, ...
    sub = {"Result": 0}
    lines.append("block sub_res " + framed(g.message(121, sub)).hex())
    lines += copies("sub_res", 120, 121, ["ClassID", "ClassVER", "ReqID"], from_end=("ReqID",))
    lines.append("count sub_res %d" % (field_at(121, "SubscribeKey") + PACKET_AT))

    # The transaction answer (113, result 0, no result object) to an extended (98) or plain (112)
    # request: class, key, action and transaction id echoed, and the ReqID of an extended one.
    tx = {"Result": 0}
    lines.append("block tx_res " + framed(g.message(113, tx)).hex())
    tid = [k for k, _, _ in g.TID]
    for req in (98, 112):
        names = ["ClassID", "KeyID", "CA"] + tid + (["ReqID"] if req == 98 else [])
        lines += copies("tx_res", req, 113, names, req_obj=b"")

    # Update blocks, as the peer's 'update count=' and 'masked count=' pack them: a 124 with the
    # plain object, and a 92 with the masked form of the same values under QUOTE_MASK.
    values = g.parse_object(QUOTE_OBJ)
    action = {"ClassID": QUOTE, "KeyID": 0, "CA": 2, "ClassVER": 0, "SubscribeKey": 1}
    for name, cls, obj in (("update_plain", 124, g.encode_plain(values)),
                           ("update_masked", 92, g.encode_masked(values, QUOTE_MASK))):
        msg = g.message(cls, action, obj)
        pk = w.packet(w.DATA_MSG, CHANNEL, msg)
        n = (gr["maxblk"] - w.BLOCK_HDR) // len(pk)
        lines.append("block %s %s" % (name, w.block([pk] * n).hex()))
        key = field_at(cls, "SubscribeKey", action, obj)
        lines.append("key %s %s" % (name, " ".join(str(w.BLOCK_HDR + i * len(pk) + w.PACKET_HDR + key)
                                                  for i in range(n))))
        lines.append("stride %s %d" % (name, n))
    lines.append("mask update_masked " + QUOTE_MASK.hex())

    # Queries: the create answer (136, result 0, no rows counted, rows to follow) echoing the
    # request's ReqID, its QueryKey numbered as the subscription keys are (one counter per
    # connection); blocks of query rows (138) of the plain quote object, its class id in front as
    # the serving peer sends a row, under that key; and the
    # row's object alone, for the in-process decode baseline.
    qres = {"Result": 0, "ResultSetFollows": 1}
    lines.append("block query_res " + framed(g.message(136, qres)).hex())
    lines += copies("query_res", 135, 136, ["ReqID"], {"ClassID": QUOTE}, ans_values=qres)
    lines.append("count query_res %d" % (field_at(136, "QueryKey", qres) + PACKET_AT))
    row_obj = g.encode_plain(values)
    row = {"QueryKey": 1, "SequenceNumber": 1, "ClassID": QUOTE}
    pk = w.packet(w.DATA_MSG, CHANNEL, g.message(138, row, row_obj, QUOTE))
    n = (gr["maxblk"] - w.BLOCK_HDR) // len(pk)
    lines.append("block query_rows %s" % w.block([pk] * n).hex())
    key = field_at(138, "QueryKey", row, row_obj)  # the record comes before the object
    lines.append("key query_rows %s" % " ".join(str(w.BLOCK_HDR + i * len(pk) + w.PACKET_HDR + key) for i in range(n)))
    lines.append("stride query_rows %d" % n)
    lines.append("block query_row_object " + row_obj.hex())

    # The requests as a client peer frames them, for the raw baselines of the same bytes.
    order = g.encode_plain(g.parse_object(ORDER_OBJ))
    lines.append("block tx98_req " + w.block([w.packet(w.DATA_MSG, CHANNEL, g.message(
        98, {"ClassID": ORDER, "CA": 1, "TID.OSID": 11, "TID.ServiceID": 12, "ReqID": 1}, order))]).hex())
    fast = g.encode_plain(g.parse_object(FAST_OBJ))
    lines.append("block tx112_req " + w.block([w.packet(w.DATA_MSG, CHANNEL, g.message(
        112, {"ClassID": FAST, "CA": 1, "TID.OSID": 11, "TID.ServiceID": 12}, fast))]).hex())

    sys.stdout.write("# Made by bench/feeder_fixture.py from the gateway test peer's encoders; do not edit.\n")
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
