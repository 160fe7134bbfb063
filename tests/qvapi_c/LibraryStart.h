// The library started for a test program: the host's classes added to the module's dictionary
// between the initialisation and the start.
#ifndef QV_TESTS_QVAPI_C_LIBRARYSTART_H
#define QV_TESTS_QVAPI_C_LIBRARYSTART_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

// Ends every conversation the transport still holds and starts the library again when a test
// shut it down: the next test starts from none.
inline void EndConversations() {
    static std::vector<long> left;
    left.clear();
    if (QVEnumConversation([](long conv, int) { left.push_back(conv); }) == QVInitError) {
        ASSERT_EQ(QVStart(), 0);
        QVEnumConversation([](long conv, int) { left.push_back(conv); });
    }
    for (long conv : left) QVCloseConversation(conv);
    if (QVEnumConversation(nullptr) == QVInitError) {
        ASSERT_EQ(QVStart(), 0);
    }
}

#ifdef QV_GW_PEER_SCRIPT
// The library started once for a program of tests against the gateway test peer, as
// StartLibrary does (by default with no classes of the host's own).
class PeerLibrary : public ::testing::Environment {
public:
    explicit PeerLibrary(std::string classes = "", QVLibraryTraceProc trace = nullptr, unsigned long cls = 0,
                         size_t size = 0)
        : classes_(std::move(classes)), trace_(trace), cls_(cls), size_(size) {}
    void SetUp() override {
        setenv("QV_GW_PEER", QV_GW_PEER_SCRIPT, 0);
        StartLibrary(classes_.c_str(), trace_, cls_, size_);
    }

private:
    std::string classes_;
    QVLibraryTraceProc trace_;
    unsigned long cls_;
    size_t size_;
};
#endif

// The program's working directory while it lives: a fresh one under the temporary directory,
// named from prefix, removed with everything in it at the end.
class OwnDirectory {
public:
    explicit OwnDirectory(const std::string& prefix) {
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        dir_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(ticks));
        std::filesystem::create_directories(dir_);
        home_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    ~OwnDirectory() {
        std::error_code ec;
        std::filesystem::current_path(home_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    OwnDirectory(const OwnDirectory&) = delete;
    OwnDirectory& operator=(const OwnDirectory&) = delete;

private:
    std::filesystem::path dir_, home_;
};

}  // namespace qvapitest

#endif
