// The utility library's version: its banner registered and its build text made when the
// library is loaded.
#include <cstring>

#include "LVBuild.h"
#include "LVersion.h"
#include "QVUtil.h"

namespace {

const char kBanner[] = LV_BANNER("LIB", "qvutil", 3, 7, 3, 0, "14/12/2026");
char gBannerText[sizeof kBanner];
char gBuildText[256];

const bool kLoaded = [] {
    std::memcpy(gBannerText, kBanner, sizeof kBanner);
    LVRegister(gBannerText);
    LVMakeBuildText(gBuildText, sizeof gBuildText, "qvutil", 3, 7, 3, 0, __DATE__, __TIME__);
    return true;
}();

}  // namespace

extern "C" char* getqvutil_autoversion(void) { return kLoaded ? gBuildText : nullptr; }
