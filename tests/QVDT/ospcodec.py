"""An independent codec of the OSP wire: block and packet headers and the nine control PDUs of
channel 0. Every field is one or more big-endian 4-byte words: 16- and 8-bit values and
enumerations stand in the low bytes of their word, a string is its length, its bytes and zero
padding to a multiple of 4, the probe data are 32 raw bytes. Standard library only, so that a
test peer can grow from it."""
import struct

BLOCK_HEADER_LEN = 8
PACKET_HEADER_LEN = 12
COMPRESSED = 0x8000

FLOW_PACKET, DATA_PACKET_REQ, DATA_PACKET_RES, DATA_PACKET_MSG = 1, 2, 3, 4

# PDU name -> (identifier, [(field, kind)]); kinds: u32, i32, u16, u8, enum, opaque32.
PDUS = {
    "open_req": (1, [("ProtocolVersion", "u32"), ("ApplKey", "u32"), ("MaxBlkLenRequired", "u16"),
                     ("MaxPckLenRequired", "u16"), ("MultiPlexingRequired", "u8"), ("AliveRequired", "u8"),
                     ("AliveInterval", "u16")]),
    "open_res": (2, [("ProtocolVersion", "u32"), ("ApplKey", "u32"), ("ResultCode", "i32"), ("MaxBlkLen", "u16"),
                     ("MaxPckLen", "u16"), ("MultiPlexed", "u8"), ("Alive", "u8"), ("AliveInterval", "u16")]),
    "alive": (3, [("AliveTime", "u32")]),
    "open_ch_req": (4, [("GChannel", "enum"), ("FlowSource", "enum")]),
    "open_ch_res": (5, [("ResultCode", "enum"), ("ChannelID", "u16"), ("GChannel", "enum"), ("GAckTimeOut", "u16"),
                        ("FlowSource", "enum")]),
    "close_ch_req": (6, [("ChannelID", "u16"), ("ReasonCode", "enum")]),
    "close_ch_res": (7, [("ChannelID", "u16")]),
    "proto_err": (8, [("ChannelID", "u16"), ("ErrorCode", "enum")]),
    "probe": (9, [("ProbeData", "opaque32")]),
}
NAMES_BY_ID = {ident: name for name, (ident, _) in PDUS.items()}
PROXY_MAX = 64


class Malformed(ValueError):
    pass


def word(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def xdr_string(b):
    return word(len(b)) + b + b"\0" * (-len(b) % 4)


def block_header(block_len, packets, compressed=False):
    return word(block_len) + word((packets & 0x7FFF) | (COMPRESSED if compressed else 0))


def packet_header(ptype, channel, length):
    return word(ptype) + word(channel) + word(length)


def block(packets, compressed=False):
    """packets: [(type, channel, data bytes)] -> one block."""
    body = b"".join(packet_header(t, c, len(d)) + d for t, c, d in packets)
    return block_header(len(body), len(packets), compressed) + body


def encode_fields(kinds, values):
    out = b""
    for name, kind in kinds:
        v = values.get(name, 0)
        if kind == "opaque32":
            v = bytes(v) if v else b"\0" * 32
            if len(v) != 32:
                raise ValueError("probe data are 32 bytes")
            out += v
        elif kind == "u16":
            out += word(v & 0xFFFF)
        elif kind == "u8":
            out += word(v & 0xFF)
        else:
            out += word(v)
    return out


def encode_pdu(name, values, proxy=b"", extra=b""):
    """The whole block of one control PDU. For open_req a non-empty proxy string makes
    version 2 and follows the fixed fields; extra bytes (the check hook's) come last."""
    ident, kinds = PDUS[name]
    values = dict(values)
    if name == "open_req":
        values["ProtocolVersion"] = 2 if proxy else 1
        values["AliveRequired"] = 1 if values.get("AliveRequired") else 0
    if name == "open_res":
        values["ProtocolVersion"] = 2
        values["Alive"] = 1 if values.get("Alive") else 0
    data = word(ident) + encode_fields(kinds, values)
    if proxy:
        data += xdr_string(proxy[:PROXY_MAX])
    data += extra
    return block([(FLOW_PACKET, 0, data)])


def read_block(data):
    """-> (compressed, [(type, channel, packet data)]); raises Malformed on any broken length."""
    if len(data) < BLOCK_HEADER_LEN:
        raise Malformed("shorter than a block header")
    block_len, count = struct.unpack(">II", data[:8])
    block_len &= 0xFFFF
    count &= 0xFFFF
    if block_len + BLOCK_HEADER_LEN != len(data):
        raise Malformed("block length")
    packets, pos, total = [], BLOCK_HEADER_LEN, 0
    for _ in range(count & 0x7FFF):
        if pos + PACKET_HEADER_LEN > len(data):
            raise Malformed("overrun")
        t, c, n = (x & m for x, m in zip(struct.unpack(">III", data[pos:pos + 12]), (0xFFFF, 0xFFFF, 0xFFFF)))
        pos += PACKET_HEADER_LEN
        if pos + n > len(data):
            raise Malformed("overrun")
        packets.append((t, c, data[pos:pos + n]))
        pos += n
        total += PACKET_HEADER_LEN + n
    if total != block_len:
        raise Malformed("packet lengths")
    return bool(count & COMPRESSED), packets


def decode_pdu(data):
    """One control PDU block -> (name, values, proxy, extra); raises Malformed."""
    _, packets = read_block(data)
    if len(packets) != 1 or packets[0][0] != FLOW_PACKET:
        raise Malformed("not one flow packet")
    body = packets[0][2]
    if len(body) < 4:
        raise Malformed("no identifier")
    ident = struct.unpack(">I", body[:4])[0]
    if ident not in NAMES_BY_ID:
        raise Malformed("unknown identifier")
    name = NAMES_BY_ID[ident]
    pos, values = 4, {}
    for field, kind in PDUS[name][1]:
        size = 32 if kind == "opaque32" else 4
        if pos + size > len(body):
            raise Malformed("shorter than its fields")
        raw = body[pos:pos + size]
        pos += size
        if kind == "opaque32":
            values[field] = raw
        else:
            v = struct.unpack(">I", raw)[0]
            values[field] = {"u16": v & 0xFFFF, "u8": v & 0xFF, "i32": struct.unpack(">i", raw)[0]}.get(kind, v)
    proxy = b""
    if name == "open_req" and values["ProtocolVersion"] > 1 and pos < len(body):
        if pos + 4 > len(body):
            raise Malformed("string length")
        n = struct.unpack(">I", body[pos:pos + 4])[0]
        padded = n + (-n % 4)
        if n > PROXY_MAX or pos + 4 + padded > len(body):
            raise Malformed("string")
        proxy = body[pos + 4:pos + 4 + n]
        pos += 4 + padded
    return name, values, proxy, body[pos:]
