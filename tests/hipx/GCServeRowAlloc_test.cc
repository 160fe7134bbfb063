// A query's rows served to the client that asked take no heap memory per row once the first has
// gone: the check against the asker, the owner's lookup, the row's encoding, and the send
// descriptor and block on the socket's queue, whether the pump's pass writes the block or a flush
// drops it. Over the scripted transport, counted by the allocation seam.
#include <gtest/gtest.h>

#include <cstring>

#include "AllocSeam.h"
#include "GCInternal.h"
#include "GCScriptedNet.h"

namespace {

using namespace gctest;

class ServeRowAlloc : public ScriptedNet {};

TEST_F(ServeRowAlloc, ARowServedTakesNoMemory) {
    const DTDWORD asker = fake.Accept(0, 0);
    DTRun();
    SIB_LOGIN_REQ_GARec lr{};
    std::strcpy(lr.SIB.UserName, "asker");
    lr.SIB.UserType = SIB_LoginTRADER;
    lr.SIB.CID = lr.TID.CID = 71;
    SIB_LOGINRESULTEnum rc = SIB_LoginOK;
    ASSERT_EQ(GCAddUser(&lr, kProt, asker, 0, &rc), 0);
    // Its query, answered with the key its rows name.
    const unsigned long number = hipx::AwaitAnswer(hipx::Awaited::Query, kProt, asker, 7);
    GC_QUERY_RESRec res{};
    res.SocketID = static_cast<unsigned long>(asker);
    res.SType = GC_OSPTCP;
    res.SIB.ReqID = number;
    res.SIB.QueryKey = 9;
    ASSERT_EQ(ActionEntity(kEngine, kApp, EntityADD, GC_QUERY_RES_ID, &res, 0, nullptr, nullptr), 0);
    struct {
        GC_QUERY_ROWRec env;
        QuoteRec obj;
    } row{};
    row.env.SocketID = static_cast<unsigned long>(asker);
    row.env.SType = GC_OSPTCP;
    row.env.SIB.QueryKey = 9;
    row.env.SIB.ClassID = kQuoteID;
    row.obj = {5, 1.25, "ROW"};
    const struct {
        const char* how;
        void (*after)(DTDWORD asker);
        size_t written;  // blocks the back end writes meanwhile
    } ways[] = {
        {"written by the pump's pass", [](DTDWORD) { DTRun(); }, 200},
        {"dropped by a flush", [](DTDWORD socket) { DTFlushConnection(kProt, socket, 2); }, 0},
    };
    const unsigned long dropped = hipx::DroppedAnswers();
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        const auto serve = [&] {
            row.env.SIB.SequenceNumber++;
            EXPECT_EQ(ActionEntity(kEngine, kApp, EntityADD, GC_QUERY_ROW_ID, &row, 0, nullptr, nullptr), 0);
            way.after(asker);
        };
        serve();
        fake.written.clear();
        allocseam::Reset();
        constexpr int kRows = 200;
        for (int i = 0; i < kRows; i++) serve();
        EXPECT_EQ(allocseam::Count(), 0) << "allocations in " << kRows << " rows";
        EXPECT_EQ(fake.written.size(), way.written);
    }
    EXPECT_EQ(hipx::DroppedAnswers(), dropped) << "a row went nowhere";
    GC_USER_DESCRec who{};
    who.CID = who.UserID = 71;
    GCRemoveUser(&who);
}

}  // namespace
