// Rounding of prices to a tick, with a tolerance for the representation error of the price: a
// value a little below (rounding down) or above (rounding up) a multiple counts as that multiple.
// Built with -ffp-contract=off: each product and quotient is rounded as written.
#include <cmath>

#include "QVUtil.h"

namespace {

constexpr double ddieci[11] = {1.0,      10.0,      100.0,      1000.0,      10000.0,     100000.0,
                               1000000.0, 10000000.0, 100000000.0, 1000000000.0, 10000000000.0};

double Scale(unsigned int maxDvalNDec) {
    return ddieci[maxDvalNDec > 10 ? 10 : maxDvalNDec];
}

double Down(double value, double tick, double scale) {
    return std::floor(std::ceil((scale * value) / tick) / scale) * tick;
}

double Up(double value, double tick, double scale) {
    return std::ceil(std::floor((scale * value) / tick) / scale) * tick;
}

}  // namespace

extern "C" {

double QVSimpleRoundPrice(double price, double tick) {
    return tick * std::floor(price / tick);
}

double QVRoundDoubleDown(double price, double tick) {
    return tick <= 0 ? price : Down(price, tick, 10.0);
}

double QVRoundDoubleUp(double price, double tick) {
    return tick <= 0 ? price : Up(price, tick, 10.0);
}

double QVRound(double price, double tick, QVUT_ROUND_TYPE roundType) {
    switch (roundType) {
    case QVUT_ROUND_UP: return QVRoundDoubleUp(price, tick);
    case QVUT_ROUND_DOWN: return QVRoundDoubleDown(price, tick);
    case QVUT_ROUND_ROUND: return QVRoundDoubleDown(price + tick / 2, tick);
    }
    return price;
}

double QVroundDownToTick(double dval, double tick, unsigned int maxDvalNDec) {
    return tick <= 0 ? dval : Down(dval, tick, Scale(maxDvalNDec));
}

double QVroundUpToTick(double dval, double tick, unsigned int maxDvalNDec) {
    return tick <= 0 ? dval : Up(dval, tick, Scale(maxDvalNDec));
}

double QVroundToTick(double dval, double tick, unsigned int maxDvalNDec, QVUT_ROUND_TYPE roundType) {
    switch (roundType) {
    case QVUT_ROUND_UP: return QVroundUpToTick(dval, tick, maxDvalNDec);
    case QVUT_ROUND_DOWN: return QVroundDownToTick(dval, tick, maxDvalNDec);
    case QVUT_ROUND_ROUND: return QVroundDownToTick(dval + tick / 2, tick, maxDvalNDec);
    }
    return dval;
}

}  // extern "C"
