// Decimal text to and from the 16-byte decimal fields filled and written by the XML tree class.
#include <atomic>
#include <cstring>

#include "DNDecimal128.h"
#include "Tree2Xml.h"

namespace {
// Process-wide: a host may set it while other threads convert.
std::atomic<int> glob_digits{34};
}

extern "C" {

void Tree2XmlSetDNDigits(int digits) { glob_digits.store(digits, std::memory_order_relaxed); }

void Xml2TreeDN_String2DN(void* number, const char* buffer) {
    if (number == nullptr) return;
    decContext set;
    decContextDefault(&set, DEC_INIT_BASE);
    set.traps = 0;  // a text that is no number gives a NaN, never a signal
    set.digits = glob_digits.load(std::memory_order_relaxed);
    if (buffer == nullptr || buffer[0] == '\0') buffer = "0";
    DNDecimal128 value;
    __dpd128FromString(&value, buffer, &set);
    std::memcpy(number, value.bytes, sizeof value.bytes);
}

int Xml2TreeDN_DN2String(void* number, char* buffer) {
    if (buffer == nullptr) return 0;
    buffer[0] = '\0';
    if (number == nullptr) return 0;
    DNDecimal128 value;
    std::memcpy(value.bytes, number, sizeof value.bytes);
    __dpd128ToString(&value, buffer);
    size_t len = std::strlen(buffer);
    // Trailing zeros of the fraction go; a text with an exponent ends in exponent digits, which
    // are never zeros of the fraction, so it is kept whole.
    if (std::strchr(buffer, '.') != nullptr && std::strpbrk(buffer, "Ee") == nullptr) {
        while (len > 1 && buffer[len - 1] == '0') buffer[--len] = '\0';
    }
    return static_cast<int>(len);
}

}  // extern "C"
