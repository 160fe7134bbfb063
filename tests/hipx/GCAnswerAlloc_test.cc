// The answer handlers take no heap memory per message once their buffers have grown: a query row
// and a transaction result, each with its object, through the receive demultiplexer, counted over
// many messages after the first.
#include <gtest/gtest.h>

#include <string>

#include "AllocSeam.h"
#include "GCEngineFixture.h"

namespace {

using namespace gctest;

long gRequests = 0, gCalls = 0;

long CountRequest(MLPtr, MLPtr, MLAction, long, void*, long, void*, int) { return ++gRequests, 0; }
long CountCall(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return ++gCalls, 0; }
long NoAction(MLPtr, MLPtr, MLAction, long, void*, long, void*, int) { return 0; }

// A header record of class cls with its class first, then Quote {7, 1.5, "abc"} with its class.
std::string Message(long cls, void* record) {
    QuoteRec quote{7, 1.5, "abc"};
    std::string body(256, '\0');
    long len = static_cast<long>(body.size());
    if (SKxMsg2NetBuff(AppDict(), nullptr, kQuoteID, &quote, body.data(), &len, 1) != 0) return "";
    body.resize(static_cast<size_t>(len));
    return Encode(cls, record) + body;
}

// Delivers the message many times; the allocations after the first delivery.
long AllocationsAfterTheFirst(std::string msg, const long& delivered) {
    const long before = delivered;
    GCOSPInterposeGetMessage(DT_EVENT_DATA, msg.data(), static_cast<DTDWORD>(msg.size()), 160, 1, 0);
    allocseam::Reset();
    for (int i = 0; i < 200; i++)
        GCOSPInterposeGetMessage(DT_EVENT_DATA, msg.data(), static_cast<DTDWORD>(msg.size()), 160, 1, 0);
    const long n = allocseam::Count();
    EXPECT_EQ(delivered - before, 201);
    return n;
}

TEST(AnswerAlloc, RowsAndTransactionResultsTakeNoMemoryPerMessage) {
    MLInit();
    MLRegisterModuleExt(kEngine, const_cast<char*>("GClient"), &GatewayDict(), nullptr, CountCall, nullptr, nullptr,
                        nullptr);
    ASSERT_NE(MLRegister(kApp, const_cast<char*>("Owner"), &AppDict(), nullptr, NoAction, nullptr, CountRequest,
                         nullptr, nullptr, ML_REG_NORMAL),
              nullptr);
    hipx::SetEngineModule(kEngine, GatewayDict());
    GCOSPInit(kEngine, 1);
    ActiveQueryRec query{1, 9, kApp, 0};
    ASSERT_EQ(AddActiveQuery(&query), 0);

    SIB_QUERY_ROWRec row{9, 1, kQuoteID};
    EXPECT_EQ(AllocationsAfterTheFirst(Message(SIB_QUERY_ROW_ID, &row), gRequests), 0);

    SIB_CLASS_TRANS_RESRec res{};
    res.ClassID = kQuoteID;
    res.ResClassID = kQuoteID;
    EXPECT_EQ(AllocationsAfterTheFirst(Message(SIB_CLASS_TRANS_RES_ID, &res), gCalls), 0);
}

}  // namespace
