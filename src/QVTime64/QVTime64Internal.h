// Calendar helpers of the 64-bit time that the tests reach directly.
#ifndef QVTIME64INTERNAL_H
#define QVTIME64INTERNAL_H

#include "QVTime64.h"

namespace qvtime64 {

bool IsLeap(QVYear fullYear);
// A year from 1971 to 2037 with the same leap status and weekday of 1 January as fullYear.
int SafeYear(QVYear fullYear);
// Seconds from 1 January of right to 1 January of left.
QVInt64 SecondsBetweenYears(QVYear left, QVYear right);
// Brings every field of date into range, carrying into the larger units.
void CleanDateTime(struct tm* date);

}  // namespace qvtime64

#endif
