// An independent day count of the proleptic Gregorian calendar for the calendar tests: closed
// formulas over 400-year eras, sharing no table or loop with the library.
#ifndef CIVILDAYS_H
#define CIVILDAYS_H

#include <cstdint>
#include <ctime>

namespace civil {

// Days from 1970-01-01 of year y, month m (1-12), day d.
inline int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Date {
    int64_t y, m, d;
};

inline Date CivilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (m <= 2), m, d};
}

inline int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Weekday 0-6 from Sunday of a day count.
inline int64_t WeekDay(int64_t days) {
    return ((days + 4) % 7 + 7) % 7;
}

// A broken-down time of a full year and a 1-based month.
inline struct tm Tm(int64_t year, int mon, int mday, int hour = 0, int min = 0, int sec = 0, int isdst = 0) {
    struct tm t {};
    t.tm_year = static_cast<int>(year - 1900);
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_isdst = isdst;
    return t;
}

}  // namespace civil

#endif
