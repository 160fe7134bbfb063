/* The driver contract under the portable file layer: the operations each platform's driver
 * provides, linked directly (one driver per build). Used inside the library only, by the
 * layer's front end and the file-tree streams; nothing here is exported.
 * Every operation gives 0 for success and -1 for failure unless noted; none uses the
 * host's allocator. */
#ifndef DLDRIVER_H
#define DLDRIVER_H

#include <stdio.h>

#include "DL.h"

QV_BEGIN_DECLS

/* The driver's handle of an accepted directory or of one object. A directory the caller names
 * is reached by its path; one entered with _DLEnterDirectory is held open by the driver, so
 * that what is done under it stays in it even when its name is swapped for a link meanwhile. */
typedef struct ClientFile {
    char Path[DL_PATH_SIZE]; /* absolute path */
    FILE* File;              /* the open data fork, or null */
    int Alias;               /* 1 when the object is an alias */
    int Handle;              /* the entered directory, held until _DLLeaveDirectory; -1 none */
    int ParentHandle;        /* of an object: the entered directory holding it (borrowed); -1 none */
} ClientFile;

int _DLInit(void);
void _DLShutDown(void);
/* Null and the empty text are DL_FILENAME. */
DLPathType _DLPath(const char* Path);
/* Directory ("." when empty) and FileName joined and normalised; -1 beyond the path limit. */
int _DLJoin(const char* Directory, const char* FileName, char* Path);
/* The normalised Path cut at its last separator; a plain name gives an empty directory. */
int _DLSplit(const char* Path, char* Directory, char* FileName);
/* An existing directory (relative ones against the current directory): cd gets its
 * absolute path and no open file. */
int _DLCheckDirectory(const char* Directory, ClientFile* cd);
/* 0 for the empty name or a plain name that exists in the directory cf. */
int _DLCheckFilename(const char* FileName, ClientFile* cf);
/* Describes the object itself (an alias, not its target); cf, when given, gets its path. */
int _DLGetAttribute(ClientFile* cd, char* FileName, ClientFile* cf, DLAttribute* a);
int _DLSetAttribute(ClientFile* cd, char* FileName, DLAttribute* Attr);
/* A new directory, empty file, or alias pointing at its own name; -1 when the name exists. */
int _DLCreate(ClientFile* cd, char* FileName, DLFileType FileType);
/* Removes a file, an alias (never its target) or an empty directory. */
int _DLDelete(ClientFile* cd, char* FileName);
/* Enters the directory FileName (a name of cd, never a link to a directory: that is -1) and
 * holds it in sub, which then serves every operation on its entries until it is left. */
int _DLEnterDirectory(ClientFile* cd, char* FileName, ClientFile* sub);
/* Releases what _DLEnterDirectory holds; nothing for any other handle. */
void _DLLeaveDirectory(ClientFile* cd);
/* 1 when the directory inner is outer or lies anywhere below it, as the system resolves their
 * paths; 0 when not; -1 when that cannot be told. A build without tree copies may leave it out. */
int _DLWithin(ClientFile* inner, ClientFile* outer);
/* Entry n (from 0) in a driver buffer, null past the end. The plain listing hides what the
 * platform hides ("." and "..", and on Unix every name starting with "."); the full listing
 * hides only "." and "..", for removing whole trees (a build without tree removal may
 * leave it out). A listing walked n = 0, 1, 2 ... costs
 * one pass over the directory; n = 0 always starts a fresh read. */
char* _DLEnumDirectory(ClientFile* cd, unsigned int n);
char* _DLEnumDirectoryAll(ClientFile* cd, unsigned int n);
/* Root or mount directory of volume n (from 0), in a driver buffer; null past the end. */
char* _DLEnumVolume(unsigned int n);
int _DLGetCWD(char* Directory);
int _DLSetCWD(ClientFile* cd);
int _DLFormat(const char* Volume, int OnlyCreateFS);
int _DLSetLabel(const char* Volume, const char* Label);
int _DLGetLabel(const char* Volume, char* Label);
int _DLEject(const char* Volume);
int _DLFlushVolume(const char* Volume);
/* Data forks: fork 0 is the file's bytes (an alias's target text), fork 1 the resource fork. */
int _DLOpen(ClientFile* cf, unsigned long Fork, int Writing);
int _DLClose(ClientFile* cf, unsigned long Fork, int Writing);
int _DLRead(ClientFile* cf, unsigned long Fork, unsigned char* Pointer, unsigned long Seek,
            unsigned long HowMany);
int _DLWrite(ClientFile* cf, unsigned long Fork, unsigned char* Pointer, unsigned long Seek,
             unsigned long HowMany);

QV_END_DECLS

#endif
