/* Process parameters: the stored command line, the lookup of options and their values (a value
 * written {hex digits} is deciphered), argument vectors, the environment file whose entries
 * become options, and the removal of old daily log files counted in trading days. */
#ifndef PRARGS_H
#define PRARGS_H

#include "QVTypes.h"

QV_BEGIN_DECLS

/* The stored vectors: the store keeps the caller's pointers. */
QV_EXPORT void SetArgs(int argc, char** argv);
QV_EXPORT char** GetArgv(void);
QV_EXPORT int GetArgc(void);
QV_EXPORT void SetEnvp(char** envp);
QV_EXPORT char** GetEnvp(void);

/* With a name: the index of the first entry at or after StartIdx equal to av without regard to
 * case ("*": the first option); with a null av: the index of the entry after the last result
 * when it is a value, not an option. -1 otherwise. The position is process-wide; GetArgumentRT
 * keeps it in *SavedIndex instead. */
QV_EXPORT long GetArgument(char** argv, char* av, int StartIdx);
QV_EXPORT long GetArgumentRT(char** argv, char* av, int StartIdx, long* SavedIndex);

/* Vectors built here are on the heap, ended by a null entry, and freed with KillArgv or
 * PRDestroyArgv. The counts are updated through argc. */
QV_EXPORT char** MakeArgv(char* argline, int* argc);
QV_EXPORT char** AddParam(int* argc, char** argv, char* param);
QV_EXPORT char** AddArgvFromLine(int* argc, char** argv, char* argline);
QV_EXPORT char** JoinArgv(int* argc, char** argv, char** argv1);
QV_EXPORT int KillArgv(char** argv);
/* Prints the vector to standard output; deciphered values show masked. */
QV_EXPORT void DumpArgv(int argc, char** argv);
QV_EXPORT char** PRCreateArgvByString(char* path, char* argline);
QV_EXPORT char** PRMergeArgv(char** argv, char** argv1);
QV_EXPORT int PRDestroyArgv(char** argv);

/* Adds one environment entry "-NAME=value" per line NAME="value" of the file; -1 when the file
 * cannot be opened. */
QV_EXPORT int PRBuildEnvironment(char* FName);
/* Appends every environment entry "-NAME=value" as the option -NAME and its value words. */
QV_EXPORT char** PRJoinEnvironment(char** argv, int* argc);

/* Removes the daily log files (NAME_DD-MM.YY.log, NAME_DD-MM.YY_HHMM.log) dated before the
 * limit day, NumOldLogs trading days back (4 when below 1). 0, the listing's failure, or -1. */
QV_EXPORT long RemoveOldLogs(char* Directory, long NumOldLogs);
/* Non-zero: count calendar days instead of trading days. */
QV_EXPORT void SetLastTraceDayFesta(int withFesta);
/* Non-zero (the default): the short holiday list; zero: the long one with Easter Monday. */
QV_EXPORT void LogMsgSetCalendarioTarget(long CalendarioTarget);

QV_END_DECLS

#endif
