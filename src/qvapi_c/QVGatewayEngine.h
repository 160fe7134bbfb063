// What the client API calls of the gateway engine module (module 3, "GClient").
#ifndef QVAPI_QVGATEWAYENGINE_H
#define QVAPI_QVGATEWAYENGINE_H

#include "GCEngine.h"  // GHipx, SetMaxBlockLen, GCSetField2NetCheckValueFun

#endif
