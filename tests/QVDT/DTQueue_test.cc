// Send queues and the pump: descriptor placement, joining, the send pass, the time-bounded
// dispatch with the split of joined blocks, re-entrant interposers, broken connections,
// flushes, the receive without interposers and the queue getters.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "DTTestFixture.h"

namespace {

using dtfake::FakeBackEnd;
using dtfake::ManualClock;
using dtfake::SendMode;
using dtfake::TraceCapture;
using dttest::Joined;
using dttest::Recorder;
using dttest::Seen;
using dttest::Transport;

// Each test starts with protocol 77 open on the fake back end and the Recorder interposed for
// every connection of it (-1), so what the pump delivers lands in Recorder::seen. The table-driven
// fixtures below derive from this one to get the same start.
class Queues : public Transport {
protected:
    // A failed assertion here leaves only SetUp, but GoogleTest then skips the test body, so the
    // tests may rely on protocol 77 being open.
    void SetUp() override {
        Transport::SetUp();
        ASSERT_EQ(fake.LoadInitOpen(32768), 77);
        DTSetInterposeProtGetMessage(77, -1, Recorder::Proc);
    }
    DTDWORD Open(DTDWORD mode) { return DTOpenConnection(77, nullptr, mode); }
    // Looks the connection up again on each call. The tests depend on that: the answer turns null
    // once the pump has disposed of the connection, where a kept pointer would dangle.
    ConnPtr Conn(DTDWORD id) { return DTGetConnFromID(77, id); }
    // Reduces the deliveries to their data, so one vector comparison checks their number, content
    // and order together.
    static std::vector<std::string> Datas() {
        std::vector<std::string> out;
        for (const Seen& s : Recorder::seen) out.push_back(s.data);
        return out;
    }
    FakeBackEnd fake{77};
};

// --- placement ---------------------------------------------------------------------------

enum class Head { Empty, Ready, HalfAlone, HalfWithSuccessor, HalfWithTwo };

// One row puts a descriptor N into a queue in the state head. The order string reads from the
// queue's head to its tail: "ABNC" means N went behind A and B but ahead of C.
struct PlacementCase {
    DTWORD urgent;
    Head head;
    std::string order;  // labels of the queue after the new descriptor 'N' was placed
    char last;          // label of LSndLast
};

class Placement : public Queues, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placement, OrderAndLastDescriptor) {
    const PlacementCase& c = GetParam();
    ASSERT_EQ(Open(0), 1);
    ConnPtr conn = Conn(1);
    auto add = [&](char label, DTDWORD status) {
        SndPtr s = DTNewSnd(conn, 0);
        // The length field serves as the descriptor's label. That works because nothing in this
        // test runs a send pass, which would take it for a byte count.
        s->DataLen = label;
        s->Status = status;
    };
    // Status 1 is a descriptor still to be written, status 2 one whose bytes are partly out. The
    // latter must stay at the head, since the rest of its bytes has to follow directly. The
    // fillers use urgency 0, which appends, so they stand in the order of the calls.
    switch (c.head) {
        case Head::Empty: break;
        case Head::Ready: add('A', 1); break;
        case Head::HalfAlone: add('A', 2); break;
        case Head::HalfWithSuccessor: add('A', 2), add('B', 1); break;
        case Head::HalfWithTwo: add('A', 2), add('B', 1), add('C', 1); break;
    }
    const DTUDWORD before = conn->NumSnd;
    DTNewSnd(conn, c.urgent)->DataLen = 'N';
    std::string order;
    for (DTLPtr e = conn->LSnd; e != nullptr; e = e->NextList)
        order.push_back(static_cast<char>(static_cast<SndPtr>(e->Data)->DataLen));
    EXPECT_EQ(order, c.order);
    // The tail pointer is checked apart from the walk: an insertion in the middle could leave the
    // chain right and the tail wrong, and the next append would then go astray.
    ASSERT_NE(conn->LSndLast, nullptr);
    EXPECT_EQ(static_cast<SndPtr>(conn->LSndLast->Data)->DataLen, c.last);
    EXPECT_EQ(conn->LSndLast->NextList, nullptr);
    EXPECT_EQ(conn->NumSnd, before + 1);
    // The queue has only grown so far, so its high-water mark equals its present count.
    EXPECT_EQ(conn->MaxNumSnd, before + 1);
}

// Only urgency 1 overtakes. It goes to the front of a ready queue ("NA"), behind a half-written
// head that is alone ("AN"), and otherwise behind that head's successor as well ("ABN", "ABNC").
// Urgencies 0 and -1 both append; they differ in whether the send writes at once, not in the
// placement.
INSTANTIATE_TEST_SUITE_P(
    Table, Placement,
    ::testing::Values(PlacementCase{1, Head::Empty, "N", 'N'}, PlacementCase{1, Head::Ready, "NA", 'A'},
                      PlacementCase{1, Head::HalfAlone, "AN", 'N'},
                      PlacementCase{1, Head::HalfWithSuccessor, "ABN", 'N'},
                      PlacementCase{1, Head::HalfWithTwo, "ABNC", 'C'}, PlacementCase{0, Head::Empty, "N", 'N'},
                      PlacementCase{0, Head::Ready, "AN", 'N'}, PlacementCase{0, Head::HalfAlone, "AN", 'N'},
                      PlacementCase{0, Head::HalfWithSuccessor, "ABN", 'N'},
                      PlacementCase{-1, Head::Empty, "N", 'N'}, PlacementCase{-1, Head::Ready, "AN", 'N'},
                      PlacementCase{-1, Head::HalfAlone, "AN", 'N'},
                      PlacementCase{-1, Head::HalfWithSuccessor, "ABN", 'N'}));

// --- joining -----------------------------------------------------------------------------

struct JoinCase {
    const char* name;
    DTDWORD over;  // bytes beyond an exact fit of the second message
    // 1 when the second message was joined to the first one's block, 2 when it had to start its
    // own.
    size_t descriptors;
};

class Joining : public Queues, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(Joining, ExactFitJoinsOneByteOverStartsANewBlock) {
    const JoinCase& c = GetParam();
    ASSERT_EQ(Open(CM_JOINMSG), 1);
    ASSERT_EQ(DTSetMaxPacketSize(77, 1, 100), 0);
    // The back end takes no bytes, so the blocks stay queued for inspection even when the second
    // send triggers a send pass.
    fake.sendMode = SendMode::Nothing;
    std::string first(30, 'a');
    // 2 + 30 + 2 + len == 100 is an exact fit.
    std::string second(static_cast<size_t>(66 + c.over), 'b');
    ASSERT_EQ(DTSendMessage(77, 1, first.data(), 30, nullptr, 0, -1), 0);
    ASSERT_EQ(DTSendMessage(77, 1, second.data(), static_cast<DTDWORD>(second.size()), nullptr, 0, -1), 0);
    ConnPtr conn = Conn(1);
    EXPECT_EQ(conn->NumSnd, c.descriptors);
    auto* head = static_cast<SndPtr>(conn->LSnd->Data);
    if (c.descriptors == 1) {
        EXPECT_EQ(std::string(static_cast<char*>(head->Data), static_cast<size_t>(head->DataLen)),
                  Joined({first, second}));
    } else {
        // The block that had no room must be left exactly as it was, with no part of the second
        // message or its length in it.
        EXPECT_EQ(std::string(static_cast<char*>(head->Data), static_cast<size_t>(head->DataLen)), Joined({first}));
        auto* next = static_cast<SndPtr>(conn->LSnd->NextList->Data);
        EXPECT_EQ(std::string(static_cast<char*>(next->Data), static_cast<size_t>(next->DataLen)), Joined({second}));
        // A full block runs the send pass at once, even for a message that asked for no write.
        EXPECT_EQ(fake.calls.back(), "Send 1");
    }
}

// The first message takes 2 + 30 = 32 bytes. With over 0 the second takes 2 + 66 = 68 and the
// block is exactly 100, the packet limit; with over 1 it takes 69, and 101 no longer fits.
INSTANTIATE_TEST_SUITE_P(Table, Joining,
                         ::testing::Values(JoinCase{"ExactFit", 0, 1}, JoinCase{"OneByteOver", 1, 2}),
                         [](const ::testing::TestParamInfo<JoinCase>& info) { return info.param.name; });

TEST_F(Queues, JoinedBlocksAreWrittenWholeAndInOrder) {
    ASSERT_EQ(Open(CM_JOINMSG), 1);
    std::vector<std::string> msgs;
    for (int i = 0; i < 50; ++i) {
        // Makes messages of changing length, so a slip in the framing would shift what follows: i
        // = 0 gives "0", i = 8 gives "i8", i = 13 gives "nnnnnn13". None is empty, because a send
        // of length 0 is refused.
        msgs.push_back(std::string(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26)) + std::to_string(i));
        ASSERT_EQ(DTSendMessage(77, 1, msgs.back().data(), static_cast<DTDWORD>(msgs.back().size()), nullptr, 0, -1),
                  0);
    }
    EXPECT_TRUE(fake.written.empty());
    // Fifty messages, 237 bytes plus 100 bytes of lengths, are still a single descriptor: the
    // queue size counts blocks, not messages.
    EXPECT_EQ(DTGetSndQueueSize(77, 1), 1u);
    DTIdle();
    ASSERT_EQ(fake.written.size(), 1u);
    EXPECT_EQ(fake.written[0].second, Joined(msgs));
    EXPECT_EQ(DTGetSndQueueSize(77, 1), 0u);
    // A tail pointer left over from the written block would make the next append link to a
    // descriptor that is no longer in the queue.
    EXPECT_EQ(Conn(1)->LSndLast, nullptr);
}

TEST_F(Queues, SendPathsOfPlainConnections) {
    ASSERT_EQ(Open(0), 1);
    char msg[] = "hello";
    char params[] = "pp";
    fake.sendMode = SendMode::Nothing;
    EXPECT_EQ(DTSendMessage(77, 1, msg, 5, params, 2, -1), 0);
    EXPECT_EQ(fake.calls.back(), "OpenConnection 1");  // -1: queued, not written
    auto* s = static_cast<SndPtr>(Conn(1)->LSnd->Data);
    EXPECT_EQ(std::string(static_cast<char*>(s->Data), 5), "hello");
    // The queue holds its own copy, so the caller may reuse its buffer as soon as the send
    // returns, although nothing has been written yet.
    EXPECT_NE(s->Data, msg);
    EXPECT_EQ(s->ParamsLen, 2);
    EXPECT_EQ(std::string(static_cast<char*>(s->SendParams), 2), "pp");
    EXPECT_EQ(s->Status, 1);
    EXPECT_EQ(DTSendMessage(77, 1, msg, 5, params, 0, -1), 0);  // no length: no copy
    EXPECT_EQ(static_cast<SndPtr>(Conn(1)->LSndLast->Data)->SendParams, nullptr);

    fake.sendMode = SendMode::Whole;
    // Urgency 0 asks for a write at once, and the pass starts at the head: the two waiting
    // messages go out first and this one third. Without CM_JOINMSG each message is a write of its
    // own.
    EXPECT_EQ(DTSendMessage(77, 1, msg, 3, nullptr, 0, 0), 0);
    ASSERT_EQ(fake.written.size(), 3u);
    EXPECT_EQ(fake.written[2].second, "hel");
    EXPECT_EQ(DTGetSndQueueSize(77, 1), 0u);

    // The three refusals are a length of zero, null data and an unknown connection.
    EXPECT_EQ(DTSendMessage(77, 1, msg, 0, nullptr, 0, 0), -1);
    EXPECT_EQ(DTSendMessage(77, 1, nullptr, 5, nullptr, 0, 0), -1);
    EXPECT_EQ(DTSendMessage(77, 9, msg, 5, nullptr, 0, 0), -1);
}

TEST_F(Queues, JoinedMessageLongerThanItsLengthFieldIsRefused) {
    ASSERT_EQ(Open(CM_JOINMSG), 1);
    // The joined format stores the length in two bytes, so 65535 is the largest it can express;
    // 65536 would wrap to 0 and spoil the framing of the block. The refusal comes before anything
    // is queued.
    std::string big(65536, 'x');
    EXPECT_EQ(DTSendMessage(77, 1, big.data(), 65536, nullptr, 0, -1), -1);
    EXPECT_EQ(DTGetSndQueueSize(77, 1), 0u);
    EXPECT_EQ(DTSendMessage(77, 1, big.data(), 65535, nullptr, 0, -1), 0);
}

TEST_F(Queues, BrokenConnectionRefusesButIsStillGivenASendPass) {
    ASSERT_EQ(Open(0), 1);
    fake.sendMode = SendMode::Partial;
    char msg[] = "abcdef";
    DTSendMessage(77, 1, msg, 6, nullptr, 0, 0);
    EXPECT_EQ(DTPartialBlock(77, 1, nullptr), 0);
    // The status is set to broken (6) by hand, because a break through the back end would also
    // flush the queue and take away the half-written head this test needs.
    Conn(1)->Status = 6;
    // Clearing the call list first means that any entry found below comes from the refused send.
    fake.calls.clear();
    EXPECT_EQ(DTSendMessage(77, 1, msg, 6, nullptr, 0, 0), -1);
    EXPECT_EQ(DTGetSndQueueSize(77, 1), 1u);
    EXPECT_TRUE(fake.calls.empty());  // head half-written: the pass stops at once
}

TEST_F(Queues, SendPassStopsWhenTheSocketBreaks) {
    ASSERT_EQ(Open(0), 1);
    fake.sendMode = SendMode::Nothing;
    char msg[] = "abc";
    for (int i = 0; i < 3; ++i) DTSendMessage(77, 1, msg, 3, nullptr, 0, -1);
    // The messages were queued under Nothing with urgency -1, so all three still wait when the
    // socket breaks on the next write.
    fake.sendMode = SendMode::Break;
    // DTIdle runs the send pass but delivers no messages, so the broken event can still be counted
    // in the receive queue; DTRun would have handed it out.
    DTIdle();
    EXPECT_EQ(DTGetSndQueueSize(77, 1), 0u);  // the broken event flushed the queue
    EXPECT_EQ(Conn(1)->LSndLast, nullptr);
    EXPECT_EQ(DTGetConnectionStatus(77, 1), 6);
    EXPECT_EQ(DTGetRcvQueueSize(), 1u);
}

TEST_F(Queues, PartialBlockAndQueueInfo) {
    ASSERT_EQ(Open(0), 1);
    DTDWORD status = 0;
    // The result is 1 while the queue is empty or holds one descriptor not yet begun, 0 with two
    // descriptors or a half-written head, and -1 for an unknown connection. The status is that of
    // the head, or -1 when there is none.
    EXPECT_EQ(DTPartialBlock(77, 1, &status), 1);
    EXPECT_EQ(status, -1);
    fake.sendMode = SendMode::Nothing;
    char msg[] = "abc";
    DTSendMessage(77, 1, msg, 3, nullptr, 0, -1);
    EXPECT_EQ(DTPartialBlock(77, 1, &status), 1);
    EXPECT_EQ(status, 1);
    // The 9 is an answer none of the checks expects, so an output the call left untouched would
    // show up.
    DTDWORD todo = 9, busy = 9, mux = 9, sock = 9;
    EXPECT_EQ(DTGetConnQueueInfo(77, 1, &todo, &busy, &mux, &sock), 0);
    EXPECT_EQ(todo, 0);
    EXPECT_EQ(busy, 1);
    EXPECT_EQ(mux, 0);
    EXPECT_EQ(sock, 1);
    fake.Receive(1, "in");
    Conn(1)->WindowFull = 1;
    EXPECT_EQ(DTGetConnQueueInfo(77, 1, &todo, &busy, &mux, &sock), 0);
    EXPECT_EQ(todo, 1);
    EXPECT_EQ(busy, 0);
    DTSendMessage(77, 1, msg, 3, nullptr, 0, -1);
    EXPECT_EQ(DTPartialBlock(77, 1, &status), 0);  // two descriptors
    // The head of the two queued descriptors is now begun but not finished, which changes its
    // status from 1 to 2.
    fake.sendMode = SendMode::Partial;
    DTIdle();
    EXPECT_EQ(DTPartialBlock(77, 1, &status), 0);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(DTPartialBlock(77, 5, &status), -1);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(DTGetConnQueueInfo(77, 5, &todo, &busy, &mux, &sock), -1);
    EXPECT_EQ(DTGetMaxConnSend(77, 1), 2u);
    EXPECT_EQ(DTGetMaxConnSend(77, 1), 0u);  // read once
}

// --- the 2-byte length split -------------------------------------------------------------

struct SplitCase {
    const char* name;
    std::string data;
    std::vector<std::string> messages;
    bool error;  // the split ends with a length past the end
};

// Builds the string byte by byte, because a plain literal would end at its first zero byte, and
// the lengths here are full of zeros.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, MessagesAndEnd) {
    const SplitCase& c = GetParam();
    std::vector<char> owned(c.data.begin(), c.data.end());  // exact size: ASan sees any overread
    // DTSplitMsg works as an iterator. A null msg asks for the first message; after that, the msg
    // and len of the last answer tell it where to go on, so the loop must not change them between
    // calls.
    char* msg = nullptr;
    DTDWORD len = 0;
    std::vector<std::string> got;
    DTDWORD more = 0;
    // The bound ends the loop even if a split stopped advancing; no row has anywhere near 100
    // messages.
    for (int guard = 0; guard < 100; ++guard) {
        more = DTSplitMsg(owned.data(), static_cast<DTDWORD>(owned.size()), &msg, &len);
        // The sign decides: negative means no message was found, so msg and len must not be used;
        // 0 means this message is the last one; positive means more follow.
        if (more < 0) break;
        got.emplace_back(msg, static_cast<size_t>(len));
        if (more == 0) break;
    }
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(more < 0, c.error);
}

// The length's high byte comes first: 7, 1 is 1793, far past the one byte after it. An empty
// message counts in the middle of a block, but a zero length at the very end is dropped, as is a
// single leftover byte. At the start, a lone byte or no data is an error. 0xFF 0xFF must be read
// as 65535; taken as signed it would be -1 and slip under the end check.
INSTANTIATE_TEST_SUITE_P(
    Table, Split,
    ::testing::Values(
        SplitCase{"FiveZeroThree", Joined({"12345", "", "abc"}), {"12345", "", "abc"}, false},
        SplitCase{"FiveZeroStopsAfterFive", Joined({"12345", ""}), {"12345"}, false},
        SplitCase{"OneMessage", Joined({"x"}), {"x"}, false},
        SplitCase{"LengthPastTheEnd", Joined({"ab"}) + Bytes({0, 9, 'x'}), {"ab"}, true},
        SplitCase{"FirstLengthPastTheEnd", Bytes({0, 4, 'a'}), {}, true},
        SplitCase{"TrailingByteIsNoMessage", Joined({"ab"}) + Bytes({0, 1, 'q'}) + Bytes({7}), {"ab", "q"}, false},
        SplitCase{"ThirdLengthPastTheEnd", Joined({"ab"}) + Bytes({0, 1, 'q'}) + Bytes({7, 1, 0}), {"ab", "q"}, true},
        SplitCase{"OneByte", Bytes({5}), {}, true}, SplitCase{"Empty", "", {}, true},
        SplitCase{"LargeLength", Bytes({0xFF, 0xFF, 1, 2}), {}, true}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(SplitArguments, NullsAndForeignPointersAreRefused) {
    char data[4] = {0, 1, 'a', 0};
    char* msg = nullptr;
    DTDWORD len = 0;
    EXPECT_EQ(DTSplitMsg(nullptr, 4, &msg, &len), -1);
    EXPECT_EQ(DTSplitMsg(data, 4, nullptr, &len), -1);
    // A msg that is not null claims to be a position in the block. One that lies outside must be
    // refused, or the split would step through foreign memory.
    char other[4];
    msg = other;
    EXPECT_EQ(DTSplitMsg(data, 4, &msg, &len), -1);
}

// --- dispatch ----------------------------------------------------------------------------

TEST_F(Queues, JoinedBlockIsDeliveredAsItsMessages) {
    // With the clock standing still no second turns during the run, so the count of supervision
    // calls at the end is exact.
    ManualClock clock;
    ASSERT_EQ(Open(CM_JOINMSG), 1);
    fake.Receive(1, Joined({"12345", "", "abc"}));
    fake.Receive(1, Joined({"12345", ""}));
    // After "ok" comes a length of 50 with one byte behind it. The split error costs only this
    // rest: "ok" is still delivered, and the run counts 3 + 1 + 1 = 5 messages.
    fake.Receive(1, Joined({"ok"}) + Bytes({0, 50, 'z'}));
    DTSetDebugLevel(2);
    EXPECT_EQ(DTRun(), 0);
    EXPECT_EQ(Datas(), (std::vector<std::string>{"12345", "", "abc", "12345", "ok"}));
    EXPECT_EQ(TraceCapture::Count("DTSplitMsg: ERROR"), 1);
    EXPECT_EQ(TraceCapture::Count("QUEUE: CountMsgs 5"), 1);
    EXPECT_EQ(DTGetRcvQueueSize(), 0u);
    EXPECT_EQ(fake.aliveCalls, 1 + 3);  // the idle pass, then one after each block
}

// Between the messages of a block the supervision runs again only once the seconds clock has
// moved since it last ran; after the block it always runs.
struct AliveCase {
    long millisPerMessage;
    int aliveCalls;
};

class AliveBetweenMessages : public Queues, public ::testing::WithParamInterface<AliveCase> {};

TEST_P(AliveBetweenMessages, RunsWhenTheSecondTurnsAndAfterTheBlock) {
    ManualClock clock;
    ASSERT_EQ(Open(CM_JOINMSG), 1);
    fake.Receive(1, Joined({"a", "b", "c", "d"}));
    static long step;
    // Assigned apart from the declaration on purpose: the initializer of a static runs only once,
    // so every later case would keep the first case's step.
    step = GetParam().millisPerMessage;
    // The clock moves during each delivery, so the gaps between messages see one, two and three
    // steps. At 300 ms that is 0.3, 0.6 and 0.9 s; the fourth step reaches 1.2 s, but by then the
    // block is over and its closing call covers it.
    Recorder::hook = [](const Seen&) { ManualClock::Advance(step); };
    DTRun();
    EXPECT_EQ(Datas(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(fake.aliveCalls, GetParam().aliveCalls);
}

INSTANTIATE_TEST_SUITE_P(Queues, AliveBetweenMessages,
                         ::testing::Values(AliveCase{0, 1 + 1},      // the idle pass, the block's end
                                           AliveCase{300, 1 + 1},    // 0.9 s within the block
                                           AliveCase{600, 1 + 1 + 1},  // the second turns once, after "b"
                                           AliveCase{1000, 1 + 3 + 1}));  // after every message but the last

// On the system clock the seconds are looked at between messages once the processor's counter
// has moved on by about a millisecond: a message whose handling outlasts the turn of a second is
// followed by the supervision at once, and the quick ones after it are not.
TEST_F(Queues, AliveBetweenMessagesOnTheSystemClock) {
    ASSERT_EQ(Open(CM_JOINMSG), 1);
    fake.Receive(1, Joined({"a", "b", "c"}));
    Recorder::hook = [](const Seen& s) {
        // Only "a" is slow. It lasts until the second has turned, which can take up to a whole
        // second of real time.
        if (s.data != "a") return;
        const unsigned long second = DTTime();
        while (DTTime() == second) usleep(1000);
        // Moves the processor's counter well past the millisecond after which the seconds are
        // looked at again, so the check after "a" is certain to happen.
        usleep(5000);
    };
    DTRun();
    EXPECT_EQ(Datas(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(fake.aliveCalls, 1 + 1 + 1);  // the idle pass, after "a", the block's end
}

// The interposers gathered for a connection's first message serve its next ones only while no
// interposer was added or removed since.
TEST_F(Queues, InterposerAddedMidBlockServesTheNextMessage) {
    ASSERT_EQ(Open(CM_JOINMSG), 1);
    fake.Receive(1, Joined({"a", "b", "c"}));
    static std::vector<std::string> second;
    second.clear();
    Recorder::hook = [](const Seen& s) {
        // The interposer is added while "a" is being delivered, with "b" and "c" of the same block
        // still to come. A list gathered for "a" and used again unchecked would miss it for the
        // whole block.
        if (s.data == "a")
            DTSetInterposeConnGetMessage(77, 1, [](DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD, DTDWORD,
                                                   DTDWORD) -> DTDWORD {
                second.emplace_back(static_cast<const char*>(Data), static_cast<size_t>(DataLen));
                // Returning the type unchanged lets the message go on, so the Recorder and this
                // interposer both see "b" and "c".
                return Type;
            });
    };
    DTRun();
    EXPECT_EQ(Datas(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(second, (std::vector<std::string>{"b", "c"}));
}

TEST_F(Queues, TwoHundredMessagesAtOneMillisecondEach) {
    ManualClock clock;
    ASSERT_EQ(Open(0), 1);
    for (int i = 0; i < 200; ++i) fake.Receive(1, std::to_string(i));
    Recorder::hook = [](const Seen&) { ManualClock::Advance(1); };
    DTRun();
    // The budget is checked before each message: 100 ms elapsed still allows one more.
    EXPECT_EQ(Recorder::seen.size(), 101u);
    // Message n is checked with n - 1 ms elapsed: number 101 starts at 100 ms and is still
    // allowed, number 102 would start at 101 ms and waits. The next run has a fresh budget, and
    // the 99 left fit in it.
    EXPECT_EQ(DTGetRcvQueueSize(), 99u);
    DTRun();
    ASSERT_EQ(Recorder::seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(Recorder::seen[static_cast<size_t>(i)].data, std::to_string(i));
}

// An interposer that runs the pump for every message: nested passes deliver only a few levels
// deep, the rest of the backlog waits for the outer passes, and everything comes in order.
TEST_F(Queues, PumpRunPerMessageNestsOnlyAFewLevels) {
    ManualClock clock;  // the time budget never runs out: one pass could reach the whole backlog
    ASSERT_EQ(Open(0), 1);
    constexpr int kBacklog = 20000;
    for (int i = 0; i < kBacklog; ++i) fake.Receive(1, std::to_string(i));
    static int depth = 0;
    static int deepest = 0;
    depth = deepest = 0;
    Recorder::hook = [](const Seen&) {
        // Counted before the nested run, so depth is the number of deliveries open on the stack at
        // once. Without a bound it could grow by one for every message of the backlog.
        deepest = std::max(deepest, ++depth);
        DTRun();
        --depth;
    };
    // More than one outer pass may be needed, and the limit of ten keeps the test finite if
    // messages stopped coming out.
    for (int run = 0; run < 10 && DTGetRcvQueueSize() > 0; ++run) DTRun();
    EXPECT_EQ(DTGetRcvQueueSize(), 0u);
    ASSERT_EQ(Recorder::seen.size(), static_cast<size_t>(kBacklog));
    // An assertion rather than an expectation, so one message out of order does not print
    // thousands of failures after it.
    for (int i = 0; i < kBacklog; ++i) ASSERT_EQ(Recorder::seen[static_cast<size_t>(i)].data, std::to_string(i));
    EXPECT_GE(deepest, 2);  // nested passes still deliver, up to the bound
    EXPECT_LE(deepest, 8);
}

TEST_F(Queues, CountBoundedDispatchStopsAfterFour) {
    ASSERT_EQ(Open(0), 1);
    for (int i = 0; i < 6; ++i) fake.Receive(1, std::to_string(i));
    __DTMangQueueMessages(nullptr);
    EXPECT_EQ(Recorder::seen.size(), 4u);
    // The tail is message "5", while "4" is still waiting ahead of it. Passing an element delivers
    // that one out of turn and leaves "4" as the only one queued.
    DTLPtr last = DT->LRcvLast;
    EXPECT_EQ(DTMangQueueMessages(last), 0);  // exactly that one message
    ASSERT_EQ(Recorder::seen.size(), 5u);
    EXPECT_EQ(Recorder::seen.back().data, "5");
    EXPECT_EQ(DTGetRcvQueueSize(), 1u);
}

TEST_F(Queues, BrokenConnectionDeliversItsMessagesThenItsEventThenGoes) {
    ASSERT_EQ(Open(0), 1);
    fake.Receive(1, "first");
    fake.Receive(1, "second");
    fake.Break(1);
    Recorder::answer = -1;  // nobody consumes the broken event: the connection turns ghost
    DTRun();
    ASSERT_EQ(Recorder::seen.size(), 3u);
    EXPECT_EQ(Recorder::seen[0].data, "first");
    EXPECT_EQ(Recorder::seen[1].data, "second");
    // Type 2 marks the broken event, which must come after all the data that arrived before the
    // break.
    EXPECT_EQ(Recorder::seen[2].type, 2);
    EXPECT_NE(Conn(1), nullptr);  // disposal waits for the next idle pass
    EXPECT_EQ(Conn(1)->GhostConnection, 1);
    // Raised only now, because the line counted below is written when the second run disposes of
    // the connection.
    DTSetDebugLevel(4);
    DTRun();
    EXPECT_EQ(Conn(1), nullptr);
    EXPECT_EQ(TraceCapture::Count("********** DISTRUTTA CONNESSIONE ********* TProtocol=77 ConnID=1 NRecvConn=0 "
                                  "TotNRecv=0 **********"),
              1);
}

TEST_F(Queues, ReenteringInterposerSeesNoMessageTwiceAndDisposesNothing) {
    ASSERT_EQ(Open(0), 1);
    fake.Receive(1, "first");
    fake.Receive(1, "second");
    fake.Break(1);
    static int depth = 0;
    static bool survived = true;
    depth = 0;
    survived = true;
    Recorder::hook = [](const Seen& s) {
        // The hook also runs for the messages delivered by the nested pass; without this guard
        // they would re-enter in turn.
        if (s.data != "first" || depth > 0) return;
        ++depth;
        DTRun();   // delivers the rest from inside
        DTIdle();  // a nested idle pass after the nested dispatch ended
        char reply[] = "reply";
        DTSendMessage(77, 1, reply, 5, nullptr, 0, 0);
        // The nested run has already delivered the broken event, but the outer delivery of "first"
        // is still working with the connection. Disposing of it in the nested idle pass would
        // leave the outer call with freed memory.
        survived = DTGetConnFromID(77, 1) != nullptr;
        --depth;
    };
    DTRun();
    EXPECT_TRUE(survived);
    ASSERT_EQ(Recorder::seen.size(), 3u);
    EXPECT_EQ(Recorder::seen[0].data, "first");
    EXPECT_EQ(Recorder::seen[1].data, "second");
    EXPECT_EQ(Recorder::seen[2].type, 2);
    // The hold on disposal must be fully released when the outer run returns; the next run then
    // does remove the connection.
    EXPECT_EQ(DT->StopDestroy, 0u);
    DTUDWORD idles = 0, depthMax = 0;
    DTGetIdleStatistics(&idles, &depthMax);
    EXPECT_EQ(depthMax, 1u);
    DTRun();
    EXPECT_EQ(Conn(1), nullptr);
    EXPECT_EQ(Recorder::seen.size(), 3u);
}

TEST_F(Queues, FlushOfDataKeepsTheBrokenEvent) {
    ASSERT_EQ(Open(0), 1);
    ASSERT_EQ(Open(0), 2);
    fake.Receive(1, "a");
    fake.Receive(2, "other");
    fake.Receive(1, "b");
    fake.Break(1);
    EXPECT_EQ(DTFlushConnection(77, 1, 1), 0);
    EXPECT_EQ(DTGetRcvQueueSize(), 2u);
    EXPECT_EQ(DTGetConnRcvQueueSize(77, 1), 1u);
    // The flush takes elements out of the middle of the shared queue, so the kept tail pointer is
    // compared with one found by walking the list.
    EXPECT_EQ(DT->LRcvLast, DTGetLastElem(DT->LRcv));
    DTRun();
    ASSERT_EQ(Recorder::seen.size(), 2u);
    EXPECT_EQ(Recorder::seen[0].data, "other");
    EXPECT_EQ(Recorder::seen[1].type, 2);
    // Flushing an unknown connection counts as success: there is nothing to remove.
    EXPECT_EQ(DTFlushConnection(77, 9, 3), 0);
}

TEST_F(Queues, MessagesOfVanishedConnectionsAreReportedAndDropped) {
    ASSERT_EQ(Open(0), 1);
    fake.Receive(1, "late");
    // Changing the number under the queued message stands in for a connection that went away: the
    // message still names 1, and the lookup finds nothing. It must be dropped, not left in the
    // queue.
    Conn(1)->ConnID = 5;  // the message now names no connection
    DTSetDebugLevel(4);
    DTRun();
    EXPECT_TRUE(Recorder::seen.empty());
    EXPECT_EQ(TraceCapture::Count("MANG-INTERPOSE *** WARNING *** <<< BAD CONNECTION >>> ConnID=1"), 1);
    EXPECT_EQ(DTGetRcvQueueSize(), 0u);
}

TEST_F(Queues, ArrivalTimeIsVisibleOnlyDuringDelivery) {
    ASSERT_EQ(Open(0), 1);
    fake.Receive(1, "t", 1, 123456);
    static DTUDWORD during = 0;
    Recorder::hook = [](const Seen&) { during = DTGetCurrentMsgLineIn(); };
    DTRun();
    EXPECT_EQ(during, 123456u);
    EXPECT_EQ(DTGetCurrentMsgLineIn(), 0u);
    EXPECT_EQ(DTGetMaxRecv(), 0u);  // one message: the count before its addition was 0
}

TEST_F(Queues, HighWaterMarksOfTheReceiveQueue) {
    ASSERT_EQ(Open(0), 1);
    for (int i = 0; i < 4; ++i) fake.Receive(1, "m");
    // The mark takes the queue's length before each addition: 0, 1, 2, 3 for the four messages.
    // Reading it resets it, unlike the mark of a single connection.
    EXPECT_EQ(DTGetMaxRecv(), 3u);
    EXPECT_EQ(DTGetMaxRecv(), 0u);
    EXPECT_EQ(DTGetMaxConnRecv(77, 1), 3u);
    EXPECT_EQ(DTGetMaxConnRecv(77, 1), 3u);  // not reset
}

// --- receive without interposers ---------------------------------------------------------

struct PullCase {
    const char* name;
    DTDWORD room;
    DTDWORD result;
    // The length comes back as the message's full size even when the room was too small, so the
    // caller can come again with a buffer that fits.
    DTDWORD lenAfter;
    DTUDWORD queuedAfter;
};

class Pull : public Queues, public ::testing::WithParamInterface<PullCase> {};

TEST_P(Pull, RoomDecidesWhetherTheMessageIsTaken) {
    const PullCase& c = GetParam();
    ASSERT_EQ(Open(0), 1);
    fake.Receive(1, "0123456789");
    // The eight extra bytes hold a pattern, so a write past the stated room would be seen; they
    // also give the zero-room case a real buffer.
    std::vector<char> buffer(static_cast<size_t>(c.room) + 8, '#');
    DTDWORD len = c.room;
    // The result is 3 when a message was taken and -1 when it did not fit, in which case it stays
    // queued.
    EXPECT_EQ(DTGetMessageFromConn(77, 1, buffer.data(), &len, 0), c.result);
    EXPECT_EQ(len, c.lenAfter);
    EXPECT_EQ(DTGetRcvQueueSize(), c.queuedAfter);
    EXPECT_EQ(DTGetConnRcvQueueSize(77, 1), c.queuedAfter);
    // Nothing is written past the room the caller gave.
    for (size_t i = static_cast<size_t>(c.room); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#');
    if (c.result == 3) {
        EXPECT_EQ(std::string(buffer.data(), 10), "0123456789");
    }
    EXPECT_TRUE(Recorder::seen.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Pull,
                         ::testing::Values(PullCase{"Exact", 10, 3, 10, 0}, PullCase{"Larger", 64, 3, 10, 0},
                                           PullCase{"OneShort", 9, -1, 10, 1}, PullCase{"None", 0, -1, 10, 1}),
                         [](const ::testing::TestParamInfo<PullCase>& info) { return info.param.name; });

TEST_F(Queues, PullTakesTheOldestOfThatConnectionAndMayInterpose) {
    ASSERT_EQ(Open(0), 1);
    ASSERT_EQ(Open(0), 2);
    // This message arrives first and so heads the shared queue; the pulls for connection 1 have to
    // pass over it and leave it in place.
    fake.Receive(2, "two");
    fake.Receive(1, "one-a");
    fake.Receive(1, "one-b");
    char buffer[16];
    DTDWORD len = sizeof buffer;
    EXPECT_EQ(DTGetMessageFromConn(77, 1, buffer, &len, 1), 3);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(len)), "one-a");
    ASSERT_EQ(Recorder::seen.size(), 1u);
    EXPECT_EQ(Recorder::seen[0].data, "one-a");
    // len is both input and output. After a pull it holds the size of the last message, so it must
    // be set back to the buffer's size before the next call.
    len = sizeof buffer;
    EXPECT_EQ(DTGetMessageFromConn(77, 1, buffer, &len, 0), 3);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(len)), "one-b");
    len = sizeof buffer;
    EXPECT_EQ(DTGetMessageFromConn(77, 1, buffer, &len, 0), 0);
    // The second pull removed the tail itself, so the tail pointer has to move back to the one
    // element left, the message for connection 2.
    EXPECT_EQ(DT->LRcvLast, DT->LRcv);  // the last element is still right
    DTRun();
    EXPECT_EQ(Recorder::seen.back().data, "two");
}

// --- broadcast, wait ---------------------------------------------------------------------

TEST_F(Queues, BroadcastGoesToOpenServerConnections) {
    const DTDWORD service = DTEnableConnections(77, nullptr, 0);
    const DTDWORD a = fake.Accept(service);
    const DTDWORD b = fake.Accept(service);
    // An outgoing connection is open too, yet only two writes are expected below: the broadcast
    // reaches just the accepted ones, the newest first.
    ASSERT_EQ(Open(0), 4);
    char msg[] = "all";
    EXPECT_EQ(DTSendBroadCastMessage(msg, 3), 0);
    ASSERT_EQ(fake.written.size(), 2u);
    EXPECT_EQ(fake.written[0].first, b);
    EXPECT_EQ(fake.written[1].first, a);
    EXPECT_EQ(DTSendBroadCastMessage(msg, 0), -1);
}

TEST(DTWaitInterval, LongWaitsAreWholeSeconds) {
    struct Case {
        long usec;
        long sec;
        long usecPart;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {999999, 0, 999999}, {1000000, 1, 0}, {1500000, 1, 0}, {2999999, 2, 0}};
    for (const Case& c : cases) {
        // Below one second the microseconds are kept; from one second on the fraction is dropped,
        // so 2999999 becomes 2 s and 0 µs, not nearly 3 s.
        const struct timeval tv = qvdt::WaitInterval(c.usec);
        EXPECT_EQ(tv.tv_sec, c.sec) << c.usec;
        EXPECT_EQ(tv.tv_usec, c.usecPart) << c.usec;
    }
}

// The memory of delivered blocks kept for the next ones: blocks of the pooled sizes share it,
// and a far larger block is freed rather than kept for the small blocks after it.
TEST(BlockMemory, PooledSizesReuseTheirMemoryAndAFarLargerBlockIsNotKept) {
    void* first = qvdt::TakeBlockMemory(2000);
    ASSERT_NE(first, nullptr);
    qvdt::GiveBackBlockMemory(first);
    void* again = qvdt::TakeBlockMemory(30000);
    // The same address for 30000 bytes means the earlier request for 2000 was already given memory
    // large enough for the bigger pooled size; otherwise this reuse would overrun it.
    EXPECT_EQ(again, first);
    qvdt::GiveBackBlockMemory(again);
    // This take is not given back, so the pool no longer holds first while the large block is
    // tried; the test frees it itself at the end.
    EXPECT_EQ(qvdt::TakeBlockMemory(1500), first);

    void* big = std::malloc(size_t{1} << 20);
    ASSERT_NE(big, nullptr);
    qvdt::GiveBackBlockMemory(big);
    void* next = qvdt::TakeBlockMemory(2000);
    ASSERT_NE(next, nullptr);
    // The usable size is compared rather than the address, because the allocator may hand out the
    // freed megabyte's address again for a small block. Anything below 512 KiB cannot be the large
    // block.
    EXPECT_LT(malloc_usable_size(next), size_t{1} << 19);
    qvdt::GiveBackBlockMemory(next);
    std::free(first);
}

}  // namespace
