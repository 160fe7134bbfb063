// The maximum block length that new connections ask for, as the host or "_QVApi.ini" sets it.
#include "QVApiInt.h"
#include "GCEngine.h"

namespace {
constexpr long kMaxBlockLen = 32768;
}

long MySetMaxBlockLen(long n) {
    if (n > kMaxBlockLen) n = kMaxBlockLen;
    QVTrace(QVSource_API, QVLevel_Normal, "User SetMaxBlockLen to %d", static_cast<int>(n));
    if (n > 0) SetMaxBlockLen(static_cast<unsigned long>(n));
    return 0;
}
