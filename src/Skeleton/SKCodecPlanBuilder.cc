// Plans: a class flattened once per state of its dictionary into runs of values and laid out in
// segments (see SKCodecInternal.h), packed with its entry into one block and published in the
// class's slot of the dictionary's index, shared by every thread.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "SKCodecInternal.h"

namespace qvsk::codec {

namespace {

constexpr size_t kMaxOps = size_t{1} << 16;
constexpr int kMaxDepth = 32;
constexpr unsigned long long kMaxSpan = 1ULL << 32;  // offsets and counts beyond it stay on the walk
constexpr unsigned long kMaxRun = 0xFFFF;      // elements of one op: a longer run takes several
constexpr unsigned long kMaxWire = 1UL << 30;  // a plan's shortest wire: offsets stay far from overflow

constexpr size_t StepOf(OpKind k) {
    switch (k) {
        case OpKind::U32:
            return 4;
        case OpKind::S16:
        case OpKind::U16:
            return 2;
        case OpKind::Long:
        case OpKind::ULong:
            return sizeof(long);
        case OpKind::F64:
            return 8;
        default:
            return 0;
    }
}

class PlanBuilder {
public:
    PlanBuilder(SkeletonPtr sk, std::vector<Op>& ops) : sk_(sk), ops_(ops) {}

    // False when the class must stay on the walk.
    bool Build(ObjPtr cls) {
        Class(cls, 0, 0);
        if (!ok_) return false;
        unsigned long wire = 0;
        for (Op& op : ops_) {
            wire += ShortestWire(op.kind, op.n);
            if (StepOf(op.kind) != 0 && op.n == 1) {
                op.kind = static_cast<OpKind>(static_cast<unsigned>(op.kind) + kSingle);
            }
        }
        return wire <= kMaxWire;
    }

private:
    void Add(OpKind k, unsigned long off, unsigned long n) {
        if (off >= kMaxSpan || n >= kMaxSpan) {
            ok_ = false;
            return;
        }
        const size_t step = StepOf(k);
        if (step == 0) {
            if (n > kMaxRun) ok_ = false;
            Push(k, off, n);
            return;
        }
        if (!ops_.empty()) {
            Op& last = ops_.back();
            if (last.kind == k && last.off + last.n * step == off && last.n < kMaxRun) {
                const unsigned long take = std::min(n, kMaxRun - last.n);
                last.n = static_cast<uint16_t>(last.n + take);
                off += take * step;
                n -= take;
            }
        }
        for (; n > 0; off += kMaxRun * step) {
            const unsigned long take = std::min(n, kMaxRun);
            Push(k, off, take);
            n -= take;
        }
    }

    void Push(OpKind k, unsigned long off, unsigned long n) {
        if (!ok_ || off > UINT32_MAX || ops_.size() >= kMaxOps) {
            ok_ = false;
            return;
        }
        ops_.push_back(Op{static_cast<uint32_t>(off), static_cast<uint16_t>(n), k, k == OpKind::Str ? TextForm(n) : uint8_t{0}});
    }

    void Class(ObjPtr cls, unsigned long base, int depth) {
        if (depth > kMaxDepth) {
            ok_ = false;
            return;
        }
        const FieldDesc* fields = cls->Field;
        for (unsigned long i = 0; ok_ && fields != nullptr && i < cls->NumFields; ++i) {
            const FieldDesc& f = fields[i];
            if (IsLengthField(f) || f.Offset >= kMaxSpan) {
                ok_ = false;
                return;
            }
            const unsigned long off = base + f.Offset;
            const unsigned long n = f.NumElems;
            switch (f.PType) {
                case TypeINT:
                case TypeUINT:
                case TypeFLOAT:
                    Add(OpKind::U32, off, n);
                    break;
                case TypeSHORT:
                    Add(OpKind::S16, off, n);
                    break;
                case TypeUSHORT:
                    Add(OpKind::U16, off, n);
                    break;
                case TypeLONG:
                    Add(OpKind::Long, off, n);
                    break;
                case TypeDOUBLE:
                    Add(OpKind::F64, off, n);
                    break;
                case TypeDECNUM:
                    Add(OpKind::U32, off, n < kMaxSpan ? n * 4 : kMaxSpan);
                    break;
                case TypeSTRING:
                    Add(OpKind::Str, off, f.Len);
                    break;
                case TypeBYTE:
                case TypeCHAR:
                case TypeUCHAR:
                case TypeBOOLEAN:
                    Add(OpKind::Bytes, off, std::min(n, f.Len));
                    break;
                case TypeNONE:
                    Sub(cls, i, off, depth);
                    break;
                default:
                    if (qvsk::IsUnsignedLong(f.PType)) Add(OpKind::ULong, off, n);
                    break;  // pointers, 64-bit integers and unknown types are not on the wire
            }
        }
    }

    void Sub(ObjPtr cls, unsigned long i, unsigned long off, int depth) {
        const FieldDesc& f = cls->Field[i];
        ObjPtr sub = qvsk::FieldClass(sk_, cls, i);
        // Only a class held in the field cache is settled; a miss is looked up again each call.
        if (sub == nullptr || qvsk::CachedFieldClass(qvsk::FieldCache(cls), i) != sub || sub->Type == BagType ||
            !qvsk::ClassFitsField(f, sub)) {
            ok_ = false;
            return;
        }
        if (sub->Type == EnumType) {
            Add(OpKind::U32, off, f.NumElems);
            return;
        }
        const unsigned long step = f.NumElems != 0 ? f.Len / f.NumElems : 0;
        if (f.NumElems >= kMaxSpan || step >= kMaxSpan) {
            ok_ = false;
            return;
        }
        for (unsigned long j = 0; ok_ && j < f.NumElems; ++j) Class(sub, off + j * step, depth + 1);
    }

    SkeletonPtr sk_;
    std::vector<Op>& ops_;
    bool ok_ = true;
};

// A plan as the builder lays it out, table by table; the codec reads it packed (see Plan).
struct Draft {
    std::vector<Op> ops;
    std::vector<Segment> segs;
    std::vector<Place> places;
    std::vector<Stride> strides;
    std::vector<BytesPlace> bytes;
    std::vector<RunPlace> runs;
    std::vector<TextPlace> texts;
    // Filled last: a leaf is one segment coded in one pass whose opaques and texts are at most 32
    // bytes, the texts at least 8 (moved as whole fields), which the one-pass coder codes without
    // a call.
    bool leaf = false;
    bool fills = false;  // see Plan::fills
};

// Whether the ops (before pairs are formed) write every byte of an object of size bytes: a value
// its whole width, a text or opaque its whole field (a text's bytes past it cleared).
bool FillsObject(const std::vector<Op>& ops, unsigned long size) {
    std::vector<bool> written(size, false);
    for (const Op& op : ops) {
        if (op.kind == OpKind::End) continue;
        const OpKind run = op.kind >= OpKind::U32x1 ? static_cast<OpKind>(static_cast<unsigned>(op.kind) - kSingle) : op.kind;
        const unsigned long bytes = StepOf(run) != 0 ? op.n * StepOf(run) : op.n;
        if (op.off > size || bytes > size - op.off) return false;  // never: a plan stays within its class
        std::fill(written.begin() + op.off, written.begin() + op.off + bytes, true);
    }
    return std::all_of(written.begin(), written.end(), [](bool b) { return b; });
}

class SegmentBuilder {
public:
    explicit SegmentBuilder(Draft& p) : p_(p) {}

    void Build() {
        for (size_t i = 0; i < p_.ops.size(); ++i) {
            const Op& op = p_.ops[i];
            OpKind kind = op.kind;
            if (kind >= OpKind::U32x1) kind = static_cast<OpKind>(static_cast<unsigned>(kind) - kSingle);
            const unsigned long step = StepOf(kind), words = kind == OpKind::F64 ? 2 : 1;
            const unsigned long entBytes = step == 0 ? op.n : op.n * step;
            const unsigned long wireBytes = ShortestWire(kind, op.n);
            // Values are placed in any order: a value over bytes already placed (a union member)
            // starts a new segment, so that decoding writes them in field order.
            if (open_ && op.off < maxEnd_) Close(i);
            // Each kind takes its own pass over the segment: a large entity is taken in pieces
            // that stay in the first-level cache between the passes.
            if (open_ && op.off + entBytes - first_ > kMaxSegmentSpan) Close(i);
            if (open_ && (wire_ + wireBytes > kMaxPlaceWire || (kind == OpKind::Str && texts_.size() >= kMaxTexts)))
                Close(i);
            if (!open_) {
                open_ = true;
                begin_ = i;
                wire_ = 0;
                first_ = op.off;
                maxEnd_ = 0;
            }
            const auto wire = static_cast<uint16_t>(wire_), text = static_cast<uint16_t>(texts_.size());
            if (kind == OpKind::Str) {
                texts_.push_back(TextPlace{op.off, wire, op.n, op.form});
            } else if (kind == OpKind::Bytes) {
                if (const unsigned k = WholeOpaqueKind(op.n); k != kPlaceKinds) {
                    byKind_[k].push_back(Place{op.off, wire, text});
                } else {
                    bytes_.push_back(BytesPlace{op.off, wire, text, op.n});
                }
            } else if (op.n <= kMaxSpread) {
                for (uint32_t j = 0; j < op.n; ++j) {
                    byKind_[static_cast<unsigned>(kind)].push_back(
                        Place{static_cast<uint32_t>(op.off + j * step), static_cast<uint16_t>(wire + j * words * 4), text});
                }
            } else {
                runs_.push_back(RunPlace{op.off, wire, text, op.n, kind});
            }
            wire_ += wireBytes;
            maxEnd_ = std::max(maxEnd_, op.off + entBytes);
        }
        Close(p_.ops.size());
        // Each segment's ops end with End, so that a pass over them needs no count.
        std::vector<Op> ops;
        ops.reserve(p_.ops.size() + p_.segs.size());
        for (Segment& g : p_.segs) {
            const auto begin = static_cast<uint32_t>(ops.size());
            ops.insert(ops.end(), p_.ops.begin() + g.opBegin, p_.ops.begin() + g.opEnd);
            g.opBegin = begin;
            g.opEnd = static_cast<uint32_t>(ops.size());
            ops.push_back(Op{0, 0, OpKind::End, 0});
        }
        p_.ops.swap(ops);
    }

private:
    void Close(size_t end) {
        if (!open_) return;
        open_ = false;
        Segment g{};
        g.minWire = static_cast<uint32_t>(wire_);
        g.opBegin = static_cast<uint32_t>(begin_);
        g.opEnd = static_cast<uint32_t>(end);
        g.placeBegin = static_cast<uint32_t>(p_.places.size());
        g.strideBegin = static_cast<uint32_t>(p_.strides.size());
        for (unsigned k = 0; k < kPlaceKinds; ++k) {
            if (byKind_[k].empty()) continue;
            const size_t places = p_.places.size();
            Split(byKind_[k], k);
            g.places[k] = static_cast<uint16_t>(p_.places.size() - places);
            if (g.places[k] != 0) g.kinds |= 1u << k;
            byKind_[k].clear();
        }
        g.strideEnd = static_cast<uint32_t>(p_.strides.size());
        if (!bytes_.empty()) g.kinds |= kBytesBit;
        if (!runs_.empty()) g.kinds |= kRunsBit;
        auto append = [](auto& to, auto& from, uint32_t& begin, uint32_t& finish) {
            begin = static_cast<uint32_t>(to.size());
            to.insert(to.end(), from.begin(), from.end());
            finish = static_cast<uint32_t>(to.size());
            from.clear();
        };
        // Opaques of 8 to 16 bytes first: they are moved as two words each, without a branch.
        const auto longer = std::stable_partition(bytes_.begin(), bytes_.end(), [](const BytesPlace& b) {
            return b.n >= 8 && b.n <= 16;
        });
        g.bytesShort = static_cast<uint32_t>(p_.bytes.size() + (longer - bytes_.begin()));
        append(p_.bytes, bytes_, g.bytesBegin, g.bytesEnd);
        append(p_.runs, runs_, g.runBegin, g.runEnd);
        append(p_.texts, texts_, g.textBegin, g.textEnd);
        p_.segs.push_back(g);
    }

    // The distances between two places of a progression; no text lies between them.
    struct Delta {
        unsigned long ent, wire;
        bool operator==(const Delta&) const = default;
    };
    struct Progression {
        Place first;
        unsigned long count;
        Delta d;
    };

    static Place At(const Progression& g, unsigned long j) {
        return Place{static_cast<uint32_t>(g.first.ent + j * g.d.ent), static_cast<uint16_t>(g.first.wire + j * g.d.wire),
                     g.first.text};
    }

    // A kind's places, in wire order, as strides and the places left over. Progressions of
    // kMinStride or more values are found greedily from each place not yet taken, over periods up
    // to kMaxPeriod; each try stops at the first place off its progression, and the longest is
    // taken, so the work stays within kMaxPeriod times the places. Neighbouring progressions of
    // one count and distance then share a stride.
    void Split(const std::vector<Place>& in, unsigned kind) {
        const size_t n = in.size();
        taken_.assign(n, 0);
        progressions_.clear();
        for (size_t i = 0; i < n; ++i) {
            if (taken_[i] != 0) continue;
            size_t best = 1, period = 0;
            Delta d{};
            for (size_t l = 1; l <= kMaxPeriod && i + l < n; ++l) {
                if (taken_[i + l] != 0 || !Follows(in[i], in[i + l])) continue;
                const Delta t = Between(in[i], in[i + l]);
                size_t count = 2;
                for (size_t k = i + 2 * l; k < n && count < 0xFFFF && taken_[k] == 0 && Follows(in[k - l], in[k]) &&
                                           Between(in[k - l], in[k]) == t;
                     k += l)
                    ++count;
                if (count > best) {
                    best = count;
                    period = l;
                    d = t;
                }
            }
            if (best < kMinStride) {
                p_.places.push_back(in[i]);
                continue;
            }
            for (size_t k = 0; k < best; ++k) taken_[i + k * period] = 1;
            progressions_.push_back(Progression{in[i], static_cast<unsigned long>(best), d});
        }
        for (size_t i = 0; i < progressions_.size();) {
            size_t j = i + 1;
            while (j < progressions_.size() && j - i < kMaxMembers && progressions_[j].count == progressions_[i].count &&
                   progressions_[j].d == progressions_[i].d && progressions_[j].first.text == progressions_[i].first.text)
                ++j;
            Emit(progressions_.data() + i, j - i, kind);
            i = j;
        }
    }

    static bool Follows(const Place& a, const Place& b) { return b.ent > a.ent && b.wire >= a.wire && b.text == a.text; }
    static Delta Between(const Place& a, const Place& b) {
        return Delta{b.ent - a.ent, static_cast<unsigned long>(b.wire) - a.wire};
    }

    // m progressions of one count and distance as one stride. Its repetitions are unrolled into
    // more members while they fit (a stride of one member would cost a loop's turn per value);
    // what the unrolled count leaves over stays places. Distances too long for a stride leave
    // them all places.
    void Emit(const Progression* g, size_t m, unsigned kind) {
        const unsigned long count = g->count;
        const Delta d = g->d;
        auto fits = [&](unsigned long u) {
            return d.ent * u <= 0xFFFF && d.wire * u <= 0xFFFF && count / u >= 1;
        };
        unsigned long unroll = 1;
        while (m * unroll * 2 <= kMaxMembers && count / (unroll * 2) >= 2 && fits(unroll * 2)) unroll *= 2;
        const unsigned long reps = fits(unroll) && count * m >= kStrideValues ? count / unroll : 0;
        if (reps != 0) {
            const Place first = g->first;
            Stride v{first.ent, first.wire, first.text, static_cast<uint16_t>(reps), static_cast<uint16_t>(d.ent * unroll),
                     static_cast<uint16_t>(d.wire * unroll), static_cast<uint8_t>(m * unroll), static_cast<uint8_t>(kind),
                     {}, {}};
            for (unsigned long r = 0, i = 0; r < unroll; ++r) {
                for (size_t k = r == 0 ? 1 : 0; k < m; ++k, ++i) {
                    const Place at = At(g[k], r);
                    if (at.ent - first.ent > 0xFFFF || at.wire - first.wire > 0xFFFF) {
                        // Members too far apart: each progression takes a stride of its own.
                        for (size_t one = 0; m > 1 && one < m; ++one) Emit(g + one, 1, kind);
                        if (m > 1) return;
                    }
                    v.ents[i] = static_cast<uint16_t>(at.ent - first.ent);
                    v.wires[i] = static_cast<uint16_t>(at.wire - first.wire);
                }
            }
            p_.strides.push_back(v);
        }
        for (size_t k = 0; k < m; ++k) {
            for (unsigned long j = reps * unroll; j < count; ++j) p_.places.push_back(At(g[k], j));
        }
    }

    Draft& p_;
    std::vector<uint8_t> taken_;
    std::vector<Progression> progressions_;
    bool open_ = false;
    size_t begin_ = 0;
    unsigned long wire_ = 0;
    unsigned long first_ = 0;
    unsigned long maxEnd_ = 0;
    std::vector<Place> byKind_[kPlaceKinds];
    std::vector<BytesPlace> bytes_;
    std::vector<RunPlace> runs_;
    std::vector<TextPlace> texts_;
};

// Kinds the one-pass coder takes at fewer steps, set once the plan is laid out. An opaque of 8,
// 12 or 16 bytes is fixed: two overlapping words and no padding. Two single values in a row
// become a pair: the first op takes the pair's kind and the second keeps its own; the one-pass
// coder codes both at one dispatch, the op-by-op coder codes the pair as its first value and
// then reaches the second as usual.
void Refine(Draft& p) {
    for (Op& op : p.ops) {
        if (op.kind == OpKind::Bytes && op.n >= 8 && op.n <= 16 && op.n % 4 == 0) op.kind = OpKind::Fixed;
    }
    const auto single = [](OpKind k) { return k >= OpKind::U32x1 && k < OpKind::End; };
    const auto index = [](OpKind k) { return static_cast<unsigned>(k) - static_cast<unsigned>(OpKind::U32x1); };
    for (const Segment& g : p.segs) {
        for (uint32_t i = g.opBegin; i + 1 < g.opEnd; ++i) {
            Op& a = p.ops[i];
            const Op& b = p.ops[i + 1];
            if (!single(a.kind) || !single(b.kind)) continue;
            a.kind = static_cast<OpKind>(static_cast<unsigned>(OpKind::Pairs) + kSingles * index(a.kind) + index(b.kind));
            ++i;
        }
    }
}

// The plan of cls in sk as the builder lays it out; false when the class goes through the walk
// (or memory runs out: the walk still works).
bool BuildInto(Draft& p, SkeletonPtr sk, ObjPtr cls) {
    try {
        if (!PlanBuilder(sk, p.ops).Build(cls)) return false;
        SegmentBuilder(p).Build();
        for (const Segment& g : p.segs) MarkRoomAfter(p.ops.data() + g.opBegin, p.ops.data() + g.opEnd);
        p.fills = FillsObject(p.ops, cls->ObjSize);
        Refine(p);
        p.leaf = p.segs.size() == 1 && OnePass(p.segs[0]) &&
                 std::all_of(p.ops.begin(), p.ops.end(), [](const Op& op) {
                     return op.kind == OpKind::Str     ? op.form != 0 && op.n <= 32
                            : op.kind == OpKind::Bytes ? op.n <= 32
                                                       : true;
                 });
        return true;
    } catch (...) {
        return false;
    }
}

// Each table of a draft with its place in the packed plan, in order.
template <class F>
void EachTable(const Draft& d, F f) {
    f(kSegs, d.segs);
    f(kStrides, d.strides);
    f(kPlaces, d.places);
    f(kBytes, d.bytes);
    f(kRuns, d.runs);
    f(kOps, d.ops);
}

// The entry of cls, with the plan of the draft packed after it (or no plan when the draft is
// null); null when memory runs out.
qvsk::PlanEntry* NewEntry(ObjPtr cls, const Draft* d) {
    size_t size = Plan::kFirstTable;
    uint32_t at[kTables - 1] = {};
    const auto table = [&](unsigned t, const auto& v) {
        // The tables after the strides start on 16 bytes, as heap blocks do (measured a little
        // faster to decode); the strides follow the segments directly: SegsEnd is where they start.
        if (t > kStrides) size = (size + 15) & ~size_t{15};
        if (t != kSegs) at[t - 1] = static_cast<uint32_t>(size);
        size += v.size() * sizeof(v[0]);
    };
    if (d != nullptr) {
        EachTable(*d, table);
        if (size > UINT32_MAX) {  // never in practice: ops are at most kMaxOps
            d = nullptr;
            size = Plan::kFirstTable;
        }
    }
    void* block = ::operator new(size, std::align_val_t{alignof(qvsk::PlanEntry)}, std::nothrow);
    if (block == nullptr) return nullptr;
    auto* e = new (block) qvsk::PlanEntry{cls, cls->Field, static_cast<uint32_t>(cls->NumFields), d != nullptr, {}};
    if (d == nullptr) return e;
    Plan& p = e->plan;
    std::copy(std::begin(at), std::end(at), p.at);
    auto* bytes = static_cast<unsigned char*>(block);
    const auto put = [&](unsigned t, const auto& v) {
        unsigned char* const to = bytes + (t == kSegs ? Plan::kFirstTable : at[t - 1]);
        if (!v.empty()) std::memcpy(to, v.data(), v.size() * sizeof(v[0]));
    };
    EachTable(*d, put);
    p.oneSegment = d->segs.size() == 1;
    p.leaf = d->leaf;
    p.fills = d->fills;
    if (p.oneSegment) {
        p.oneOps = at[kOps - 1] + d->segs[0].opBegin * static_cast<uint32_t>(sizeof(Op));
        p.oneMinWire = d->segs[0].minWire;
    }
    return e;
}

}  // namespace

// The class's slot had no plan for it: built here, privately, and published with one exchange.
// Of two threads building at once, the first published stays and the other's is dropped.
[[gnu::noinline, gnu::cold]] const Plan* PlanMiss(SkeletonPtr sk, ObjPtr cls) {
    const unsigned long gen = qvsk::ClassesGeneration();
    const qvsk::LastClass& last = qvsk::Classes().last;
    // A class this thread found a little earlier (another lookup procedure found it again since).
    if (!(last.obj == cls && last.skel == sk && last.generation == gen)) qvsk::RecallClass(sk, gen, cls);
    const qvsk::ClassIndex* index = last.index;
    long k = last.slot;
    if (!(last.obj == cls && last.skel == sk && last.generation == gen && k >= 0)) {
        // Found by another lookup procedure: the index places it all the same.
        index = qvsk::IndexFor(sk, gen);
        k = index != nullptr ? index->SlotOf(cls) : -1;
        if (k < 0) return nullptr;  // not a class of sk as indexed: the walk
    }
    std::atomic<PlanEntry*>& slot = index->slots[k].plan;
    PlanEntry* seen = slot.load(std::memory_order_acquire);
    if (seen == nullptr || !seen->For(cls)) {
        if (cls->NumFields > UINT32_MAX) return nullptr;  // beyond what an entry records
        Draft draft;
        const bool built = BuildInto(draft, sk, cls);
        std::unique_ptr<PlanEntry, void (*)(PlanEntry*)> fresh(NewEntry(cls, built ? &draft : nullptr),
                                                               qvsk::FreePlanEntry);
        if (!fresh) return nullptr;  // out of memory: the walk still works
        PlanEntry* mine = fresh.get();
        for (;;) {
            if (slot.compare_exchange_weak(seen, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
                if (seen != nullptr) index->KeepReplaced(seen);
                seen = fresh.release();
                break;
            }
            if (seen != nullptr && seen->For(cls)) break;  // another thread's, as good as ours
        }
    }
    // Set whole: the build may have looked up other classes meanwhile.
    qvsk::SetLastClass(qvsk::LastClass{cls, sk, gen, seen, index, k});
    return seen->Get();
}


}  // namespace qvsk::codec

void qvsk::FreePlanEntry(PlanEntry* e) { ::operator delete(e, std::align_val_t{alignof(PlanEntry)}); }

