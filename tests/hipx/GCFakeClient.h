// A stand-in for the client API module in the engine's end-to-end tests: module 65030
// "QVApiMainModule" over a test dictionary parsed from definition text, beside the real gateway
// module (3). It registers a handler on every gateway envelope class (GC_*), an action procedure
// (class actions addressed to the owner of a class) and a request procedure (query rows), and
// records every delivery it gets: route, caller, action, class, key, both parameter parts and the
// entity bytes. A test scripts the module's reaction to a class with OnDelivery.
//
// One process runs one engine: Start() creates it once; each test calls Reset() (Start calls it).
#ifndef TESTS_HIPX_GCFAKECLIENT_H
#define TESTS_HIPX_GCFAKECLIENT_H

#include <functional>
#include <string>
#include <vector>

#include "GCEngine.h"
#include "MLAdapters.h"

namespace gcfake {

constexpr long kEngine = 3;
constexpr long kClient = 65030;

// The classes of the test dictionary (all owned by the client module).
constexpr long kQuoteID = 500;  // Quote: ULONG Id (key 1), DOUBLE Px, STRING Name[9]
constexpr long kWideID = 510;   // Wide: ULONG Id (key 1), then 39 fields of mixed types (40 in all)
constexpr long kMarketInfoID = 705;   // MarketInfo: ULONG Market (key 1), STRING Name[17]
constexpr long kMarketStateID = 707;  // MarketState: ULONG Market (key 1), INT State

struct QuoteRec {
    unsigned long Id;
    double Px;
    char Name[9];
};
struct MarketInfoRec {
    unsigned long Market;
    char Name[17];
};
struct MarketStateRec {
    unsigned long Market;
    int State;
};

// How a delivery reached the module.
enum class Route {
    Handler,  // a handler registered on a class of the gateway module (the engine's local delivery)
    Action,   // the module's action procedure (a call addressed to the module, e.g. a class action)
    Request,  // the module's request procedure (a request call, e.g. a query row)
};

struct Delivery {
    Route route;
    long from;  // the calling module (for a handler: the module whose class it is)
    EntityAction action;
    long classID;
    long key;
    std::string entity;     // the class's bytes (its size in the dictionary holding it, plus any tail
                            // asked for with RecordTail); empty when the entity pointer was null
    std::vector<LTUD> p1;   // the words of the first parameter part, as long as the call gave it
    std::vector<LTUD> p2;   // the words of the second part
    const void* live = nullptr;  // the entity as the module got it: valid only while its reaction runs
};

// The module's answer to a delivery, run after the delivery is recorded; its result is the
// module's result. The reaction may call the engine (CallEngine) as the client API does.
using Reaction = std::function<long(const Delivery&)>;

// Once per process: the module manager, the gateway module through its steps (drivers, network,
// receive handlers), the client module and its handlers, trace lines captured. Then Reset().
void Start();
// Forgets the deliveries, the reactions, the recorded tails and the captured lines.
void Reset();

std::vector<Delivery>& Deliveries();
// The deliveries of one class, in order.
std::vector<Delivery> DeliveriesOf(long classID);

// The engine's trace lines and the connections' flow lines ("RECV:"/"SEND:"), in order, and the
// number of lines holding text.
std::vector<std::string>& Lines();
int LineCount(const std::string& text);

// Scripts the module's reaction to every delivery of classID (null: none).
void OnDelivery(long classID, Reaction reaction);
// Records extra bytes beyond the class's size for deliveries of classID (an appended mask).
void RecordTail(long classID, unsigned long extra);

SkeletonPtr Dictionary();  // the test dictionary

// Calls the gateway module as the client API does: MLCallModule(client, gateway, ...).
long CallEngine(EntityAction action, long classID, void* entity);
// Opens a socket to 127.0.0.1:port through the engine: its identifier, -1 on failure.
long OpenSocket(long port);
// Opens a channel of that kind on the socket through the engine: its connection identifier
// ((channel << 16) + socket), -1 on failure.
long OpenChannel(long socket, GC_CHANNELTYPEEnum kind);
// Closes the channel of that connection identifier through the engine: the engine's result.
long CloseChannel(long conn);

}  // namespace gcfake

#endif
