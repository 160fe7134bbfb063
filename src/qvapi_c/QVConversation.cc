// Opening a conversation: the socket, channel and login requests to the gateway module, the
// connection attempts, the login answer with its fallback to protocol layer 1, and the open
// callback. Every host callback may close the conversation it reports on, so the record is looked
// up again by its socket after each one.
#include "QVConversation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "GCEngine.h"
#include "LVersion.h"
#include "QVDual.h"
#include "QVManagers.h"
#include "QVTransaction.h"
#include "Socks.h"
#include "TCPSys.h"

namespace {

// Opens a conversation by creating a socket, a channel and a login request, then registers a
// record holding the host's callbacks. The open functions return once the login is sent; the
// answer comes later to HandleLoginRes, which completes the conversation, retries at layer 1 or
// reports the failure. QVOpenConversationAttempt repeats the opening steps with the spare
// addresses of the context. An open by service takes the same path for its lookup conversation,
// but keeps a copy of the arguments and passes the answer to ServiceLoginHandler.
constexpr long kAttrZip = 1;
constexpr long kAttrConnTimeout = 5;
constexpr long kAttrProxy = 6;
constexpr long kAttrNewPassword = 7;
// Context attributes holding the address and port text of the spare attempts: 111 and 112 serve
// attempt 2, 121 and 122 attempt 3, 131 and 132 attempt 4.
constexpr long kAttemptHosts[][2] = {{111, 112}, {121, 122}, {131, 132}};

// A null text is never too long, so arguments the host left out pass the checks.
bool TooLong(const char* text, size_t max) { return text != nullptr && std::strlen(text) > max; }
bool Empty(const char* text) { return text == nullptr || *text == '\0'; }

// Copies a text already checked against the field's size.
template <size_t N>
void CopyField(char (&field)[N], const char* text) {
    // A null leaves the field as it was, which in the zeroed records built here means empty.
    if (text == nullptr) return;
    std::strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}

// Gives null both for an absent attribute and for one stored as null. The text still belongs to
// the context and must not be freed.
char* ContextText(QVContext ctx, long attribute) {
    char* value = nullptr;
    if (QVGetContextAttribute(ctx, attribute, &value) < 0) return nullptr;
    return value;
}

// The texts an open copies into fixed fields, checked before anything is sent.
long CheckTexts(const OpenArgs& a, const char* proxy, const char* newPassword) {
    // The address is the only text that must be present; the others may be null or empty and are
    // checked for length alone. The order decides which code the host gets when several are wrong.
    if (Empty(a.IPAddress) || TooLong(a.IPAddress, kMaxHostLen)) return QVInvalidIPAddress;
    if (TooLong(a.UserName, kMaxUserLen)) return QVInvalidUserName;
    if (TooLong(a.Password, kMaxPasswordLen)) return QVInvalidPassword;
    if (TooLong(newPassword, kMaxPasswordLen) || TooLong(a.Service, kMaxServiceLen) || TooLong(proxy, kMaxProxyLen))
        return QVInvalidArgument;
    return 0;
}

ParamSave* MakePSave(const OpenArgs& a, const char* firstHost, unsigned short firstPort) {
    auto* ps = static_cast<ParamSave*>(std::calloc(1, sizeof(ParamSave)));
    if (ps == nullptr) return nullptr;
    // The address of the first attempt is saved, even when this open uses a spare one.
    // ServiceTxResponse replaces it with the address the lookup finds.
    ps->IPAddress = AllocString(firstHost);
    ps->IPPort = firstPort;
    ps->UserType = static_cast<QVUserTypeEnum>(a.UserType);
    ps->ClientID = a.ClientID;
    ps->UserName = AllocString(a.UserName);
    ps->Password = AllocString(a.Password);
    // Copied by value, because the host's structure need not outlive the open call, while the
    // saved arguments are used only when the lookup is answered.
    if (a.ApplRevision != nullptr) ps->ApplRevision = *a.ApplRevision;
    ps->ApplSignature = a.ApplSignature;
    ps->OpenResProc = a.OpenResProc;
    ps->BrokenProc = a.BrokenProc;
    ps->ReqID = a.ReqID;
    ps->Service = AllocString(a.Service);
    // A deep copy, so the host may destroy its own context as soon as the open returns.
    ps->Context = QVCopyContext(a.Context);
    // The spare addresses are alternatives for reaching the lookup server, so they are not carried
    // on to the conversation with the service itself.
    for (const auto& pair : kAttemptHosts) {
        QVDeleteAttributeFromContext(ps->Context, pair[0]);
        QVDeleteAttributeFromContext(ps->Context, pair[1]);
    }
    return ps;
}

// Says at Warning level why no connection was made, when the socket layer knows.
void TraceConnectFailure(const char* host, unsigned short port) {
    const qvtcp::ConnectFailure f = qvtcp::TakeConnectFailure();
    switch (f.kind) {
        case qvtcp::ConnectFailureKind::Unresolved:
            QVTrace(QVSource_API, QVLevel_Warning, "QVOpenConversation: cannot resolve %s", host);
            break;
        case qvtcp::ConnectFailureKind::Refused:
            QVTrace(QVSource_API, QVLevel_Warning, "QVOpenConversation: %s:%u: connection refused", host, port);
            break;
        case qvtcp::ConnectFailureKind::TimedOut:
            QVTrace(QVSource_API, QVLevel_Warning, "QVOpenConversation: %s:%u: no connection within %d ms (time-out)",
                    host, port, f.timeoutMs);
            break;
        case qvtcp::ConnectFailureKind::Other:
            QVTrace(QVSource_API, QVLevel_Warning, "QVOpenConversation: %s:%u: connection failed: %s", host, port,
                    std::strerror(f.err));
            break;
        case qvtcp::ConnectFailureKind::NotOSP:
            QVTrace(QVSource_API, QVLevel_Warning,
                    "QVOpenConversation: %s:%u: connected, but no OSP server answered the session negotiation",
                    host, port);
            break;
        // Here err is a SOCKS code, whereas under Other it is an errno value for strerror.
        case qvtcp::ConnectFailureKind::Proxy:
            QVTrace(QVSource_API, QVLevel_Warning, "QVOpenConversation: %s:%u: SOCKS ERROR %d - %s", host, port, f.err,
                    SocksErrorDesc(f.err));
            break;
        case qvtcp::ConnectFailureKind::None:
            break;
    }
}

long SendLogin(GC_LOGIN_REQRec* login) {
    return MyMLCallModule(kQVApiModuleID, kGatewayModuleID, EntityADD, GC_LOGIN_REQ_ID, login, 0);
}

// Empties the request lists of a conversation that starts again at layer 1.
void DropRequests(ConversDesc* c) {
    DTDelList(&c->SubscriptionList, nullptr);
    SubscriptionsChanged();
    DTDelList(&c->RequestList, nullptr);
    DTDelList(&c->QueryList, nullptr);
    DTDelList(&c->TransStatusList, nullptr);
}

}  // namespace

// The gateway writes the new number into the record it was sent. Success is told only through ok,
// as the number is returned either way.
unsigned long CreaSocket(GC_SERVICETYPEEnum Protocol, const char* host, unsigned short port, int* ok) {
    GC_SOCKETRec s{};
    s.SType = Protocol;
    CopyField(s.Address, host);
    s.PortNo = port;
    const long r = MyMLCallModule(kQVApiModuleID, kGatewayModuleID, EntityADD, GC_SOCKET_ID, &s, 0);
    if (ok != nullptr) *ok = r == 0 ? 1 : 0;
    return s.SocketID;
}

unsigned long CreaChannel(unsigned long SocketID, GC_SERVICETYPEEnum Protocol, GC_CHANNELTYPEEnum tipo, int* ok) {
    GC_CHANNELRec ch{};
    ch.SocketID = SocketID;
    ch.SType = Protocol;
    ch.ChType = tipo;
    const long r = MyMLCallModule(kQVApiModuleID, kGatewayModuleID, EntityADD, GC_CHANNEL_ID, &ch, 0);
    // Success is judged by the result of the request; a channel number of 0 is only traced.
    if (ok != nullptr) *ok = r == 0 ? 1 : 0;
    if (ch.ChannelID == 0)
        QVTrace(QVSource_API, QVLevel_Error, "Error: CreaChannel: returned channel %d", static_cast<int>(ch.ChannelID));
    return ch.ChannelID;
}

long DistruggiSocket(unsigned long socketID, GC_SERVICETYPEEnum ServiceType) {
    GC_SOCKETRec s{};
    s.SocketID = socketID;
    s.SType = ServiceType;
    return MyMLCallModule(kQVApiModuleID, kGatewayModuleID, EntityKIL, GC_SOCKET_ID, &s, 0);
}

long DistruggiChan(unsigned long socketID, unsigned long channelID, GC_SERVICETYPEEnum ServiceType) {
    GC_CHANNELRec ch{};
    ch.SocketID = socketID;
    ch.ChannelID = channelID;
    ch.SType = ServiceType;
    return MyMLCallModule(kQVApiModuleID, kGatewayModuleID, EntityKIL, GC_CHANNEL_ID, &ch, 0);
}

void SetGatewayVersion(unsigned long revision) { GCSetDefaultProtocolRevision(revision); }

long SendExtendedLogin(const GC_LOGIN_REQRec* login, const char* NewPassword) {
    GC_LOGIN_EXT_REQRec ext{};
    ext.SocketID = login->SocketID;
    ext.ChannelID = login->ChannelID;
    ext.SType = login->SType;
    ext.Flow = login->Flow;
    ext.SIB.Revision = login->SIB.Revision;
    ext.SIB.SoftwareRevision = login->SIB.SoftwareRevision;
    ext.SIB.UserType = login->SIB.UserType;
    ext.SIB.CID = login->SIB.CID;
    ext.SIB.Signature = login->SIB.Signature;
    // The sizes are those of the destination, so the fields of the extended record must not be
    // larger than those of the plain one.
    std::memcpy(ext.SIB.UserName, login->SIB.UserName, sizeof ext.SIB.UserName);
    std::memcpy(ext.SIB.Password, login->SIB.Password, sizeof ext.SIB.Password);
    ext.SIB.ReqID = login->SIB.ReqID;
    CopyField(ext.SIB.NewPassword, NewPassword);
    const long r = MyMLCallModule(kQVApiModuleID, kGatewayModuleID, EntityADD, GC_LOGIN_EXT_REQ_ID, &ext, 0);
    // The local record holds both passwords in clear, so they are overwritten before the stack is
    // given up. Volatile keeps the writes from being optimised away. The caller's login record
    // still has its password and is wiped there.
    volatile char* p = ext.SIB.Password;
    for (size_t i = 0; i < sizeof ext.SIB.Password; i++) p[i] = 0;
    volatile char* q = ext.SIB.NewPassword;
    for (size_t i = 0; i < sizeof ext.SIB.NewPassword; i++) q[i] = 0;
    return r;
}

// The request travels on the send channel, while the inner ChannelID names the channel on which
// the data is to arrive. The two must not be exchanged.
long StartSubscribe(long EntityID, unsigned long socket, unsigned long send, unsigned long recv) {
    GC_SUBSCRIBE_REQRec req{};
    req.SocketID = socket;
    req.ChannelID = send;
    req.SIB.ClassID = static_cast<unsigned long>(EntityID);
    req.SIB.ChannelID = static_cast<unsigned short>(recv);
    const long r = MyMLCallModule(kQVApiModuleID, kGatewayModuleID, EntityADD, GC_SUBSCRIBE_REQ_ID, &req, 0);
    if (r < 0)
        QVTrace(QVSource_API, QVLevel_Error, "ERROR: in StartSubscribe: class %d; socket %d", static_cast<int>(EntityID),
                static_cast<int>(socket));
    return r;
}

void CallUserOpenProc(unsigned long socket, long result) {
    ConversDesc* c = GetConversDesc(socket, nullptr, "CallUserOpenProc");
    // A lookup conversation is the library's own: the host never sees its identifier.
    const long shown = c != nullptr && c->ByService ? 0 : static_cast<long>(socket);
    if (c == nullptr || c->OpenProc == nullptr) return;
    // The host may close the conversation inside its callback and read the result after: the
    // name it is given is a copy that outlives the record.
    char user[sizeof c->UserName];
    std::memcpy(user, c->UserName, sizeof user);
    // A local structure: the host must copy what it wants to keep beyond its callback.
    QVOpenResStruct res{};
    res.UserName = user;
    res.BusinessServiceID = c->OSID;
    res.ClientServiceID = c->ServiceID;
    res.ClientID = c->ClientID;
    res.SystemDate = c->SystemDate;
    res.SystemTime = c->SystemTime;
    // The revision is packed one byte per part: 0x030605 gives major 3, minor 6 and release 5.
    res.MarketRevision.Major = (c->MarketRevision >> 16) & 0xff;
    res.MarketRevision.Minor = (c->MarketRevision >> 8) & 0xff;
    res.MarketRevision.Release = c->MarketRevision & 0xff;
    res.ReqID = c->ReqID;
    res.QVID = c->QVID;
    res.Environment = c->QVEnvironment;
    QVOpenConversResProc proc = c->OpenProc;
    // Cleared before the call: each open reports once, also when the callback re-enters.
    c->OpenProc = nullptr;
    const int n = QVFrameCall("CONV_OPEN_PROC", reinterpret_cast<const void*>(proc), "(%d %d (%s %d %d %d %d %d))",
                              static_cast<int>(shown), static_cast<int>(result), res.UserName,
                              static_cast<int>(res.BusinessServiceID), static_cast<int>(res.ClientServiceID),
                              static_cast<int>(res.ClientID), static_cast<int>(res.SystemDate),
                              static_cast<int>(res.SystemTime));
    // The record may be gone after this call, so the lines that follow use locals only.
    proc(shown, result, &res);
    QVFrameReturn("CONV_OPEN_PROC", n);
}

// Keeps the socket but replaces the single channel by a send and a receive channel, then logs in
// again with revision 0. Returns the socket number when the new login is on its way, otherwise an
// error code; the caller reports a failure to the host.
long TryIXO1Login(ConversDesc* convers) {
    const unsigned long socket = convers->SocketID;
    if (convers->ChannelID != 0 && DistruggiChan(socket, convers->ChannelID, GC_OSPTCP) != 0)
        QVTrace(QVSource_API, QVLevel_Warning, "TryIXO1Login: DistruggiChan failure");
    int ok = 0;
    const unsigned long send = CreaChannel(socket, GC_OSPTCP, GC_OSPGSEND, &ok);
    if (!ok) {
        QVTrace(QVSource_API, QVLevel_Warning, "TryIXO1Login: Send Channel creation failure");
        DistruggiSocket(socket, GC_OSPTCP);
        return QVNoServer;
    }
    const unsigned long recv = CreaChannel(socket, GC_OSPTCP, GC_OSPNGRECV, &ok);
    if (!ok) {
        QVTrace(QVSource_API, QVLevel_Warning, "TryIXO1Login: Receive Channel creation failure");
        // What was opened is undone in reverse order, the channel before the socket that carries
        // it.
        DistruggiChan(socket, send, GC_OSPTCP);
        DistruggiSocket(socket, GC_OSPTCP);
        return QVNoServer;
    }
    SetGatewayVersion(0);
    // The gateway requests and trace lines above may have ended the conversation, so the old
    // pointer is not used again.
    convers = GetConversDesc(socket, nullptr, "TryIXO1Login");
    if (convers == nullptr) return QVGenericError;
    GC_LOGIN_REQRec login{};
    login.SocketID = socket;
    login.ChannelID = send;
    // Starts from the login saved by QVOpenConversation2, so user, password and client stay the
    // same; only the revision is then lowered.
    if (convers->Req_Login != nullptr) login.SIB = *convers->Req_Login;
    login.SIB.Revision = 0;
    const long r = SendLogin(&login);
    volatile char* p = login.SIB.Password;
    for (size_t i = 0; i < sizeof login.SIB.Password; i++) p[i] = 0;
    if (r != 0) return QVInternalError;
    convers = GetConversDesc(socket, nullptr, "TryIXO1Login");
    if (convers == nullptr) return QVGenericError;
    // Other threads read the identifiers of a transaction under the registry lock.
    ConversIds ids{};
    // The whole set is read first because UpdateConversIds takes a whole set: only the send
    // channel is meant to change.
    CopyConversIds(socket, &ids);
    ids.send = send;
    UpdateConversIds(convers, ids);
    convers->recvN = recv;
    DropRequests(convers);
    // Without this reset, HandleLoginRes would drop the answer to a new login on a conversation
    // that had already completed.
    convers->Completed = 0;
    convers->MrkDate = 0;
    convers->Service = static_cast<NAM_SERVICEEnum>(0);
    convers->Environment = static_cast<NAM_ENVIRONMENTEnum>(0);
    convers->KeyChecked = 0;
    convers->IsOXR = 0;
    return static_cast<long>(socket);
}

// Handles each login answer, including the second one after a fallback to layer 1. The socket
// number in param2 takes precedence over the one in the record.
long HandleLoginRes(void* entity, LTUD* param2) {
    if (entity == nullptr) return 0;
    const auto* res = static_cast<const GC_LOGIN_RESRec*>(entity);
    const unsigned long socket = param2 != nullptr ? static_cast<unsigned long>(param2[0]) : res->SocketID;
    ConversDesc* c = GetConversDesc(socket, nullptr, "LoginResHandler");
    if (c == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Error: LoginRes: socket not found %d", static_cast<int>(socket));
        return 0;
    }
    // A conversation already being taken down must not be revived or reported by a late answer.
    if (c->IsDestroying) return 0;
    if (c->Completed) {
        // A second answer to a login that already completed would overwrite the session of a
        // working conversation, or close it: the peer's fault is traced and dropped.
        QVTrace(QVSource_API, QVLevel_Error, "Error: LoginRes: socket %d already logged in, answer dropped",
                static_cast<int>(socket));
        return 0;
    }
    // Saved before UpdateConversIds overwrites the layer with the revision of the answer. The
    // fallback below needs to know which layer was asked for.
    const int oldLayer = c->IXOLayer;
    const SIB_LOGIN_RESRec& sib = res->SIB;
    CopyField(c->UserName, sib.UserName);
    ConversIds ids{};
    CopyConversIds(socket, &ids);
    ids.OSID = sib.OSID;
    ids.ServiceID = sib.ServiceID;
    ids.ClientID = sib.CID;
    ids.IXOLayer = static_cast<int>(sib.Revision);
    UpdateConversIds(c, ids);
    c->SystemDate = sib.SystemDate;
    c->SystemTime = sib.SystemTime;
    c->MarketRevision = sib.SoftwareRevision;
    c->QVID = sib.QVID;
    c->QVEnvironment = sib.Environment;
    // The line may close the conversation: the record is looked up again after it.
    QVTrace(QVSource_API, QVLevel_Normal, "Session ID: (BusinessServiceID, ClientServiceID, ClientID) (%lu, %lu, %lu)",
            ids.OSID, ids.ServiceID, ids.ClientID);
    c = LookUpConversDesc(socket);
    if (c == nullptr || c->IsDestroying) return 0;
    // This comes before the result is examined, because ServiceLoginHandler deals with refused
    // logins itself and the host must not hear of the lookup as an ordinary open.
    if (c->ByService) return ServiceLoginHandler(c, &sib);
    const long mapped = M30toIXO_LoginResult(sib.Result);
    if (mapped != 0) {
        // Falls back only from a layer above 1. The retry is registered as layer 1, so a second
        // refusal has oldLayer 1 and ends as a failed login instead of looping.
        if (oldLayer > 1 && sib.Result == SIB_LoginInvalVER) {
            ids.IXOLayer = 1;
            UpdateConversIds(c, ids);
            QVTrace(QVSource_API, QVLevel_Normal, "Invalid Revision: try Revision 1");
            // Done before TryIXO1Login empties the request lists. The record is looked up again,
            // as it may not survive this call.
            CompletePendingTransactions(socket);
            c = GetConversDesc(socket, nullptr, "LoginResHandler");
            if (c == nullptr) return 0;
            const long r = TryIXO1Login(c);
            // A positive result is the socket number: the new login is sent and its answer will
            // come through this function again, so the host is told nothing yet.
            if (r > 0) return 0;
            QVTrace(QVSource_API, QVLevel_Warning, "TryIXO1Login: failure %d", static_cast<int>(r));
            CallUserOpenProc(socket, r);
            return 0;
        }
        QVTrace(QVSource_API, QVLevel_Warning, "Login Response: Login Failed");
        CallUserOpenProc(socket, mapped);
        // The host has just been told of the failure and may have closed the conversation in its
        // callback; only one that is still registered is closed here.
        if (GetConversDesc(socket, nullptr, "LoginResHandler") != nullptr) _QVCloseConversation(static_cast<long>(socket));
        return 0;
    }
    // Set before the open callback runs, so a further answer to this login is dropped by the test
    // above.
    c->Completed = 1;
    // A revision above 2 is answered by a newer server: it speaks at least what layer 2 asked for.
    if (c->IXOLayer >= 2) {
        CallUserOpenProc(socket, 0);
        // Passed by socket number, since the callback just made may have removed the record.
        OpenConversFastTX(socket);
        return 0;
    }
    // A layer 1 login does not report the open here; it first subscribes to the server status and
    // then to the preferences. The record is looked up between the two requests, as the first may
    // end the conversation.
    StartSubscribe(MRK_SERVER_STATUS_ID, socket, c->send, c->recvN);
    c = GetConversDesc(socket, nullptr, "LoginResHandler");
    if (c != nullptr) StartSubscribe(MRK_PREFS_ID, socket, c->send, c->recvN);
    return 0;
}

// Returns the socket number for an ordinary open, 0 for a lookup by service and a negative code on
// failure. A login sent here is not yet a conversation the host can use: that is told by the open
// callback. firstHost and firstPort serve only the arguments saved for an open by service.
long QVOpenConversation2(const OpenArgs& a, const char* firstHost, unsigned short firstPort) {
    // An open from a callback of a running shutdown would outlive it, connected.
    if (!IsLibraryStarted() || IsShutdownRunning()) return QVInitError;
    // These checks come before anything is created, so a refused argument leaves nothing to undo.
    // Client numbers run from 1 to 65535.
    if (a.IPPort == 0) return QVInvalidIPPort;
    if (a.ClientID == 0 || a.ClientID > 65535) return QVInvalidCID;
    if (a.UserType == QVUserUnused) return QVInvalidUserType;
    const bool byService = !Empty(a.Service);
    const bool internalLink = a.UserType == kInternalLinkUserType;
    const char* zip = ContextText(a.Context, kAttrZip);
    const char* timeout = ContextText(a.Context, kAttrConnTimeout);
    // The proxy string that a lookup answer supplied wins over the one in the context. It is set
    // only while ServiceTxResponse makes the second connection.
    const char* proxy = CustomProxyString() != nullptr ? CustomProxyString() : ContextText(a.Context, kAttrProxy);
    const char* newPassword = ContextText(a.Context, kAttrNewPassword);
    // A lookup login does not carry the new password, so its length is not checked here. It stays
    // in the saved context and is checked when the real conversation is opened, which has no
    // service name.
    if (const long bad = CheckTexts(a, proxy, byService ? nullptr : newPassword); bad != 0) return bad;
    // Only the exact text "ZIP" asks for compression, and the lookup conversation is never
    // compressed.
    const bool compressed = !byService && zip != nullptr && std::strcmp(zip, "ZIP") == 0;
    long secs = timeout != nullptr ? std::atoi(timeout) : 0;
    // An absent, zero or non-numeric time-out falls back to the "-conntimeout" setting: with "0"
    // in the context and 10 in the setting, 10 is used.
    if (secs == 0) secs = OP_conntimeout.load();
    QVSetConnectionTimeOut(secs);
    // A lookup without a proxy string of its own uses this one.
    if (byService && proxy == nullptr) proxy = "VUN";
    if (proxy != nullptr) {
        QVTrace(QVSource_API, QVLevel_Normal, "Setting ProxyString to %s", proxy);
        GCSetNextProxyString(const_cast<char*>(proxy));
    }
    const GC_SERVICETYPEEnum stype = compressed ? GC_XOSPTCP : GC_OSPTCP;
    int ok = 0;
    qvtcp::TakeConnectFailure();  // a failure of an earlier connect is not this one's
    const unsigned long socket = CreaSocket(stype, a.IPAddress, a.IPPort, &ok);
    // Reset right after the connect, on success and failure alike, so the limit of this open does
    // not carry over to a later one.
    QVSetConnectionTimeOut(0);
    if (!ok) {
        TraceConnectFailure(a.IPAddress, a.IPPort);
        // The proxy string belongs to this open only.
        if (proxy != nullptr) GCSetNextProxyString(nullptr);
        return QVNoServer;
    }
    QVTrace(QVSource_API, QVLevel_Normal, "CreaChannel: >> %d %d %d %s <<", static_cast<int>(socket), 0, ok,
            byService ? a.Service : "(nil)");
    // One channel serves both directions at layer 2. It is kept as ChannelID in the record, which
    // is where TryIXO1Login finds it when it has to replace it.
    const unsigned long channel = CreaChannel(socket, GC_OSPTCP, GC_OSPNGSR, &ok);
    if (!ok) {
        QVTrace(QVSource_API, QVLevel_Warning, "QVOpenConversation: Channel creation failure");
        DistruggiSocket(socket, GC_OSPTCP);
        return QVNoServer;
    }
    GC_LOGIN_REQRec login{};
    login.SocketID = socket;
    login.ChannelID = channel;
    // Must agree with the IXOLayer stored in the record below, from which HandleLoginRes tells
    // whether a fallback is possible.
    login.SIB.Revision = 2;
    login.SIB.SoftwareRevision = LVMakeLVersion(3, 6, 5);
    login.SIB.UserType = internalLink ? SIB_LoginINTERNALLINK : IXOtoM30_UserType(a.UserType);
    login.SIB.CID = a.ClientID;
    login.SIB.Signature = a.ApplSignature;
    login.SIB.ReqID = a.ReqID;
    // Without a user name one is made from the client number: client 42 logs in as "QVApi-42".
    if (!Empty(a.UserName))
        CopyField(login.SIB.UserName, a.UserName);
    else
        std::snprintf(login.SIB.UserName, sizeof login.SIB.UserName, "QVApi-%lud", a.ClientID);
    if (!Empty(a.Password)) CopyField(login.SIB.Password, a.Password);
    // The extended request is needed only to change the password, and only on an ordinary open.
    const long sent = !byService && !Empty(newPassword) ? SendExtendedLogin(&login, newPassword) : SendLogin(&login);
    if (sent != 0) {
        // Nothing is registered for this attempt: what it opened is closed again.
        DistruggiChan(socket, channel, GC_OSPTCP);
        DistruggiSocket(socket, GC_OSPTCP);
        volatile char* p = login.SIB.Password;
        for (size_t i = 0; i < sizeof login.SIB.Password; i++) p[i] = 0;
        return QVInternalError;
    }
    if (GetConversDesc(socket, nullptr, "QVOpenConversation2") != nullptr) {
        // A socket number already in use by a conversation: the gateway's fault; that
        // conversation is left as it is.
        QVTrace(QVSource_API, QVLevel_Error, "QVOpenConversation: socket %d already in use", static_cast<int>(socket));
        volatile char* p = login.SIB.Password;
        for (size_t i = 0; i < sizeof login.SIB.Password; i++) p[i] = 0;
        return QVInternalError;
    }
    ConversDesc c{};
    c.SocketID = socket;
    c.Stype = GC_OSPTCP;
    std::memcpy(c.UserName, login.SIB.UserName, sizeof login.SIB.UserName);
    c.ClientID = a.ClientID;
    c.IXOLayer = 2;
    c.OpenProc = a.OpenResProc;
    c.BrokenProc = a.BrokenProc;
    // The last byte is left out and stays 0 from the initialisation, so the placeholder is a
    // terminated text.
    std::memset(c.AbiCode, '?', sizeof c.AbiCode - 1);
    c.ChannelID = channel;
    c.ReqID = a.ReqID;
    // A copy of the login, password included, kept for TryIXO1Login. It must be taken before the
    // local password is wiped just below.
    c.Req_Login = static_cast<SIB_LOGIN_REQRec*>(std::malloc(sizeof(SIB_LOGIN_REQRec)));
    if (c.Req_Login != nullptr) *c.Req_Login = login.SIB;
    volatile char* p = login.SIB.Password;
    for (size_t i = 0; i < sizeof login.SIB.Password; i++) p[i] = 0;
    c.ByService = byService ? 1 : 0;
    // Needed because the service is contacted only after the lookup is answered, when the host's
    // own arguments may no longer exist.
    if (byService) c.Psave = MakePSave(a, firstHost, firstPort);
    // HandleLoginRes finds the conversation by its socket number, so an answer can be used only
    // once this has run.
    AddConversDesc(&c, "QVOpenConversation2");
    if (!IsLibraryStarted() && LookUpConversDesc(socket) != nullptr) {
        // A trace line of this open shut the library down before the registry held the
        // conversation, which would outlive the shutdown, connected: it ends as the shutdown would
        // have ended it, its open callback hearing -16.
        DistruggiChan(socket, channel, GC_OSPTCP);
        DistruggiSocket(socket, GC_OSPTCP);
        if (LookUpConversDesc(socket) != nullptr) CompleteConversation(socket, QVConnectionClosed);
        // The host is answered what its open callback heard, not a conversation that is gone.
        return QVGenericError;
    }
    // The lookup's socket number is not given to the host; 0 only says that the lookup is under
    // way.
    return byService ? 0 : static_cast<long>(socket);
}

// Tries the host's own address first and then the spare ones in order, stopping at the first
// result that is not negative; 0 is the success of an open by service. Any negative result leads
// on to the next address, and the result of the last attempt made is returned.
long QVOpenConversationAttempt(const OpenArgs& args) {
    long r = QVOpenConversation2(args, args.IPAddress, args.IPPort);
    QVTrace(QVSource_API, r < 0 ? QVLevel_Warning : QVLevel_Normal, "Attempt opening conversation #%d: result: %d", 1,
            static_cast<int>(r));
    int attempt = 2;
    for (const auto& pair : kAttemptHosts) {
        if (r >= 0) break;
        const char* host = ContextText(args.Context, pair[0]);
        const char* port = ContextText(args.Context, pair[1]);
        // A pair without both parts is skipped but keeps its number: with only 121 and 122 set,
        // the trace shows attempts 1 and 3.
        if (host == nullptr || port == nullptr) {
            attempt++;
            continue;
        }
        OpenArgs next = args;
        next.IPAddress = host;
        // A port text that is no number becomes 0, which QVOpenConversation2 refuses as an invalid
        // port.
        next.IPPort = static_cast<unsigned short>(std::atoi(port));
        // The spare address is the one connected to, while the host's original address is passed
        // along for the saved arguments.
        r = QVOpenConversation2(next, args.IPAddress, args.IPPort);
        QVTrace(QVSource_API, r < 0 ? QVLevel_Warning : QVLevel_Normal, "Attempt opening conversation #%d: result: %d",
                attempt, static_cast<int>(r));
        attempt++;
    }
    return r;
}

extern "C" {

long QVOpenConversationExt(const char* IPAddress, unsigned short IPPort, QVUserTypeEnum UserType,
                           unsigned long ClientID, const char* UserName, const char* Password,
                           QVRevision* ApplRevision, unsigned long ApplSignature, QVOpenConversResProc OpenResProc,
                           QVNotifyBrokenProc BrokenProc, unsigned long ReqID, const char* Service,
                           QVContext Context) {
    // The password is never written to the trace, only whether one was given.
    QVFrameIn("--> %s(%s, %d, %d, %d, %s, %s, %d, %d, %x, %x, %lu, %s, %x)", "QVOpenConversationExt",
              QVTraceText(IPAddress), IPPort, static_cast<int>(UserType), static_cast<int>(ClientID),
              QVTraceText(UserName), Password != nullptr ? QV_PASSWORD_MASK : "(null)", Hex(ApplRevision),
              static_cast<int>(ApplSignature), HexFn(OpenResProc), HexFn(BrokenProc), ReqID, QVTraceText(Service),
              Hex(Context));
    const OpenArgs args{IPAddress, IPPort,      UserType, ClientID, UserName, Password, ApplRevision, ApplSignature,
                        OpenResProc, BrokenProc, ReqID,    Service,  Context};
    // The function object refers to args by reference, so it has to run before this call returns,
    // as its result is needed here. The service name decides which of the two ways of opening is
    // taken.
    const long rc = OnPump("QVOpenConversationExt", [&] {
        return static_cast<long>(static_cast<int>(isVoskConnectionAttempt(Service) ? VoskOpenConversation(args)
                                                                                   : QVOpenConversationAttempt(args)));
    });
    QVFrameOut("QVOpenConversationExt", rc);
    return rc;
}

// Ignores its arguments, connects nothing and calls no callback: a caller gets an error line in
// the trace and -39.
long QVOpenConversation(char*, unsigned short, QVUserTypeEnum, unsigned long, char*, char*, QVRevision*,
                        unsigned long, QVOpenConversResProc, QVOpenResStruct*, QVNotifyBrokenProc) {
    QVTrace(QVSource_API, QVLevel_Error,
            "QVOpenConversation() is superseded from QVApi 3.5.0 - Use QVOpenConversationExt()");
    return -39;
}

}  // extern "C"
