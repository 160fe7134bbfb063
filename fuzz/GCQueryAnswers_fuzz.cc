// Query, filter and reply answers from a peer: a valid header, then arbitrary bytes as the body
// (a row's object, a past class action and its object), through the demultiplexer to the engine's
// handlers, with a query pending and two active before each input.
//   byte 0: the message (see kMessages), bit 4 on a channel
//   byte 1: the query key (1 and 2 active, 3 unknown); byte 2: the row's class (see PickClass)
//   byte 3: the result code
//   the rest: the body; for the reply, its text
#include "GCAnswerFuzz.h"

namespace {

constexpr long kMessages[] = {SIB_QUERY_RES_ID,        SIB_QUERY_ROWS_RES_ID,     SIB_QUERY_ROW_ID,
                              SIB_QUERY_ROW_EXT_ID,    SIB_QUERY_EOQ_ID,          SIB_QUERY_DESTROY_RES_ID,
                              SIB_FILTER_CREATE_RES_ID, SIB_FILTER_SET_RES_ID,    SIB_FILTER_DESTROY_RES_ID,
                              SIB_REPLY_ID};
constexpr unsigned long kReqID = 7;

// What the client's sending side would have recorded: a pending query, and queries 1 and 2 active.
void Queries() {
    PendingQueryRec pending{};
    pending.SocketID = 1;
    pending.SIB.ReqID = kReqID;
    pending.ModuleID = gcfuzz::kOwner;
    AddQueryPending(&pending);
    for (unsigned long key : {1UL, 2UL}) {
        ActiveQueryRec active{1, key, gcfuzz::kOwner, 0};
        AddActiveQuery(&active);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = gcfuzz::SetUp();
    (void)ready;
    if (size < 4 || size > 40000) return 0;
    Queries();
    const long cls = kMessages[(data[0] & 15) % (sizeof kMessages / sizeof kMessages[0])];
    const bool onChannel = (data[0] & 16) != 0;
    const unsigned long key = 1 + data[1] % 3;
    const unsigned long rowClass = static_cast<unsigned long>(gcfuzz::PickClass(data[2]));
    const unsigned long result = data[3] % 4;
    const uint8_t* body = data + 4;
    const size_t bodyLen = size - 4;
    union {
        SIB_QUERY_RESRec res;
        SIB_QUERY_ROWS_RESRec rows;
        SIB_QUERY_ROWRec row;
        SIB_QUERY_ROW_EXTRec rowExt;
        SIB_QUERY_EOQRec eoq;
        SIB_QUERY_DESTROY_RESRec destroy;
        SIB_FILTER_CREATE_RESRec filter;
        SIB_REPLYRec reply;
    } rec;
    std::memset(&rec, 0, sizeof rec);
    switch (cls) {
        case SIB_QUERY_RES_ID:
            rec.res = {key, static_cast<SIB_QUERYRESULTEnum>(result), SIB_Yes, 10, 0, kReqID, SIB_Yes};
            break;
        case SIB_QUERY_ROWS_RES_ID: rec.rows = {static_cast<SIB_QUERYROWSRESULTEnum>(result), key}; break;
        case SIB_QUERY_ROW_ID: rec.row = {key, result, rowClass}; break;
        case SIB_QUERY_ROW_EXT_ID: rec.rowExt = {{5, 6}, result, key, 1, rowClass}; break;
        case SIB_QUERY_EOQ_ID: rec.eoq = {key}; break;
        case SIB_QUERY_DESTROY_RES_ID: rec.destroy = {key, 1, static_cast<SIB_DESTROYRESULTEnum>(result % 3)}; break;
        case SIB_REPLY_ID: {
            // The text as the peer sends it: its length word, then its bytes, even past the field.
            std::vector<uint8_t> wire(8 + bodyLen + 4);
            const uint32_t n = static_cast<uint32_t>(bodyLen);
            const uint8_t words[8] = {0, 0, 0, 1, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
            std::memcpy(wire.data(), words, 8);
            if (bodyLen > 0) std::memcpy(wire.data() + 8, body, bodyLen);
            wire.resize(8 + ((bodyLen + 3) & ~size_t{3}));
            const uint8_t id[4] = {0, 0, 0, SIB_REPLY_ID};
            std::vector<uint8_t> msg(id, id + 4);
            msg.insert(msg.end(), wire.begin(), wire.end());
            GCOSPInterposeGetMessage(DT_EVENT_DATA, msg.data(), static_cast<DTDWORD>(msg.size()), 160,
                                     onChannel ? 0x10001 : 1, 0);
            return 0;
        }
        default: rec.filter = {key, static_cast<SIB_FILTERCREATERESULTEnum>(result), 1}; break;
    }
    gcfuzz::Send(cls, &rec, body, bodyLen, onChannel);
    return 0;
}
