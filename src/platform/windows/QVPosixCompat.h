/* Force-included into every source of the Windows build: the few POSIX and glibc helpers the
 * shared code calls that mingw-w64's C runtime lacks, each with the same meaning. */
#ifndef QVPOSIXCOMPAT_H
#define QVPOSIXCOMPAT_H

#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static inline size_t malloc_usable_size(void* p) { return p != NULL ? _msize(p) : 0; }

/* At most n bytes of s, always terminated; null when out of memory. */
static inline char* strndup(const char* s, size_t n) {
    const size_t len = strnlen(s, n);
    char* d = (char*)malloc(len + 1);
    if (d != NULL) {
        memcpy(d, s, len);
        d[len] = '\0';
    }
    return d;
}

static inline char* stpcpy(char* dst, const char* src) {
    const size_t n = strlen(src);
    memcpy(dst, src, n + 1);
    return dst + n;
}

/* A store the compiler may not drop, for clearing secrets. */
static inline void explicit_bzero(void* p, size_t n) {
    volatile unsigned char* b = (volatile unsigned char*)p;
    while (n-- > 0) *b++ = 0;
}

/* Windows has no symbolic links that the C runtime would see: lstat is stat. */
static inline int lstat(const char* path, struct stat* st) { return stat(path, st); }

#endif
