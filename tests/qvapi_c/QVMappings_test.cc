// The translations between the public and the gateway's enumerations and records: one table per
// mapping, and out values left untouched when a mapping answers -1.
#include <gtest/gtest.h>

#include "QVApiInternal.h"

namespace {

TEST(QVMappings, LoginResults) {
    // The index is the gateway's code and the value is the public one: code 4 gives -14. Several
    // codes may share a value, as 9 and 10 both give -28 and 19 to 21 all give -16, so the mapping
    // can't be inverted.
    const long want[] = {0,   -11, -10, -12, -14, -13, -23, -2,  -27, -28, -28,
                         -30, -31, -32, -33, -34, -35, -36, -37, -16, -16, -16};
    // The bound must equal the number of entries in want; a new code needs both changed.
    for (long r = 0; r < 22; r++) EXPECT_EQ(M30toIXO_LoginResult(r), want[r]) << r;
    // Takes the values next to both ends of the table, -1 and 22, and two far outside it.
    for (long r : {-1L, 22L, 1000L, -99999L}) EXPECT_EQ(M30toIXO_LoginResult(r), QVGenericError) << r;
}

TEST(QVMappings, UserTypes) {
    const struct {
        // A plain long, so that the rows can also pass numbers such as 1212 and -1. Whatever has
        // no counterpart of its own becomes the view type.
        long in;
        SIB_LOGINUSERTYPEEnum out;
    } rows[] = {{QVUserTrader, SIB_LoginTRADER},       {QVUserAutoTrader, SIB_LoginAUTOTRADER},
                {QVUserMonitor, SIB_LoginMONITOR},     {QVUserUnused, SIB_LoginVIEW},
                {QVUserView, SIB_LoginVIEW},           {QVUserController, SIB_LoginVIEW},
                {QVUserMasterSlave, SIB_LoginVIEW},    {1212, SIB_LoginVIEW},
                {-1, SIB_LoginVIEW}};
    for (const auto& r : rows) EXPECT_EQ(IXOtoM30_UserType(r.in), r.out) << r.in;
}

TEST(QVMappings, QueryTypes) {
    // The two directions differ in range: 0 to 7 pass unchanged towards the gateway, but only 0 to
    // 5 come back unchanged. A type 6 or 7 therefore returns as QVQueryAll.
    for (long q = 0; q <= 7; q++) EXPECT_EQ(IXOtoM30_QueryType(q), q);
    for (long q : {-1L, 8L}) EXPECT_EQ(IXOtoM30_QueryType(q), SIB_QTypeAll) << q;
    for (long q = 0; q <= 5; q++) EXPECT_EQ(M30toIXO_QueryType(q), q);
    for (long q : {6L, 7L, 8L, -1L}) EXPECT_EQ(M30toIXO_QueryType(q), QVQueryAll) << q;
}

TEST(QVMappings, EntityActionsSwapRewriteAndDelete) {
    const struct {
        long in;
        long rc;
        // In the rows answering -1 this is the value out was given before the call, not a
        // translation.
        QVClassActionEnum out;
    } rows[] = {{EntityADD, 0, QVEntityADD}, {EntityRWT, 0, QVEntityRWT}, {EntityDEL, 0, QVEntityDEL},
                {EntityKIL, 0, QVEntityKIL}, {EntityEXP, -1, QVEntityKIL}, {EntityUSR, -1, QVEntityKIL},
                {-1, -1, QVEntityKIL}};
    for (const auto& r : rows) {
        QVClassActionEnum out = QVEntityKIL;  // stays when the answer is -1
        EXPECT_EQ(M30toIXO_EntityAction(r.in, &out), r.rc) << r.in;
        EXPECT_EQ(out, r.out) << r.in;
    }
    // Rewrite is 2 in the public enumeration and 1 in the gateway's, so a cast between the two
    // would change the action.
    EXPECT_EQ(QVEntityRWT, 2);
    EXPECT_EQ(EntityRWT, 1);
    const struct {
        long sib;
        long ea;
    } fromSib[] = {{SIB_EActionADD, EntityADD}, {SIB_EActionDEL, EntityDEL}, {SIB_EActionRWT, EntityRWT},
                   {SIB_EActionKIL, EntityKIL}, {9, 9}, {-2, -2}};
    // An unknown value passes through unchanged here, 9 as 9 and -2 as -2, where
    // M30toIXO_EntityAction answers -1 instead.
    for (const auto& r : fromSib) EXPECT_EQ(GetEntityActionFromSIB(r.sib), r.ea) << r.sib;
}

TEST(QVMappings, ClassActionsCopyZeroToThree) {
    for (long a = 0; a <= 3; a++) {
        SIB_CLASSACTIONEnum sib = SIB_EActionKIL;
        EXPECT_EQ(IXOtoSIB_QVClassActionEnum(a, &sib), 0);
        EXPECT_EQ(sib, a);
        QVClassActionEnum pub = QVEntityKIL;
        EXPECT_EQ(SIBtoIXO_QVClassActionEnum(a, &pub), 0);
        EXPECT_EQ(pub, a);
    }
    for (long a : {-1L, 4L, 1000L}) {
        // Preset to a valid action, so that a write made despite the -1 would show as a changed
        // value.
        SIB_CLASSACTIONEnum sib = SIB_EActionRWT;
        EXPECT_EQ(IXOtoSIB_QVClassActionEnum(a, &sib), -1);
        EXPECT_EQ(sib, SIB_EActionRWT);
        QVClassActionEnum pub = QVEntityRWT;
        EXPECT_EQ(SIBtoIXO_QVClassActionEnum(a, &pub), -1);
        EXPECT_EQ(pub, QVEntityRWT);
    }
}

TEST(QVMappings, SubscriptionFlows) {
    const struct {
        long in;
        SIB_FLOWSUBSCRIBETYPEEnum out;
    } toSib[] = {{QVFlowLast, SIB_SubscribeFlowLast},
                 {QVFlowAll, SIB_SubscribeFlowAll},
                 {QVZeroMaskedFlowLast, SIB_SubscribeMaskedFlowLast},
                 {QVZeroMaskedFlowAll, SIB_SubscribeMaskedFlowAll},
                 {QVDiffMaskedFlowAll, SIB_SubscribeMaskedIncFlowAll},
                 {5, SIB_SubscribeFlowAll},
                 {-1, SIB_SubscribeFlowAll}};
    // Flow numbers outside the known ones, such as 5 and -1, fall back to the full flow.
    for (const auto& r : toSib) EXPECT_EQ(IXOtoM30_QVSubscribeFlowEnum(r.in), r.out) << r.in;
    const struct {
        long in;
        QVSubscribeFlowEnum out;
    } fromSib[] = {{SIB_SubscribeFlowAll, QVFlowAll},        {SIB_SubscribeFlowLast, QVFlowLast},
                   {SIB_SubscribeMaskedFlowAll, QVFlowAll},  {SIB_SubscribeMaskedFlowLast, QVFlowAll},
                   {SIB_SubscribeMaskedIncFlowAll, QVFlowAll}, {-1, QVFlowAll}};
    // The way back keeps only the plain last flow; the masked kinds all become QVFlowAll, even the
    // masked last one. A masked subscription therefore doesn't survive a round trip.
    for (const auto& r : fromSib) EXPECT_EQ(M30toIXO_QVSubscribeFlowEnum(r.in), r.out) << r.in;
}

TEST(QVMappings, TransactionIdentifier) {
    // Five different values, so that two fields swapped in the copy would be noticed.
    const SIB_TRANSIDRec in{11, 22, 33, {44, 55}};
    QVTransactionID out{};
    M30toIXO_TID(&out, &in);
    EXPECT_EQ(out.BusinessServiceID, 11u);
    EXPECT_EQ(out.ClientServiceID, 22u);
    EXPECT_EQ(out.ClientID, 33u);
    EXPECT_EQ(out.TimeStamp[0], 44u);
    EXPECT_EQ(out.TimeStamp[1], 55u);
}

}  // namespace
