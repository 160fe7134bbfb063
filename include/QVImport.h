/* The data-file importer (Linux build): reads a text file of fixed-width or separated rows into
 * records of one class of a run-time dictionary, as an import configuration file describes, and
 * hands each record to the caller. It runs inside the daemon loop: QV_ImportFile installs a
 * timer, and every read, conversion and callback happens in that timer's procedure. Its trace
 * lines carry the tag "RFIM" and go to modulefilehandle (QVJnv.h). */
#ifndef QVIMPORT_H
#define QVIMPORT_H

#include <stddef.h>
#include <stdio.h>
#include <time.h>

#include "QVTypes.h"
#include "Skeleton.h"

QV_BEGIN_DECLS

/* Called once per imported row; the record is the import's one buffer, valid during the call, never
 * freed or kept by the host. The row and end procedures run inside the import's timer
 * (DEAMONGetCurrentTimerID names it) and may do there what a timer procedure may; an import whose
 * timer the host uninstalls, or whose timers it kills, or whose loop it ends, is given up once the
 * tick under way has returned: its descriptor and buffers go with its timer. */
typedef void (*FileImportRowPtr)(long ClassID, void* record);
/* Called at the end of each file, or of each attempt to find one, with the import's state code:
 * 0 read, 1 error, 2 not yet present (polling; a name that is not a regular file, a directory
 * for one, counts as not yet present and is polled again), 3 incompatible configuration, 4 header
 * or trailer check failed. */
typedef void (*EndFileImportPtr)(int code);

/* One entry of a value map: the text found in the file, and the text stored in its place (null:
 * nothing is stored). For a fixed field the first entry's svalue is the fixed text. */
typedef struct FieldDomainDesc {
    char* svalue;
    char* value;
} FieldDomainDesc, *FieldDomainDescPtr;

/* One element of a join, or one condition of a rule. */
typedef struct FieldFormulaDesc {
    long idx;       /* position of the named field in its array; -1 for a literal or an unknown name */
    long idxvector; /* 0 fields, 1 dependfields, 2 fixedfields, 3 joinfields */
    char* value;    /* a join's literal, or the text a rule's field must begin with */
} FieldFormulaDesc, *FieldFormulaPtr;

typedef struct FileImportFieldDesc {
    char* fieldname; /* flattened class field name, or "*" for a column that is read and dropped */
    long FType;      /* PrimitiveType of the class field */
    long offset;     /* of the class field in the record */
    long fieldfound; /* 1 when the class has the field */
    long fieldlen;   /* bytes the field's value may use: for an array element, those from the
                        element to the end of its field */
    int size;        /* column width (fixed-width files) */
    long ndec;       /* implied decimals of FLOAT and DOUBLE texts */
    FieldDomainDescPtr domain;
    long ndomainelem;
    long* dependidx; /* positions in dependfields of the fields that take this column's value too */
    long dependelem;
    FieldFormulaPtr formula;
    long formulaelem;
    char* Rulevalue; /* what a rule writes into its field */
} FileImportFieldDesc, *FileImportFieldDescPtr;

typedef enum PARSING_STEPEnum {
    PARSING_STEP_START = 0,
    PARSING_STEP_HEADER_FOUND = 1,
    PARSING_STEP_TRAILER_FOUND = 2
} PARSING_STEPEnum;

typedef enum ReadRowResult { ReadRowOk = 0, ReadRowCorrupted = 1, ReadRowWrongType = 2 } ReadRowResult;

/* Limits of the descriptor's texts, in characters. */
#define QVIMPORT_PATH_MAX 255
#define QVIMPORT_LINE_MAX 4090
#define QVIMPORT_LINE_BUF 4092
#define QVIMPORT_SEP_MAX 9
#define QVIMPORT_NDEC_MAX 18

/* One import, owned by the import and destroyed at its end. */
typedef struct FileImportDesc {
    int ImportFileTimerID;
    char configname[QVIMPORT_PATH_MAX + 1];
    int configread;
    SkeletonPtr Sk;
    char filename[QVIMPORT_PATH_MAX + 1];
    long filenamedateoffset;
    long filenamedatemaxdaysdiff;
    long ClassID;
    void* Entity;
    int isFixed;
    char sep[QVIMPORT_SEP_MAX + 1];
    FileImportFieldDescPtr fields;
    long fieldsnelem;
    FileImportFieldDescPtr dependfields;
    long dependfieldsnelem;
    FileImportFieldDescPtr fixedfields;
    long fixedfieldsnelem;
    FileImportFieldDescPtr joinfields;
    long joinfieldsnelem;
    FileImportFieldDescPtr rulefields;
    long rulefieldsnelem;
    int skipheader;
    char* recordtype;
    int incrfiletimer;
    ObjPtr Obj;
    FILE* cf;
    char* temp;
    int header;
    int headerLen;
    int skippedHeaderLines;
    EndFileImportPtr endproc;
    FileImportRowPtr rowproc;
    int errorfound;
    int checkheadertrailer;
    long toImportRows;
    PARSING_STEPEnum parsingStep;
    long rowcount;
    /* The name of the data file open now, the one renamed when it has been read. */
    char openedname[QVIMPORT_PATH_MAX + 1];
    /* The device and inode of that file: a file put under its name meanwhile is not moved. */
    unsigned long long openeddev;
    unsigned long long openedino;
    int skippingline; /* the rest of an over-long line is being skipped: it goes on at the next tick */
    long searchtried; /* names of a search over further days tried in earlier ticks */
    int configpathtoolong; /* the path given to QV_ImportFile did not fit configname */
    int ended;             /* the timer is uninstalled: the descriptor goes after the end procedure */
} FileImportDesc, *FileImportDescPtr;

/* Starts an import of configuration file configname into classes of Sk: 0 started, 1 when no
 * descriptor can be had. Nothing is read until the daemon loop runs the import's timer. */
QV_EXPORT int QV_ImportFile(char* configname, SkeletonPtr Sk, FileImportRowPtr RowProc, EndFileImportPtr EndProc);

#if defined(QVAPI30_BUILD) || defined(QV_LIBRARY_INTERNALS)
/* ---- Library-internal: the configuration (not exported). ---- */
FileImportDescPtr QVImportNewDesc(char* configname, SkeletonPtr Sk, FileImportRowPtr RowProc,
                                  EndFileImportPtr EndProc);
int ReadFileConfig(FileImportDesc* fd);
int AddTagValueToFileDesc(FileImportDesc* fd, char* tag, char* value, int* section, long* nsize, long* nfield);
const char* GetSectionName(int section);
int AddFILETagValueToFileDesc(FileImportDesc* fd, char* tag, char* value, long* nsize, long* nfield);
int AddDEPENDTagValueToFileDesc(FileImportDesc* fd, char* tag, char* value);
int AddDOMAINTagValueToFileDesc(FileImportDesc* fd, char* tag, char* value);
int AddFIXEDTagValueToFileDesc(FileImportDesc* fd, char* tag, char* value);
int AddJOINTagValueToFileDesc(FileImportDesc* fd, char* tag, char* value);
int AddRULETagValueToFileDesc(FileImportDesc* fd, char* tag, char* value);
/* Grows *array (of elemsize-byte elements, *nelem of them) by one zeroed element; its address. */
void* AddElem(FileImportDesc* fd, void** array, long* nelem, size_t elemsize);
FileImportFieldDescPtr AddField(FileImportDesc* fd, FileImportFieldDescPtr* array, long* nelem, char* name,
                                long ndec);
int AddFieldName(FileImportDesc* fd, FileImportFieldDescPtr field, char* name);
int AddDependToField(FileImportDesc* fd, FileImportFieldDescPtr field, long dependidx);
int AddDomainValueToField(FileImportDesc* fd, FileImportFieldDescPtr field, char* list);
int AddJoinValueToField(FileImportDesc* fd, FileImportFieldDescPtr field, char* list);
int AddRuleValueToField(FileImportDesc* fd, FileImportFieldDescPtr field, char* value);
/* The array (0 to 3) in *vector and the position of the field named name; -1 (array 3) when none. */
long GetFieldIdx(FileImportDesc* fd, char* name, long* vector);
long GetFieldIdxInVector(FileImportFieldDescPtr array, long nelem, char* name);
int checkNotCompatibleConf(FileImportDesc* fd);
int CheckFDescIntegrity(FileImportDesc* fd, long nsize, long nfield);
int CheckFieldIntegrity(FileImportDesc* fd);
int FieldIntegrityCheck(char* name, int offset, int len, PrimitiveType type, ObjPtr objenum, void* userdata);
void SetFieldFound(FileImportFieldDescPtr field, int offset, int len, PrimitiveType type);
int CheckFieldFound(FileImportDesc* fd);
void DestroyFDesc(FileImportDesc* fd);
void DestroyFieldDesc(FileImportFieldDescPtr field);

/* ---- Library-internal: the run (not exported). ---- */
void QV_importfiletimerproc(long fd);
int ReadFileImport(FileImportDesc* fd);
ReadRowResult ReadFixedRow(void* record, FileImportDesc* fd, char* line);
ReadRowResult ReadSeparatedRow(void* record, FileImportDesc* fd, char* line);
/* The whole row path after reading a line: clear the record, read the row, then the fixed
 * fields, the rules and the joins. */
ReadRowResult QVImportRow(FileImportDesc* fd, char* line);
/* 0 written (or nothing to write), 1 when the value does not fit the field. */
int AddFieldValueToStruct(void* record, FileImportDesc* fd, long column, char* text);
int SetFieldValueToStruct(void* record, FileImportDesc* fd, FileImportFieldDescPtr field, char* text, long ndec,
                          int usedomain);
/* The text to store for text: text itself, a stored text of the value map, or null (nothing). */
char* GetDomainValue(FileImportFieldDescPtr field, char* text, int isfixed);
int SetFixedFieldValue(void* record, FileImportDesc* fd);
int SetRuleFieldsValue(void* record, FileImportDesc* fd);
int SetRuleFieldValue(void* record, FileImportDesc* fd, FileImportFieldDescPtr rule);
int SetJoinFieldsValue(void* record, FileImportDesc* fd);
int SetJoinFieldValue(void* record, FileImportDesc* fd, FileImportFieldDescPtr join);
/* The text of a join element or rule condition's field into out (256 bytes). */
char* GetJoinFieldValue(void* record, FileImportDesc* fd, FieldFormulaPtr element, char* out);
char* GetValueField(void* record, FileImportFieldDescPtr field, char* out);
int SetJoinFieldValueToStruct(void* record, FileImportFieldDescPtr field, char* text);
int IsCorrectRecordType(FileImportDesc* fd, char* text);
/* Removes a trailing newline; the length of what is left. */
size_t CleanFileRow(char* line);
/* The data file name for today plus the offset into filename (256 bytes); 0, or 1 when it is
 * longer than its limits. */
int GetFileNameFromFileDesc(char* filename, FileImportDesc* fd);
/* Moves the file that was read to its dated name; 0, or 1 when the rename failed. A file that
 * another has replaced under the name (fd's identity differs) stays where it is. */
int finalizeCSV(char* filename, FileImportDesc* fd);
int checkHeader(FileImportDesc* fd, char* line);
int checkTrailer(FileImportDesc* fd, char* line);
void resetHeaderTrailerGuards(FileImportDesc* fd);

/* Test seams; null restores the real clock or allocator. */
typedef void (*QVImportClockProc)(struct timespec* ts);
void QVImportSetWallClockForTest(QVImportClockProc proc);      /* "today" and "now" */
void QVImportSetMonotonicClockForTest(QVImportClockProc proc); /* the time slice */
typedef void* (*QVImportAllocProc)(size_t size);
void QVImportSetAllocForTest(QVImportAllocProc proc); /* zeroed blocks of the descriptor */
#endif

QV_END_DECLS

#endif
