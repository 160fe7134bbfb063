/* The binary trace: a self-describing file of rows (start, stop, sync, class, text), each with a
 * 13-byte header in network byte order. A dictionary section of GTrace entities describes the
 * modules and class dictionaries; class rows then carry one entity each in the binary-trace
 * byte-order stream. Writers and readers share process-wide buffers: one thread at a time. */
#ifndef QV_BINTRACE_H
#define QV_BINTRACE_H

#include <stdio.h>

#include "SKTime.h"
#include "Skeleton.h"

QV_BEGIN_DECLS

typedef enum RowTypeEnum {
    RT_UNDEFINED = 0,
    RT_START_HEADER = 1,
    RT_STOP_HEADER = 2,
    RT_SYNC = 3,
    RT_DUMPCLASS = 4,
    RT_TEXT = 5,
    RowTypeEnumLast = -99999
} RowTypeEnum;

typedef struct RowHeaderRec {
    SKETime TimeStamp;
    RowTypeEnum Type;
    unsigned short SubType;
    unsigned short Len;
    unsigned char Flags;
} RowHeaderRec, *RowHeaderPtr;

typedef struct DumpClassHeaderRec {
    unsigned long SrcModuleID;
    unsigned long DstModuleID;
    unsigned long ClassID;
    unsigned long KeyID;
    unsigned long Action;
    unsigned short SkeletonID;
    unsigned short DataLen;
} DumpClassHeaderRec, *DumpClassHeaderPtr;

/* Tables: modules and the dictionary vector whose index is a class row's SkeletonID. */
QV_EXPORT void BTInit(void);
QV_EXPORT int BTAddModule(unsigned long ModuleID, char* ModuleName);
QV_EXPORT char* BTGetModuleName(unsigned long ModuleID);
QV_EXPORT char* BTGetModuleByIdx(int idx, unsigned long* ModuleID);
QV_EXPORT unsigned long BTGetModuleID(char* ModuleName);
QV_EXPORT int BTAddSkeleton(SkeletonPtr SK);
QV_EXPORT SkeletonPtr* BTGetSkeletonLoaded(int* numSkel);
QV_EXPORT ObjPtr BTFindObj(char* Name, long TypeID, SkeletonPtr* SK, unsigned long* SkID);
QV_EXPORT void BTSetNextRowTS(SKETime ETime);
QV_EXPORT long BTSetDebgModId(long ModId);
QV_EXPORT void BTSetupModules(void);
QV_EXPORT void BTRestart(void);

/* Writers: 0, or -1 without writing. */
QV_EXPORT int BTInitTrace(FILE* fp);
QV_EXPORT int BTDumpClass(FILE* fp, unsigned long SkeletonID, unsigned long SrcModuleID, unsigned long DstModuleID,
                          unsigned long ClassID, unsigned long KeyID, unsigned long Action, void* ClassData,
                          SkeletonPtr ExternalSkel);
QV_EXPORT int BTDumpText(FILE* fp, char* fmt, ...) __attribute__((format(printf, 2, 3)));
QV_EXPORT int BTDumpSync(FILE* fp);

/* Readers. ReadLine places at most 8192 bytes in LineData. */
QV_EXPORT RowHeaderPtr ReadLine(FILE* fp, char* LineData);
QV_EXPORT int SeekStartHeader(FILE* fp);
QV_EXPORT int BTLoadSkeletons(FILE* fp);
QV_EXPORT int BTScanTrace(FILE* fp, unsigned long* Position, RowHeaderPtr RH, DumpClassHeaderPtr CHP, void* Data,
                          long DataLen);
QV_EXPORT char* BTHexDump(long Len, char* Buffer);

QV_END_DECLS

#endif
