// The decimal128 conversions of the decNumber library in its densely packed encoding. The
// library ships no header for its decimal128 module, so the two entry points are declared here;
// its decimal128FromString/ToString give the binary-integer encoding and are not what the
// fields hold.
#pragma once

#include <cstdint>

extern "C" {
#include <decContext.h>

struct DNDecimal128 {
    uint8_t bytes[16];
};

DNDecimal128* __dpd128FromString(DNDecimal128* result, const char* string, decContext* set);
char* __dpd128ToString(const DNDecimal128* number, char* string);
}
