// The library's texts: the names of the public error codes, the version text, the names of the
// library states and of the platform; and the library state itself.
#include <cstring>
#include <mutex>

#include "LVersion.h"
#include "QVApiInt.h"

std::atomic<int> gLibState{IxoToInit};

namespace {

// Indexed by -code; -21 has no name.
const char* const kErrorNames[] = {
    nullptr,
    "QVDoubleInitError",
    "QVInternalError",
    "QVInitError",
    "QVCloseError",
    "QVInvalidIPAddress",
    "QVInvalidIPPort",
    "QVNoServer",
    "QVTransportError",
    "QVInvalidUserType",
    "QVInvalidUserName",
    "QVInvalidPassword",
    "QVInvalidRevision",
    "QVInvalidCID",
    "QVAlreadyLog",
    "QVInvalidConvIdError",
    "QVGenericError",
    "QVInvalidSubscribeTypeError",
    "QVInvalidClassIDError",
    "QVDoubleSubscription",
    "QVNoSubscribedClassError",
    nullptr,
    "QVMemoryFullError",
    "QVInvalidServerStatus",
    "QVInvalidArgument",
    "QVUnresolvedService",
    "QVInvalidMask",
    "QVExceedSession",
    "QVInvalidProfile",
    "QVInvalidFilter",
    "QVAccountNotActive",
    "QVTooManyTradersConnected",
    "QVPasswordExpired",
    "QVNotPrivilegeChangePassword",
    "QVNewPasswordRepeated",
    "QVInsufficientNewPasswordLength",
    "QVInvalidNewPasswordCharacters",
    "QVNewPasswordTooMuchEasy",
};
constexpr long kErrorCount = sizeof(kErrorNames) / sizeof(kErrorNames[0]);

char kLibraryBanner[] = "#@Drox Spa:-)@#-SHLIB.QVApi30.V.3.7.3d1.Develop.0.Date.20/06/2023";
constexpr size_t kVersionSize = 1024;
char versionText[kVersionSize];
std::once_flag versionOnce;

// Appends src to dst (size bytes), cutting it at the end of dst.
void AppendCut(char* dst, size_t size, const char* src) {
    size_t used = std::strlen(dst);
    if (used + 1 >= size) return;
    size_t n = std::strlen(src);
    if (n > size - 1 - used) n = size - 1 - used;
    std::memcpy(dst + used, src, n);
    dst[used + n] = '\0';
}

// The registry only grows, so once our banner is in it the first banner naming the library is
// fixed: the text is built once.
void BuildVersionText() {
    char** table = LVRegister(kLibraryBanner);
    std::strcpy(versionText, "V.Unfind");
    for (int i = 0; table != nullptr && i < LV_MAX_BANNERS && table[i] != nullptr; i++) {
        const char* banner = table[i];
        if (banner[0] == '\0') continue;
        const char* at = std::strstr(banner, "QVApi");
        if (at == nullptr) continue;
        versionText[0] = '\0';
        AppendCut(versionText, kVersionSize, at);
        AppendCut(versionText, kVersionSize, "-QV");
        const char* platform = GetPlatform();
        if (platform != nullptr && platform[0] != '\0') {
            AppendCut(versionText, kVersionSize, "-");
            AppendCut(versionText, kVersionSize, platform);
        }
        break;
    }
}

}  // namespace

extern "C" const char* QVGetErrorString(long code) {
    if (code >= 0) return "QVOK";
    if (code > -kErrorCount && kErrorNames[-code] != nullptr) return kErrorNames[-code];
    return "QVERROR";
}

extern "C" const char* QVGetLibraryVersion(void) {
    std::call_once(versionOnce, BuildVersionText);
    return versionText;
}

const char* GetLibStateStr(int state) {
    switch (state) {
        case IxoToInit: return "ToInit";
        case IxoInitialized: return "Initialized";
        case IxoStarted: return "Started";
        default: return "???";
    }
}

const char* GetPlatform(void) {
#if defined(_WIN32)
    return "MT9_64";
#else
    return "LX5_64";
#endif
}
