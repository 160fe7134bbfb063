// Translations between the public enumerations and records and the gateway's own: the only
// place where the two numberings are matched.
#include "QVApiInternal.h"

// Converts enumeration values and one transaction identifier between the client API's numbering
// and the gateway's. Each function stands alone and keeps no state. They differ in how they treat
// a value they do not know: the login result becomes an error code, the user, query and flow types
// fall back to a default, and the class action converters answer -1, so a caller has to check only
// those two.
long M30toIXO_LoginResult(long result) {
    // Indexed by the gateway's result, so the order of the entries is the mapping: inserting or
    // moving one shifts every code after it. Results 9 and 10 both become QVInvalidProfile, so the
    // translation cannot be reversed.
    static constexpr long kCodes[] = {
        0,                                /* SIB_LoginOK */
        QVInvalidPassword,                /* SIB_LoginInvalPWD */
        QVInvalidUserName,                /* SIB_LoginInvalUSR */
        QVInvalidRevision,                /* SIB_LoginInvalVER */
        QVAlreadyLog,                     /* SIB_LoginALREADYLOG */
        QVInvalidCID,                     /* SIB_LoginInvalidCID */
        QVInvalidServerStatus,            /* SIB_LoginInvalSrvStatus */
        QVInternalError,                  /* SIB_LoginInternalError */
        QVExceedSession,                  /* SIB_LoginExceedSession */
        QVInvalidProfile,                 /* SIB_LoginInvalProfile */
        QVInvalidProfile,                 /* SIB_LoginInvalSessionID */
        QVAccountNotActive,               /* SIB_LoginAccountNotActive */
        QVTooManyTradersConnected,        /* SIB_LoginTooManyTradersConnected */
        QVPasswordExpired,                /* SIB_LoginPasswordExpired */
        QVNotPrivilegeChangePassword,     /* SIB_LoginNotPrivilegeChangePassword */
        QVNewPasswordRepeated,            /* SIB_LoginNewPasswordRepeated */
        QVInsufficientNewPasswordLength,  /* SIB_LoginInsufficientNewPasswordLength */
        QVInvalidNewPasswordCharacters,   /* SIB_LoginInvalidNewPasswordCharacters */
        QVNewPasswordTooMuchEasy,         /* SIB_LoginNewPasswordTooMuchEasy */
    };
    constexpr long n = sizeof kCodes / sizeof kCodes[0];
    // The lower bound matters because result is signed. With 19 entries, 18 is the last result
    // looked up; 19 or -1 gives QVGenericError.
    return result >= 0 && result < n ? kCodes[result] : static_cast<long>(QVGenericError);
}

SIB_LOGINUSERTYPEEnum IXOtoM30_UserType(long userType) {
    switch (userType) {
    case QVUserTrader: return SIB_LoginTRADER;
    case QVUserAutoTrader: return SIB_LoginAUTOTRADER;
    case QVUserMonitor: return SIB_LoginMONITOR;
    default: return SIB_LoginVIEW;
    }
}

SIB_QUERYTYPEEnum IXOtoM30_QueryType(long queryType) {
    // The cast keeps the number as it is, so this range must have the same values in both
    // enumerations.
    if (queryType >= QVQueryAll && queryType <= QVQueryOnTime) return static_cast<SIB_QUERYTYPEEnum>(queryType);
    QVTrace(QVSource_API, QVLevel_Error, "Mapping Error in IXOtoM30_QueryType. Round to QVQueryAll user type.");
    return SIB_QTypeAll;
}

QVQueryTypeEnum M30toIXO_QueryType(long queryType) {
    // The range is tested against the gateway's own limits here, not those used in the opposite
    // direction.
    if (queryType >= SIB_QTypeAll && queryType <= SIB_QTypeBW) return static_cast<QVQueryTypeEnum>(queryType);
    QVTrace(QVSource_API, QVLevel_Error, "Mapping Error in M30toIXO_QueryType. Round to QVQueryAll user type.");
    return QVQueryAll;
}

// A null out turns the call into a plain range check. On -1 the target is left as it was.
long IXOtoSIB_QVClassActionEnum(long action, SIB_CLASSACTIONEnum* out) {
    if (action < QVEntityADD || action > QVEntityKIL) return -1;
    if (out != nullptr) *out = static_cast<SIB_CLASSACTIONEnum>(action);
    return 0;
}

long SIBtoIXO_QVClassActionEnum(long action, QVClassActionEnum* out) {
    if (action < SIB_EActionADD || action > SIB_EActionKIL) return -1;
    if (out != nullptr) *out = static_cast<QVClassActionEnum>(action);
    return 0;
}

// Only two actions are renumbered. Any other value, even one outside the enumeration, passes
// through unchanged and without a trace.
long GetEntityActionFromSIB(long action) {
    switch (action) {
    case SIB_EActionDEL: return EntityDEL;
    case SIB_EActionRWT: return EntityRWT;
    default: return action;
    }
}

SIB_FLOWSUBSCRIBETYPEEnum IXOtoM30_QVSubscribeFlowEnum(long flow) {
    switch (flow) {
    case QVFlowLast: return SIB_SubscribeFlowLast;
    case QVFlowAll: return SIB_SubscribeFlowAll;
    case QVZeroMaskedFlowLast: return SIB_SubscribeMaskedFlowLast;
    case QVZeroMaskedFlowAll: return SIB_SubscribeMaskedFlowAll;
    case QVDiffMaskedFlowAll: return SIB_SubscribeMaskedIncFlowAll;
    default:
        QVTrace(QVSource_API, QVLevel_Error,
                "Mapping Error in IXOtoM30_QVSubscribeFlowEnum. Round to QVFlowAll user type.");
        return SIB_SubscribeFlowAll;
    }
}

// Only the two unmasked flows have a case; any other value is traced and answered as QVFlowAll.
QVSubscribeFlowEnum M30toIXO_QVSubscribeFlowEnum(long flow) {
    switch (flow) {
    case SIB_SubscribeFlowAll: return QVFlowAll;
    case SIB_SubscribeFlowLast: return QVFlowLast;
    default:
        QVTrace(QVSource_API, QVLevel_Error,
                "Mapping Error in M30toIXO_QVSubscribeFlowEnum. Round to QVFlowAll user type.");
        return QVFlowAll;
    }
}

// With either pointer null nothing is written, so the target keeps its earlier content. The time
// stamp words keep their order, which matters to a comparison that starts with the first word.
void M30toIXO_TID(QVTransactionID* out, const SIB_TRANSIDRec* in) {
    if (out == nullptr || in == nullptr) return;
    out->BusinessServiceID = in->OSID;
    out->ClientServiceID = in->ServiceID;
    out->ClientID = in->CID;
    out->TimeStamp[0] = in->UPD[0];
    out->TimeStamp[1] = in->UPD[1];
}
