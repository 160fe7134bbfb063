// The process-wide registry of version banners, the packed version word and the
// readers of the host application's banner.
#include "LVersion.h"
#include "LVBuild.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr std::size_t kPrefixLen = sizeof(LV_BANNER_PREFIX) - 1;
constexpr std::size_t kWorkLen = 512;  // a banner is at most 511 characters

char ownBanner[] = LV_BANNER("LIB", "LV", 1, 0, 0, 0, "14/12/2026");

// One slot more than the registry holds: it stays null so that callers who walk the
// table to its null end stop even when every slot is taken.
char* table[LV_MAX_BANNERS + 1];
bool selfRegistered = false;
char* applVersion = nullptr;      // remembered by LVGetApplicationVersion
char* applReleaseDate = nullptr;  // remembered by LVGetReleaseDate

// Components register from static initialisers and from several threads; std::mutex
// is constant-initialised, so it is ready before any of them runs.
std::mutex lock;

void StoreLocked(char* text) {
    for (int i = 0; i < LV_MAX_BANNERS; ++i) {
        if (table[i] == nullptr) {
            table[i] = text;
            return;
        }
        if (std::strcmp(table[i], text) == 0) return;
    }
}

// The first banner holding the prefix and "PRG", from its kind word on.
char* SearchApplVersion() {
    for (int i = 0; i < LV_MAX_BANNERS && table[i] != nullptr; ++i) {
        char* prefix = std::strstr(table[i], LV_BANNER_PREFIX);
        if (prefix != nullptr && std::strstr(table[i], "PRG") != nullptr) return prefix + kPrefixLen;
    }
    return nullptr;
}

// The remembered application banner, looked up again while none has been found.
char* ApplicationBanner(char*& remembered) {
    std::lock_guard<std::mutex> guard(lock);
    if (remembered == nullptr) remembered = SearchApplVersion();
    return remembered;
}

void CopyBanner(char (&work)[kWorkLen], const char* text) {
    std::strncpy(work, text, kWorkLen - 1);
    work[kWorkLen - 1] = '\0';
}

// Reads a decimal number as atoi does (blanks, a sign, leading digits; 0 when there are
// none) without overflowing: the digits wrap in the width of an int.
int ReadDecimal(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    unsigned int value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10U + static_cast<unsigned int>(*text - '0');
    return static_cast<int>(negative ? 0U - value : value);
}

unsigned long AsOutput(int value) { return static_cast<unsigned long>(static_cast<long>(value)); }

}  // namespace

extern "C" {

void _LV_SetRegVersion(void) {
    std::lock_guard<std::mutex> guard(lock);
    StoreLocked(ownBanner);
}

char** LVRegister(char* registerString) {
    std::lock_guard<std::mutex> guard(lock);
    if (!selfRegistered) {
        selfRegistered = true;
        StoreLocked(ownBanner);
    }
    if (registerString != nullptr) StoreLocked(registerString);
    return table;
}

unsigned long LVMakeLVersion(unsigned long MVer, unsigned long mVer, unsigned long lVer) {
    return ((MVer & 0xFFUL) << 16) | ((mVer & 0xFFUL) << 8) | (lVer & 0xFFUL);
}

void LVSplitLVersion(unsigned long LVersion, unsigned long* MVer, unsigned long* mVer, unsigned long* lVer) {
    if (MVer != nullptr) *MVer = (LVersion >> 16) & 0xFFUL;
    if (mVer != nullptr) *mVer = (LVersion >> 8) & 0xFFUL;
    if (lVer != nullptr) *lVer = LVersion & 0xFFUL;
}

char* LVGetApplicationVersion(unsigned long* MVer, unsigned long* mVer, unsigned long* lVer, unsigned long* DevelopStep,
                              unsigned long* LVersion) {
    for (unsigned long* out : {MVer, mVer, lVer, DevelopStep, LVersion}) {
        if (out != nullptr) *out = 0;
    }
    char* banner = ApplicationBanner(applVersion);
    if (banner == nullptr) return nullptr;

    // Fields: PRG, name, V, major, minor, release, Develop, step (runs of dots are one separator).
    constexpr int kFields = 8;
    char work[kWorkLen];
    CopyBanner(work, banner);
    const char* field[kFields] = {};
    int found = 0;
    for (char* p = work; *p != '\0' && found < kFields;) {
        if (*p == '.') {
            ++p;
            continue;
        }
        field[found++] = p;
        p += std::strcspn(p, ".");
        if (*p == '.') *p++ = '\0';
    }
    if (found < kFields || std::strcmp(field[0], "PRG") != 0) return banner;

    const int major = ReadDecimal(field[3]);
    const int minor = ReadDecimal(field[4]);
    const int release = ReadDecimal(field[5]);
    if (MVer != nullptr) *MVer = AsOutput(major);
    if (mVer != nullptr) *mVer = AsOutput(minor);
    if (lVer != nullptr) *lVer = AsOutput(release);
    if (DevelopStep != nullptr) *DevelopStep = AsOutput(ReadDecimal(field[7]));
    if (LVersion != nullptr) *LVersion = LVMakeLVersion(AsOutput(major), AsOutput(minor), AsOutput(release));
    return banner;
}

unsigned long LVGetReleaseDate(unsigned long* Date) {
    char* banner = ApplicationBanner(applReleaseDate);
    if (banner == nullptr) return 0;

    char work[kWorkLen];
    CopyBanner(work, banner);
    char* date = std::strrchr(work, '.');
    date = date != nullptr ? date + 1 : work;
    // dd/mm/yyyy: cut at the two slashes, but never past the end of a short field.
    const std::size_t len = std::strlen(date);
    const char* day = date;
    const char* month = len > 3 ? date + 3 : "";
    const char* year = len > 6 ? date + 6 : "";
    if (len > 2) date[2] = '\0';
    if (len > 5) date[5] = '\0';
    const unsigned int packed = static_cast<unsigned int>(ReadDecimal(year)) * 10000U +
                                static_cast<unsigned int>(ReadDecimal(month)) * 100U +
                                static_cast<unsigned int>(ReadDecimal(day));
    const unsigned long result = AsOutput(static_cast<int>(packed));
    if (Date != nullptr) *Date = result;
    return result;
}

}  // extern "C"

void LVMakeBuildText(char* out, std::size_t size, const char* name, int major, int minor, int release, int develop,
                     const char* compileDate, const char* compileTime) {
    // compileDate is the compiler's "Mmm dd yyyy".
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    int month = 1;
    for (int i = 0; i < 12; i++)
        if (std::strncmp(months + 3 * i, compileDate, 3) == 0) month = i + 1;
    const int day = (compileDate[4] == ' ' ? 0 : compileDate[4] - '0') * 10 + (compileDate[5] - '0');
    std::snprintf(out, size, "%sLIB.%s.%d.%d.%dd%d.Date.%02d/%02d/%.4s.%s.(build:1).(arch:LX5_64)#", LV_BANNER_PREFIX,
                  name, major, minor, release, develop, day, month, compileDate + 7, compileTime);
}
