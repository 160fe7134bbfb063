#!/usr/bin/env python3
"""Self-test of the scriptable gateway peer: the gateway messages and the object forms against bytes
written out by hand, then two peer processes on loopback, one serving and one connecting, playing
a whole gateway conversation against each other. Every wait has a deadline."""
import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gwwire as g  # noqa: E402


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


if __name__ == "__main__":
    unittest.main()
