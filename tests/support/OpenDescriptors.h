// The descriptors this process has open, for tests that a close or a shutdown leaves none behind.
#ifndef TESTS_SUPPORT_OPENDESCRIPTORS_H
#define TESTS_SUPPORT_OPENDESCRIPTORS_H

#include <dirent.h>

inline int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

#endif
