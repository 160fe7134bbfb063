// Round trips of random classes through the masked codec against the gateway peer's own encoder
// (tests/QVDT_OSPTCP/osp_peer/gwwire.py, written from the wire descriptions alone): random
// definitions in the definition language (every primitive type the peer can spell, nested
// structures, arrays, enumerations, keys), random objects, earlier images and field masks, in the
// plain, plain masked, masked and incremental forms. Each encoding must equal the peer's byte
// for byte, the peer must read the library's bytes back to the object's values, and the library
// must read the peer's bytes back to the same object. All cases go through one peer process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "GCMask.h"
#include "SKCodec.h"
#include "SKParse.h"

namespace {

// How the peer spells a value; None: a field type with no mask position.
enum class Gw { None, I32, U32, I16, U16, Long, ULong, Enum, Flt, Dbl, Str, Op };

struct PrimType {
    const char* name;
    Gw gw;
};

// Every primitive type of the dictionary that the peer can spell, and the three that have no
// position (they must be skipped on both ends). DECNUM has no spelling in the peer.
const PrimType kPrims[] = {
    {"INT", Gw::I32},      {"UINT", Gw::U32},     {"SHORT", Gw::I16},      {"USHORT", Gw::U16},
    {"LONG", Gw::Long},    {"ULONG", Gw::ULong},  {"DATE", Gw::ULong},     {"TIME", Gw::ULong},
    {"TDATE", Gw::ULong},  {"LTIME", Gw::ULong},  {"LDATE", Gw::ULong},    {"MTIME", Gw::ULong},
    {"DTIME", Gw::ULong},  {"FLOAT", Gw::Flt},    {"DOUBLE", Gw::Dbl},     {"BYTE", Gw::Op},
    {"CHAR", Gw::Op},      {"UCHAR", Gw::Op},     {"BOOLEAN", Gw::Op},     {"STRING", Gw::Str},
    {"RtColor", Gw::Enum}, {"POINTER", Gw::None}, {"LONG_LONG", Gw::None}, {"ULONG_LONG", Gw::None},
};
constexpr int kEnumerators = 3;
constexpr unsigned long kKeyId = 3;

bool Opaque(Gw g) { return g == Gw::Op; }

// ---- the random definition ----

struct FieldM {
    std::string type;  // primitive name or a structure's name
    std::string name;
    long count;  // elements (characters for a STRING)
    int sub;     // index of the structure, -1 for a primitive
    bool var;    // a LONG array of variable length
};

struct StructM {
    std::string name;
    std::vector<FieldM> fields;
};

// A key segment by path: top field, element of a structure field (-1 at the top level), field of
// that element ("" at the top level), index within the named field (-1 none).
struct SegM {
    std::string top;
    long elem;
    std::string sub;
    long idx;
    std::string path;
    std::string keyType;
};

struct ClassM {
    std::vector<StructM> subs;
    StructM top;
    std::vector<SegM> segs;
    long typeId;
};

const PrimType& PrimOf(const std::string& name) {
    for (const PrimType& p : kPrims)
        if (name == p.name) return p;
    static const PrimType none{"", Gw::None};
    return none;
}

FieldM RandomPrim(std::mt19937& rng, const std::string& name) {
    const PrimType& p = kPrims[rng() % std::size(kPrims)];
    FieldM f{p.name, name, 1, -1, false};
    if (p.gw == Gw::Str)
        f.count = 1 + static_cast<long>(rng() % 12);
    else if (Opaque(p.gw))
        f.count = rng() % 2 ? 1 + static_cast<long>(rng() % 9) : 1;
    else if (rng() % 4 == 0)
        f.count = 2 + static_cast<long>(rng() % 4);
    return f;
}

ClassM RandomClass(std::mt19937& rng, long typeId) {
    ClassM c;
    c.typeId = typeId;
    const int nsubs = static_cast<int>(rng() % 4);
    for (int s = 0; s < nsubs; ++s) {
        StructM st{"RtSub" + std::to_string(s), {}};
        const int nf = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < nf; ++i) {
            const std::string name = "s" + std::to_string(i);
            if (s > 0 && rng() % 4 == 0) {  // a structure inside a structure, up to three deep
                const int inner = static_cast<int>(rng() % static_cast<unsigned>(s));
                st.fields.push_back({c.subs[inner].name, name, 1 + static_cast<long>(rng() % 2), inner, false});
            } else {
                st.fields.push_back(RandomPrim(rng, name));
            }
        }
        c.subs.push_back(st);
    }
    c.top.name = "RtClass";
    const int nf = 2 + static_cast<int>(rng() % 9);
    for (int i = 0; i < nf; ++i) {
        const std::string name = "f" + std::to_string(i);
        const unsigned r = rng() % 100;
        if (nsubs > 0 && r < 20) {
            const int s = static_cast<int>(rng() % nsubs);
            c.top.fields.push_back({c.subs[s].name, name, rng() % 2 ? 1 : 2 + static_cast<long>(rng() % 3), s, false});
        } else if (r < 24) {
            c.top.fields.push_back({"LONG", name, 1 + static_cast<long>(rng() % 4), -1, true});
        } else {
            c.top.fields.push_back(RandomPrim(rng, name));
        }
    }
    if (rng() % 8 == 0) {  // positions past the 256 that a field mask can exclude
        c.top.fields.push_back({rng() % 2 ? "DOUBLE" : "INT", "big", 250 + static_cast<long>(rng() % 80), -1, false});
        c.top.fields.push_back(RandomPrim(rng, "tail"));
    }
    // Key segments: top-level fields and fields of one element of a structure field.
    auto segFor = [&](const FieldM& f, const std::string& prefix, const std::string& top, long elem,
                      const std::string& sub) -> SegM {
        const PrimType& p = PrimOf(f.type);
        SegM s{top, elem, sub, -1, prefix + f.name, p.gw == Gw::Enum ? "INT" : f.type};
        if (p.gw == Gw::Str) {
            if (rng() % 3 == 0) {
                s.idx = static_cast<long>(rng() % static_cast<unsigned long>(f.count + 1));
                s.keyType = "CHAR";
            }
        } else if (f.count > 1) {
            s.idx = rng() % 2 ? 0 : static_cast<long>(rng() % static_cast<unsigned long>(f.count));
        }
        if (s.idx >= 0) s.path += "[" + std::to_string(s.idx) + "]";
        return s;
    };
    std::vector<SegM> cands;
    for (const FieldM& f : c.top.fields) {
        if (f.var) continue;
        if (f.sub < 0) {
            if (PrimOf(f.type).gw != Gw::None) cands.push_back(segFor(f, "", f.name, -1, ""));
            continue;
        }
        const long j = static_cast<long>(rng() % static_cast<unsigned long>(f.count));
        const std::string prefix = f.name + (f.count > 1 ? "[" + std::to_string(j) + "]" : std::string()) + ".";
        for (const FieldM& g : c.subs[f.sub].fields) {
            if (g.sub < 0 && PrimOf(g.type).gw != Gw::None) cands.push_back(segFor(g, prefix, f.name, j, g.name));
        }
    }
    std::shuffle(cands.begin(), cands.end(), rng);
    const size_t nsegs = std::min<size_t>(cands.size(), 1 + rng() % 3);
    c.segs.assign(cands.begin(), cands.begin() + static_cast<long>(nsegs));
    return c;
}

bool HasVarArray(const ClassM& c) {
    for (const FieldM& f : c.top.fields)
        if (f.var) return true;
    return false;
}

std::string FieldLine(const FieldM& f) {
    std::string line = "  " + f.type + " " + f.name;
    if (f.var) return line + "[<=" + std::to_string(f.count) + "]\n";
    if (f.count > 1 || f.type == "STRING") line += "[" + std::to_string(f.count) + "]";
    return line + "\n";
}

std::string Definition(const ClassM& c) {
    std::string t = "ENUM RtColor\n  RED \"Red\"\n  GREEN \"Green\"\n  BLUE \"Blue\"\nENDENUM\n";
    for (const StructM& s : c.subs) {
        t += "STRUCT " + s.name + "\n";
        for (const FieldM& f : s.fields) t += FieldLine(f);
        t += "ENDSTRUCT\n";
    }
    t += "STRUCT " + c.top.name + " " + std::to_string(c.typeId) + "\n";
    for (const FieldM& f : c.top.fields) t += FieldLine(f);
    t += "ENDSTRUCT\n";
    if (!c.segs.empty()) {
        t += "KEY " + c.top.name + " ByRandom " + std::to_string(kKeyId) + " KEYUNIQUE\n";
        for (const SegM& s : c.segs) t += "  " + s.path + " KEYTYPE(" + s.keyType + ",KEYA)\n";
        t += "ENDKEY\n";
    }
    return t;
}

// ---- mask positions of the parsed class ----

struct Slot {
    Gw gw;
    unsigned long off;   // of the value in the entity
    unsigned long size;  // room of a text or byte field
    bool key;
};

// The value list: leaves (slot indexes) and groups, for the typed value text.
struct Item {
    enum { Open, Close, Leaf } what;
    size_t slot;
    bool key;
};

struct Layout {
    std::vector<Slot> slots;
    std::vector<Item> items;
};

// Whether a value at (top, elem, sub) belongs to the key: its field is the segment's field and the
// segment starts where the field starts (any of its bytes, for a byte field).
bool InKey(const ClassM& c, const std::string& top, long elem, const std::string& sub, Gw gw) {
    for (const SegM& s : c.segs) {
        if (s.top == top && s.elem == elem && s.sub == sub && (Opaque(gw) || s.idx <= 0)) return true;
    }
    return false;
}

Gw GwOfField(SkeletonPtr sk, const FieldDesc& f, ObjPtr* sub) {
    *sub = nullptr;
    if (f.PType == TypeNONE) {
        ObjPtr k = SKFindObj(sk, f.FieldType, 0);
        if (k != nullptr && k->Type == EnumType) return Gw::Enum;
        *sub = k;
        return Gw::None;
    }
    const char* name = f.FieldType != nullptr && f.FieldType[0] == '@' ? f.FieldType + 1 : f.FieldType;
    return PrimOf(name != nullptr ? name : "").gw;
}

void LayoutOf(SkeletonPtr sk, const ClassM& c, ObjPtr cls, unsigned long base, int depth, const std::string& top,
              long elem, Layout* out) {
    for (unsigned long i = 0; i < cls->NumFields; ++i) {
        const FieldDesc& f = cls->Field[i];
        ObjPtr sub = nullptr;
        const Gw gw = GwOfField(sk, f, &sub);
        const std::string topName = depth == 0 ? std::string(f.FieldName) : top;
        const std::string subName = depth == 1 ? std::string(f.FieldName) : std::string();
        const long el = depth == 0 ? -1 : elem;
        if (sub != nullptr) {
            out->items.push_back({Item::Open, 0, false});
            const unsigned long step = f.Len / f.NumElems;
            for (unsigned long j = 0; j < f.NumElems; ++j) {
                if (f.NumElems > 1) out->items.push_back({Item::Open, 0, false});
                LayoutOf(sk, c, sub, base + f.Offset + j * step, depth + 1, depth == 0 ? topName : top,
                         depth == 0 ? static_cast<long>(j) : elem, out);
                if (f.NumElems > 1) out->items.push_back({Item::Close, 0, false});
            }
            out->items.push_back({Item::Close, 0, false});
            continue;
        }
        if (gw == Gw::None) continue;
        const bool key = depth <= 1 && InKey(c, topName, el, subName, gw);
        if (gw == Gw::Str || gw == Gw::Op) {
            out->items.push_back({Item::Leaf, out->slots.size(), false});
            out->slots.push_back({gw, base + f.Offset, f.Len, key});
            continue;
        }
        const unsigned long step = f.Len / f.NumElems;
        // An array of key values is one group with the key mark, to use the peer's group prefix.
        if (f.NumElems > 1) out->items.push_back({Item::Open, 0, key});
        for (unsigned long j = 0; j < f.NumElems; ++j) {
            out->items.push_back({Item::Leaf, out->slots.size(), false});
            out->slots.push_back({gw, base + f.Offset + j * step, 0, key});
        }
        if (f.NumElems > 1) out->items.push_back({Item::Close, 0, false});
    }
}

// ---- values ----

template <class T>
T Get(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void Put(unsigned char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

unsigned long WidthOf(Gw g) {
    switch (g) {
        case Gw::I16:
        case Gw::U16:
            return 2;
        case Gw::Long:
        case Gw::ULong:
        case Gw::Dbl:
            return 8;
        default:
            return 4;
    }
}

template <class F>
F RandomReal(std::mt19937& rng) {
    switch (rng() % 8) {
        case 0:
            return std::numeric_limits<F>::quiet_NaN();
        case 1:
            return -F(0);
        case 2:
            return rng() % 2 ? std::numeric_limits<F>::infinity() : -std::numeric_limits<F>::infinity();
        case 3:
            return std::numeric_limits<F>::denorm_min() * F(1 + rng() % 1000);
        default: {
            std::uniform_real_distribution<double> d(-1e6, 1e6);
            return static_cast<F>(d(rng));
        }
    }
}

void RandomValue(std::mt19937& rng, const Slot& s, unsigned char* e) {
    unsigned char* p = e + s.off;
    const bool zero = rng() % 100 < 35;
    if (s.gw == Gw::Str) {
        const unsigned long n = zero ? 0 : rng() % s.size;  // leaves room for the terminator
        for (unsigned long j = 0; j < s.size; ++j) p[j] = static_cast<unsigned char>(1 + rng() % 255);
        p[n] = 0;  // what follows the terminator is left as garbage
        return;
    }
    if (s.gw == Gw::Op) {
        for (unsigned long j = 0; j < s.size; ++j)
            p[j] = zero || rng() % 3 == 0 ? 0 : static_cast<unsigned char>(rng());
        return;
    }
    if (zero) {
        std::memset(p, 0, WidthOf(s.gw));
        return;
    }
    const uint64_t r = (static_cast<uint64_t>(rng()) << 32) | rng();
    switch (s.gw) {
        case Gw::I32:
            Put<int32_t>(p, rng() % 2 ? static_cast<int32_t>(r) : static_cast<int32_t>(r % 200) - 100);
            break;
        case Gw::U32:
            Put<uint32_t>(p, static_cast<uint32_t>(r));
            break;
        case Gw::Enum:
            Put<int32_t>(p, static_cast<int32_t>(r % kEnumerators));
            break;
        case Gw::I16:
            Put<int16_t>(p, static_cast<int16_t>(r));
            break;
        case Gw::U16:
            Put<uint16_t>(p, static_cast<uint16_t>(r));
            break;
        case Gw::Long: {
            const long edge[] = {
                INT32_MIN,   INT32_MAX, static_cast<long>(INT32_MAX) + 1, static_cast<long>(INT32_MIN) - 1, 1L << 40,
                -(1L << 40), -1};
            Put<long>(p, rng() % 3 == 0 ? edge[rng() % std::size(edge)] : static_cast<long>(static_cast<int32_t>(r)));
            break;
        }
        case Gw::ULong: {
            const unsigned long edge[] = {0xFFFFFFFFUL, 0x100000000UL, 1UL << 63, 1};
            Put<unsigned long>(p, rng() % 3 == 0 ? edge[rng() % std::size(edge)] : static_cast<uint32_t>(r));
            break;
        }
        case Gw::Flt:
            Put<float>(p, RandomReal<float>(rng));
            break;
        case Gw::Dbl:
            Put<double>(p, RandomReal<double>(rng));
            break;
        default:
            break;
    }
}

std::string Hex(const unsigned char* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::vector<unsigned char> Unhex(const std::string& s) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

std::string RealText(double v) {
    if (std::isnan(v)) return "nan";
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// The peer's spelling of a value.
std::string ValueText(const Slot& s, const unsigned char* e) {
    const unsigned char* p = e + s.off;
    switch (s.gw) {
        case Gw::I32:
            return "i32:" + std::to_string(Get<int32_t>(p));
        case Gw::U32:
            return "u32:" + std::to_string(Get<uint32_t>(p));
        case Gw::Enum:
            return "enum:" + std::to_string(Get<int32_t>(p));
        case Gw::I16:
            return "i16:" + std::to_string(Get<int16_t>(p));
        case Gw::U16:
            return "u16:" + std::to_string(Get<uint16_t>(p));
        case Gw::Long:
            return "long:" + std::to_string(Get<long>(p));
        case Gw::ULong:
            return "ulong:" + std::to_string(Get<unsigned long>(p));
        case Gw::Flt:
            return "flt:" + RealText(Get<float>(p));
        case Gw::Dbl:
            return "dbl:" + RealText(Get<double>(p));
        case Gw::Str: {
            std::string t = "str" + std::to_string(s.size) + ":";
            const size_t n = strnlen(reinterpret_cast<const char*>(p), s.size);
            for (size_t j = 0; j < n; ++j) {
                char b[4];
                std::snprintf(b, sizeof b, "%%%02X", p[j]);
                t += std::isalnum(p[j]) ? std::string(1, static_cast<char>(p[j])) : std::string(b);
            }
            return t;
        }
        case Gw::Op:
            return "op" + std::to_string(s.size) + ":" + Hex(p, s.size);
        default:
            return "";
    }
}

std::string ObjectText(const Layout& l, const unsigned char* e) {
    std::string out;
    bool comma = false;
    int keyDepth = 0, depth = 0;
    for (const Item& it : l.items) {
        if (it.what == Item::Close) {
            if (keyDepth == depth) keyDepth = 0;
            --depth;
            out += "]";
            comma = true;
            continue;
        }
        if (comma) out += ",";
        comma = it.what == Item::Leaf;
        if (it.what == Item::Open) {
            ++depth;
            if (it.key && keyDepth == 0) {
                out += "key:";
                keyDepth = depth;
            }
            out += "[";
            continue;
        }
        const Slot& s = l.slots[it.slot];
        if (s.key && keyDepth == 0) out += "key:";
        out += ValueText(s, e);
    }
    return out;
}

// A value as memory holds it after a decoding (the peer's answer tokens): numbers in decimal,
// reals as bits, texts and bytes in hex.
std::string Token(const Slot& s, const unsigned char* e, bool fromSource) {
    const unsigned char* p = e + s.off;
    char b[24];
    switch (s.gw) {
        case Gw::I32:
        case Gw::Enum:
            return std::to_string(Get<int32_t>(p));
        case Gw::U32:
            return std::to_string(Get<uint32_t>(p));
        case Gw::I16:
            return std::to_string(Get<int16_t>(p));
        case Gw::U16:
            return std::to_string(Get<uint16_t>(p));
        case Gw::Long: {
            const long v = Get<long>(p);
            // On the wire a value outside 32 bits is the word 0xFFFFFFFF, which reads back as -1.
            return std::to_string(fromSource && (v < INT32_MIN || v > INT32_MAX) ? -1L : v);
        }
        case Gw::ULong: {
            const unsigned long v = Get<unsigned long>(p);
            return std::to_string(fromSource && v > 0xFFFFFFFFUL ? 0xFFFFFFFFUL : v);
        }
        case Gw::Flt:
            std::snprintf(b, sizeof b, "%08" PRIx32, Get<uint32_t>(p));
            return b;
        case Gw::Dbl:
            std::snprintf(b, sizeof b, "%016" PRIx64, Get<uint64_t>(p));
            return b;
        case Gw::Str:
            return Hex(p, strnlen(reinterpret_cast<const char*>(p), s.size));
        case Gw::Op:
            return Hex(p, s.size);
        default:
            return "";
    }
}

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

// ---- one class with its cases ----

struct Dict {
    SkeletonPtr sk = nullptr;
    ~Dict() { _SKDestroySkeleton(sk); }
};

enum class Form { Plain, PMask, Masked, Inc };
const char* const kFormNames[] = {"plain", "pmask", "masked", "inc"};

struct Case {
    size_t cls;  // index into the classes
    Form form;
    long typeIdOnWire;  // 0: not encoded
    EntityAction ea;
    bool downloading;
    bool hasMask;
    std::vector<unsigned char> mask;
    std::vector<unsigned char> obj;   // the entity, then its earlier image
    std::vector<unsigned char> wire;  // the library's encoding
    std::string line;                 // the case as the peer reads it
};

struct ClassCase {
    ClassM model;
    std::string text;
    std::unique_ptr<Dict> dict;
    ObjPtr obj = nullptr;
    Layout layout;
};

int WireAction(EntityAction ea) {  // the wire numbers delete 1 and rewrite 2
    switch (ea) {
        case EntityRWT:
            return 2;
        case EntityDEL:
            return 1;
        default:
            return static_cast<int>(ea);
    }
}

// The peer's answers by case id: {encoding or "!why", tokens or "!why"}.
struct Answer {
    std::string mine;
    std::string read;
};

std::string Env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? v : fallback;
}

// Runs the peer over the case lines; the answers by line, empty when the peer failed.
std::vector<Answer> RunPeer(const std::vector<std::string>& lines, std::string* why) {
    char tmpl[] = "/tmp/gcmaskpeer_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        *why = "no temporary directory";
        return {};
    }
    const std::string dir = tmpl, in = dir + "/cases", out = dir + "/answers";
    {
        std::ofstream f(in);
        for (const std::string& l : lines) f << l << "\n";
    }
    const std::string python = Env("QV_PYTHON", QV_PYTHON_PATH);
    const std::string script = Env("QV_MASK_PEER", QV_MASK_PEER_PATH);
    const std::string gwdir = Env("QV_GWWIRE_DIR", QV_GWWIRE_DIR_PATH);
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                                const_cast<char*>(gwdir.c_str()),  const_cast<char*>(in.c_str()),
                                const_cast<char*>(out.c_str()),    nullptr};
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    std::vector<Answer> answers(lines.size());
    std::ifstream f(out);
    std::string line;
    size_t got = 0;
    while (std::getline(f, line)) {
        const std::vector<std::string> parts = Split(line, '\t');
        if (parts.size() != 3) continue;
        const size_t id = std::stoul(parts[0]);
        if (id < answers.size()) {
            answers[id] = {parts[1], parts[2]};
            ++got;
        }
    }
    std::filesystem::remove_all(dir);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != lines.size()) {
        *why = python + " " + script + " ended with status " + std::to_string(status) + " after " +
               std::to_string(got) + " of " + std::to_string(lines.size()) + " answers";
        return {};
    }
    return answers;
}

class GCMaskPeerTest : public ::testing::Test {
protected:
    void SetUp() override { SKSetField2NetCheckValueFun(nullptr); }
};

// The library's encoding of a case; false with a failure noted when the encoder refuses it.
bool EncodeCase(ClassCase& cc, Case& k) {
    SkeletonPtr sk = cc.dict->sk;
    const long size = static_cast<long>(cc.obj->ObjSize);
    std::vector<unsigned char> out(GC_MASK_HEADER_ROOM + 16 * static_cast<size_t>(size) + 64);
    long len = static_cast<long>(out.size());
    unsigned char* mask = k.hasMask ? k.mask.data() : nullptr;
    const int withId = k.typeIdOnWire != 0;
    long r = -1;
    switch (k.form) {
        case Form::Plain: {
            r = SKMaskMsg2NetBuff(sk, nullptr, cc.model.typeId, k.obj.data(), out.data(), &len, withId, nullptr,
                                  NONMASKED, 0, SENDING, EntityADD);
            std::vector<unsigned char> plain(out.size());
            long plen = static_cast<long>(plain.size());
            EXPECT_EQ(0, SKxMsg2NetBuff(sk, nullptr, cc.model.typeId, k.obj.data(), plain.data(), &plen, withId));
            EXPECT_TRUE(r == 0 && plen == len && std::memcmp(plain.data(), out.data(), static_cast<size_t>(len)) == 0)
                << "the plain form without a mask is the plain encoder's\n"
                << cc.text;
            break;
        }
        case Form::PMask:
            r = SKMaskMsg2NetBuff(sk, nullptr, cc.model.typeId, k.obj.data(), out.data(), &len, withId, mask, NONMASKED,
                                  0, SENDING, EntityADD);
            break;
        case Form::Masked:
            r = SKMaskMsg2NetBuff(sk, nullptr, cc.model.typeId, k.obj.data(), out.data(), &len, withId, mask, MASKED, 0,
                                  SENDING, EntityADD);
            break;
        case Form::Inc:
            r = SKMaskMsg2NetBuff(sk, nullptr, cc.model.typeId, k.obj.data(), out.data(), &len, withId, mask, MASKEDINC,
                                  kKeyId, k.downloading ? DOWNLOADING : SENDING, k.ea);
            break;
    }
    EXPECT_EQ(0, r) << kFormNames[static_cast<int>(k.form)] << " encoding refused\n" << cc.text;
    if (r != 0) return false;
    k.wire.assign(out.begin(), out.begin() + len);
    return true;
}

// The library's decoding of the peer's bytes into a copy of background; the result and, for the
// incremental form, the change mask and count.
struct Decoded {
    long result = -1;
    long consumed = 0;
    std::vector<unsigned char> entity;
    unsigned char changes[GC_CHANGE_MASK_BITS / 8] = {};
    long count = 0;
};

Decoded DecodeBytes(ClassCase& cc, const Case& k, const std::vector<unsigned char>& bytes,
                    const std::vector<unsigned char>& background) {
    Decoded d;
    d.entity = background;
    SkeletonPtr sk = cc.dict->sk;
    std::vector<unsigned char> src(bytes);  // exactly as long as the bytes, for the sanitizers
    long typeId = k.typeIdOnWire != 0 ? 0 : cc.model.typeId;
    long len = static_cast<long>(d.entity.size());
    unsigned char* mask = k.hasMask ? const_cast<unsigned char*>(k.mask.data()) : nullptr;
    const long n = static_cast<long>(src.size());
    switch (k.form) {
        case Form::Plain:
            d.result = SKNetBuff2Msg(sk, nullptr, &typeId, src.data(), n, d.entity.data(), &len);
            len = n;  // the plain decoder reports no consumed length of its own
            break;
        case Form::PMask:
            d.result = SKMaskNetBuff2Msg(sk, nullptr, &typeId, src.data(), n, d.entity.data(), &len, mask, 0);
            break;
        case Form::Masked:
            d.result = SKMaskNetBuff2Msg(sk, nullptr, &typeId, src.data(), n, d.entity.data(), &len, mask, 1);
            break;
        case Form::Inc:
            d.result = SKMaskIncNetBuff2Msg(sk, nullptr, &typeId, src.data(), n, d.entity.data(), &len, mask, 1, kKeyId,
                                            k.ea, d.changes, &d.count);
            break;
    }
    d.consumed = len;
    if (d.result == 0) {
        EXPECT_EQ(cc.model.typeId, typeId);
    }
    return d;
}

TEST_F(GCMaskPeerTest, RandomClassesAgreeWithThePeerBothWays) {
    const unsigned seed = static_cast<unsigned>(std::strtoul(Env("QV_MASK_PEER_SEED", "35122").c_str(), nullptr, 10));
    std::mt19937 rng(seed);
    constexpr int kClasses = 250;
    std::vector<ClassCase> classes(kClasses);
    std::vector<Case> cases;
    for (int c = 0; c < kClasses; ++c) {
        ClassCase& cc = classes[static_cast<size_t>(c)];
        cc.model = RandomClass(rng, 900 + static_cast<long>(rng() % 29000));
        cc.text = Definition(cc.model);
        ParseErrorRec err{};
        cc.dict = std::make_unique<Dict>();
        cc.dict->sk = SKParseD(cc.text.data(), 1, nullptr, nullptr, &err);
        ASSERT_NE(nullptr, cc.dict->sk) << err.error << " at line " << err.lineNum << "\n" << cc.text;
        cc.obj = SKFindObj(cc.dict->sk, nullptr, cc.model.typeId);
        ASSERT_NE(nullptr, cc.obj) << cc.text;
        LayoutOf(cc.dict->sk, cc.model, cc.obj, 0, 0, "", -1, &cc.layout);
        const size_t size = cc.obj->ObjSize;
        const size_t npos = cc.layout.slots.size();
        // Forms of this class: plain, plain masked, masked without and with a mask, three incremental.
        const Form forms[] = {Form::Plain, Form::PMask, Form::Masked, Form::Masked, Form::Inc, Form::Inc, Form::Inc};
        for (size_t f = 0; f < std::size(forms); ++f) {
            if (forms[f] == Form::Inc && cc.model.segs.empty()) continue;  // the incremental form needs a key
            Case k{};
            k.cls = static_cast<size_t>(c);
            k.form = forms[f];
            k.typeIdOnWire = rng() % 4 == 0 ? cc.model.typeId : 0;
            k.ea = static_cast<EntityAction>(rng() % 4);
            k.downloading = f == 6;
            k.hasMask = k.form == Form::PMask || (k.form != Form::Plain && f != 2 && rng() % 4 != 0);
            k.mask.assign(32, 0);
            if (k.hasMask && rng() % 5 != 0) {
                const unsigned pct = 5 + rng() % 40;
                for (size_t p = 0; p < std::min<size_t>(256, npos + 8); ++p) {
                    if (rng() % 100 < pct) k.mask[p / 8] = static_cast<unsigned char>(k.mask[p / 8] | (1u << (p % 8)));
                }
            }
            k.obj.resize(2 * size);
            for (unsigned char& b : k.obj)
                b = static_cast<unsigned char>(rng());  // padding and skipped fields: garbage
            for (const Slot& s : cc.layout.slots) RandomValue(rng, s, k.obj.data());
            // The earlier image: the same values, some changed, some zero against -0 or NaN against NaN.
            unsigned char* prev = k.obj.data() + size;
            for (const Slot& s : cc.layout.slots) {
                const unsigned long w = s.gw == Gw::Str || s.gw == Gw::Op ? s.size : WidthOf(s.gw);
                std::memcpy(prev + s.off, k.obj.data() + s.off, w);
                if (rng() % 100 < 35) RandomValue(rng, s, prev);
                if (s.gw == Gw::Dbl && Get<double>(k.obj.data() + s.off) == 0.0 && rng() % 2)
                    Put<double>(prev + s.off, -Get<double>(k.obj.data() + s.off));
                if (s.gw == Gw::Flt && Get<float>(k.obj.data() + s.off) == 0.0f && rng() % 2)
                    Put<float>(prev + s.off, -Get<float>(k.obj.data() + s.off));
            }
            if (!EncodeCase(cc, k)) continue;
            // The plain encoder sends a variable-length array as its count and the counted
            // elements, which the peer's value lists do not spell: there only the identity with the
            // plain encoder is checked. The masked forms walk every element and are compared.
            if (k.form == Form::Plain && HasVarArray(cc.model)) continue;
            const bool withPrev = k.form == Form::Inc && !k.downloading;
            k.line = std::to_string(cases.size()) + "\t" + kFormNames[static_cast<int>(k.form)] + "\t" +
                     std::to_string(k.typeIdOnWire) + "\t" + std::to_string(WireAction(k.ea)) + "\t" +
                     (k.hasMask ? Hex(k.mask.data(), 32) : "-") + "\t" + ObjectText(cc.layout, k.obj.data()) + "\t" +
                     (withPrev ? ObjectText(cc.layout, prev) : "-") + "\t" + Hex(k.wire.data(), k.wire.size());
            cases.push_back(std::move(k));
        }
    }
    std::vector<std::string> lines;
    for (const Case& k : cases) lines.push_back(k.line);
    std::string why;
    const std::vector<Answer> answers = RunPeer(lines, &why);
    ASSERT_EQ(cases.size(), answers.size()) << why;

    int failures = 0;
    size_t byForm[4] = {}, past256 = 0, withKeyOnly = 0;
    for (size_t i = 0; i < cases.size() && failures < 12; ++i) {
        const Case& k = cases[i];
        ClassCase& cc = classes[k.cls];
        const Answer& a = answers[i];
        const std::vector<Slot>& slots = cc.layout.slots;
        const std::string where = std::string("case ") + std::to_string(i) + " (seed " + std::to_string(seed) +
                                  "): " + k.line.substr(0, 4000) + "\nclass:\n" + cc.text;
        bool ok = true;
        // Both ends encode the object alike.
        if (a.mine != Hex(k.wire.data(), k.wire.size())) {
            ADD_FAILURE() << "encodings differ\nlibrary " << Hex(k.wire.data(), k.wire.size()) << "\npeer    " << a.mine
                          << "\n"
                          << where;
            ok = false;
        }
        // The peer reads the library's bytes back to the object's values.
        const std::vector<std::string> read =
            a.read.rfind('!', 0) == 0 ? std::vector<std::string>{} : Split(a.read, ',');
        if (read.size() != slots.size()) {
            ADD_FAILURE() << "the peer cannot read the library's bytes: " << a.read << "\n" << where;
            ok = false;
        }
        std::vector<bool> present(slots.size(), false);
        for (size_t p = 0; p < read.size() && p < slots.size(); ++p) {
            if (read[p] == "-") continue;
            present[p] = true;
            const std::string want = "=" + Token(slots[p], k.obj.data(), true);
            if (read[p] != want) {
                ADD_FAILURE() << "position " << p << ": the peer read " << read[p] << ", the object holds " << want
                              << "\n"
                              << where;
                ok = false;
                break;
            }
        }
        // The library reads the peer's bytes back to the same object, over a background of other values.
        if (a.mine.rfind('!', 0) != 0) {
            const std::vector<unsigned char> peerBytes = Unhex(a.mine);
            std::vector<unsigned char> background(cc.obj->ObjSize);
            for (unsigned char& b : background) b = static_cast<unsigned char>(rng());
            const Decoded d = DecodeBytes(cc, k, peerBytes, background);
            if (peerBytes.empty()) {
                // Every position excluded: nothing to read, and the decoders refuse an empty source.
                EXPECT_TRUE(d.result == -1 && d.entity == background) << where;
            } else if (d.result != 0 || d.consumed != static_cast<long>(peerBytes.size())) {
                ADD_FAILURE() << "the library cannot read the peer's bytes: result " << d.result << ", consumed "
                              << d.consumed << " of " << peerBytes.size() << "\n"
                              << where;
                ok = false;
            } else if (ok) {
                for (size_t p = 0; p < slots.size(); ++p) {
                    const std::string want =
                        present[p] ? Token(slots[p], k.obj.data(), true) : Token(slots[p], background.data(), false);
                    const std::string got = Token(slots[p], d.entity.data(), false);
                    if (got != want) {
                        ADD_FAILURE() << "position " << p << ": the library read " << got << ", expected " << want
                                      << (present[p] ? " (sent)" : " (not sent: kept)") << "\n"
                                      << where;
                        ok = false;
                        break;
                    }
                    if (k.form == Form::Inc && p < GC_CHANGE_MASK_BITS &&
                        (((d.changes[p / 8] >> (p % 8)) & 1) != 0) != present[p]) {
                        ADD_FAILURE() << "change bit " << p << " does not say whether the value arrived\n" << where;
                        ok = false;
                        break;
                    }
                }
                if (k.form == Form::Inc) {
                    long last = -1;
                    for (size_t p = 0; p < slots.size(); ++p)
                        if (present[p]) last = static_cast<long>(p);
                    EXPECT_TRUE(d.count > last && d.count <= static_cast<long>(slots.size()))
                        << "change count " << d.count << "\n"
                        << where;
                }
            }
        }
        if (!ok) ++failures;
        ++byForm[static_cast<int>(k.form)];
        if (slots.size() > 256) ++past256;
        if (k.form == Form::Inc && !k.downloading && (k.ea == EntityDEL || k.ea == EntityKIL)) ++withKeyOnly;
    }
    // The random cases reach every form, positions past the field mask, the key-only actions, and
    // keys inside structures, on an element after the first and on a character of a text.
    size_t nestedSeg = 0, laterElemSeg = 0, charSeg = 0;
    for (const ClassCase& cc : classes) {
        for (const SegM& s : cc.model.segs) {
            nestedSeg += s.elem >= 0;
            laterElemSeg += s.idx > 0;
            charSeg += s.keyType == "CHAR";
        }
    }
    for (size_t f = 0; f < 4; ++f) EXPECT_GT(byForm[f], 100u) << kFormNames[f];
    EXPECT_GT(past256, 0u);
    EXPECT_GT(withKeyOnly, 20u);
    EXPECT_GT(nestedSeg, 10u);
    EXPECT_GT(laterElemSeg, 10u);
    EXPECT_GT(charSeg, 5u);
}

// The comparison has teeth: bytes with a word too many, or a word too few, are refused by the
// peer's reader, and a flipped value bit reads back as another value.
TEST_F(GCMaskPeerTest, ThePeerRefusesBytesThatDoNotMatchTheObject) {
    const std::string obj = "key:u32:7,dbl:2.5,str9:ABC,op4:00ff00ff,i16:-2";
    const std::string good =
        "00000001"
        "1f000000"
        "00000007"
        "4004000000000000"
        "00000003"
        "41424300"
        "00ff00ff"
        "fffffffe";
    const auto line = [&](int id, const std::string& bytes) {
        return std::to_string(id) + "\tmasked\t0\t2\t-\t" + obj + "\t-\t" + bytes;
    };
    std::string why;
    const std::vector<Answer> a =
        RunPeer({line(0, good), line(1, good + "00000000"), line(2, good.substr(0, good.size() - 8)),
                 line(3,
                      "00000001"
                      "1f000000"
                      "00000007"
                      "4004000000000001"
                      "00000003"
                      "41424300"
                      "00ff00ff"
                      "fffffffe")},
                &why);
    ASSERT_EQ(4u, a.size()) << why;
    EXPECT_EQ(good, a[0].mine);
    EXPECT_EQ("=7,=4004000000000000,=414243,=00ff00ff,=-2", a[0].read);
    EXPECT_EQ('!', a[1].read[0]) << a[1].read;
    EXPECT_EQ('!', a[2].read[0]) << a[2].read;
    EXPECT_EQ("=7,=4004000000000001,=414243,=00ff00ff,=-2", a[3].read);
}

}  // namespace
