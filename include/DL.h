/* The portable file layer: one interface for files, directories, symbolic links (aliases),
 * volumes and paths, the same on every platform. Each call checks its arguments, builds
 * its paths in the layer's work buffers and hands the work to the platform's driver.
 * Results: 0 for success and -1 for failure, null for the functions returning a pointer.
 * The layer is used from one thread at a time. */
#ifndef DL_H
#define DL_H

#include "QVTypes.h"

QV_BEGIN_DECLS

/* Longest path (characters), the byte size of a path buffer, and likewise for a name. */
#if defined(_WIN32)
#define DL_MAX_PATH 259
#define DL_PATH_SIZE 260
#else
#define DL_MAX_PATH 1023
#define DL_PATH_SIZE 1024
#endif
#define DL_MAX_NAME 255
#define DL_NAME_SIZE 256

typedef enum DLPathType {
    DL_ERROR = -1,
    DL_ABSOLUTE_PATH = 0,
    DL_RELATIVE_PATH = 1,
    DL_FILENAME = 2 /* a plain name without separator; also the empty text */
} DLPathType;

typedef enum DLFileType {
    DL_DIRECTORY = 0,
    DL_REGULAR_FILE = 1,
    DL_ALIAS_FILE = 2 /* a symbolic link */
} DLFileType;

/* The description of one object; the order of the 24 words is part of the interface
 * (file-tree streams write them in this order). */
typedef struct DLAttribute {
    unsigned long type; /* a DLFileType */
    unsigned long mode; /* file-type and permission bits, Unix encoding */
    unsigned long uid;
    unsigned long gid;
    unsigned long ctime; /* creation time; 0 when the system keeps none */
    unsigned long atime; /* seconds since 1970-01-01 00:00 UTC */
    unsigned long mtime;
    unsigned long hide;
    unsigned long system;
    unsigned long mac_type;    /* "Fldr" for a directory, four blanks otherwise */
    unsigned long mac_creator; /* same value as mac_type */
    unsigned long forklen[2];  /* data fork (for an alias: its target's length), resource fork */
    unsigned long forksiz[2];  /* space the forks take on the volume */
    unsigned long VolSizeTotal;
    unsigned long VolSizeAvail;
    unsigned long VolRemote;
    unsigned long VolId;  /* equal for two objects on one volume */
    unsigned long FileId; /* identifier within the volume, 0 where the system has none */
    char* AliasPath; /* an alias's target (driver buffer, overwritten by the next alias read);
                        written back, a non-null text re-targets the alias */
    unsigned long Unused1;
    unsigned long Unused2;
    unsigned long Unused3;
} DLAttribute;

typedef void* (*DLMallocFunc)(unsigned long size);
typedef void (*DLFreeFunc)(void* block);
/* A non-zero result stops the listing and becomes its result. */
typedef long (*DLEnumFProc)(const char* Directory, const char* FileName, LTUD ClientData);
typedef long (*DLEnumVProc)(const char* Volume, LTUD ClientData);

/* Set-up with the host's allocator; a second call while set up changes nothing. */
QV_EXPORT int DLInit(DLMallocFunc Malloc, DLFreeFunc Free);
QV_EXPORT void DLShutDown(void);

/* A null Directory, FileName or Volume is the empty text: the empty directory is the current
 * one and the empty name is the directory itself. FileName may reach into subdirectories. */
QV_EXPORT int DLGetAttribute(const char* Directory, const char* FileName, DLAttribute* Attribute);
QV_EXPORT int DLSetAttribute(const char* Directory, const char* FileName, const DLAttribute* Attribute);
QV_EXPORT int DLCreate(const char* Directory, const char* FileName, DLFileType FileType);
QV_EXPORT int DLRemove(const char* Directory, const char* FileName);

/* Listings: the last EnumProc result (0 when the entries ran out), or without EnumProc the
 * number of entries; -1 when the listing cannot start. */
QV_EXPORT long DLEnumFiles(const char* Directory, LTUD ClientData, DLEnumFProc EnumProc);
QV_EXPORT long DLEnumVolumes(LTUD ClientData, DLEnumVProc EnumProc);

/* Path outputs take DL_PATH_SIZE bytes, name outputs DL_NAME_SIZE bytes. */
QV_EXPORT int DLJoin(const char* Directory, const char* FileName, char* Path);
QV_EXPORT int DLSplit(const char* Path, char* Directory, char* FileName);
QV_EXPORT DLPathType DLPath(const char* Path);
QV_EXPORT int DLGetCWD(char* Directory);
QV_EXPORT int DLSetCWD(const char* Directory);

QV_EXPORT int DLFormat(const char* Volume, int OnlyCreateFS);
QV_EXPORT int DLSetLabel(const char* Volume, const char* Label);
QV_EXPORT int DLGetLabel(const char* Volume, char* Label);
QV_EXPORT int DLEject(const char* Volume);
QV_EXPORT int DLFlushVolume(const char* Volume);

/* Not in the Windows build. */
QV_EXPORT int DLVolume(const char* Path, char* VolumeName);
/* The end of the alias chain starting at FileName (at most 19 links), in a static buffer. */
QV_EXPORT char* DLResolveAlias(const char* Directory, const char* FileName);
/* 0, or -1 on any failure. */
QV_EXPORT int DLAbsolutePath(const char* RelativePath, char* AbsolutePath);
QV_EXPORT int DLRemoveDir(const char* Directory);
/* "TMPDIR" (or "/tmp") when it is a directory that every user may read, write and enter. */
QV_EXPORT char* DLTmpDirectory(void);

/* File-tree streams: a file, or a directory with everything below it, as one byte stream
 * and back. A stream handle is a number the library hands out (never an address, so a stale or made-up
 * handle is refused); 0 means finished and -1 failed. */
typedef long DLStream;

/* Update of DLStream2File: DL_UPDATE_REPLACE replaces existing files and aliases and reuses
 * existing directories (any non-zero value but DL_UPDATE_OWNER alone does so);
 * DL_UPDATE_OWNER also applies the owner and group the stream carries. */
#define DL_UPDATE_REPLACE 1
#define DL_UPDATE_OWNER 2

/* A sending stream of the tree FileName in Directory (every entry of Directory when FileName
 * is empty), new when Stream is 0, else appended to the trees Stream holds. */
QV_EXPORT DLStream DLFile2Stream(DLStream Stream, const char* Directory, const char* FileName);
/* A receiving stream that rebuilds trees in the existing Directory. */
QV_EXPORT DLStream DLStream2File(const char* Directory, int Update);
/* The next piece of a sending stream (valid until the next call) and its length through Len;
 * null with Len 0 at the end, with Len -1 after a failure. */
QV_EXPORT unsigned char* _DLGet(DLStream Stream, long* Len);
/* Gives Len stream bytes to a receiving stream; 0, or -1. */
QV_EXPORT int _DLSet(DLStream Stream, unsigned char* Buffer, long Len);

/* Not in the Windows build: framed buffers, their encodings, and copying trees. */
typedef enum DLComprType {
    DL_CT_NONE = 0, /* bytes carried unchanged */
    DL_CT_ASCII = 1 /* 3 bytes as 4 printable characters */
} DLComprType;

/* Fills Buffer (BufferLen bytes, 32 to 32767) with the next framed buffer of a sending
 * stream: the stream, or 0 after its last buffer (the stream is released), or -1. A null
 * Buffer or a BufferLen of 0 aborts the stream: its open fork is closed, its memory released. */
QV_EXPORT DLStream DLStream2Buffer(DLStream Stream, DLComprType ComprType, unsigned char* Buffer, short BufferLen);
/* Feeds received bytes, split anyhow, to a receiving stream: the stream, or 0 once the last
 * buffer has been used (the stream is released), or -1. A null Buffer or a BufferLen of 0
 * aborts, as above. */
QV_EXPORT DLStream DLBuffer2Stream(DLStream Stream, const unsigned char* Buffer, short BufferLen);
/* Copies the tree SrcFile of SrcDir (every entry of SrcDir when SrcFile is empty) into
 * DstDir, replacing existing files; 0, or -1. */
QV_EXPORT int DLCopy(const char* SrcDir, const char* SrcFile, const char* DstDir);

QV_END_DECLS

#endif
