// Open by service: a lookup conversation to an access point asks where the named service is,
// then the real conversation is opened there and the lookup conversation closed. The host hears
// of the outcome once, through its open callback, and never of the lookup conversation itself.
#include <cstdlib>
#include <cstring>

#include "QVConversation.h"
#include "GCEngine.h"
#include "QVManagers.h"

// The transaction functions; the lookup cannot be sent in a build without them.
extern "C" {
__attribute__((weak)) long QVMakeTransactionID(long ConversationID, QVTransactionID* TransactionID);
__attribute__((weak)) long QVSendTransactionExt(long ConversationID, QVTransactionID* TransID,
                                                QVClassActionEnum Action, unsigned long ClassID,
                                                unsigned long KeyID, void* MarketObject,
                                                QVSendTransactionResProcExt ResProc, long ResClassRequired,
                                                QVMask MarketObjectMask, unsigned long ReqID);
}

namespace {

char gCustomProxy[kMaxProxyLen + 1];
bool gCustomProxySet = false;

long SendWithTransactions(unsigned long socket, VUN_JNV_NAMERec* request) {
    if (QVMakeTransactionID == nullptr || QVSendTransactionExt == nullptr) return QVInternalError;
    QVTransactionID tid{};
    const long made = QVMakeTransactionID(static_cast<long>(socket), &tid);
    if (made != 0) return made;
    return QVSendTransactionExt(static_cast<long>(socket), &tid, QVEntityADD, VUN_JNV_NAME_ID, 1, request,
                                ServiceTxResponse, 1, nullptr, 0);
}

QVLookupSender gSender = SendWithTransactions;

// Tells the host of a failed open by service and closes the lookup conversation.
void FailLookup(unsigned long socket, long result) {
    CallUserOpenProc(socket, result);
    if (GetConversDesc(socket, nullptr, "ServiceTxResponse") != nullptr) _QVCloseConversation(static_cast<long>(socket));
}

// A text field of an answer, which may lack its terminator: its length, or -1 when it fills the field.
template <size_t N>
long FieldLen(const char (&field)[N]) {
    const size_t n = strnlen(field, N);
    return n < N ? static_cast<long>(n) : -1;
}

template <size_t N>
bool FieldIs(const char (&field)[N], const char* text) {
    const long n = FieldLen(field);
    return n >= 0 && std::strcmp(field, text) == 0;
}

}  // namespace

const char* CustomProxyString() { return gCustomProxySet ? gCustomProxy : nullptr; }

void QVSetLookupSender(QVLookupSender sender) { gSender = sender != nullptr ? sender : SendWithTransactions; }

long SendServiceTransaction(unsigned long socket) {
    ConversDesc* c = GetConversDesc(socket, nullptr, "SendServiceTransaction");
    if (c == nullptr || c->Psave == nullptr) return QVInvalidConvIdError;
    // Large records: kept off the stack of the host's loop.
    auto* req = static_cast<VUN_JNV_NAMERec*>(std::calloc(1, sizeof(VUN_JNV_NAMERec)));
    if (req == nullptr) return QVMemoryFullError;
    std::strcpy(req->Protocol, "ZUB");
    std::strcpy(req->ClassOfService, "ACCESS_POINT");
    if (c->Psave->Service != nullptr) std::strncpy(req->TypeOfService, c->Psave->Service, kMaxServiceLen);
    const long r = gSender(socket, req);
    std::free(req);
    return r;
}

long ServiceLoginHandler(ConversDesc* convers, const SIB_LOGIN_RESRec* loginRes) {
    const unsigned long socket = convers->SocketID;
    if (loginRes->Result != SIB_LoginOK) {
        QVTrace(QVSource_API, QVLevel_Warning, "Service Login Response: Login Failed %d",
                static_cast<int>(loginRes->Result));
        FailLookup(socket, M30toIXO_LoginResult(loginRes->Result));
        return 0;
    }
    convers->Completed = 1;
    const long r = SendServiceTransaction(socket);
    if (r != 0) {
        QVTrace(QVSource_API, QVLevel_Warning, "Service Transaction Send Failure %d", static_cast<int>(r));
        FailLookup(socket, r);
    }
    return 0;
}

long ConnectByService(ParamSave* PSave) {
    QVTrace(QVSource_API, QVLevel_Normal, "Connection to Service %s,%d ReqID:%lu: Attempt", QVTraceText(PSave->IPAddress),
            static_cast<int>(PSave->IPPort), PSave->ReqID);
    const OpenArgs args{PSave->IPAddress, PSave->IPPort,      PSave->UserType,    PSave->ClientID,
                        PSave->UserName,  PSave->Password,    &PSave->ApplRevision, PSave->ApplSignature,
                        PSave->OpenResProc, PSave->BrokenProc, PSave->ReqID,       nullptr,
                        PSave->Context};
    return QVOpenConversation2(args, PSave->IPAddress, PSave->IPPort);
}

void ServiceTxResponse(long ConvID, unsigned long, QVSendTransactionResStruct* result) {
    const auto socket = static_cast<unsigned long>(ConvID);
    ConversDesc* c = GetConversDesc(socket, nullptr, "ServiceTxResponse");
    if (c == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Error: LoginRes: TransactionResProc not found %d", static_cast<int>(ConvID));
        return;
    }
    if (!c->ByService || c->Psave == nullptr || result == nullptr || result->ResultClassID != VUN_JNV_NAME_ID ||
        result->ResultObject == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "BY-SERVICE Request failed. Are you sure to point a VUN/TESK?");
        FailLookup(socket, QVInternalError);
        return;
    }
    const auto* ans = static_cast<const VUN_JNV_NAMERec*>(result->ResultObject);
    const char* service = c->Psave->Service != nullptr ? c->Psave->Service : "";
    if (!FieldIs(ans->Protocol, "ZUB") || !FieldIs(ans->ClassOfService, "ACCESS_POINT") ||
        !FieldIs(ans->TypeOfService, service)) {
        QVTrace(QVSource_API, QVLevel_Warning, "ServiceTxResponse Service Not Found");
        FailLookup(socket, QVUnresolvedService);
        return;
    }
    // The address answered is checked as the host's own would be: a host of 1 to 64 characters,
    // a port of 1 to 65535, a proxy string that fits its field.
    const long infoLen = FieldLen(ans->Info);
    const char* bar = infoLen > 0 ? static_cast<const char*>(std::memchr(ans->Info, '|', infoLen)) : nullptr;
    const long hostLen = bar != nullptr ? bar - ans->Info : 0;
    const long port = bar != nullptr && bar[1] != '\0' ? std::atol(bar + 1) : 0;
    const long proxyLen = FieldLen(ans->ServiceName);
    if (hostLen <= 0 || hostLen > static_cast<long>(kMaxHostLen) || port <= 0 || port > 65535 || proxyLen < 0 ||
        proxyLen > static_cast<long>(kMaxProxyLen)) {
        QVTrace(QVSource_API, QVLevel_Warning, "ServiceTxResponse Service Not Found");
        FailLookup(socket, QVInternalError);
        return;
    }
    char* host = static_cast<char*>(std::malloc(hostLen + 1));
    if (host == nullptr) {
        FailLookup(socket, QVMemoryFullError);
        return;
    }
    std::memcpy(host, ans->Info, hostLen);
    host[hostLen] = '\0';
    // The saved arguments leave the lookup record: the reconnect's requests may end the lookup
    // conversation, and with it whatever the record still owns, while they are being read.
    ParamSave* ps = c->Psave;
    c->Psave = nullptr;
    std::free(ps->IPAddress);
    ps->IPAddress = host;
    ps->IPPort = static_cast<unsigned short>(port);
    std::free(ps->Service);
    ps->Service = nullptr;
    std::memcpy(gCustomProxy, ans->ServiceName, proxyLen);
    gCustomProxy[proxyLen] = '\0';
    gCustomProxySet = true;
    const long r = ConnectByService(ps);
    gCustomProxySet = false;
    std::memset(gCustomProxy, 0, sizeof gCustomProxy);
    ReleasePSave(ps);
    if (r >= 0) {
        // The real conversation reports the open now; the lookup ends silently.
        c = GetConversDesc(socket, nullptr, "ServiceTxResponse");
        if (c != nullptr) c->OpenProc = nullptr;
        _QVCloseConversation(static_cast<long>(socket));
        return;
    }
    QVTrace(QVSource_API, QVLevel_Warning,
            "ServiceTxResponse: Service connection failure at loaded address. result %d", static_cast<int>(r));
    FailLookup(socket, QVNoServer);
}
