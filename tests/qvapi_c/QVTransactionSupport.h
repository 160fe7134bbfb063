// What the transaction tests share: the classes they send (an ordinary order with every checked
// field type, a result class, and the two fast classes), a stand-in gateway that numbers sockets
// as the transport does (the lowest free number first) and encodes every transaction object with
// the real encoder, and the login and answer deliveries of the gateway.
#ifndef QV_TESTS_QVAPI_C_QVTRANSACTIONSUPPORT_H
#define QV_TESTS_QVAPI_C_QVTRANSACTIONSUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "GatewayStub.h"
#include "HostTraceLines.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVRegistry.h"
#include "QVTransaction.h"
#include "SKCodec.h"
#include "SKParse.h"
#include "hipx.h"

namespace qvtxtest {

inline const char kClasses[] = R"(
ENUM TSide
  BUY "Buy"
  SELL "Sell"
ENDENUM
STRUCT TOrder 9501
  LONG Qty
  TSide Side
  DOUBLE Price
  FLOAT Ratio
  LDATE Day
  LTIME At
  MTIME AtMs
ENDSTRUCT
STRUCT TResult 9502
  LONG Code
  STRING Text[15]
ENDSTRUCT
STRUCT TFastOrder 30014
  LONG Qty
  DOUBLE Price
ENDSTRUCT
STRUCT TFastCancel 30016
  LONG OrderNo
ENDSTRUCT
)";

struct TOrder {
    long Qty;
    int Side;
    double Price;
    float Ratio;
    unsigned long Day;
    unsigned long At;
    unsigned long AtMs;
};
struct TResult {
    long Code;
    char Text[16];
};
struct TFastOrder {
    long Qty;
    double Price;
};
struct TFastCancel {
    long OrderNo;
};
constexpr unsigned long kOrder = 9501, kResult = 9502, kFastOrder = 30014, kFastCancel = 30016;

// Joins the test classes to the API dictionary (before QVStart).
inline void JoinClasses() {
    std::string text(kClasses);
    ParseErrorRec err{};
    SkeletonPtr sk = QVParseD(text.data(), 1, nullptr, nullptr, &err);
    ASSERT_NE(sk, nullptr) << err.error << " line " << err.lineNum;
    ASSERT_EQ(QVExtendClass(sk), 0);
    const std::pair<unsigned long, size_t> sizes[] = {
        {kOrder, sizeof(TOrder)}, {kResult, sizeof(TResult)}, {kFastOrder, sizeof(TFastOrder)},
        {kFastCancel, sizeof(TFastCancel)}};
    for (auto [cls, size] : sizes) {
        ObjPtr o = SKFindObj(GetModuleSkel(), nullptr, static_cast<long>(cls));
        ASSERT_NE(o, nullptr) << cls;
        ASSERT_EQ(o->ObjSize, size) << cls;
    }
}

// The library started with the test classes inside a fresh temporary directory (named from the
// prefix) that holds the routing file of the FIRST-SECOND pair; the directory goes at the end.
class RoutedStart : public ::testing::Environment {
  public:
    RoutedStart(const char* prefix, const char* routing, QVLibraryTraceProc trace)
        : prefix_(prefix), routing_(routing), trace_(trace) {}
    void SetUp() override {
        std::string tmpl = "/tmp/" + prefix_ + "XXXXXX";
        dir_ = mkdtemp(tmpl.data());
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        std::ofstream("FIRST-SECOND.routing.properties") << routing_;
        ASSERT_EQ(QVInitExt(trace_, nullptr), 0);
        JoinClasses();
        ASSERT_EQ(QVStart(), 0);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

  private:
    std::string prefix_, routing_;
    QVLibraryTraceProc trace_;
    std::string dir_;
};

// One transaction envelope as the gateway received it: record, mask bytes, object bytes.
struct SentTx {
    GC_EXT_CLASS_TRANS_REQRec env;
    std::vector<unsigned char> mask;
    std::vector<unsigned char> object;
};

// The stand-in gateway. Thread-safe: fast sends reach it from a second thread.
struct TxGateway {
    std::mutex m;
    std::set<unsigned long> liveSockets;
    unsigned long nextChannel = 1;
    std::vector<SentTx> sent;
    std::vector<GC_TRANS_STATUS_REQRec> statusRequests;
    long sendResult = 0;      // the answer to the next transaction sends, when not encoding fails
    long encodeResult = 0;    // what the real encoder answered for the last object
    unsigned long lastSocket = 0;
    // The ids of the login live on each socket; a transaction carrying other ids is counted.
    std::map<unsigned long, SIB_TRANSIDRec> logins;
    int foreignSends = 0;

    long Handle(long classID, EntityAction action, void* env) {
        std::lock_guard<std::mutex> lock(m);
        if (classID == GC_SOCKET_ID && (action == EntityADD || action == EntityRWT)) {
            unsigned long s = 1;
            while (liveSockets.count(s) != 0) ++s;
            liveSockets.insert(s);
            static_cast<GC_SOCKETRec*>(env)->SocketID = s;
            lastSocket = s;
        } else if (classID == GC_SOCKET_ID) {
            const unsigned long s = static_cast<GC_SOCKETRec*>(env)->SocketID;
            liveSockets.erase(s);
            logins.erase(s);
        } else if (classID == GC_CHANNEL_ID && action == EntityADD) {
            static_cast<GC_CHANNELRec*>(env)->ChannelID = nextChannel++;
        } else if (classID == GC_EXT_CLASS_TRANS_REQ_ID) {
            return Transaction(static_cast<GC_EXT_CLASS_TRANS_REQRec*>(env));
        } else if (classID == GC_TRANS_STATUS_REQ_ID) {
            statusRequests.push_back(*static_cast<GC_TRANS_STATUS_REQRec*>(env));
            return sendResult;
        }
        return 0;
    }

    long Transaction(GC_EXT_CLASS_TRANS_REQRec* env) {
        SentTx tx{*env, {}, {}};
        auto* p = reinterpret_cast<unsigned char*>(env + 1);
        if (env->SIB.MaskedRequest != 0) {
            tx.mask.assign(p, p + 32);
            p += 32;
        }
        ObjPtr o = SKFindObj(GetModuleSkel(), nullptr, static_cast<long>(env->SIB.ClassID));
        if (o != nullptr) tx.object.assign(p, p + o->ObjSize);
        if (!liveSockets.count(env->SocketID)) return -1;
        const auto login = logins.find(env->SocketID);
        if (login == logins.end() || login->second.OSID != env->SIB.TID.OSID ||
            login->second.ServiceID != env->SIB.TID.ServiceID || login->second.CID != env->SIB.TID.CID)
            foreignSends++;
        sent.push_back(std::move(tx));
        // The object goes through the real encoder, field check included.
        char wire[4096];
        long len = sizeof wire;
        encodeResult = SKMsg2NetBuff(GetModuleSkel(), nullptr, static_cast<long>(env->SIB.ClassID), p, wire, &len);
        if (encodeResult != 0) return encodeResult;
        return sendResult;
    }

    std::vector<SentTx> Sent() {
        std::lock_guard<std::mutex> lock(m);
        return sent;
    }
    // What was sent since the last call.
    std::vector<SentTx> TakeNew() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<SentTx> out(sent.begin() + static_cast<long>(taken), sent.end());
        taken = sent.size();
        return out;
    }
    size_t taken = 0;
};

inline TxGateway* gTxGateway = nullptr;

inline void UseTxGateway(TxGateway& g) {
    gTxGateway = &g;
    qvtest::GatewayRecords().clear();
    qvtest::GatewayScript().handler = [](long c, EntityAction a, void* e) { return gTxGateway->Handle(c, a, e); };
}

// The ids every login of the tests gets, by socket, so that two conversations differ.
inline SIB_TRANSIDRec LoginIds(unsigned long socket) { return SIB_TRANSIDRec{100 + socket, 200 + socket, 300 + socket, {0, 0}}; }

inline void AnswerLogin(unsigned long socket, unsigned long revision = 2, const SIB_TRANSIDRec* ids = nullptr) {
    const SIB_TRANSIDRec tid = ids != nullptr ? *ids : LoginIds(socket);
    if (gTxGateway != nullptr) {
        std::lock_guard<std::mutex> lock(gTxGateway->m);
        gTxGateway->logins[socket] = tid;
    }
    GC_LOGIN_RESRec res{};
    res.SocketID = socket;
    res.SIB.Result = SIB_LoginOK;
    res.SIB.Revision = revision;
    std::strcpy(res.SIB.UserName, "TRADER");
    res.SIB.OSID = tid.OSID;
    res.SIB.ServiceID = tid.ServiceID;
    res.SIB.CID = tid.CID;
    qvtest::GatewayInjectAnswer(GC_LOGIN_RES_ID, &res, static_cast<long>(socket), 1);
}

inline void OnOpenIgnore(long, long, QVOpenResStruct*) {}
inline void OnBrokenIgnore(long, QVBrokenTypeEnum) {}

// Opens a conversation and completes its login: its identifier, or a negative code.
inline long OpenLoggedIn(QVOpenConversResProc open = OnOpenIgnore, unsigned long revision = 2) {
    QVRevision rev{1, 2, 3};
    const long conv = QVOpenConversationExt(const_cast<char*>("gw.example"), 7000, QVUserTrader, 7,
                                            const_cast<char*>("trader"), const_cast<char*>("secret"), &rev, 99, open,
                                            OnBrokenIgnore, 1, nullptr, nullptr);
    if (conv > 0) AnswerLogin(static_cast<unsigned long>(conv), revision);
    return conv;
}

// A transaction result as the gateway delivers it, with an optional result object behind it.
inline void AnswerTransaction(unsigned long socket, const SIB_TRANSIDRec& tid, unsigned long classID,
                              SIB_TRANSRESULTEnum result = SIB_TransOK, const TResult* object = nullptr,
                              long reason = 0) {
    std::vector<unsigned char> buf(sizeof(GC_CLASS_TRANS_RESRec) + sizeof(TResult));
    GC_CLASS_TRANS_RESRec res{};
    res.SocketID = socket;
    res.SIB.Result = result;
    res.SIB.ReasonCode = reason;
    res.SIB.ClassID = classID;
    res.SIB.KeyID = 1;
    res.SIB.CA = SIB_EActionRWT;
    res.SIB.TS = SIB_TIMESTAMPRec{777, 8};
    res.SIB.TID = tid;
    res.SIB.ResClassID = object != nullptr ? kResult : 0;
    std::memcpy(buf.data(), &res, sizeof res);
    if (object != nullptr) std::memcpy(buf.data() + sizeof res, object, sizeof *object);
    qvtest::GatewayInjectAnswer(GC_CLASS_TRANS_RES_ID, buf.data(), static_cast<long>(socket), 1);
}

inline SIB_TRANSIDRec Wire(const QVTransactionID& id) {
    return SIB_TRANSIDRec{id.BusinessServiceID, id.ClientServiceID, id.ClientID, {id.TimeStamp[0], id.TimeStamp[1]}};
}

}  // namespace qvtxtest

#endif
