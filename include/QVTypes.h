/* Basic integer types and export markers shared by every public header. */
#ifndef QVTYPES_H
#define QVTYPES_H

#if defined(_WIN32)
#  if defined(QVAPI30_BUILD)
#    define QV_EXPORT __declspec(dllexport)
#  else
#    define QV_EXPORT __declspec(dllimport)
#  endif
#else
#  define QV_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#  define QV_BEGIN_DECLS extern "C" {
#  define QV_END_DECLS }
#else
#  define QV_BEGIN_DECLS
#  define QV_END_DECLS
#endif

/* The platform's long: 64 bits on Linux, 32 on Windows. Never a fixed-width type. */
typedef long LTUD;            /* user-data word */
typedef long DTDWORD;         /* status codes, protocol and connection identifiers */
typedef unsigned long DTUDWORD;
typedef short DTWORD;
typedef unsigned short DTUWORD;
typedef unsigned char DTBYTE;

#endif
