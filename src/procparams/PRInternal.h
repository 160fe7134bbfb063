// Inside the process parameters: the holiday calendar, the clock seam of the old-log removal,
// and the release seam of vector entries, reachable by the tests.
#pragma once

#include <ctime>

// Easter Sunday of the year (month 1-12, day); 0 and 0 for a year up to 1583.
void PREasterSunday(int year, int* month, int* day);
// Whether the local date is a holiday under the current calendar setting.
bool PRIsHoliday(const std::tm& day);
// The limit day counted back from now: NumDays trading (or calendar) days earlier.
std::tm PRLimitDay(std::time_t now, long NumDays);
// The clock of RemoveOldLogs; null puts the wall clock back.
void PRSetClock(std::time_t (*now)());
// Releases the entries of freed vectors; null puts free back. A test sees here that a
// deciphered text is wiped before it is released.
void PRSetReleaseProc(void (*release)(void*));
