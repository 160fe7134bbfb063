#!/usr/bin/env python3
"""Self-test of the scriptable gateway peer: the gateway messages and the object forms against bytes
written out by hand, then two peer processes on loopback, one serving and one connecting, playing
a whole gateway conversation against each other. Every wait has a deadline."""
import os
import queue
import struct
import sys
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gwwire as g  # noqa: E402
import osp_peer_test  # noqa: E402

# The OSP peer's test process driver runs the gateway peer here.
osp_peer_test.PEER = os.path.join(HERE, "gwpeer.py")
Proc = osp_peer_test.Proc


def h(text):
    """Bytes from hex written with spaces between words."""
    return bytes.fromhex(text.replace(" ", ""))


class Records(unittest.TestCase):
    def test_login_request_byte_for_byte(self):
        want = h("00000064"                  # class id 100
                 "00000002 00000000 00000000 00000000 00000000"  # Revision 2, SoftwareRevision, UserType, CID, Signature
                 "00000003 61626300"          # UserName "abc"
                 "00000002 78790000"          # Password "xy"
                 "00000000")                  # ReqID
        self.assertEqual(g.message(100, {"Revision": 2, "UserName": "abc", "Password": "xy"}), want)
        cls, fields, objc, rest = g.decode_message(want)
        self.assertEqual((cls, fields["Revision"], fields["UserName"], fields["Password"], objc, rest),
                         (100, 2, "abc", "xy", None, b""))

    def test_encoded_sizes_with_empty_strings(self):
        for cls, size in [(104, 20), (124, 28), (92, 28), (113, 56), (98, 48), (120, 340), (129, 6160), (100, 32),
                          (90, 60), (102, 312), (112, 32), (95, 32), (138, 12), (115, 24), (139, 4), (105, 12),
                          (106, 4), (125, 12), (119, 248)]:
            with self.subTest(cls=cls):
                self.assertEqual(len(g.encode_record(cls)), size)

    def test_filter_value_r_tab_as_xdr_string_is_8_bytes(self):
        self.assertEqual(g.xdr_string("R\t", 1024), h("00000002 52090000"))

    def test_field_forms(self):
        cases = [
            # ReasonCode is signed, ResetClass one byte padded to a word, TS and TID spelled out
            (113, {"Result": 1, "ReasonCode": -5, "TID.UPD1": 9, "ResClassID": 7},
             "00000001 fffffffb" + "00000000" * 9 + "00000009 00000007 00000000"),
            (121, {"ResetClass": b"\x01", "SubscribeKey": 3}, "00000000 00000000 00000000 01000000 00000003 00000000"),
            (114, {"CID": 4, "EString": "hello"}, "00000004 00000005 68656c6c 6f000000"),
        ]
        for cls, values, want in cases:
            with self.subTest(cls=cls):
                enc = g.encode_record(cls, values)
                self.assertEqual(enc, h(want))
                self.assertEqual({k: v for k, v in g.decode_record(cls, enc)[0].items() if k in values}, values)

    def test_strings_keep_their_bound(self):
        self.assertEqual(len(g.encode_record(114, {"EString": "x" * 1024})), 4 + 4 + 1024)
        self.assertRaises(g.WireError, g.encode_record, 114, {"EString": "x" * 1025})
        full = g.encode_record(114, {"EString": "x" * 1025}, full_strings=True)
        self.assertEqual(struct.unpack_from(">I", full, 4)[0], 1025)
        self.assertRaises(g.WireError, g.decode_record, 114, full)

    def test_objects_follow_their_headers_as_composed(self):
        obj = g.encode_plain(g.parse_object("u32:5"))
        cases = [(104, None, "00000068" + "00000000" * 5 + "00000005"),
                 (113, 77, "00000071" + "00000000" * 14 + "0000004d 00000005"),
                 (138, 77, "0000008a" + "00000000" * 3 + "0000004d 00000005")]
        for cls, objc, want in cases:
            with self.subTest(cls=cls):
                msg = g.message(cls, obj=obj, obj_class=objc)
                self.assertEqual(msg, h(want))
                self.assertEqual(g.decode_message(msg)[2:], (objc, obj))

    def test_broken_messages_are_refused(self):
        cases = {"cut after the class id": h("00000065"), "unknown class": h("0000270f 00000000"),
                 "string past the end": h("00000072 00000001 00000010 41"),
                 "bytes after a record": h("0000006a 00000001 00000002"),
                 "zero mask of 2000": h("0000005c" + "00000000" * 7 + "000007d0")}
        for name, data in cases.items():
            with self.subTest(name):
                self.assertRaises(g.WireError, g.decode_message, data)


class Objects(unittest.TestCase):
    def test_typed_value_list_plain_encoding(self):
        obj = g.parse_object("u32:5,i32:-1,dbl:2.5,str9:ABC,op4:00ff00ff,enum:2,[i16:-2,u16:3],key:long:7")
        self.assertEqual(g.encode_plain(obj), h("00000005 ffffffff 40040000 00000000 00000003 41424300 00ff00ff"
                                                "00000002 fffffffe 00000003 00000007"))
        self.assertEqual([v.key for v in obj], [False] * 8 + [True])
        for bad in ["u32:-1", "str4:abcd", "op2:001122", "zz:1", "[u32:1", "u32"]:
            with self.subTest(bad=bad):
                self.assertRaises((g.WireError, ValueError), g.parse_object, bad)

    def test_masked_form(self):
        cls = "i32:0,str8:,[dbl:0,dbl:2.5,dbl:0]"
        cases = [
            ("no field mask", cls, None, "00000001 08000000 40040000 00000000"),
            ("position 0 excluded", cls, b"\x01", "00000001 04000000 40040000 00000000"),
            ("all zero", "i32:0,str8:,[dbl:0,dbl:0,dbl:0]", None, "00000000"),
            ("-0.0 not sent, NaN sent", "flt:-0.0,flt:nan", None, "00000001 02000000 7fc00000"),
            ("LONG of 2^40", "long:%d" % 2**40, None, "00000001 01000000 ffffffff"),
            ("field-mask bit 300 has no effect", ",".join(["u32:0"] * 300 + ["u32:1"]), b"\0" * 37 + b"\x10",
             "00000026" + "00" * 37 + "10 0000" + "00000001"),
        ]
        for name, text, mask, want in cases:
            with self.subTest(name):
                enc = g.encode_masked(g.parse_object(text), mask)
                self.assertEqual(enc, h(want))
        self.assertEqual(len(g.encode_masked(g.parse_object(cls))), 16)

    def test_plain_masked_form_sends_every_included_value(self):
        obj = g.parse_object("i32:0,str8:,[dbl:0,dbl:2.5,dbl:0]")
        self.assertEqual(g.encode_plain(obj, b"\x02"), h("00000000" + "00000000" * 2 + "40040000 00000000" + "00000000" * 2))

    def test_bit_positions_past_the_first_byte(self):
        obj = g.parse_object(",".join(["u32:0"] * 9 + ["u32:1"]))
        self.assertEqual(g.encode_masked(obj), h("00000002 00020000 00000001"))

    def test_incremental_form(self):
        prev = g.parse_object("key:u32:7,dbl:1.5,i32:3,op4:00000000,str8:ab")
        cases = [
            ("only a DOUBLE changed", "key:u32:7,dbl:2.5,i32:3,op4:00000000,str8:ab", prev, 2,
             "00000001 03000000 00000007 40040000 00000000"),
            ("downloading", "key:u32:7,dbl:0,i32:0,op4:00000000,str8:ab", None, 0,
             "00000001 17000000 00000007 00000000 00000000 00000000 00000002 61620000"),
            ("downloading a non-zero opaque", "key:u32:7,dbl:0,i32:0,op4:01000000,str8:", None, 0,
             "00000001 1f000000 00000007 00000000 00000000 00000000 01000000 00000000"),
            ("delete carries the key", "key:u32:7,dbl:2.5,i32:4,op4:00000000,str8:xy", prev, 1,
             "00000001 01000000 00000007"),
            ("kill with a changed opaque", "key:u32:7,dbl:2.5,i32:4,op4:00000001,str8:xy", prev, 3,
             "00000001 09000000 00000007 00000001"),
            ("NaN in both images travels", "key:u32:7,dbl:nan,i32:3,op4:00000000,str8:ab",
             g.parse_object("key:u32:7,dbl:nan,i32:3,op4:00000000,str8:ab"), 2,
             "00000001 03000000 00000007 7ff80000 00000000"),
        ]
        for name, text, old, ca, want in cases:
            with self.subTest(name):
                self.assertEqual(g.encode_incremental(g.parse_object(text), old, ca), h(want))

    def test_incremental_zero_against_minus_zero_does_not_travel(self):
        enc = g.encode_incremental(g.parse_object("key:u32:1,flt:-0.0"), g.parse_object("key:u32:1,flt:0"), 2)
        self.assertEqual(enc, h("00000001 01000000 00000001"))

    def test_split_masked(self):
        self.assertEqual(g.split_masked(h("00000001 08000000 40040000 00000000")), (b"\x08", h("40040000 00000000")))
        self.assertRaises(g.WireError, g.split_masked, h("ffffffff"))


def fields(ev):
    return dict(kv.split("=", 1) for kv in ev[2:])


def rebuilt(ev):
    """The bytes of a message rebuilt from the RECV event that reported it."""
    cls, got = int(ev[1]), fields(ev)
    values = {}
    for name, kind, _ in g.RECORDS[cls][1]:
        v = got[name]
        values[name] = int(v) if kind in "ui" else urllib.parse.unquote(v) if kind == "s" else bytes.fromhex(v)
    out = g.message(cls, values)
    if "objclass" in got:
        out += struct.pack(">I", int(got["objclass"]))
    if "zmask" in got:
        zm = bytes.fromhex(got["zmask"])
        out += struct.pack(">I", len(zm)) + zm + b"\0" * (-len(zm) % 4)
    return out + bytes.fromhex(got.get("obj", ""))


class TwoPeers(unittest.TestCase):
    """A gateway peer serving and one connecting, on loopback."""

    def setUp(self):
        self.srv = Proc("--listen", "0")
        port = self.srv.wait("READY")[1]
        self.cli = Proc("--connect", "127.0.0.1:" + port)
        self.addCleanup(self.cli.stop)
        self.addCleanup(self.srv.stop)
        self.cli.wait("NEGOTIATED")
        self.assertEqual(self.cli.wait("OPENED")[1:], ["0", "1", "0", "15", "2"])
        self.srv.wait("CHOPEN", "1")

    def step(self, sender, command, receiver, cls, **want):
        """Runs a command on one peer and checks the message the other receives."""
        sender.cmd(command)
        ev = receiver.wait("RECV", cls)
        got = fields(ev)
        for k, v in want.items():
            self.assertEqual(got.get(k), str(v), "%s of %s after %r: %s" % (k, cls, command, ev))
        return got

    def test_full_conversation(self):
        s, c = self.srv, self.cli
        # logins: refused, then accepted by an answer scripted in advance
        self.step(c, "login100 user=abc pwd=xy cid=7 reqid=11 usertype=2 sig=9", s, 100, Revision=2, UserName="abc",
                  Password="xy", CID=7, ReqID=11, UserType=2, Signature=9)
        self.step(s, "login result=1", c, 101, Result=1, CID=7, ReqID=11, UserName="abc")
        s.cmd("auto 90 login ok osid=5 serviceid=6 date=20261215 time=93000 env=3 qvid=4")
        self.step(c, "login90 user=abc pwd=xy cid=7 reqid=12 newpwd=n encpwd=E1 newencpwd=E2 token=T authtype=A", s, 90,
                  NewPassword="n", EncryptedPassword="E1", NewEncryptedPassword="E2", AuthToken="T", AuthType="A")
        c.wait("RECV", 101)  # the scripted answer, checked below through its fields
        self.assertEqual({k: v for k, v in fields(c.seen[-1]).items() if k in ("Revision", "Result", "OSID", "ServiceID",
                          "CID", "SystemDate", "SystemTime", "Environment", "QVID", "ReqID")},
                         dict(Revision="2", Result="0", OSID="5", ServiceID="6", CID="7", SystemDate="20261215",
                              SystemTime="93000", Environment="3", QVID="4", ReqID="12"))
        # an extended subscription: answer, image, idle, plain, masked and incremental updates, stop
        self.step(c, "sub120 class=700 ver=2 ftype=4 reqid=20 mask=01", s, 120, ClassID=700, ClassVER=2, FType=4,
                  ReqID=20, SubMask="01" + "00" * 31)
        self.step(s, "sub ok key=33 reset=1", c, 121, ClassID=700, ClassVER=2, Result=0, ResetClass="01",
                  SubscribeKey=33, ReqID=20)
        obj = "key:u32:7,dbl:2.5,str9:ABC"
        self.step(s, "image key=33 obj=" + obj, c, 124, ClassID=700, CA=0, ClassVER=2, SubscribeKey=33,
                  obj="00000007" + "4004000000000000" + "0000000341424300")
        self.step(s, "idle key=33", c, 125, ClassID=700, ClassVER=2, SubscribeKey=33)
        self.step(s, "update key=33 ca=2 obj=" + obj, c, 124, CA=2, SubscribeKey=33)
        self.step(s, "masked key=33 form=masked obj=u32:0,str8:,[dbl:0,dbl:2.5,dbl:0]", c, 92, SubscribeKey=33,
                  zmask="08", obj="4004000000000000")
        self.step(s, "masked key=33 form=inc obj=key:u32:7,dbl:3.5,str9:ABC prev=key:u32:7,dbl:2.5,str9:ABC", c, 92,
                  CA=2, zmask="03", obj="00000007" + "400c000000000000")
        self.step(s, "masked key=33 whole mask=01 obj=u32:1,u32:0,u32:2", c, 92, SubscribeKey=0x80000021,
                  zmask="05", obj="00000001" + "00000002")
        self.step(s, "masked key=33 class=701 ts=20261215 prog=9 obj=u32:1", c, 92, ClassID=701, SubscribeKey=33,
                  **{"TS.DateTime": 20261215, "TS.Prog": 9})
        self.step(s, "update key=33 mask=02 obj=u32:1,u32:0,u32:2", c, 124, obj="00000001" + "00000002")
        self.step(s, "reset key=33", c, 126, ClassID=700, SubscribeKey=33)
        self.step(c, "stop122 class=700 key=33 reqid=21", s, 122, ClassID=700, SubscribeKey=33, ReqID=21)
        self.step(s, "stopres key=33 result=0", c, 123, ClassID=700, SubscribeKey=33, Result=0, ReqID=21)
        # a transaction answered with a result object that carries its class id
        self.step(c, "trans98 class=30014 keyid=1 ca=0 reqid=30 osid=5 serviceid=6 cid=7 upd0=8 upd1=9 "
                     "resclass=30015 obj=u32:5,i32:-1", s, 98, ClassID=30014, KeyID=1, ResClassRequired=30015,
                  ReqID=30, **{"TID.UPD1": 9, "obj": "00000005ffffffff"})
        self.step(s, "tx result=0 reason=-3 resclass=30015 obj=u32:1", c, 113, Result=0, ReasonCode=-3, ClassID=30014,
                  ReqID=30, ResClassID=30015, objclass=30015, obj="00000001", **{"TID.OSID": 5, "TID.UPD0": 8})
        self.step(c, "trans112 class=30016 ca=2 cid=7 obj=u32:2", s, 112, ClassID=30016, CA=2, obj="00000002")
        self.step(s, "tx result=1 reason=42", c, 113, Result=1, ReasonCode=42, ClassID=30016, CA=2, ResClassID=0,
                  obj="", **{"TID.CID": 7})
        # a query with paging and destroy
        self.step(c, "queryreq id=3 class=700 reqid=40", s, 135, QueryID=3, ClassID=700, ReqID=40)
        self.step(s, "query ok key=9 rows=3 follows=1", c, 136, QueryKey=9, Result=0, RowNumber=3, ReqID=40,
                  ResultSetFollows=1)
        self.step(c, "rowsreq key=9 first=0 n=2", s, 137, QueryKey=9, FirstRow=0, RowNumber=2)
        self.step(s, "rowsres key=9 result=0", c, 148, QueryKey=9, Result=0)
        self.step(s, "row key=9 seq=0 class=700 obj=u32:1", c, 138, SequenceNumber=0, ClassID=700, objclass=700,
                  obj="00000001")
        self.step(s, "rowext key=9 seq=1 class=700 delete=1 obj=u32:2", c, 115, SequenceNumber=1, Delete=1,
                  objclass=700, obj="00000002")
        self.step(s, "row0 key=9 seq=2", c, 138, ClassID=0, obj="")
        self.step(s, "row124 key=9 seq=3 action=2 obj=u32:3", c, 138, ClassID=124, objclass=124,
                  obj="000002bc" + "00000000" + "00000002" + "00000000" * 2 + "00000002" + "00000000" + "000002bc"
                  + "00000003")
        self.step(s, "eoq key=9", c, 139, QueryKey=9)
        self.step(c, "destroyreq key=9 reqid=41", s, 140, QueryKey=9, ReqID=41)
        self.step(s, "destroyres result=0", c, 141, QueryKey=9, ReqID=41, Result=0)
        # filters and a reply
        self.step(c, "filterreq create class=700 type=1 def=R%09 reqid=50", s, 127, ClassID=700, FilterType=1,
                  FilterDefinitionLen=2, FilterDefinition="R%09", ReqID=50)
        self.step(s, "filtercreate id=4 result=0", c, 128, FilterID=4, Result=0, ReqID=50)
        self.step(c, "filterreq set id=4 val=5209 reqid=51", s, 129, FilterID=4, FilterLen=2,
                  FilterVal="5209" + "00" * 6142, ReqID=51)
        self.step(s, "filterset result=0", c, 130, FilterID=4, Result=0, ReqID=51)
        self.step(c, "filterreq destroy id=4 reqid=52", s, 131, FilterID=4, ReqID=52)
        self.step(s, "filterdestroy result=1", c, 132, FilterID=4, Result=1, ReqID=52)
        self.step(c, "actionreq147 class=700 keyid=1 skey=33 obj=key:u32:7", s, 147, ClassID=700, SubscribeKey=33,
                  objclass=700, obj="00000007")
        self.step(s, "reply cid=7 text=all%20done", c, 114, CID=7, EString="all%20done")
        # a refused revision, then layer 1 on a guaranteed send channel and a receive channel
        self.step(c, "login100 user=abc cid=7 reqid=13", s, 100, ReqID=13)
        self.step(s, "login invalidrev", c, 101, Result=3, ReqID=13)
        c.cmd("layer1")
        c.wait("CLOSED", "1")
        self.assertEqual(c.wait("OPENED")[1:], ["0", "2", "1", "15", "1"])
        self.assertEqual(c.wait("OPENED")[1:], ["0", "3", "0", "15", "0"])
        s.wait("CHCLOSE", "1")
        self.step(c, "login100 revision=0 user=abc cid=7 reqid=14", s, 100, Revision=0, ReqID=14)
        c.wait("ACK", "2")
        self.step(s, "login layer1", c, 101, Revision=1, Result=0, ReqID=14)
        self.step(c, "sub102 class=705 channel=3 reqid=15", s, 102, ClassID=705, ChannelID=3, ReqID=15)
        self.step(s, "sub ok key=0", c, 103, ClassID=705, Result=0, ReqID=15)
        self.step(s, "image obj=u32:1", c, 104, ClassID=705, CA=0, obj="00000001")
        self.step(s, "idle", c, 106, ClassID=705)
        s.cmd("disconnect")
        s.wait("DISCONNECTED")
        c.wait("EOF")
        # every message arrived as it was sent, in order, each way
        for sender, receiver in ((s, c), (c, s)):
            sent = [ev[2] for ev in sender.seen if ev[0] == "SENT"]
            got = [rebuilt(ev).hex() for ev in receiver.seen if ev[0] == "RECV"]
            self.assertEqual(got, sent)
            self.assertGreater(len(sent), 10)
        # each data request on the guaranteed channel was acknowledged
        self.assertEqual([ev for ev in c.seen if ev[0] == "ACK"], [["ACK", "2"]] * 2)
        for p in (s, c):
            self.assertEqual([ev for ev in p.seen if ev[0] == "BADMSG"], [])

    def test_hostile_messages_are_exactly_their_bytes(self):
        s, c = self.srv, self.cli
        self.step(c, "sub120 class=700 ver=2", s, 120)
        self.step(s, "sub ok key=1", c, 121)
        s.wait("SENT", "121")
        hdr92 = "0000005c 000002bc 00000000 00000000 00000000 00000000 00000002 00000000"
        # form, bytes sent, what the receiving peer makes of them (its very next event)
        cases = [
            ("truncated", "00000065", "BADMSG"),
            ("envelope 158", "0000009e 00007777 00000000 00000000 00000000" + "00000000" * 3 + "00000000" * 9, "BADMSG"),
            ("envelope 155", "0000009b 00000000 00007777 00000000 00000000", "BADMSG"),
            ("envelope 163", "000000a3 00007777 00000000 00000000 00000000" + "00000000" * 14, "BADMSG"),
            ("enumclass", "00000000 00000001", "BADMSG"),
            ("unknownclass", "0000270f 00000000", "BADMSG"),
            ("action 7", "0000007c 000002bc 00000000 00000007 00000000 00000000 00000002 00000000 00000001",
             "RECV 124 CA=7"),
            ("bodyclass", "00000071" + "00000000" * 2 + "000002bc" + "00000000" * 9 + "000002bc 00000000"
             + "000002bd 00000001", "RECV 113 ResClassID=700 objclass=701"),
            ("rowclass", "0000008a 00000001 00000000 000002bc 000002bd 00000001", "RECV 138 ClassID=700 objclass=701"),
            ("zeromask 2000", hdr92 + "000007d0 00000000", "BADMSG"),
            ("zeromask -1", hdr92 + "ffffffff 00000000", "BADMSG"),
            ("fullstring", "00000072 00000001 00000401" + "41" * 1025 + "000000", "BADMSG"),
            ("keylen 129", "00000078" + "00000000" * 2 + "000002bc" + "00000000" * 6 + "00000081" + "41" * 128
             + "00000000" + "00" * 128 + "00000000" * 2 + "00" * 32, "RECV 120 Key1Len=129"),
            ("keylen 0", "00000078" + "00000000" * 2 + "000002bc" + "00000000" * 6 + "00000000" + "41" * 128
             + "00000000" + "00" * 128 + "00000000" * 2 + "00" * 32, "RECV 120 Key1Len=0"),
        ]
        for form, want, seen in cases:
            with self.subTest(form):
                s.cmd("hostile " + form)
                self.assertEqual(s.wait("SENT")[2], want.replace(" ", ""))
                ev = c.lines.get(timeout=osp_peer_test.deadline())
                c.seen.append(ev)
                kind = seen.split()
                self.assertEqual(ev[:len(kind[:2])], kind[:2], ev)
                for kv in kind[2:]:
                    self.assertIn(kv, ev)
        s.cmd("raw 106 000002bc")
        self.assertEqual(s.wait("SENT")[1:], ["106", "0000006a000002bc"])
        self.assertEqual(c.wait("RECV", "106")[2:], ["ClassID=700"])

    def test_answer_objects_can_name_another_class_and_rows_carry_a_whole_class_action(self):
        s, c = self.srv, self.cli
        self.step(c, "trans98 class=700 ca=0 cid=7 obj=u32:5", s, 98)
        self.step(s, "tx result=0 resclass=700 objclass=701 obj=u32:1", c, 113, ResClassID=700, objclass=701,
                  obj="00000001")
        self.step(c, "statusreq cid=7 reqid=3", s, 95, ReqID=3)
        self.step(s, "txstatus result=0 resclass=700 obj=u32:2", c, 96, ResClassID=700, objclass=700, obj="00000002")
        self.step(s, "row key=9 seq=0 class=700 objclass=701 obj=u32:1", c, 138, ClassID=700, objclass=701)
        self.step(s, "rowext key=9 seq=1 class=700 objclass=702 ts=20 prog=4 obj=u32:1", c, 115, ClassID=700,
                  objclass=702, **{"TS.DateTime": 20, "TS.Prog": 4})
        self.step(s, "row124 key=9 seq=3 action=1 keyid=4 ts=20 prog=5 class=700 obj=u32:3", c, 138, ClassID=124,
                  objclass=124, obj="000002bc" + "00000004" + "00000001" + "00000014" + "00000005" + "00000000" * 2
                  + "000002bc" + "00000003")
        for form, want in (("bodyclass 500", "RECV 113 ResClassID=500 objclass=501"),
                           ("rowclass 500", "RECV 138 ClassID=500 objclass=501")):
            with self.subTest(form):
                s.cmd("hostile " + form)
                kind = want.split()
                ev = c.wait("RECV", kind[1])
                for kv in kind[2:]:
                    self.assertIn(kv, ev)

    def test_tx_first_answers_each_transaction_once_in_the_order_they_came(self):
        s, c = self.srv, self.cli
        for reqid in (1, 2, 3):
            self.step(c, "trans98 class=700 ca=0 cid=7 reqid=%d obj=u32:5" % reqid, s, 98, ReqID=reqid)
        for reqid in (1, 2, 3):
            self.step(s, "tx result=0 first", c, 113, ReqID=reqid)
        self.step(s, "tx result=0", c, 113, ReqID=3)  # without first: the newest, as before

    def test_any_record_by_its_field_names(self):
        s, c = self.srv, self.cli
        self.step(s, "msg 111 Result=1 CID=70000 UserName=bob ReqID=0x10", c, 111, Result=1, CID=70000, UserName="bob",
                  ReqID=16, OSID=0)
        self.step(s, "msg 119 ReqID=3 Services1.Address=10.0.0.1 Services1.Port=8080", c, 119, ReqID=3, Result=0,
                  **{"Services1.Address": "10.0.0.1", "Services1.Port": 8080, "Services0.Port": 0})
        # A text filling its whole field: sent as given, which a correct receiver refuses.
        s.cmd("msg 116 full Service=" + "S" * 33)
        self.assertEqual(s.wait("SENT", "116")[2], "00000074" "00000021" + "53" * 33 + "000000" + "00000000" * 3)
        c.wait("BADMSG")
        for command, why in [("msg 4242", "msg:_class_4242_is_no_wire_record"),
                             ("msg 111 Nope=1", "class_111_has_no_field_Nope")]:
            with self.subTest(command):
                s.cmd(command)
                self.assertEqual(s.lines.get(timeout=osp_peer_test.deadline()), ["ERROR", why])

    def test_more_sockets_from_one_client_and_a_command_on_each(self):
        s, c = self.srv, self.cli
        c.cmd("connect key=77")
        self.assertEqual(c.wait("NEGOTIATED")[1], "77")
        self.assertEqual(c.wait("OPENED")[1], "0")
        s.wait("ACCEPTED", "2")
        # Each socket sends it once; a later command goes to the newest socket only.
        c.cmd("each login100 user=e cid=5")
        c.cmd("login100 user=n cid=6")
        got = [fields(s.wait("RECV", "100")).get("UserName") for _ in range(3)]
        self.assertEqual(sorted(got), ["e", "e", "n"])
        c.cmd("each repeat n=3 msg 110 CID=9")
        self.assertEqual([fields(s.wait("RECV", "110")).get("CID") for _ in range(6)], ["9"] * 6)

    def test_refusals_status_and_a_vanishing_server(self):
        s, c = self.srv, self.cli
        self.step(c, "login100 user=u cid=3 reqid=1", s, 100, UserName="u")
        self.step(s, "login ok", c, 101, Result=0, CID=3, ReqID=1, UserName="u")
        self.step(c, "sub102 class=710 ftype=1 qtype=2 skey=4 reqid=2", s, 102, ClassID=710, FType=1, QType=2,
                  SubscribeKey=4)
        self.step(s, "sub no", c, 103, ClassID=710, FType=1, QType=2, Result=1, SubscribeKey=4, ReqID=2)
        self.step(c, "queryreq id=1 class=142 reqid=3", s, 135, QueryID=1)
        self.step(s, "query bad", c, 136, Result=1, ReqID=3)
        self.step(c, "statusreq osid=1 serviceid=2 cid=3 upd0=4 upd1=5 resclass=9 reqid=6", s, 95, ResClassRequired=9,
                  ReqID=6, **{"TID.UPD1": 5})
        self.step(s, "txstatus result=4 reason=0 resclass=9 obj=i32:-2", c, 96, Result=4, ResClassID=9, ReqID=6,
                  objclass=9, obj="fffffffe", **{"TID.OSID": 1, "TID.CID": 3, "TID.UPD0": 4})
        s.cmd("vanish")
        s.wait("VANISHED")
        c.wait("EOF")
        self.assertEqual([ev for ev in c.seen if ev[0] in ("RECV", "BADMSG") and ev[1] == "114"], [])

    def test_a_server_breaks_with_a_protocol_error_a_channel_close_and_an_impossible_block(self):
        s, c = self.srv, self.cli
        self.step(c, "login100 user=u cid=3 reqid=1", s, 100, UserName="u")
        s.cmd("mark before breaks")
        s.wait("MARK", "before", "breaks")
        s.cmd("protoerr code=3")
        s.wait("PROTOERR_SENT")
        self.assertEqual(c.wait("PROTOERR")[2:], ["3"])
        s.cmd("chclose")
        ch = s.wait("CHCLOSING")[1]
        self.assertEqual(c.wait("CHCLOSE")[1], ch)
        s.cmd("badlen")
        s.wait("BADLEN_SENT")
        self.assertTrue(c.wait("BROKEN")[1].startswith("over-long"))

    def test_an_answer_and_a_channel_close_travel_in_one_block(self):
        s, c = self.srv, self.cli
        self.step(c, "login100 user=u cid=3 reqid=1", s, 100, UserName="u")
        def blocks():
            c.cmd("stats")
            return int(dict(kv.split("=", 1) for kv in c.wait("STATS")[1:])["blocks"])

        before = blocks()
        s.cmd("together login ok ; chclose")
        self.assertEqual(s.wait("TOGETHER")[1], "2")
        self.assertEqual(fields(c.wait("RECV", "101"))["Result"], "0")
        c.wait("CHCLOSE")
        self.assertEqual(blocks(), before + 1)

    def test_market_information_and_the_lookup_answer_byte_for_byte(self):
        s, c = self.srv, self.cli
        self.step(c, "login100 user=u cid=3 reqid=1", s, 100)
        self.step(s, "login layer1", c, 101, Revision=1, Result=0)
        self.step(s, "mrkstatus status=2 type=9 env=2 abi=A1", c, 104, ClassID=705, CA=0,
                  obj="00000002" + "00000000" * 5 + "00000009" + "00000002" "41310000" + "00000000" + "00000002"
                  + "00000000" * 2)
        self.step(s, "mrkprefs date=20240305 abi=X", c, 104, ClassID=707, CA=0,
                  obj="00000000" "0134d7b1" "00000001" "58000000" "00000000" "00000000" "00000000" + "00000000" * 3)
        self.step(c, "trans98 class=4217 ca=0 cid=3 reqid=4", s, 98, ClassID=4217)
        self.step(s, "lookup type=SVC proxy=P info=h%7C7", c, 113, ResClassID=4217, objclass=4217, ReqID=4,
                  obj="00000003" "5a554200" "0000000c" "4143434553535f504f494e54" "00000003" "53564300"
                  "00000001" "50000000" "00000003" "687c3700")
        self.step(c, "trans98 class=4217 ca=0 cid=3 reqid=5", s, 98)
        self.step(s, "lookup protocol=X cos=Y type= proxy= info=", c, 113, ResClassID=4217,
                  obj="00000001" "58000000" "00000001" "59000000" + "00000000" * 3)

    def test_a_subscriber_acknowledges_the_newest_idle_and_reset(self):
        s, c = self.srv, self.cli
        self.step(c, "sub120 class=700 reqid=1", s, 120)
        self.step(s, "sub ok key=5", c, 121, SubscribeKey=5)
        self.step(s, "idle key=5", c, 125, ClassID=700)
        self.step(c, "ack idle", s, 107, ClassID=700)
        self.step(s, "reset key=5", c, 126, ClassID=700)
        self.step(c, "ack reset", s, 109, ClassID=700)
        self.step(c, "ack idle class=701", s, 107, ClassID=701)
        c.wait("SENT", "107")
        c.cmd("ack")
        self.assertEqual(c.lines.get(timeout=osp_peer_test.deadline()), ["ERROR", "ack_idle|reset"])

    def test_commands_that_cannot_run_are_reported_and_the_peer_goes_on(self):
        s, c = self.srv, self.cli
        for peer, command, why in [(s, "tx result=0", "no_request_of_class_112/98_received"),
                                   (s, "masked key=1", "missing_argument_obj"),
                                   (s, "hostile nothing", "unknown_hostile_form_nothing"),
                                   (c, "trans98 class=1 obj=str4:abcd", "text_of_4_bytes_in_a_STRING_of_4"),
                                   (c, "frobnicate", "unknown_command_frobnicate")]:
            with self.subTest(command):
                peer.cmd(command)
                ev = peer.lines.get(timeout=osp_peer_test.deadline())
                self.assertEqual(ev, ["ERROR", why])
        self.step(c, "login100 reqid=3", s, 100, ReqID=3)

    def test_ten_thousand_updates_within_five_seconds(self):
        s, c = self.srv, self.cli
        self.step(c, "sub120 class=700", s, 120)
        self.step(s, "sub ok key=5", c, 121)
        s.wait("SENT", "121")
        start = time.monotonic()
        s.cmd("update key=5 ca=2 count=10000 obj=key:u32:7,dbl:2.5,str9:ABC,op4:00ff00ff")
        self.assertEqual(s.wait("SENT")[3], "x10000")
        elapsed = time.monotonic() - start
        n = 0
        while n < 10000:
            c.wait("RECV", "124")
            n += 1
        self.assertLess(elapsed, 5.0)

    def test_sequenced_batches_queued_transactions_and_a_cut_block(self):
        s, c = self.srv, self.cli
        self.step(c, "sub120 class=700 ver=2", s, 120)
        self.step(s, "sub ok key=5", c, 121)
        # every later subscription answered as it arrives, with the next key
        s.cmd("subeach")
        self.step(c, "sub120 class=700 ver=2 reqid=61", s, 120)
        self.assertEqual(fields(c.wait("RECV", "121"))["SubscribeKey"], "1")
        self.step(c, "sub120 class=700 ver=2 reqid=62", s, 120)
        self.assertEqual({k: v for k, v in fields(c.wait("RECV", "121")).items() if k in ("SubscribeKey", "ReqID")},
                         {"SubscribeKey": "2", "ReqID": "62"})
        # keys interleaved, each with its own sequence, every message as 'update' would write it
        s.cmd("seqfeed keys=2 n=3")
        self.assertEqual(s.wait("FED")[1], "6")
        got = [fields(c.wait("RECV", "124")) for _ in range(6)]
        self.assertEqual([(f["SubscribeKey"], f["obj"]) for f in got],
                         [(str(k), "%08x%08x" % (k, q)) for q in (1, 2, 3) for k in (1, 2)])
        self.assertTrue(all(f["ClassID"] == "700" and f["ClassVER"] == "2" and f["CA"] == "2" for f in got))
        # transactions answered in the order they came, however many arrived before the answers
        s.cmd("txqueue")
        s.wait("ARMED")
        for reqid in (41, 42, 43):
            c.cmd("trans98 class=9 ca=0 reqid=%d upd1=%d" % (reqid, reqid))
            s.wait("QUEUED", str(reqid - 40))
        s.cmd("stall ms=20")
        s.cmd("txanswer n=2 result=0")
        self.assertEqual(s.wait("STALLED")[1], "20")
        self.assertEqual([fields(c.wait("RECV", "113"))["ReqID"] for _ in range(2)], ["41", "42"])
        # the third answer leaves cut short, then the socket is gone
        s.cmd("cut bytes=30 txanswer n=1")
        self.assertEqual(s.wait("CUT")[1], "30")
        c.wait("EOF")
        self.assertEqual([ev for ev in c.seen if ev[:2] == ["RECV", "113"] and fields(ev)["ReqID"] == "43"], [])

    def test_a_repeated_request_arrives_as_often_as_asked(self):
        s, c = self.srv, self.cli
        c.cmd("repeat n=500 filterreq create class=700 type=0 def=A reqid=9")
        self.assertEqual(c.wait("SENT", "127")[3], "x500")
        for _ in range(500):
            self.assertEqual(fields(s.wait("RECV", "127"))["ReqID"], "9")

    # --- a slow reader: reading stops and starts again, nothing lost ---------------------------------
    def test_a_paused_reader_gets_what_waited_once_it_reads_again(self):
        s, c = self.srv, self.cli
        self.step(c, "sub120 class=700", s, 120)
        self.step(s, "sub ok key=5", c, 121)
        s.wait("SENT", "121")
        c.cmd("pauseread rcvbuf=4096")
        c.wait("PAUSED")
        s.cmd("update key=5 ca=2 count=3 obj=key:u32:7,dbl:2.5,str9:ABC,op4:00ff00ff")
        self.assertEqual(s.wait("SENT")[3], "x3")
        with self.assertRaises(queue.Empty):
            c.lines.get(timeout=0.3)
        c.cmd("resumeread")
        c.wait("RESUMED")
        for _ in range(3):
            c.wait("RECV", "124")


class CompressedConnection(unittest.TestCase):
    def test_messages_cross_a_compressed_connection_unchanged(self):
        srv = Proc("--listen", "0")
        self.addCleanup(srv.stop)
        cli = Proc("--connect", "127.0.0.1:" + srv.wait("READY")[1], "--compress")
        self.addCleanup(cli.stop)
        self.assertEqual(cli.wait("NEGOTIATED")[4], "170")
        cli.wait("OPENED")
        srv.wait("CHOPEN")
        text = "abcdefgh" * 128
        srv.cmd("reply cid=1 text=" + text)
        self.assertEqual(fields(cli.wait("RECV", "114")), {"CID": "1", "EString": text})
        cli.cmd("stats")
        self.assertNotEqual(cli.wait("STATS")[2], "compressed=0")


class Independence(unittest.TestCase):
    def test_the_peer_loads_nothing_but_the_standard_library_and_its_own_files(self):
        # Its own files, and the tests' deadline scale, which every test helper shares.
        import subprocess
        scale = os.path.abspath(os.path.join(HERE, "..", "..", "support", "testtime.py"))
        probe = ("import sys; sys.argv=['gwpeer']; sys.path.insert(0, %r); import gwpeer, osp_peer, os, sysconfig;"
                 "std = sysconfig.get_paths()['stdlib'];"
                 "bad = [m for m, mod in list(sys.modules.items()) if getattr(mod, '__file__', None) and not"
                 " (mod.__file__.startswith(std) or os.path.dirname(os.path.abspath(mod.__file__)) == %r"
                 " or os.path.abspath(mod.__file__) == %r)];"
                 "print(' '.join(bad) or 'clean', 'ctypes' in sys.modules)") % (HERE, HERE, scale)
        out = subprocess.run([sys.executable, "-S", "-c", probe], capture_output=True, text=True,
                             timeout=osp_peer_test.deadline() * 3)
        self.assertEqual(out.stdout.split(), ["clean", "False"], out.stderr)

    def test_a_running_peer_maps_no_library_file(self):
        p = Proc("--listen", "0")
        try:
            p.wait("READY")
            with open("/proc/%d/maps" % p.p.pid) as f:
                maps = f.read()
            self.assertNotIn("libqv", maps.lower())
            self.assertNotIn("/build/", maps)
        finally:
            p.stop()


if __name__ == "__main__":
    unittest.main()
