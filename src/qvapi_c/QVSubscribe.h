// Subscriptions, queries and filters inside the library: the class handler of subscribed
// classes, the two callers of the subscription callbacks and the caller of the query row
// callback. Each caller reads what it needs of the record before the host runs, since the host
// may stop the subscription, destroy the query or close the conversation from its callback.
#ifndef QVAPI_QVSUBSCRIBE_H
#define QVAPI_QVSUBSCRIBE_H

#include <limits>

#include "QVApiInt.h"
#include "QVManagers.h"
#include "QVRegistry.h"

// The handler of every subscribed class: finds the subscription of an update and tells its host.
QV_MANAGER(DispatcherEntity);

void CallSubscrOpenProcExt(const SubscrDesc* subscr, long socket, long resultCode, QVSubscribeResStruct* ResStruct);
void CallNotifyProcExt(const SubscrDesc* subscr, long socket, long event, QVNotifySubscribeResStruct* res);
void CallQueryNotify(long socket, unsigned long QueryKey, unsigned long RowNumber, long ClassID, void* Entity, int EOQ,
                     const unsigned long* TS, unsigned long Delete, const EntityInfo* ei);

// The conversation of a layer-2 request (query or filter), or the code that refuses it: -3, -15
// or -12.
long Layer2Conversation(long ConversationID, const char* caller, ConversDesc** out);

// Fills the head of a request envelope for the conversation: socket, channel, service type and
// the outgoing flow.
template <typename Env>
void FillRequestHead(Env& env, const ConversDesc& c) {
    env.SocketID = c.SocketID;
    env.ChannelID = c.ChannelID;
    env.SType = c.Stype;
    env.Flow = GC_OUTGOING;
}

// The next request number of a counter: positive, never 0, wrapping to 1 after the largest int
// (the pump thread alone draws them).
inline int NextRequestProg(int& counter) {
    const int prog = counter;
    counter = prog == std::numeric_limits<int>::max() ? 1 : prog + 1;
    return prog;
}

// Sends a filled request envelope and records req for its answer: 0, -2 when the gateway refused
// it, -15 when the send ended the conversation, -22 when it went out but could not be recorded.
long SendRecordedRequest(unsigned long socket, const char* caller, long classID, void* envelope, const RequestDesc& req);

template <typename Env>
long SendRecordedRequest(ConversDesc* c, const char* caller, long classID, Env& env, const RequestDesc& req) {
    FillRequestHead(env, *c);
    return SendRecordedRequest(c->SocketID, caller, classID, &env, req);
}

// The socket an answer came on: the second parameter's first value, else the first's.
unsigned long SocketOf(const LTUD* param1, const LTUD* param2);

// Takes the request an answer belongs to off its conversation's list and returns the
// conversation; null when there is none (with its line when the conversation lives).
ConversDesc* TakeRequest(const char* manager, unsigned long socket, long oper, long key, RequestDesc* out);

// Tells the host the outcome of a request answered as (socket, request, identifier, result).
template <typename Proc, typename Result>
void AnswerRequest(const char* kind, Proc proc, unsigned long socket, unsigned long reqID, unsigned long id, Result result) {
    if (proc == nullptr) return;
    const int n = QVFrameCall(kind, reinterpret_cast<const void*>(proc), "(%lu %lu %lu, %lu)", socket, reqID, id,
                              static_cast<unsigned long>(result));
    proc(static_cast<long>(socket), reqID, id, result);
    QVFrameReturn(kind, n);
}

#endif
