// Conversations inside the library: the socket, channel and login requests to the gateway module,
// the open of one conversation, the open by service and the end of a conversation.
#ifndef QVAPI_QVCONVERSATION_H
#define QVAPI_QVCONVERSATION_H

#include "QVApiInternal.h"
#include "QVRegistry.h"
#include "vunrt.h"

// The longest texts the fixed fields of the requests hold.
inline constexpr size_t kMaxHostLen = 64;
inline constexpr size_t kMaxUserLen = 32;
inline constexpr size_t kMaxPasswordLen = 32;
inline constexpr size_t kMaxServiceLen = 64;
inline constexpr size_t kMaxProxyLen = 64;
// The user type that marks an internal link.
inline constexpr long kInternalLinkUserType = 1212;

// Requests to the gateway module; *ok is 1 when the gateway accepted.
unsigned long CreaSocket(GC_SERVICETYPEEnum Protocol, const char* host, unsigned short port, int* ok);
unsigned long CreaChannel(unsigned long SocketID, GC_SERVICETYPEEnum Protocol, GC_CHANNELTYPEEnum tipo, int* ok);
long DistruggiSocket(unsigned long socketID, GC_SERVICETYPEEnum ServiceType);
long DistruggiChan(unsigned long socketID, unsigned long channelID, GC_SERVICETYPEEnum ServiceType);
void SetGatewayVersion(unsigned long revision);
long SendExtendedLogin(const GC_LOGIN_REQRec* login, const char* NewPassword);
long TryIXO1Login(ConversDesc* convers);
long StartSubscribe(long EntityID, unsigned long socket, unsigned long send, unsigned long recv);
// Gives result to the open callback once; afterwards the record may be gone (look it up again).
void CallUserOpenProc(unsigned long socket, long result);
// Calls the broken callback, when there is one to call, and then answers true: a shutdown the
// host asks for from then on waits until the caller has called LeaveBrokenCallback.
bool TracedCallBrokenProc(unsigned long socket, QVBrokenTypeEnum btype);

// The arguments of one open.
struct OpenArgs {
    const char* IPAddress;
    unsigned short IPPort;
    long UserType;
    unsigned long ClientID;
    const char* UserName;
    const char* Password;
    const QVRevision* ApplRevision;
    unsigned long ApplSignature;
    QVOpenConversResProc OpenResProc;
    QVNotifyBrokenProc BrokenProc;
    unsigned long ReqID;
    const char* Service;
    QVContext Context;
};

long QVOpenConversationAttempt(const OpenArgs& args);
long QVOpenConversation2(const OpenArgs& args, const char* firstHost, unsigned short firstPort);

// The bodies of the login-answer, socket and market-information handlers.
long HandleLoginRes(void* entity, LTUD* param2);
// A GC_SOCKET deletion (the socket gone) or a GC_CHANNEL one (entityID says which).
long HandleSocket(EntityAction eAction, long entityID, void* entity);
long HandleMarketInfo(EntityAction eAction, long entityID, void* entity, long keyID, LTUD* param2);
// Tells each pending transaction of the conversation that it closed (status 5, reason -1).
void CompletePendingTransactions(unsigned long socket);
// The closed result of one pending transaction, to the host.
void ReportTransactionClosed(unsigned long socket, const TransDesc& t);

// Open by service.
long ServiceLoginHandler(ConversDesc* convers, const SIB_LOGIN_RESRec* loginRes);
long SendServiceTransaction(unsigned long socket);
void ServiceTxResponse(long ConvID, unsigned long ReqID, QVSendTransactionResStruct* result);
long ConnectByService(ParamSave* PSave);
// The proxy string of the reconnect of an open by service (null otherwise).
const char* CustomProxyString();

// Test seam: what sends the lookup transaction of an open by service. By default the public
// transaction functions; null restores them.
using QVLookupSender = long (*)(unsigned long socket, VUN_JNV_NAMERec* request);
void QVSetLookupSender(QVLookupSender sender);

#endif
