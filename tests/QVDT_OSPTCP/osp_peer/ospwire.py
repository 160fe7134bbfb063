"""OSP wire formats for the interop peer: block and packet headers, the nine control PDUs, block
compression and the numbered test messages. Written from the wire description alone, with no
code of the library, so that the library is checked against an independent reading.

Every field is a 4-byte big-endian word (XDR): 16- and 8-bit values sit in the low bytes."""
import struct
import zlib

BLOCK_HDR = 8
PACKET_HDR = 12
COMPRESSED = 0x8000
COMPRESS_LIMIT = 32812  # largest decompressed block body a receiver keeps
MIN_COMPRESS = 256      # bodies of 255 bytes or less are never compressed
MUX_COMPRESS = 0xAA

FLOW_PACKET, DATA_REQ, DATA_RES, DATA_MSG = 1, 2, 3, 4

SOCKET_OPEN_REQ, SOCKET_OPEN_RES, SOCKET_ALIVE = 1, 2, 3
OPEN_CHANNEL_REQ, OPEN_CHANNEL_RES, CLOSE_CHANNEL_REQ, CLOSE_CHANNEL_RES = 4, 5, 6, 7
PROTOCOL_ERROR, PROBE = 8, 9

NG_CHANNEL, G_CHANNEL = 0, 1
RECV_FLOW, SEND_FLOW, SR_FLOW = 0, 1, 2


class WireError(Exception):
    """A block or PDU that breaks the format; the text says how."""


def block_header(body_len, npackets, compressed=False):
    return struct.pack(">II", body_len & 0xFFFF, (npackets & 0x7FFF) | (COMPRESSED if compressed else 0))


def read_block_header(data):
    """(body length, packet count, compressed) of the first 8 bytes. The length word is read whole,
    as a reader does, so a peer announcing more than 16 bits is seen as announcing it."""
    if len(data) < BLOCK_HDR:
        raise WireError("short block header")
    body_len, word = struct.unpack_from(">II", data)
    return body_len, word & 0x7FFF, bool(word & COMPRESSED)


def packet(ptype, channel, payload):
    return struct.pack(">III", ptype, channel, len(payload)) + payload


def block(packets, compressed=False):
    """A block of already built packets (each a header and its data)."""
    body = b"".join(packets)
    return block_header(len(body), len(packets), compressed) + body


def split_block(blk):
    """The packets of an uncompressed block as (type, channel, data); every length is checked."""
    body_len, n, compressed = read_block_header(blk)
    if compressed:
        raise WireError("compressed block not expanded")
    if body_len + BLOCK_HDR != len(blk):
        raise WireError("block length %d does not match %d bytes" % (body_len, len(blk) - BLOCK_HDR))
    out, pos = [], BLOCK_HDR
    for _ in range(n):
        if pos + PACKET_HDR > len(blk):
            raise WireError("packet header past the block")
        ptype, channel, plen = struct.unpack_from(">III", blk, pos)
        if channel > 0xFFFF or plen > 0xFFFF:
            raise WireError("packet field out of range")
        pos += PACKET_HDR
        if pos + plen > len(blk):
            raise WireError("packet data past the block")
        out.append((ptype, channel, blk[pos:pos + plen]))
        pos += plen
    if pos != len(blk):
        raise WireError("packets fill %d of %d bytes" % (pos - BLOCK_HDR, body_len))
    return out


def compress_block(blk):
    """The compressed form of a block when that is worth it (zlib level 1, only bodies over 255
    bytes, only when smaller), else the block as it is."""
    body_len, n, _ = read_block_header(blk)
    if body_len < MIN_COMPRESS:
        return blk
    packed = zlib.compress(blk[BLOCK_HDR:], 1)
    if len(packed) >= body_len:
        return blk
    return block_header(len(packed), n, True) + packed


def expand_block(blk):
    """The uncompressed form of a compressed block; WireError when zlib refuses it or it would
    exceed the receivers' limit."""
    _, n, compressed = read_block_header(blk)
    if not compressed:
        return blk
    d = zlib.decompressobj()
    try:
        body = d.decompress(blk[BLOCK_HDR:], COMPRESS_LIMIT)
    except zlib.error as e:
        raise WireError("decompression failed: %s" % e)
    if d.unconsumed_tail or not d.eof:
        raise WireError("compressed block does not expand within the limit")
    return block_header(len(body), n, False) + body


# --- Control PDUs -------------------------------------------------------------------------------

def words(*values):
    return struct.pack(">%dI" % len(values), *[v & 0xFFFFFFFF for v in values])


def xdr_string(s):
    raw = s.encode()[:64]
    return struct.pack(">I", len(raw)) + raw + b"\0" * (-len(raw) % 4)


def control(pdu_id, fields):
    return block([packet(FLOW_PACKET, 0, words(pdu_id) + fields)])


def open_req(key, maxblk, maxpck, mux, alive, interval, proxy="", extra=b""):
    version = 2 if proxy else 1
    fields = words(version, key, maxblk, maxpck, mux, 1 if alive else 0, interval)
    if proxy:
        fields += xdr_string(proxy)
    return control(SOCKET_OPEN_REQ, fields + extra)


def open_res(key, rc, maxblk, maxpck, mux, alive, interval):
    return control(SOCKET_OPEN_RES, words(2, key, rc, maxblk, maxpck, mux, 1 if alive else 0, interval))


def alive(alive_time=0):
    return control(SOCKET_ALIVE, words(alive_time))


def open_channel_req(gch, flow):
    return control(OPEN_CHANNEL_REQ, words(gch, flow))


def open_channel_res(rc, channel, gch, ack_timeout, flow):
    return control(OPEN_CHANNEL_RES, words(rc, channel, gch, ack_timeout, flow))


def close_channel_req(channel, reason=0):
    return control(CLOSE_CHANNEL_REQ, words(channel, reason))


def close_channel_res(channel):
    return control(CLOSE_CHANNEL_RES, words(channel))


def protocol_error(channel, code):
    return control(PROTOCOL_ERROR, words(channel, code))


def probe(data32):
    assert len(data32) == 32
    return control(PROBE, words() + data32)


def control_pdu(blk):
    """(pdu id, field bytes) when the block is one flow packet on channel 0, else None."""
    pk = split_block(blk)
    if len(pk) != 1 or pk[0][0] != FLOW_PACKET or pk[0][1] != 0 or len(pk[0][2]) < 4:
        return None
    return struct.unpack_from(">I", pk[0][2])[0], pk[0][2][4:]


def fields(data, count):
    if len(data) < 4 * count:
        raise WireError("PDU of %d bytes, %d fields expected" % (len(data), count))
    return list(struct.unpack_from(">%dI" % count, data))


def parse_open_req(data):
    """The socket-open request's fields (after the identifier) as a dict, the proxy string
    included; the bytes after the XDR fields are left in 'extra'."""
    version, key, maxblk, maxpck, mux, alive_req, interval = fields(data, 7)
    req = dict(version=version, key=key, maxblk=maxblk & 0xFFFF, maxpck=maxpck & 0xFFFF, mux=mux & 0xFF,
               alive=alive_req & 0xFF, interval=interval & 0xFFFF, proxy="", extra=b"")
    pos = 28
    if version > 1 and len(data) >= pos + 4:
        n = struct.unpack_from(">I", data, pos)[0]
        if n > 64 or pos + 4 + n > len(data):
            raise WireError("proxy string of %d bytes" % n)
        req["proxy"] = data[pos + 4:pos + 4 + n].decode("latin-1")
        pos += 4 + n + (-n % 4)
    req["extra"] = data[pos:]
    return req


def parse_open_res(data):
    version, key, rc, maxblk, maxpck, mux, alive_flag, interval = fields(data, 8)
    rc = rc - (1 << 32) if rc & 0x80000000 else rc
    return dict(version=version, key=key, rc=rc, maxblk=maxblk & 0xFFFF, maxpck=maxpck & 0xFFFF, mux=mux & 0xFF,
                alive=alive_flag & 0xFF, interval=interval & 0xFFFF)


# --- Numbered test messages ---------------------------------------------------------------------
# Message n of a run: its number as a 4-byte big-endian word, then byte k = (n + k) mod 256. The
# library's tests build and check the same form.

_PATTERN = bytes(range(256)) * 260


def numbered(seq, size):
    if size < 4:
        raise ValueError("a numbered message holds at least its number")
    off = seq & 0xFF
    return struct.pack(">I", seq & 0xFFFFFFFF) + _PATTERN[off:off + size - 4]


def check_numbered(data, seq, size):
    """None when data is message seq of the given size, else what is wrong."""
    if len(data) != size:
        return "length %d, %d expected" % (len(data), size)
    if size >= 4 and struct.unpack_from(">I", data)[0] != seq & 0xFFFFFFFF:
        return "number %d, %d expected" % (struct.unpack_from(">I", data)[0], seq)
    want = numbered(seq, size)
    if data != want:
        k = next(i for i in range(size) if data[i] != want[i])
        return "byte %d is %02X, %02X expected" % (k, data[k], want[k])
    return None
