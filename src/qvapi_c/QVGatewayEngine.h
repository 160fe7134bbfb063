// What the client API calls of the gateway engine module (module 3, "GClient").
#ifndef QVAPI_QVGATEWAYENGINE_H
#define QVAPI_QVGATEWAYENGINE_H

#include "SKCodec.h"

// Starts the engine and registers it as module 3 with the gateway message dictionary; 0 when done.
long GHipx();
// The maximum block length later connections ask for.
void SetMaxBlockLen(long BlkLen);
// Installs the field check of the engine's encoder.
void GCSetField2NetCheckValueFun(SKField2NetCheckValueFun f);
// The revision the engine puts into every login whose revision is 0.
void GCSetDefaultProtocolRevision(unsigned long ver);

#endif
