"""Gateway wire messages for the scriptable gateway peer, written by hand from the messages' field
tables and nothing else: no dictionary file and no code of the library is read, so that a mistake
shared by the engine and its dictionary codec shows up against this independent reading.

Every field is XDR (RFC 4506), big-endian: ULONG, LONG, INT, SHORT, USHORT, dates, times and
enumerations are one 4-byte word each; a STRING of count N is an XDR string of at most N - 1
characters (N counts the terminating zero); CHAR and BYTE arrays are fixed opaque data padded to a
multiple of 4. A message is the class id as one word, the record, then an object when the record
has one: without class id behind the class-action and transaction headers (104, 124, 92, 98, 112),
with its class id behind transaction answers (113, 96), query rows (138, 115) and the key values of
an object asked for again (147).

Objects are given as typed value lists, so that the peer needs no knowledge of the test classes:
    item   := [key:]type:value | [key:][item,item,...]
    type   := i32 (INT) | u32 (UINT) | i16 (SHORT) | u16 (USHORT) | long (LONG, 8 bytes in memory)
            | ulong (ULONG, dates and times) | enum | flt (FLOAT) | dbl (DOUBLE)
            | str<N> (STRING of length N, the text %-escaped) | op<N> (CHAR/BYTE array of N bytes, hex)
Brackets group the fields of a structure or the elements of an array; each leaf is one mask
position (a whole string or opaque field is one). The key: prefix marks a value (or every value of
a group) as part of the object's key, which the incremental form always sends."""
import math
import struct
import urllib.parse


class WireError(Exception):
    """Bytes or a value list that break the format; the text says how."""


# --- XDR ----------------------------------------------------------------------------------------

class Writer:
    def __init__(self):
        self.parts = []

    def word(self, v):
        self.parts.append(struct.pack(">I", v & 0xFFFFFFFF))

    def string(self, raw, bound):
        """An XDR string of at most bound bytes (raw: bytes)."""
        if len(raw) > bound:
            raise WireError("string of %d bytes over its bound %d" % (len(raw), bound))
        self.parts.append(struct.pack(">I", len(raw)) + raw + b"\0" * (-len(raw) % 4))

    def opaque(self, raw, size):
        """Fixed opaque data of size bytes (raw padded with zero bytes), padded to 4."""
        if len(raw) > size:
            raise WireError("%d bytes for an opaque field of %d" % (len(raw), size))
        raw = raw + b"\0" * (size - len(raw))
        self.parts.append(raw + b"\0" * (-size % 4))

    def raw(self, data):
        self.parts.append(data)

    def bytes(self):
        return b"".join(self.parts)


class Reader:
    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise WireError("message ends %d bytes short at byte %d" % (self.pos + n - len(self.data), self.pos))
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def word(self):
        return struct.unpack(">I", self.take(4))[0]

    def signed(self):
        return struct.unpack(">i", self.take(4))[0]

    def string(self, bound):
        n = self.word()
        if n > bound:
            raise WireError("string of %d bytes over its bound %d" % (n, bound))
        raw = self.take(n)
        self.take(-n % 4)
        return raw

    def opaque(self, size):
        raw = self.take(size)
        self.take(-size % 4)
        return raw

    def rest(self):
        return self.take(len(self.data) - self.pos)


def xdr_string(text, bound):
    w = Writer()
    w.string(text.encode("latin-1") if isinstance(text, str) else text, bound)
    return w.bytes()


# --- Records ------------------------------------------------------------------------------------
# A field is (name, kind, count): kind 'u' unsigned word, 'i' signed word, 's' STRING of count N,
# 'o' opaque of count bytes. Sub-records are spelled out as their fields.

TS = [("TS.DateTime", "u", 1), ("TS.Prog", "u", 1)]
TID = [("TID.OSID", "u", 1), ("TID.ServiceID", "u", 1), ("TID.CID", "u", 1), ("TID.UPD0", "u", 1),
       ("TID.UPD1", "u", 1)]


def _f(text):
    """Fields from a compact text: 'Name' is a word, 'Name:i' a signed word, 'Name:s33' a
    STRING of 33, 'Name:o128' opaque, '@TS' and '@TID' the sub-records."""
    out = []
    for item in text.split():
        if item == "@TS":
            out += TS
        elif item == "@TID":
            out += TID
        elif ":" in item:
            name, t = item.split(":")
            out.append((name, t[0], int(t[1:]) if len(t) > 1 else 1))
        else:
            out.append((item, "u", 1))
    return out


LOGIN_REQ = "Revision SoftwareRevision UserType CID Signature UserName:s33 Password:s33 ReqID"
CLASS_ACTION = "ClassID KeyID CA @TS"
EXT_CLASS_ACTION = CLASS_ACTION + " ClassVER SubscribeKey"
TRANS_RES = "Result ReasonCode:i ClassID KeyID CA @TS @TID ResClassID ReqID"
HPP = " ".join("Services%d.Service:i Services%d.Address:s17 Services%d.Port" % (k, k, k) for k in range(20))

RECORDS = {
    # logins, logoff, services and passwords
    100: ("SIB_LOGIN_REQ", _f(LOGIN_REQ)),
    90: ("SIB_LOGIN_EXT_REQ", _f(LOGIN_REQ + " NewPassword:s33 Service:i EncryptedPassword:s129"
                                 " NewEncryptedPassword:s129 SendTokenToResetPassword AuthToken:s2049 AuthType:s17")),
    101: ("SIB_LOGIN_RES", _f("Revision SoftwareRevision Result UserName:s33 OSID ServiceID CID SystemDate"
                              " SystemTime QVID Environment ReqID")),
    110: ("SIB_LOGOFF_REQ", _f("CID UserName:s33 Password:s33 ReqID")),
    111: ("SIB_LOGOFF_RES", _f("Result OSID ServiceID CID UserName:s33 ReqID")),
    116: ("SIB_ADD_SERVICE_RES", _f("Service:s33 Result SessionID ReqID")),
    91: ("SIB_ADDRESS_SERVICE_REQ", _f("ReqID")),
    119: ("SIB_ADDRESS_SERVICE_RES", _f("ReqID Result " + HPP)),
    117: ("SIB_CHANGE_PWD_REQ", _f("ReqID UserName:s33 OldPassword:s33 NewPassword:s33")),
    118: ("SIB_CHANGE_PWD_RES", _f("ReqID Result")),
    114: ("SIB_REPLY", _f("CID EString:s1025")),
    # subscriptions and class actions
    102: ("SIB_SUBSCRIBE_REQ", _f("SType QType FType ClassID ClassVER @TS ChannelID SubscribeKey KeyNo Key1Len"
                                 " Key1Value:o128 Key2Len Key2Value:o128 SessionID ReqID")),
    103: ("SIB_SUBSCRIBE_RES", _f("SType QType FType ClassID ClassVER Result ResetClass:o1 SubscribeKey"
                                 " SessionID ReqID")),
    120: ("SIB_EXT_SUBSCRIBE_START_REQ", _f("QType FType ClassID ClassVER @TS ChannelID FilterID KeyNo Key1Len"
                                           " Key1Value:o128 Key2Len Key2Value:o128 SessionID ReqID SubMask:o32")),
    121: ("SIB_EXT_SUBSCRIBE_START_RES", _f("ClassID ClassVER Result ResetClass:o1 SubscribeKey ReqID")),
    122: ("SIB_EXT_SUBSCRIBE_STOP_REQ", _f("ClassID SubscribeKey SessionID ReqID")),
    123: ("SIB_EXT_SUBSCRIBE_STOP_RES", _f("ClassID Result SubscribeKey ReqID")),
    104: ("SIB_CLASS_ACTION", _f(CLASS_ACTION)),
    105: ("SIB_CLASS_ACTION_ACK", _f("ClassID @TS")),
    124: ("SIB_EXT_CLASS_ACTION", _f(EXT_CLASS_ACTION)),
    92: ("SIB_EXT_MASKED_CLASS_ACTION", _f(EXT_CLASS_ACTION)),
    106: ("SIB_CLASS_IDLE", _f("ClassID")),
    107: ("SIB_CLASS_IDLE_ACK", _f("ClassID")),
    125: ("SIB_EXT_CLASS_IDLE", _f("ClassID ClassVER SubscribeKey")),
    108: ("SIB_RESET_CLASS", _f("ClassID ClassVER")),
    109: ("SIB_RESET_CLASS_ACK", _f("ClassID")),
    126: ("SIB_EXT_RESET_CLASS", _f("ClassID ClassVER SubscribeKey")),
    147: ("SIB_CLASS_ACTION_REQ", _f("ClassID KeyID SubscribeKey SessionID")),
    # transactions and queries
    112: ("SIB_CLASS_TRANS_REQ", _f("ClassID KeyID CA @TID")),
    98: ("SIB_EXT_CLASS_TRANS_REQ", _f("ClassID KeyID CA @TID ResClassRequired MaskedRequest SessionID ReqID")),
    113: ("SIB_CLASS_TRANS_RES", _f(TRANS_RES)),
    95: ("SIB_TRANS_STATUS_REQ", _f("@TID ResClassRequired SessionID ReqID")),
    96: ("SIB_TRANS_STATUS_RES", _f(TRANS_RES)),
    135: ("SIB_QUERY_REQ", _f("QueryID ReqID ClassID SessionID")),
    136: ("SIB_QUERY_RES", _f("QueryKey Result CanComputeRowNumber RowNumber TimeToLive ReqID ResultSetFollows")),
    137: ("SIB_QUERY_ROWS_REQ", _f("QueryKey FirstRow RowNumber")),
    148: ("SIB_QUERY_ROWS_RES", _f("Result QueryKey")),
    138: ("SIB_QUERY_ROW", _f("QueryKey SequenceNumber ClassID")),
    115: ("SIB_QUERY_ROW_EXT", _f("@TS Delete QueryKey SequenceNumber ClassID")),
    139: ("SIB_QUERY_EOQ", _f("QueryKey")),
    140: ("SIB_QUERY_DESTROY_REQ", _f("QueryKey ReqID")),
    141: ("SIB_QUERY_DESTROY_RES", _f("QueryKey ReqID Result")),
    # filters and dictionary descriptions
    127: ("SIB_FILTER_CREATE_REQ", _f("ClassID FilterType FilterDefinitionLen FilterDefinition:s1025 SessionID ReqID")),
    128: ("SIB_FILTER_CREATE_RES", _f("FilterID Result ReqID")),
    129: ("SIB_FILTER_SET_REQ", _f("FilterID FilterLen FilterVal:o6144 SessionID ReqID")),
    130: ("SIB_FILTER_SET_RES", _f("FilterID Result ReqID")),
    131: ("SIB_FILTER_DESTROY_REQ", _f("FilterID SessionID ReqID")),
    132: ("SIB_FILTER_DESTROY_RES", _f("FilterID Result ReqID")),
    146: ("SIB_DESC_CLASS_PARAMS", _f("EntityID:i EntityName:s65")),
    142: ("SIB_DESC_CLASS", _f("SourceName:s9 EntityName:s65 EntityID:i Type ClassIndx ESize NumFields NumKeys UAccess")),
    143: ("SIB_DESC_CLASS_FIELD", _f("EntityName:s65 EntityID:i FieldIndx FieldName:s65 FieldType:s65 Derived:i PType"
                                    " Offset Len NumElems")),
    144: ("SIB_DESC_CLASS_KEY", _f("EntityID:i KeyID KeyIndx KeyName:s65 KeySize KeyType NumSegs")),
    145: ("SIB_DESC_CLASS_SEGKEY", _f("EntityID:i KeyID Index Offset Type Len")),
}

# How the object behind a header travels: 'plain' without class id, 'masked' in a masked form
# (without class id), 'classid' with its class id; absent when the record carries none.
WHOLE_OBJECT = 0x80000000  # in a class action's key: the receiver applies no field mask to the object
OBJECT_BEHIND = {104: "plain", 124: "plain", 92: "masked", 98: "plain", 112: "plain",
                 113: "classid", 96: "classid", 138: "classid", 115: "classid", 147: "classid", 135: "classid"}


def encode_record(cls, values=None, full_strings=False):
    """The record of class cls, without class id; values by field name (missing ones are 0 or
    empty). full_strings lets a STRING fill its whole count, as no correct sender does."""
    values = dict(values or {})
    w = Writer()
    for name, kind, count in RECORDS[cls][1]:
        v = values.pop(name, None)
        if kind in "ui":
            w.word(int(v or 0))
        elif kind == "s":
            raw = v.encode("latin-1") if isinstance(v, str) else (v or b"")
            w.string(raw, count if full_strings else count - 1)
        else:
            w.opaque(v or b"", count)
    if values:
        raise WireError("class %d has no field %s" % (cls, ",".join(sorted(values))))
    return w.bytes()


def decode_record(cls, data, pos=0):
    """(fields as a dict, position after the record) of the record of class cls at data[pos:]."""
    r = Reader(data, pos)
    out = {}
    for name, kind, count in RECORDS[cls][1]:
        if kind == "u":
            out[name] = r.word()
        elif kind == "i":
            out[name] = r.signed()
        elif kind == "s":
            out[name] = r.string(count - 1).decode("latin-1")
        else:
            out[name] = r.opaque(count)
    return out, r.pos


def message(cls, values=None, obj=b"", obj_class=None):
    """A whole message: class id, record, then the object already encoded (obj_class puts its
    class id in front of it)."""
    body = struct.pack(">I", cls) + encode_record(cls, values)
    if obj_class is not None:
        body += struct.pack(">I", obj_class)
    return body + obj


def decode_message(data):
    """(class, fields, object class or None, object bytes) of a received message. A masked
    object is split into its zero mask ('zmask') and values; WireError when it breaks the format."""
    r = Reader(data)
    cls = r.word()
    if cls not in RECORDS:
        raise WireError("class %d is no wire record" % cls)
    fields, pos = decode_record(cls, data, 4)
    r.pos = pos
    behind = OBJECT_BEHIND.get(cls)
    obj_class = None
    if behind == "classid" and r.pos < len(data):
        obj_class = r.word()
    elif behind == "masked" and r.pos < len(data):
        n = r.signed()
        if n < 0 or n > 1024:
            raise WireError("zero mask of %d bytes" % n)
        fields["zmask"] = r.opaque(n)
    elif behind is None and r.pos < len(data):
        raise WireError("%d bytes after a class %d record" % (len(data) - r.pos, cls))
    return cls, fields, obj_class, r.rest()


def show(value):
    """One token for an event: numbers as they are, texts %-escaped, bytes in hex."""
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, str):
        return urllib.parse.quote(value, safe="")
    return str(value)


# --- Objects as typed value lists ---------------------------------------------------------------

WORD_TYPES = {"i32": (-2**31, 2**31 - 1), "u32": (0, 2**32 - 1), "i16": (-2**15, 2**15 - 1),
              "u16": (0, 2**16 - 1), "enum": (-2**31, 2**31 - 1),
              "long": (-2**63, 2**63 - 1), "ulong": (0, 2**64 - 1)}


class Value:
    """One mask position of an object: its type, size (strings and opaque fields), value and
    whether it belongs to the key."""
    __slots__ = ("kind", "size", "value", "key")

    def __init__(self, kind, size, value, key):
        self.kind, self.size, self.value, self.key = kind, size, value, key

    def encode(self, w):
        k, v = self.kind, self.value
        if k == "long":
            w.word(0xFFFFFFFF if not -2**31 <= v < 2**31 else v)
        elif k == "ulong":
            w.word(0xFFFFFFFF if v > 0xFFFFFFFF else v)
        elif k in WORD_TYPES:
            w.word(v)
        elif k == "flt":
            w.raw(struct.pack(">f", v))
        elif k == "dbl":
            w.raw(struct.pack(">d", v))
        elif k == "str":
            w.string(v, self.size)
        else:
            w.opaque(v, self.size)

    def is_zero(self):
        if self.kind in ("flt", "dbl"):
            return self.value == 0.0  # -0.0 counts as zero, a NaN does not
        if self.kind == "str":
            return self.value[:1] in (b"", b"\0")
        if self.kind == "op":
            return not any(self.value)
        return self.value == 0

    def differs(self, old):
        """Whether this value changed against the same position of an earlier image."""
        if self.kind in ("flt", "dbl"):
            a, b = self.value, old.value
            return a != b or math.isnan(a) or math.isnan(b)
        if self.kind == "str":
            return self.value.split(b"\0")[0] != old.value.split(b"\0")[0]
        if self.kind == "op":
            return self.value.ljust(self.size, b"\0") != old.value.ljust(old.size, b"\0")
        return self.value != old.value


def _split_items(text):
    items, depth, cur = [], 0, ""
    for ch in text:
        if ch == "[":
            depth += 1
        elif ch == "]":
            depth -= 1
            if depth < 0:
                raise WireError("unbalanced ] in %s" % text)
        if ch == "," and depth == 0:
            items.append(cur)
            cur = ""
        else:
            cur += ch
    if depth:
        raise WireError("unbalanced [ in %s" % text)
    if cur:
        items.append(cur)
    return items


def parse_object(text, key=False):
    """The flat list of Values (mask positions, in order) of a typed value list."""
    out = []
    for item in _split_items(text):
        k = key
        if item.startswith("key:"):
            k, item = True, item[4:]
        if item.startswith("["):
            if not item.endswith("]"):
                raise WireError("group %s not closed" % item)
            out += parse_object(item[1:-1], k)
            continue
        if ":" not in item:
            raise WireError("value %s has no type" % item)
        t, v = item.split(":", 1)
        if t in WORD_TYPES:
            n = int(v, 0)
            lo, hi = WORD_TYPES[t]
            if not lo <= n <= hi:
                raise WireError("%s out of range for %s" % (v, t))
            out.append(Value(t, 0, n, k))
        elif t in ("flt", "dbl"):
            out.append(Value(t, 0, float(v), k))
        elif t.startswith("str") and t[3:].isdigit():
            raw = urllib.parse.unquote_to_bytes(v)
            size = int(t[3:])
            if len(raw) > size - 1:
                raise WireError("text of %d bytes in a STRING of %d" % (len(raw), size))
            out.append(Value("str", size, raw, k))
        elif t.startswith("op") and t[2:].isdigit():
            raw, size = bytes.fromhex(v), int(t[2:])
            if len(raw) > size:
                raise WireError("%d bytes in an opaque field of %d" % (len(raw), size))
            out.append(Value("op", size, raw.ljust(size, b"\0"), k))
        else:
            raise WireError("unknown value type %s" % t)
    return out


def _included(pos, mask):
    """A set field-mask bit excludes its position; positions from 256 on are always included."""
    return pos >= 256 or not mask or pos // 8 >= len(mask) or not mask[pos // 8] & (1 << (pos % 8))


def encode_plain(values, mask=None):
    """The object as the plain encoding, or with a field mask the plain masked form: every
    included value, zero or not."""
    w = Writer()
    for pos, v in enumerate(values):
        if _included(pos, mask):
            v.encode(w)
    return w.bytes()


def _with_zero_mask(bits, body):
    high = max((z for z, b in enumerate(bits) if b), default=-1)
    n = high // 8 + 1 if high >= 0 else 0
    zm = bytearray(n)
    for z in range(high + 1):
        if bits[z]:
            zm[z // 8] |= 1 << (z % 8)
    return struct.pack(">I", n) + bytes(zm) + b"\0" * (-n % 4) + body


def encode_masked(values, mask=None):
    """The masked form: zero-mask header, then the non-zero included values."""
    w, bits = Writer(), []
    for pos, v in enumerate(values):
        if not _included(pos, mask):
            continue
        send = not v.is_zero()
        if send:
            v.encode(w)
        bits.append(send)
    return _with_zero_mask(bits, w.bytes())


DELETE_ACTIONS = (1, 3)  # delete and kill on the wire send the key only


def encode_incremental(values, prev=None, ca=2, mask=None):
    """The incremental form: zero-mask header, then the changed included values and the key values.
    Without an earlier image (prev None) every included value travels, except opaque fields that
    are all zero and not in the key; a delete or kill sends the key (and opaque fields that
    changed)."""
    downloading = prev is None
    if prev is not None and len(prev) != len(values):
        raise WireError("earlier image of %d positions for an object of %d" % (len(prev), len(values)))
    w, bits = Writer(), []
    for pos, v in enumerate(values):
        if not _included(pos, mask):
            continue
        if v.kind == "op":
            old = prev[pos] if prev else Value("op", v.size, b"\0" * v.size, False)
            send = v.differs(old) or v.key
        else:
            if downloading:
                changed = True
            elif ca in DELETE_ACTIONS:
                changed = False
            else:
                changed = v.differs(prev[pos])
            send = changed or v.key
        if send:
            v.encode(w)
        bits.append(send)
    return _with_zero_mask(bits, w.bytes())


def split_masked(data):
    """(zero mask bytes, values) of an object in a masked form."""
    r = Reader(data)
    n = r.signed()
    if n < 0 or n > 1024:
        raise WireError("zero mask of %d bytes" % n)
    return r.opaque(n), r.rest()
