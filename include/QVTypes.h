/* Basic integer types and export markers shared by every public header. */
#ifndef QVTYPES_H
#define QVTYPES_H

#if defined(_WIN32)
#  if defined(QVAPI30_BUILD)
#    define QV_EXPORT __declspec(dllexport)
#  elif defined(QV_STATIC_LINK)
/* A program linked with the components' archives, not the DLL (the library's own tests). */
#    define QV_EXPORT
#  else
#    define QV_EXPORT __declspec(dllimport)
#  endif
#else
#  define QV_EXPORT __attribute__((visibility("default")))
#endif

/* Data the library owns and exports. Inside the library every reference binds to a hidden
 * name, so that a host global of the same name can neither replace the library's data nor be
 * overwritten by it; the exported name is an alias of the same storage, defined beside the data
 * with QV_EXPORTED_NAME. Data a host is meant to write keeps a plain QV_EXPORT declaration. */
#if defined(QVAPI30_BUILD) && defined(__GNUC__) && defined(__ELF__)
#  define QV_EXPORT_DATA
#  define QV_OWNED_DATA(name) __asm__("QVInternal_" #name) __attribute__((visibility("hidden")))
#  define QV_EXPORTED_NAME(type, name, dims) \
       extern type QVExported_##name dims __asm__(#name) __attribute__((alias("QVInternal_" #name), visibility("default")))
#else
#  define QV_EXPORT_DATA QV_EXPORT
#  define QV_OWNED_DATA(name)
#  define QV_EXPORTED_NAME(type, name, dims) static_assert(sizeof(name) > 0, "exported " #name)
#endif

/* The library's formatted output follows the C standard (mingw's own printf family on Windows,
 * not the system runtime's), and its format checks say so. */
#if defined(__MINGW32__)
#  define QV_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__)
#  define QV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define QV_PRINTF(fmt, args)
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
