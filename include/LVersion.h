/* The process-wide registry of component version banners, the packed version word,
 * and the readers of the host application's banner. */
#ifndef LVERSION_H
#define LVERSION_H

#include "QVTypes.h"

QV_BEGIN_DECLS

/* Every banner starts with this prefix. */
#define LV_BANNER_PREFIX "#@Drox Spa:-)@#-"
/* Slots of the registry; the table handed out always ends with a null slot after them. */
#define LV_MAX_BANNERS 64

#define LV_STR_(x) #x
#define LV_STR(x) LV_STR_(x)
/* A banner of the registered form as a string literal, e.g.
 * LV_BANNER("LIB", "X", 4, 2, 7, 11, "05/09/2021") gives
 * "#@Drox Spa:-)@#-LIB.X.V.4.2.7.Develop.11.Date.05/09/2021". */
#define LV_BANNER(kind, name, major, minor, release, develop, date)                      \
    LV_BANNER_PREFIX kind "." name ".V." LV_STR(major) "." LV_STR(minor) "." LV_STR(release) \
    ".Develop." LV_STR(develop) ".Date." date

QV_EXPORT char** LVRegister(char* registerString);
QV_EXPORT void _LV_SetRegVersion(void);
QV_EXPORT unsigned long LVMakeLVersion(unsigned long MVer, unsigned long mVer, unsigned long lVer);
QV_EXPORT void LVSplitLVersion(unsigned long LVersion, unsigned long* MVer, unsigned long* mVer, unsigned long* lVer);
QV_EXPORT char* LVGetApplicationVersion(unsigned long* MVer, unsigned long* mVer, unsigned long* lVer,
                                        unsigned long* DevelopStep, unsigned long* LVersion);
QV_EXPORT unsigned long LVGetReleaseDate(unsigned long* Date);

QV_END_DECLS

#endif
