// What the client API calls of the gateway engine module (module 3, "GClient").
#ifndef QVAPI_QVGATEWAYENGINE_H
#define QVAPI_QVGATEWAYENGINE_H

#include "GCEngine.h"  // SetMaxBlockLen, GCSetField2NetCheckValueFun

// Starts the engine and registers it as module 3 with the gateway message dictionary; 0 when done.
extern "C" long GHipx();

#endif
