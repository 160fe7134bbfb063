// The login and logoff requests a serving engine answers: validation and registration of the
// user, the answer to the peer, and the request and answer envelopes for the other modules.
#include <cstring>

#include "DTOSPTCP.h"
#include "GCInternal.h"
#include "GCServeSide.h"
#include "MLHooks.h"
#include "QVDT.h"
#include "QVEncWorkers.h"
#include "QVServices.h"
#include "SKTime.h"

namespace {

constexpr DTDWORD kFlowLevel = 2;
constexpr unsigned long kNoSocket = ~0UL;

// The text a client puts into a plain password field to say that the encrypted field is keyed
// by its client number; client and server builds share it.
constexpr char kKeyedMarker[] = QV_LOGIN_KEYED_MARKER;
static_assert(sizeof kKeyedMarker == 33, "the keyed-password marker is 32 characters");

// Decodes one (plain, encrypted) pair in place. An empty encrypted text keeps the plain field
// as sent. false when the encrypted text does not decode to a password that fits the field:
// the plain field is then left empty.
bool DecodePassword(char (&plain)[33], const char (&encrypted)[129], unsigned long cid) {
    char enc[sizeof encrypted + 1] = {};
    std::memcpy(enc, encrypted, sizeof encrypted);
    if (enc[0] == '\0') return true;
    const bool keyed = std::memcmp(plain, kKeyedMarker, sizeof plain) == 0;
    std::memset(plain, 0, sizeof plain);
    char scratch[QVENC_CLEAR_SIZE] = {};
    const QVEncStatus st = keyed ? QVDecodeCBounded(enc, scratch, sizeof scratch, cid)
                                 : QVDecodeBounded(enc, scratch, sizeof scratch);
    const size_t len = st == QVENC_OK ? std::strlen(scratch) : 0;
    const bool ok = len > 0 && len < sizeof plain;
    if (ok) std::memcpy(plain, scratch, len);
    explicit_bzero(scratch, sizeof scratch);
    return ok;
}

// The answer every login gets, before validation.
GC_LOGIN_RESRec LoginAnswer(long Protocol, long ConnID, const char (&UserName)[33], unsigned long CID,
                            unsigned long ReqID) {
    GC_LOGIN_RESRec R{};
    hipx::SetReceivedHead(&R, Protocol, ConnID);
    R.Flow = GC_OUTGOING;
    R.SIB.Revision = 2;
    R.SIB.SoftwareRevision = MLGetApplicationRevision();
    R.SIB.Result = SIB_LoginOK;
    std::memcpy(R.SIB.UserName, UserName, sizeof R.SIB.UserName);
    R.SIB.UserName[sizeof R.SIB.UserName - 1] = '\0';
    R.SIB.OSID = MLGetOSID();
    R.SIB.ServiceID = MLGetServiceID();
    R.SIB.CID = CID;
    R.SIB.SystemDate = SKGetLDateNow();
    R.SIB.SystemTime = SKGetLTimeNow();
    R.SIB.ReqID = ReqID;
    return R;
}

// Validates and registers the user of G; the answer's name, service and system take what the
// validation filled in.
void Validate(long Protocol, long ConnID, SIB_LOGIN_REQ_GARec& G, GC_LOGIN_RESRec& R) {
    char* proxy = DTGetProxyString(static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(ConnID));
    if (proxy != nullptr) {
        std::strncpy(G.Proxy, proxy, sizeof G.Proxy - 1);
        G.Proxy[sizeof G.Proxy - 1] = '\0';
    }
    // The user limit holds at each login too: connections made while there was room may all log in.
    if (hipx::UserLimitReached(Protocol, ConnID)) {
        hipx::Trace(TFEWarning, "LOGIN REFUSED: %lu USERS LOGGED IN, THE LIMIT", gGCUserGlobalInfo()->MaxNumUsers);
        R.SIB.Result = SIB_LoginExceedSession;
        return;
    }
    DTUDWORD MultiAccess = 0;
    hipx::SetCurrentSocketID(static_cast<unsigned long>(ConnID & 0xFFFF));
    const bool accepted = DTGetConnectionType(static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(ConnID & 0xFFFF)) !=
                          DT_CLIENT_SIDE;
    const int RetCode = hipx::IsValidLogin(&G, &MultiAccess, accepted);
    hipx::SetCurrentSocketID(kNoSocket);
    std::memcpy(R.SIB.UserName, G.SIB.UserName, sizeof R.SIB.UserName);
    R.SIB.UserName[sizeof R.SIB.UserName - 1] = '\0';
    if (G.TID.ServiceID != 0) R.SIB.ServiceID = G.TID.ServiceID & 0xFFFF;
    if (G.TID.OSID != 0) R.SIB.OSID = G.TID.OSID;
    R.SIB.QVID = SDGetPID();
    if (RetCode != SIB_LoginOK) {
        R.SIB.Result = static_cast<SIB_LOGINRESULTEnum>(RetCode);
        return;
    }
    SIB_LOGINRESULTEnum code = SIB_LoginOK;
    if (GCAddUser(&G, static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(ConnID), MultiAccess, &code) != 0) {
        R.SIB.Result = code;
        return;
    }
    // A socket serves one user: a new login there replaces the one before, whose name and client
    // number would otherwise stay taken past the socket's end. Registering and removing ran
    // other modules' handlers: the user is looked up again.
    if (GCUSERDESCPtr U = hipx::KeepLatestLogin(Protocol, ConnID)) GCChangeUserChannels(U, Protocol, ConnID);
    R.SIB.Result = SIB_LoginOK;
}

// Answers, then tells the other modules: the request envelope, and the answer when it went out.
template <class Envelope>
void AnswerLogin(long Protocol, long ConnID, long EnvelopeID, Envelope& req, GC_LOGIN_RESRec& R) {
    long prot = Protocol, conn = ConnID;
    // Both login forms are routed as the plain one.
    const GR_ResultEnum route = R.SIB.Result != SIB_LoginOK
                                    ? GR_NormalReply
                                    : GCRoute(GR_ClientToServer, GC_LOGIN_REQ_ID, &req, nullptr, &prot, &conn);
    if (route == GR_NormalReply) {
        const long rc = GCSendEntity(Protocol, ConnID, SIB_LOGIN_RES_ID, &R.SIB, 0);
        if (GCG.SibTraceOn)
            DTFC(kFlowLevel, Protocol, ConnID, "SEND: SIB_LOGIN_RES_ID CID=%ld Result=%ld RET=%ld",
                 static_cast<long>(R.SIB.CID), static_cast<long>(R.SIB.Result), rc);
    }
    hipx::DeliverEnvelope(EnvelopeID, &req, static_cast<LTUD>(hipx::ReceivedEnum(req.SIB.UserType)));
    if (route == GR_NormalReply) hipx::DeliverEnvelope(GC_LOGIN_RES_ID, &R, static_cast<LTUD>(hipx::ReceivedEnum(req.SIB.UserType)));
}

// The validation record's login part, common to both request forms.
template <class Request>
void FillLogin(SIB_LOGIN_REQ_GARec& G, const Request& sib) {
    G.SIB.Revision = sib.Revision;
    G.SIB.SoftwareRevision = sib.SoftwareRevision;
    hipx::CopyEnum(G.SIB.UserType, sib.UserType);
    G.SIB.CID = sib.CID;
    G.SIB.Signature = sib.Signature;
    std::memcpy(G.SIB.UserName, sib.UserName, sizeof G.SIB.UserName);
    G.SIB.UserName[sizeof G.SIB.UserName - 1] = '\0';
    std::memcpy(G.SIB.Password, sib.Password, sizeof G.SIB.Password);
    G.SIB.Password[sizeof G.SIB.Password - 1] = '\0';
    G.SIB.ReqID = sib.ReqID;
}

// The secrets of a received request, wiped once it has been answered and handed on: the
// receive buffer outlives the handler.
void ForgetSecrets(SIB_LOGIN_REQRec& sib) { std::memset(sib.Password, 0, sizeof sib.Password); }
void ForgetSecrets(SIB_LOGIN_EXT_REQRec& sib) {
    std::memset(sib.Password, 0, sizeof sib.Password);
    std::memset(sib.NewPassword, 0, sizeof sib.NewPassword);
    std::memset(sib.EncryptedPassword, 0, sizeof sib.EncryptedPassword);
    std::memset(sib.NewEncryptedPassword, 0, sizeof sib.NewEncryptedPassword);
    std::memset(sib.AuthToken, 0, sizeof sib.AuthToken);
}

}  // namespace

void GCMMsgLogin(long Protocol, long ConnID, void* Msg, long LenMsg) {
    if (Msg == nullptr) return;
    (void)LenMsg;
    auto& sib = *static_cast<SIB_LOGIN_REQRec*>(Msg);
    // A refused request's secrets are wiped too: the receive buffer outlives every path.
    if (!hipx::ServingRequestAllowed(Protocol, ConnID, SIB_LOGIN_REQ_ID)) {
        ForgetSecrets(sib);
        return;
    }
    sib.CID &= 0xFFFF;
    if (GCG.SibTraceOn) DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_LOGIN_REQ_ID CID=%ld", static_cast<long>(sib.CID));
    GC_LOGIN_RESRec R = LoginAnswer(Protocol, ConnID, sib.UserName, sib.CID, sib.ReqID);
    if (sib.Revision > 2) {
        R.SIB.Result = SIB_LoginInvalVER;
    } else {
        SIB_LOGIN_REQ_GARec G{};
        FillLogin(G, sib);
        G.MsgID = SIB_LOGIN_REQ_ID;
        Validate(Protocol, ConnID, G, R);
        explicit_bzero(&G, sizeof G);  // the password
    }
    GC_LOGIN_REQRec req{};
    hipx::SetReceivedHead(&req, Protocol, ConnID);
    req.SIB = sib;
    AnswerLogin(Protocol, ConnID, GC_LOGIN_REQ_ID, req, R);
    explicit_bzero(&req, sizeof req);
    ForgetSecrets(sib);
}

void GCMMsgLoginExt(long Protocol, long ConnID, void* Msg, long LenMsg) {
    if (Msg == nullptr) return;
    (void)LenMsg;
    auto& sib = *static_cast<SIB_LOGIN_EXT_REQRec*>(Msg);
    if (!hipx::ServingRequestAllowed(Protocol, ConnID, SIB_LOGIN_EXT_REQ_ID)) {
        ForgetSecrets(sib);
        return;
    }
    sib.CID &= 0xFFFF;
    if (GCG.SibTraceOn)
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_LOGIN_EXT_REQ_ID CID=%ld", static_cast<long>(sib.CID));
    GC_LOGIN_RESRec R = LoginAnswer(Protocol, ConnID, sib.UserName, sib.CID, sib.ReqID);
    if (sib.Revision > 2) {
        R.SIB.Result = SIB_LoginInvalVER;
    } else if (!DecodePassword(sib.Password, sib.EncryptedPassword, sib.CID) ||
               !DecodePassword(sib.NewPassword, sib.NewEncryptedPassword, sib.CID)) {
        // An encrypted password that does not decode to one that fits is refused, never cut.
        R.SIB.Result = SIB_LoginInvalPWD;
    } else {
        SIB_LOGIN_REQ_GARec G{};
        FillLogin(G, sib);
        std::memcpy(G.NewPassword, sib.NewPassword, sizeof G.NewPassword);
        G.NewPassword[sizeof G.NewPassword - 1] = '\0';
        G.MsgID = SIB_LOGIN_EXT_REQ_ID;
        Validate(Protocol, ConnID, G, R);
        explicit_bzero(&G, sizeof G);
    }
    GC_LOGIN_EXT_REQRec req{};
    hipx::SetReceivedHead(&req, Protocol, ConnID);
    req.SIB = sib;
    AnswerLogin(Protocol, ConnID, GC_LOGIN_EXT_REQ_ID, req, R);
    explicit_bzero(&req, sizeof req);
    ForgetSecrets(sib);
}

void GCMMsgLogoff(long Protocol, long ConnID, void* Msg, long LenMsg) {
    if (!hipx::ServingRequestAllowed(Protocol, ConnID, SIB_LOGOFF_REQ_ID) || Msg == nullptr) return;
    (void)LenMsg;
    auto& sib = *static_cast<SIB_LOGOFF_REQRec*>(Msg);
    sib.CID &= 0xFFFF;
    if (GCG.SibTraceOn) DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_LOGOFF_REQ_ID CID=%ld", static_cast<long>(sib.CID));
    GC_LOGOFF_RESRec R{};
    hipx::SetReceivedHead(&R, Protocol, ConnID);
    R.Flow = GC_OUTGOING;
    R.SIB.OSID = MLGetOSID();
    R.SIB.ServiceID = MLGetServiceID();
    R.SIB.CID = sib.CID;
    R.SIB.ReqID = sib.ReqID;
    GCUSERDESCPtr U = hipx::UserOfConn(Protocol, ConnID, nullptr);
    // The user is looked up again after the sends and deliveries, which may remove it.
    const unsigned long cid = U != nullptr ? U->U.CID : 0, userID = U != nullptr ? U->U.UserID : 0;
    R.SIB.Result = U != nullptr ? SIB_LogoffOK : SIB_LogoffBAD;
    if (U != nullptr) {
        std::memcpy(R.SIB.UserName, U->U.UserName, sizeof R.SIB.UserName);
        R.SIB.UserName[sizeof R.SIB.UserName - 1] = '\0';
    }
    const long rc = GCSendEntity(Protocol, ConnID, SIB_LOGOFF_RES_ID, &R.SIB, 0);
    if (GCG.SibTraceOn)
        DTFC(kFlowLevel, Protocol, ConnID, "SEND: SIB_LOGOFF_RES_ID CID=%ld RET=%ld", static_cast<long>(R.SIB.CID), rc);
    GC_LOGOFF_REQRec req{};
    hipx::SetReceivedHead(&req, Protocol, ConnID);
    req.SIB = sib;
    hipx::DeliverEnvelope(GC_LOGOFF_REQ_ID, &req);
    hipx::DeliverEnvelope(GC_LOGOFF_RES_ID, &R);
    std::memset(&req, 0, sizeof req);
    if (U == nullptr) return;
    U = hipx::UserOfConn(Protocol, ConnID, nullptr);
    if (U == nullptr || U->U.CID != cid || U->U.UserID != userID) return;
    GCUpdStatisticsUSER(U, 0, Protocol, ConnID);
    U = hipx::UserOfConn(Protocol, ConnID, nullptr);
    if (U != nullptr && U->U.CID == cid && U->U.UserID == userID) GCRemoveUser(&U->U);
}

namespace hipx {

void DeliverPasswordChange(long Protocol, long ConnID, SIB_CHANGE_PWD_REQRec* sib) {
    if (sib == nullptr || !ServingRequestAllowed(Protocol, ConnID, SIB_CHANGE_PWD_REQ_ID)) return;
    sib->UserName[sizeof sib->UserName - 1] = '\0';
    // The module's answer, whenever it comes, goes to this connection alone: the module names the
    // request by the engine's number, the client's own given back to the record afterwards.
    const unsigned long clients = sib->ReqID;
    sib->ReqID = AwaitAnswer(Awaited::PasswordChange, Protocol, ConnID, clients);
    // As a login: the socket it came on is the current one, and the connection block names it
    // and the user logged in there (if any), for the module to judge who asks for which name.
    const LentWord user(hipx::UserOfConn(Protocol, ConnID, nullptr));
    LTUD conn[8] = {static_cast<LTUD>(ConnID & 0xFFFF), static_cast<LTUD>((ConnID >> 16) & 0xFFFF),
                    static_cast<LTUD>(GCGetServiceType(Protocol)), user.word()};
    const unsigned long outer = GCGetCurrentSocketID();
    SetCurrentSocketID(static_cast<unsigned long>(ConnID & 0xFFFF));
    MLExtCallModule(GCModuleID(), GCModuleID(), EntityADD, SIB_CHANGE_PWD_REQ_ID, sib, 0, nullptr, conn);
    SetCurrentSocketID(outer);
    sib->ReqID = clients;
}

}  // namespace hipx
