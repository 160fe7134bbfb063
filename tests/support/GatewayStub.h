// A stand-in for the gateway engine module: registers module 3 "GClient" with the gateway message
// dictionary, starts the transport and loads OSP at its start step, records every envelope the
// client API sends it and answers with scripted results; and injects answers, query rows and
// class updates into the client API module the way the gateway delivers them.
#ifndef QV_TESTS_SUPPORT_GATEWAYSTUB_H
#define QV_TESTS_SUPPORT_GATEWAYSTUB_H

#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "MLAdapters.h"
#include "Skeleton.h"

namespace qvtest {

struct GatewayEnvelope {
    long classID;
    EntityAction action;
    std::vector<unsigned char> bytes;  // the envelope record, as long as its class
};

struct GatewayStubScript {
    std::deque<long> results;    // answers to the next requests, in order; 0 once used up
    bool failStart = false;      // the start step answers -1
    bool skipTransport = false;  // the start step neither starts the transport nor loads OSP
    // When set, answers each request in place of the results above, and may fill the envelope
    // as the gateway would (socket and channel identifiers).
    std::function<long(long classID, EntityAction action, void* envelope)> handler;
};

// The script of the next requests and start; the records of the envelopes received.
GatewayStubScript& GatewayScript();
std::vector<GatewayEnvelope>& GatewayRecords();
// The received envelopes of one class, in order, each as its record.
template <typename T>
std::vector<T> GatewaySent(long classID) {
    std::vector<T> out;
    for (const auto& r : GatewayRecords()) {
        if (r.classID != classID || r.bytes.size() < sizeof(T)) continue;
        T t;
        std::memcpy(&t, r.bytes.data(), sizeof t);
        out.push_back(t);
    }
    return out;
}
// How often the engine was started; the start itself (QVStart calls it in the engine's place).
int GatewayStarts();
void GatewayStart();
SkeletonPtr GatewayDictionary();
// The default protocol revision the client API last gave the engine (-1: none given).
long GatewayDefaultRevision();

// Size of a class of the gateway dictionary, 0 when unknown.
unsigned long GatewayClassSize(long classID);

// An answer envelope, delivered through the handlers of module 3 as the gateway delivers its
// answers, with {socket, channel, service type, masked} as the second parameter part.
long GatewayInjectAnswer(long classID, void* envelope, long socket, long channel, EntityAction action = EntityADD);
// A query row (194, 188) or end mark (195) as a request call to the client API module, with the
// parameter block {40, socket, channel, service type, class action, key} and the row's time stamp.
// entityLen: the bytes of envelope and the object behind it (0: the envelope's class size).
long GatewayInjectRow(long classID, void* envelope, long keyID, long socket, long channel, long classAction,
                      const unsigned long* timeStamp, unsigned long entityLen = 0);
// A class update addressed to the class's owner, the client API module.
long GatewayInjectUpdate(long classID, void* object, unsigned long objectLen, LTUD* param1, LTUD* param2,
                         EntityAction action = EntityADD);

}  // namespace qvtest

#endif
