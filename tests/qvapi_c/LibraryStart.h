// The library started for a test program: the host's classes added to the module's dictionary
// between the initialisation and the start.
#ifndef QV_TESTS_QVAPI_C_LIBRARYSTART_H
#define QV_TESTS_QVAPI_C_LIBRARYSTART_H

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "QVApi.h"

namespace qvapitest {

// Initialises the library with that trace procedure, adds the classes described by the text and
// starts it. When cls is not 0, first checks that the dictionary lays that class out in size
// bytes, the size of the host's own struct for it.
inline void StartLibrary(const char* classes, QVLibraryTraceProc trace = nullptr, unsigned long cls = 0,
                         size_t size = 0) {
    ASSERT_EQ(QVInitExt(trace, nullptr), 0);
    std::string text(classes);
    ParseErrorRec err{};
    SkeletonPtr sk = QVParseD(text.data(), 1, nullptr, nullptr, &err);
    ASSERT_NE(sk, nullptr) << err.error;
    ASSERT_EQ(QVExtendClass(sk), 0);
    if (cls != 0) {
        ObjPtr o = QVFindObj(QVGetModuleSkel(), nullptr, cls);
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(o->ObjSize, size);
    }
    ASSERT_EQ(QVStart(), 0);
}

}  // namespace qvapitest

#endif
