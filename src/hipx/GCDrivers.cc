// The protocol-driver table, the list of services (one loaded transport protocol per gateway
// service type), and the send layer through which every send, open and close of the engine goes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "GCInternal.h"
#include "DTOSPTCP.h"
#include "QVDT.h"

// Keeps the installed protocol drivers in one table and the loaded transport protocols in one
// list, and sends engine calls through them. A send carries a protocol number, which the list
// turns into a service type and the table into a driver; opens and closes carry the service type
// themselves. GCStartNet must have run, since the sends, opens and closes test GCNetStarted and
// fail with -1 without it. Class actions first pass an access check, while the socket and
// timestamp being handled are published in shared globals. The rest is PDU building, subscribe-key
// patching and a reusable buffer.
long LastGAccessErrCode = 0;

namespace {

constexpr int kNumDrivers = 8;
// Indexed by the driver's ServiceType; the pointers are kept as given, so a driver record must
// outlive its entry here.
GCDrvrPtr VD[kNumDrivers] = {};
// Holds a ServicesRec for each loaded protocol, at most one per service type because AddProtocol
// looks for an existing entry first.
DTLPtr _LServices = nullptr;
int GCNetStarted = 0;
InstallAnothProtocolPtr _gcanothproto = nullptr;
int _ForceSmartAccessRetCode3 = 0;

// Zero and null mean that no class action is being checked or sent; GetCurrentSocketID and
// GetCurrentTS hand these out.
long CurrentSocketID = 0;
long* CurrentTS = nullptr;
// Zero until MakeClassActionSubscribeKeyOfs has measured the header once.
long SubscribeKeyOfs = 0;

void* BigBuffer = nullptr;
int BigBufferSize = 0;

constexpr DTDWORD kFlowLevel = 2;

// An unknown protocol gives service type -1, which GCGetDRVR rejects, so the result is null rather
// than a read outside the table.
GCDrvrPtr DriverOfProtocol(long Protocol) { return GCGetDRVR(GCGetServiceType(Protocol)); }

// Holds CurrentSocketID and CurrentTS for the span of one class-action send or access check.
struct CurrentSend {
    CurrentSend(long ConnID, long* TS) {
        // The low 16 bits are the socket; a channel number may sit above them, so 0x30005 is
        // published as socket 5.
        CurrentSocketID = ConnID & 0xFFFF;
        CurrentTS = TS;
    }
    ~CurrentSend() { Reset(); }
    // Clears the values and does not restore earlier ones, so an inner CurrentSend would leave an
    // outer one without its values when it ends.
    static void Reset() {
        CurrentSocketID = 0;
        CurrentTS = nullptr;
    }
};

// The access check of a class action for the user of the connection, who learns the key and
// filter of what is being sent.
long CheckClassActionAccess(long Protocol, long ConnID, long EntityID, void* Entity, long* TS,
                            unsigned long SubscribeKey, FHandle Filter) {
    GCUSERDESCPtr user = hipx::UserOfConn(Protocol, ConnID, nullptr);
    // The key and filter are stored before the check so that the access hook can read them from
    // the user. A null user is still passed on: GCCheckAccess then answers 1 if no access hook is
    // bound or Entity is null, and otherwise 0.
    if (user != nullptr) {
        user->SubscribeKey = SubscribeKey;
        user->Filter = Filter;
    }
    CurrentSend current(ConnID, TS);
    return GCCheckAccess(GA_Read, user, EntityID, Entity);
}

}  // namespace

// A second driver with the same ServiceType replaces the first. Types outside 0 to 7 are refused
// with -1, as is a null driver.
int InstallLowLevelProtocol(GCDrvrPtr drv) {
    if (drv == nullptr || drv->ServiceType < 0 || drv->ServiceType >= kNumDrivers) return -1;
    VD[drv->ServiceType] = drv;
    return 0;
}

GCDrvrPtr GCGetDRVR(int type) {
    if (type < 0 || type >= kNumDrivers) return nullptr;
    GCDrvrPtr d = VD[type];
    // The type is compared again because the driver record belongs to its installer and its
    // ServiceType may have changed since it was put in this slot.
    return d != nullptr && d->ServiceType == type ? d : nullptr;
}

// Runs over the driver table, not the service list, so drivers whose protocol was not loaded are
// called too.
void CallAllDrvrs(long moduleID, long step) {
    for (int i = 0; i < kNumDrivers; i++)
        if (VD[i] != nullptr && VD[i]->InitProc != nullptr) VD[i]->InitProc(moduleID, step);
}

// On a miss node is set to null, so a caller can pass it without clearing it first. The returned
// record lives in the list entry and is valid only until that entry is deleted.
ServicesPtr GCFindProtocol(int SType, DTLPtr* node) {
    for (DTLPtr e = _LServices; e != nullptr; e = e->NextList) {
        auto* s = static_cast<ServicesPtr>(e->Data);
        if (s->SS.SType == SType) {
            if (node != nullptr) *node = e;
            return s;
        }
    }
    if (node != nullptr) *node = nullptr;
    return nullptr;
}

ServicesPtr GCFindProtocolByID(long protocol, DTLPtr* node) {
    for (DTLPtr e = _LServices; e != nullptr; e = e->NextList) {
        auto* s = static_cast<ServicesPtr>(e->Data);
        if (s->GCProtocol == protocol) {
            if (node != nullptr) *node = e;
            return s;
        }
    }
    if (node != nullptr) *node = nullptr;
    return nullptr;
}

// Calling it again for a loaded type returns the existing entry and loads nothing. A new protocol
// is loaded, initialised and opened in that order, and joins the list only after the three steps
// succeed.
ServicesPtr AddProtocol(int SType) {
    if (ServicesPtr s = GCFindProtocol(SType, nullptr)) return s;
    DTDWORD prot = 0, service = 0;
    if (GCDrvrPtr d = GCGetDRVR(SType); d != nullptr && d->LoadProcol != nullptr)
        d->LoadProcol(static_cast<GC_SERVICETYPEEnum>(SType), &prot, &service);
    // A negative handle is a loader's way of saying none, as is 0.
    if (prot <= 0) return nullptr;
    // Each failure undoes just the steps already done: a failed init only unloads, a failed open
    // shuts down and then unloads.
    if (DTInitProtocol(prot, service) != 0) {
        DTUnloadProtocol(prot);
        return nullptr;
    }
    if (DTOpenProtocol(prot) != 0) {
        DTShutDownProtocol(prot);
        DTUnloadProtocol(prot);
        return nullptr;
    }
    ServicesRec rec{};
    rec.SS.SType = static_cast<GC_SERVICETYPEEnum>(SType);
    rec.GCProtocol = prot;
    rec.GCService = -1;
    DTLPtr e = DTAppendList(&_LServices, &rec, sizeof rec, 0);
    hipx::NoteRoadChanged();  // the service type of a protocol number
    return e != nullptr ? static_cast<ServicesPtr>(e->Data) : nullptr;
}

ServicesPtr GCAddProtocol(int SType) { return AddProtocol(SType); }

long RemoveProtocol(int SType) {
    DTLPtr node = nullptr;
    ServicesPtr s = GCFindProtocol(SType, &node);
    if (s == nullptr) return -1;
    // The service and protocol number are copied out first, because s points into the list entry
    // and stopping the listener may delete that entry.
    GC_SERVICESRec ss = s->SS;
    const DTDWORD prot = s->GCProtocol;
    // Needs GCNetStarted still set, otherwise GCDisableConnections returns -1 without calling the
    // driver.
    GCDisableConnections(&ss, 0);
    // The listener's stop may have run code that changed the list: find the entry again.
    if (GCFindProtocolByID(prot, &node) == nullptr) return 0;
    // Takes the steps of AddProtocol in reverse: close, shut down, unload, then drop the list
    // entry.
    DTCloseProtocol(prot);
    DTShutDownProtocol(prot);
    DTUnloadProtocol(prot);
    DTDelElemList(&_LServices, node, nullptr);
    hipx::NoteRoadChanged();
    return 0;
}

void RemoveAllProtocols(void) {
    while (_LServices != nullptr) {
        auto* s = static_cast<ServicesPtr>(_LServices->Data);
        const DTLPtr first = _LServices;
        // If the removal failed or left the same head entry in place, the entry is deleted
        // directly, so each pass shortens the list and the loop ends.
        if (RemoveProtocol(s->SS.SType) != 0 || _LServices == first) DTDelElemList(&_LServices, first, nullptr);
    }
    hipx::NoteRoadChanged();
}

// The hook must be set before GCStartNet, which is where it is called, with 1; a null hook is
// skipped.
void GCSetInstallAnothProto(InstallAnothProtocolPtr f) { _gcanothproto = f; }
InstallAnothProtocolPtr GCGetInstallAnothProto(void) { return _gcanothproto; }

long GCStartNet(void) {
    if (GCNetStarted) return -1;
    if (DTInit() < 0) return -1;
    // The results are not tested: a type without a driver or with a failing loader is left out and
    // the net still starts.
    for (int type : {GC_OSPTCP, GC_OSPX25, GC_MKTTCP}) AddProtocol(type);
    if (_gcanothproto != nullptr) _gcanothproto(1);
    GCNetStarted = 1;
    hipx::OpenHandOver();
    DTSetPassProc(hipx::RunHandedAnswers);
    return 0;
}

long GCStopNet(void) {
    if (!GCNetStarted) return -1;
    // Must come before GCNetStarted is cleared, because stopping the listeners goes through
    // GCDisableConnections, which tests that flag.
    RemoveAllProtocols();
    GCNetStarted = 0;
    // The pass procedure is taken away before the handed answers are dropped, so a pass cannot run
    // answers that are being discarded.
    DTSetPassProc(nullptr);
    hipx::DropHandedAnswers();
    DTShutDown();
    hipx::ForgetForgottenQueries();
    hipx::FreeRemovedUsers();
    return 0;
}

long GCGetProtID(int SType) {
    ServicesPtr s = GCFindProtocol(SType, nullptr);
    return s != nullptr ? s->GCProtocol : -1;
}

GC_SERVICETYPEEnum GCGetServiceType(long protocol) {
    ServicesPtr s = GCFindProtocolByID(protocol, nullptr);
    return s != nullptr ? s->SS.SType : static_cast<GC_SERVICETYPEEnum>(-1);
}

GC_CHANNELTYPEEnum GCGetConnType(long protocol, long conn) {
    const DTDWORD mode = DTGetConnectionMode(protocol, conn);
    if (mode < 0) return static_cast<GC_CHANNELTYPEEnum>(-1);
    // The bits are tested in a fixed order and the first match wins, so a mode with both
    // GC_MODE_NGSR and GC_MODE_GSEND set is reported as GC_OSPNGSR.
    if (mode & GC_MODE_NGSR) return GC_OSPNGSR;
    if (mode & GC_MODE_GSEND) return GC_OSPGSEND;
    if (mode & GC_MODE_NGSEND) return GC_OSPNGSEND;
    if (mode & GC_MODE_GRECV) return GC_OSPGRECV;
    if (mode & GC_MODE_NGRECV) return GC_OSPNGRECV;
    return static_cast<GC_CHANNELTYPEEnum>(-1);
}

long GCInstallMsgHandler(long ClassID, MangMsgProcPtr proc) {
    SkeletonPtr sk = GCSkeleton();
    ObjPtr obj = sk != nullptr ? SKFindObj(sk, nullptr, ClassID) : nullptr;
    if (obj == nullptr) return -1;
    // The handler travels in the class's user-data word: a held word, given back when replaced.
    const LTUD previous = obj->UPD;
    // The new word is in place before the old one is released, so the class does not point at a
    // released word in between.
    obj->UPD = MLHoldPointer(reinterpret_cast<const void*>(proc));
    MLReleaseWord(previous);
    return 0;
}

namespace hipx {
char* ReceivedMsg = nullptr;
unsigned long ReceivedMsgLen = 0;
}  // namespace hipx

void GCSetNetMsg(char* msg) { hipx::ReceivedMsg = msg; }
char* GCNetMsg(void) { return hipx::ReceivedMsg; }
void GCSetNetMsgLen(unsigned long len) { hipx::ReceivedMsgLen = len; }
unsigned long GCNetMsgLen(void) { return hipx::ReceivedMsgLen; }
long GetCurrentSocketID(void) { return CurrentSocketID; }
long* GetCurrentTS(void) { return CurrentTS; }

long GCEnableConnections(GC_SERVICESPtr SS) {
    GCDrvrPtr d = GCNetStarted && SS != nullptr ? GCGetDRVR(SS->SType) : nullptr;
    const long rc = d != nullptr && d->EnableConn != nullptr ? d->EnableConn(SS) : -1;
    // Runs only after a listener really started; a missing driver gives -1 and skips it.
    if (rc == 0) hipx::WarnUncheckedLogins();
    return rc;
}

long GCDisableConnections(GC_SERVICESPtr SS, long Reset) {
    GCDrvrPtr d = GCNetStarted && SS != nullptr ? GCGetDRVR(SS->SType) : nullptr;
    return d != nullptr && d->DisableConn != nullptr ? d->DisableConn(SS, Reset) : -1;
}

long GCOpenConnection(GC_SOCKETPtr SKT) {
    if (!GCNetStarted || SKT == nullptr) return -1;
    // A compressed client connection is opened by the plain OSP driver.
    GCDrvrPtr d = GCGetDRVR(SKT->SType == GC_XOSPTCP ? GC_OSPTCP : SKT->SType);
    return d != nullptr && d->OpenConn != nullptr ? d->OpenConn(SKT) : -1;
}

long GCCloseConnection(GC_SOCKETPtr SKT) {
    GCDrvrPtr d = GCNetStarted && SKT != nullptr ? GCGetDRVR(SKT->SType) : nullptr;
    return d != nullptr && d->CloseConn != nullptr ? d->CloseConn(SKT) : -1;
}

long GCOpenChannel(GC_CHANNELPtr CH) {
    GCDrvrPtr d = GCNetStarted && CH != nullptr ? GCGetDRVR(CH->SType) : nullptr;
    return d != nullptr && d->OpenCh != nullptr ? d->OpenCh(CH) : -1;
}

long GCCloseChannel(GC_CHANNELPtr CH) {
    GCDrvrPtr d = GCNetStarted && CH != nullptr ? GCGetDRVR(CH->SType) : nullptr;
    return d != nullptr && d->CloseCh != nullptr ? d->CloseCh(CH) : -1;
}

long GCSendEntity(long Protocol, long ConnID, long EntityID, void* Entity, long Now) {
    GCDrvrPtr d = GCNetStarted ? DriverOfProtocol(Protocol) : nullptr;
    if (d == nullptr || d->SendEntity == nullptr) return -1;
    // Whatever the driver returns is passed back unchanged; a non-zero value is also traced as a
    // failure.
    const long rc = d->SendEntity(Protocol, ConnID, EntityID, Entity, Now);
    if (rc != 0) hipx::Trace(TFEWarning, "GCSendEntity %d,%d FAIL", static_cast<int>(Protocol), static_cast<int>(ConnID));
    return rc;
}

long GCSendHeadBody(DTDWORD Protocol, long ConnID, unsigned long HeadEntityID, void* HeadEntity,
                    unsigned long BodyEntityID, void* BodyEntity) {
    GCDrvrPtr d = GCNetStarted ? DriverOfProtocol(Protocol) : nullptr;
    if (d == nullptr || d->SendHeadBody == nullptr) return -1;
    const long rc = d->SendHeadBody(Protocol, ConnID, HeadEntityID, HeadEntity, BodyEntityID, BodyEntity);
    if (rc != 0)
        DTFC(kFlowLevel, Protocol, ConnID, "SEND: SEND HEAD BODY HeadClass=%ld BodyClass=%ld RET=%ld",
             static_cast<long>(HeadEntityID), static_cast<long>(BodyEntityID), rc);
    return rc;
}

long GCSendTransaction(long Protocol, long ConnID, void* Entity) {
    GCDrvrPtr d = GCNetStarted ? DriverOfProtocol(Protocol) : nullptr;
    // Entity must not be null because the failure trace below reads ClassID from it.
    if (d == nullptr || d->SendTransaction == nullptr || Entity == nullptr) return -1;
    const long rc = d->SendTransaction(Protocol, ConnID, Entity);
    if (rc != 0)
        DTFC(kFlowLevel, Protocol, ConnID, "SEND: SIB_CLASS_TRANS_REQ_ID Class=%ld RET=%ld",
             static_cast<long>(static_cast<SIB_CLASS_TRANS_REQPtr>(Entity)->ClassID), rc);
    return rc;
}

long GCSendExtTransaction(long Protocol, long ConnID, void* Entity) {
    GCDrvrPtr d = GCNetStarted ? DriverOfProtocol(Protocol) : nullptr;
    if (d == nullptr || d->SendExtTransaction == nullptr || Entity == nullptr) return -1;
    const long rc = d->SendExtTransaction(Protocol, ConnID, Entity);
    // A direct send runs on a host thread and has traced its failure in the engine's file; the
    // flow trace would read connection state that the pump owns.
    const long classID = static_cast<long>(static_cast<SIB_EXT_CLASS_TRANS_REQPtr>(Entity)->ClassID);
    if (rc != 0 && !DTGetSend_xQVAPI(classID))
        DTFC(kFlowLevel, Protocol, ConnID, "SEND: SIB_EXT_CLASS_TRANS_REQ_ID Class=%ld RET=%ld", classID, rc);
    return rc;
}

long GCSendActionEntity(long Protocol, long ConnID, EntityAction EA, long ModuleID, long EntityID, void* Entity,
                        long KeyID, long* TS, unsigned long SubscribeKey, void*, unsigned long ProtocolVer,
                        unsigned long ClassVER, unsigned char* SubMask, FHandle Filter, unsigned long Flags,
                        SendType typeofsend) {
    if (!GCNetStarted) return -1;
    // A refused access returns 1, apart from the -1 used for a stopped net or a missing driver.
    // GCSendPDU returns 0 in the same case.
    if (CheckClassActionAccess(Protocol, ConnID, EntityID, Entity, TS, SubscribeKey, Filter) < 1) return 1;
    GCDrvrPtr d = DriverOfProtocol(Protocol);
    if (d == nullptr) return -1;
    // The access check has already cleared its own values on return, so they are set again here
    // for the driver call and cleared on leaving.
    CurrentSend current(ConnID, TS);
    long rc = -1;
    // Version 1 ignores Flags. Otherwise bit 1 is tested before bit 2, so Flags of 3 takes the
    // masked send and not the masked incremental one. A driver without the chosen procedure leaves
    // rc at -1.
    if (ProtocolVer == 1) {
        if (d->SendActionEntity) rc = d->SendActionEntity(Protocol, ConnID, EA, ModuleID, EntityID, Entity, KeyID, TS, SubMask);
    } else if (Flags & 1) {
        if (d->SendExtMaskedActionEntity)
            rc = d->SendExtMaskedActionEntity(Protocol, ConnID, EA, ModuleID, EntityID, Entity, KeyID, TS, ClassVER,
                                              SubscribeKey, SubMask);
    } else if (Flags & 2) {
        if (d->SendMaskedIncActionEntity)
            rc = d->SendMaskedIncActionEntity(Protocol, ConnID, EA, ModuleID, EntityID, Entity, KeyID, TS, ClassVER,
                                              SubscribeKey, SubMask, typeofsend);
    } else if (d->SendExtActionEntity) {
        rc = d->SendExtActionEntity(Protocol, ConnID, EA, ModuleID, EntityID, Entity, KeyID, TS, ClassVER,
                                    SubscribeKey, SubMask);
    }
    if (rc != 0)
        DTFC(kFlowLevel, Protocol, ConnID,
             ProtocolVer == 1 ? "SEND: SIB_CLASS_ACTION_ID Class=%ld ClassVer=%ld SubsKey=%ld RET=%ld"
                              : "SEND: SIB_EXT_CLASS_ACTION_ID Class=%ld ClassVer=%ld SubsKey=%ld RET=%ld",
             EntityID, static_cast<long>(ClassVER), static_cast<long>(SubscribeKey), rc);
    return rc;
}

long GCSendPDU(long ModuleID, EntityAction EA, long KeyID, long* TS, DTDWORD Protocol, long ConnID, long EntityID,
               void* Entity, char* PDU, unsigned long* LenPDU, unsigned long SubscribeKey, void* UPD,
               unsigned long ProtocolVer, unsigned long ClassVER, unsigned char* SubMask, FHandle Filter,
               unsigned long Flags) {
    if (!GCNetStarted || LenPDU == nullptr) return -1;
    const long access = CheckClassActionAccess(Protocol, ConnID, EntityID, Entity, TS, SubscribeKey, Filter);
    // Stored for each check made here, successes included, so the value is the last access answer
    // and not only an error.
    LastGAccessErrCode = access;
    if (access < 1) return 0;
    std::vector<char> shared;
    unsigned long sharedLen = 0;
    if (access == 3) {
        // A per-user message: the builder reuses its buffer, so the shared message is kept aside
        // when the caller asked for it back.
        if (_ForceSmartAccessRetCode3 && PDU != nullptr) {
            shared.assign(PDU, PDU + *LenPDU);
            sharedLen = *LenPDU;
        }
        *LenPDU = 0;
        PDU = GCMakeActionEntityPDU(ModuleID, EA, EntityID, Entity, KeyID, TS, LenPDU, ProtocolVer, ClassVER,
                                    SubscribeKey, SubMask, Flags);
        if (PDU == nullptr) return -1;
    }
    (void)UPD;
    GCDrvrPtr d = DriverOfProtocol(Protocol);
    if (d == nullptr || d->SendPDU == nullptr || PDU == nullptr) return -1;
    // Only version 2 has the key written into the finished message, which lets one built PDU go to
    // several subscribers with different keys.
    if (ProtocolVer == 2 && GCSetClassActionSubscribeKey(PDU, *LenPDU, SubscribeKey) != 0) return -1;
    const long rc = d->SendPDU(Protocol, ConnID, PDU, *LenPDU);
    if (!shared.empty()) {
        std::memcpy(PDU, shared.data(), shared.size());
        *LenPDU = sharedLen;
    }
    if (rc != 0)
        DTFC(kFlowLevel, Protocol, ConnID,
             ProtocolVer == 1 ? "SENDPDU: SIB_CLASS_ACTION_ID Class=%ld ClassVer=%ld SubsKey=%ld RET=%ld"
                              : "SENDPDU: SIB_EXT_CLASS_ACTION_ID Class=%ld ClassVer=%ld SubsKey=%ld RET=%ld",
             EntityID, static_cast<long>(ClassVER), static_cast<long>(SubscribeKey), rc);
    return rc;
}

// Does not change the access answer: it only makes GCSendPDU set the caller's message aside when
// the answer is 3.
void ForceSmartAccessRetCode3(int on) { _ForceSmartAccessRetCode3 = on; }

char* GCMakeActionEntityPDU(long ModuleID, EntityAction EA, long EntityID, void* Entity, long KeyID, long* TS,
                            unsigned long* LenMsg, unsigned long ProtocolVer, unsigned long ClassVER,
                            unsigned long SubscribeKey, unsigned char* SubMask, unsigned long Flags) {
    // Uses the GC_OSPTCP driver whatever protocol the message will travel on, so building needs
    // that driver installed. Null is returned if it, or the builder for the chosen form, is
    // absent.
    GCDrvrPtr d = GCNetStarted ? GCGetDRVR(GC_OSPTCP) : nullptr;
    if (d == nullptr) return nullptr;
    if (ProtocolVer == 1)
        return d->MakeActionEntityPDU ? d->MakeActionEntityPDU(EA, ModuleID, EntityID, Entity, KeyID, TS, LenMsg, SubMask)
                                      : nullptr;
    GCMakeExtActionEntityPDUProcPtr make = (Flags & 1)   ? d->MakeExtMaskedActionEntityPDU
                                           : (Flags & 2) ? d->MakeMaskedIncActionEntityPDU
                                                         : d->MakeExtActionEntityPDU;
    return make ? make(EA, ModuleID, EntityID, Entity, KeyID, TS, LenMsg, ClassVER, SubscribeKey, SubMask) : nullptr;
}

long MakeClassActionSubscribeKeyOfs(void) {
    // Only a measured offset is cached. The fallback of 28 is not, so a call made before the
    // dictionary is set does not stop a later one from measuring.
    if (SubscribeKeyOfs != 0) return SubscribeKeyOfs;
    // The key is the last word of the extended header: its offset is the header's length
    // (with the type id) less one word.
    SIB_EXT_CLASS_ACTIONRec zero{};
    char scratch[1024];
    // Goes in as the room in scratch and comes back as the encoded length; a length of 32 gives
    // offset 28.
    long len = sizeof scratch;
    SkeletonPtr sk = GCSkeleton();
    if (sk != nullptr && SKxMsg2NetBuff(sk, nullptr, SIB_EXT_CLASS_ACTION_ID, &zero, scratch, &len, 1) == 0 && len >= 4)
        SubscribeKeyOfs = len - 4;
    return SubscribeKeyOfs != 0 ? SubscribeKeyOfs : 28;
}

long GCSetClassActionSubscribeKey(char* PDU, unsigned long LenPDU, unsigned long SubscribeKey) {
    const long ofs = MakeClassActionSubscribeKeyOfs();
    // The whole four-byte word must fit: with offset 28 the message needs at least 32 bytes, and a
    // shorter one is left untouched.
    if (PDU == nullptr || LenPDU < static_cast<unsigned long>(ofs) + 4) return -1;
    // An XDR unsigned word: a value beyond 32 bits travels as all ones.
    const unsigned long v = SubscribeKey > 0xFFFFFFFFUL ? 0xFFFFFFFFUL : SubscribeKey;
    auto* p = reinterpret_cast<unsigned char*>(PDU + ofs);
    // The most significant byte goes first, as XDR requires: key 0x01020304 is written as 01 02 03
    // 04.
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
    return 0;
}

long GCPartialBlock(long Protocol, long ConnID, long* SStatus) {
    DTDWORD status = 0;
    const long rc = DTPartialBlock(Protocol, ConnID & 0xFFFF, &status);
    // Written even when the call fails, so the caller should look at the return value before using
    // the status.
    if (SStatus != nullptr) *SStatus = status;
    return rc;
}

long GCGetClientQueueSize(long Protocol, long ConnID) {
    return static_cast<long>(DTGetSndQueueSize(Protocol, ConnID & 0xFFFF));
}

long GCIsValidChannelxSubscribe(long Protocol, long ConnID, long ChannelID) {
    if (ChannelID == 0) return -1;
    // The channel goes above the 16 socket bits: channel 3 on socket 5 becomes 0x30005. That
    // combined number is returned when the channel's mode includes one of the three sending modes.
    const long conn = (ChannelID << 16) + (ConnID & 0xFFFF);
    const DTDWORD mode = DTGetConnectionMode(Protocol, conn);
    if (mode < 0) return -1;
    return (mode & (GC_MODE_NGSR | GC_MODE_GSEND | GC_MODE_NGSEND)) ? conn : -1;
}

// The buffer is shared and only grows. Growing frees the old block without copying it, so earlier
// pointers become invalid and the contents are lost. A failed allocation resets the size to 0, so
// the next request tries again.
void* GCGetBigBuffer(int size) {
    if (size > BigBufferSize) {
        std::free(BigBuffer);
        BigBuffer = std::malloc(static_cast<size_t>(size));
        BigBufferSize = BigBuffer != nullptr ? size : 0;
    }
    return BigBuffer;
}

// Copies at most n - 1 characters and ends the text with a zero: with n of 4, "abcdef" becomes
// "abc". A null src gives an empty string, and a null dst or n below 1 writes nothing. The result
// is 0 in each case.
int STRCPY(char* dst, char* src, int n) {
    if (dst == nullptr || n <= 0) return 0;
    size_t len = 0;
    if (src != nullptr) {
        while (len < static_cast<size_t>(n - 1) && src[len] != '\0') len++;
        std::memcpy(dst, src, len);
    }
    dst[len] = '\0';
    dst[n - 1] = '\0';
    return 0;
}
