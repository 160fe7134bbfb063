// The identifiers of a conversation copied on another thread while the pump thread adds,
// updates and deletes conversations: every copy is whole, one login's identifiers together.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "QVApiInternal.h"
#include "QVRegistry.h"

namespace {

TEST(QVRegistryThreads, CopiesOfTheIdentifiersAreWholeWhileThePumpChangesThem) {
    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, seen{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (unsigned long s = 1; s <= 4; s++) {
                ConversIds ids{};
                if (!CopyConversIds(s, &ids)) continue;
                // A conversation just added has no login identifiers yet.
                if (ids.OSID == 0 && ids.ServiceID == 0 && ids.ClientID == 0) continue;
                seen++;
                // The pump writes OSID, ServiceID and ClientID from one number.
                if (ids.ServiceID != ids.OSID + 1 || ids.ClientID != ids.OSID + 2) torn++;
            }
        }
    });
    for (unsigned long round = 0; round < 2000; round++) {
        const unsigned long s = round % 4 + 1;
        ConversDesc c{};
        c.SocketID = s;
        AddConversDesc(&c, "pump");
        ConversDesc* conv = GetConversDesc(s, nullptr, "pump");
        ASSERT_NE(conv, nullptr);
        UpdateConversIds(conv, ConversIds{s, 1, 0, GC_OSPTCP, round, round + 1, round + 2, 2});
        if (round % 3 == 0) {
            DeleteConversDesc(s, "pump");
        }
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    while (ConversDesc* c = GetNewestConversDesc(nullptr, "pump")) DeleteConversDesc(c->SocketID, "pump");
}

}  // namespace
