// The one place the library reaches the XDR routines. Components include this header and
// call only the names it declares, so another platform can bring its own memory stream.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>
