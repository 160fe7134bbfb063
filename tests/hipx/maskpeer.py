"""The gateway peer's side of the masked codec's round trips: for each case of an input file it
encodes the object with the peer's own encoder and reads the library's bytes back into values,
so that the test can hold both ends against each other without either trusting the other.

Usage: maskpeer.py <directory of gwwire.py> <cases file> <answers file>

A case is one line of tab-separated fields:
    id  form  typeid  ca  mask  object  earlier  bytes
form is plain, pmask (plain with a field mask), masked or inc; typeid 0 for none; ca the wire
class action of the incremental form; mask the 32-byte field mask in hex or '-'; object and
earlier typed value lists ('-': no earlier image, a download); bytes the library's encoding in hex.

An answer is one line: id, the peer's encoding in hex (or '!' and why it failed), and the values
read from the library's bytes, one token per mask position joined by commas: '-' for a position
whose value is not on the wire, else '=' and the value as memory would hold it (numbers in decimal,
FLOAT and DOUBLE as their bits in hex, texts and byte fields in hex); or '!' and why the bytes
could not be read."""
import struct
import sys

sys.path.insert(0, sys.argv[1])
import gwwire as g  # noqa: E402  (found through the path given)


def encode(form, values, prev, ca, mask, typeid):
    if form == "plain":
        data = g.encode_plain(values)
    elif form == "pmask":
        data = g.encode_plain(values, mask)
    elif form == "masked":
        data = g.encode_masked(values, mask)
    elif form == "inc":
        data = g.encode_incremental(values, prev, ca, mask)
    else:
        raise g.WireError("unknown form %s" % form)
    if not typeid:
        return data
    tid = struct.pack(">I", typeid & 0xFFFFFFFF)
    if form in ("plain", "pmask"):
        return tid + data
    _, body = g.split_masked(data)
    head = len(data) - len(body)
    return data[:head] + tid + body


def read_value(r, v):
    k = v.kind
    if k in ("i32", "enum", "long"):
        return str(r.signed())  # LONG: the word as a signed value, as memory holds it
    if k in ("u32", "ulong"):
        return str(r.word())
    if k == "i16":
        n = r.signed()
        if not -2**15 <= n < 2**15:
            raise g.WireError("SHORT value %d out of range" % n)
        return str(n)
    if k == "u16":
        n = r.word()
        if n > 0xFFFF:
            raise g.WireError("USHORT value %d out of range" % n)
        return str(n)
    if k == "flt":
        return r.take(4).hex()
    if k == "dbl":
        return r.take(8).hex()
    if k == "str":
        return r.string(v.size).hex()
    return r.opaque(v.size).hex()


def decode(form, values, mask, typeid, data):
    r = g.Reader(data)
    bits = None
    if form in ("masked", "inc"):
        n = r.signed()
        if n < 0 or n > 1024:
            raise g.WireError("zero mask of %d bytes" % n)
        bits = r.opaque(n)
        if n and bits[-1] == 0:
            raise g.WireError("zero mask longer than its highest set bit")
    if typeid:
        got = r.word()
        if got != typeid & 0xFFFFFFFF:
            raise g.WireError("type id %d, expected %d" % (got, typeid))
    out, z = [], 0
    for pos, v in enumerate(values):
        if not g._included(pos, mask):
            out.append("-")
            continue
        if bits is not None:
            here = z < 8 * len(bits) and bits[z // 8] >> (z % 8) & 1
            z += 1
            if not here:
                out.append("-")
                continue
        out.append("=" + read_value(r, v))
    if bits is not None and z < 8 * len(bits) and any(bits[b // 8] >> (b % 8) & 1 for b in range(z, 8 * len(bits))):
        raise g.WireError("zero-mask bits set past the %d included positions" % z)
    if r.pos != len(data):
        raise g.WireError("%d bytes left over" % (len(data) - r.pos))
    return ",".join(out)


def answer(line):
    f = line.rstrip("\n").split("\t")
    if len(f) != 8:
        return "%s\t!%d fields\t!" % (f[0], len(f))
    cid, form, typeid, ca, mask, obj, prev, cpp = f
    typeid, ca = int(typeid), int(ca)
    mask = None if mask == "-" else bytes.fromhex(mask)
    try:
        values = g.parse_object(obj)
        old = None if prev == "-" else g.parse_object(prev)
    except (g.WireError, ValueError) as e:
        return "%s\t!bad case: %s\t!" % (cid, e)
    try:
        mine = encode(form, values, old, ca, mask, typeid).hex()
    except (g.WireError, ValueError, struct.error) as e:
        mine = "!" + str(e)
    try:
        read = decode(form, values, mask, typeid, bytes.fromhex(cpp))
    except (g.WireError, ValueError, struct.error) as e:
        read = "!" + str(e)
    return "%s\t%s\t%s" % (cid, mine, read)


def main():
    with open(sys.argv[2]) as src, open(sys.argv[3], "w") as dst:
        for line in src:
            if line.strip():
                dst.write(answer(line) + "\n")


if __name__ == "__main__":
    main()
