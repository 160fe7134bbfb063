// The API dictionary: the installed class lookup, the joins of host dictionaries and of plug-in
// libraries, and the accessors. State-changing cases run in a process each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GatewayStub.h"
#include "HostTraceLines.h"
#include "QVApi.h"
#include "QVApiInternal.h"

namespace {

// Exercises class lookup and class joining on a small dictionary parsed from the text below. The
// lookup cases call QVAPI_TS_SKFindObj directly on a private dictionary and destroy it at the end.
// The joining cases first bring the library up with QVInitExt inside InChild, extend the
// dictionary that QVGetModuleSkel returns, and hand back one bool for the whole scenario. The
// order of calls matters there: a join is accepted after QVInitExt but refused before it and again
// after QVStart.
const char kClasses[] = R"(
STRUCT TAlpha 9001
  INT a
ENDSTRUCT
STRUCT TBeta 9002
  INT b
ENDSTRUCT
STRUCT TGamma 9003
  INT c
ENDSTRUCT
)";

SkeletonPtr Parse(const char* text) {
    // The parser gets a writable copy, which ends with this function. The error record is dropped
    // too, so callers see just the returned pointer.
    std::string copy(text);
    ParseErrorRec err{};
    return QVParseD(copy.data(), 1, nullptr, nullptr, &err);
}

using qvapitest::Collect;
using qvapitest::gLines;
using qvapitest::InChild;
using qvapitest::Traced;

// A nonzero identifier decides alone, and the name counts when the identifier is 0: "TAlpha" with
// 9003 gives TGamma, while "TAlpha" with 0 gives TAlpha.
TEST(QVDictionary, LookupTable) {
    SkeletonPtr sk = Parse(kClasses);
    ASSERT_NE(sk, nullptr);
    // A shallow copy: it shares its tables with sk and differs in the signature alone, so a null
    // answer for 9002 can be due to nothing else. sk has to outlive it, and sk alone is destroyed.
    SkeletonDesc bad = *sk;
    std::memcpy(&bad.Signature, "SK02", 4);
    const struct {
        const char* name;
        SkeletonPtr skel;
        const char* lookupName;
        long id;
        const char* want;  // null: not found
    } rows[] = {
        {"by identifier", sk, nullptr, 9002, "TBeta"},
        {"identifier wins over a name", sk, const_cast<char*>("TAlpha"), 9003, "TGamma"},
        {"by name with identifier 0", sk, "TAlpha", 0, "TAlpha"},
        {"unknown identifier", sk, nullptr, 9999, nullptr},
        {"negative identifier", sk, nullptr, -9002, nullptr},
        {"unknown name", sk, "TDelta", 0, nullptr},
        {"bad signature", &bad, nullptr, 9002, nullptr},
        {"null dictionary", nullptr, nullptr, 9002, nullptr},
        {"neither name nor identifier", sk, nullptr, 0, nullptr},
    };
    for (const auto& r : rows) {
        ObjPtr o = QVAPI_TS_SKFindObj(r.skel, const_cast<char*>(r.lookupName), r.id);
        if (r.want == nullptr) {
            EXPECT_EQ(o, nullptr) << r.name;
        } else {
            // Stops before ObjName is read through a null pointer.
            ASSERT_NE(o, nullptr) << r.name;
            EXPECT_STREQ(o->ObjName, r.want) << r.name;
        }
    }
    _SKDestroySkeleton(sk);
}

TEST(QVDictionary, TheSameIdentifierTwiceIsAnsweredFromTheCache) {
    SkeletonPtr sk = Parse(kClasses);
    ASSERT_NE(sk, nullptr);
    ObjPtr beta = QVAPI_TS_SKFindObj(sk, nullptr, 9002);
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(sk->LastUsed, beta);
    // With the sorted table no longer naming 9002, only the cache can answer.
    long row = -1;
    // The row is searched for by identifier, so the test does not depend on where the parser
    // placed TBeta.
    for (unsigned long i = 0; i < sk->NumObjs; i++)
        if (sk->ST[i].TypeID == 9002) row = static_cast<long>(i);
    ASSERT_GE(row, 0);
    sk->ST[row].TypeID = 9002 + 100000;
    EXPECT_EQ(QVAPI_TS_SKFindObj(sk, nullptr, 9002), beta);
    // Restored before the next lookup: 109002 standing ahead of 9003 would break the table's
    // order, and a search by halves could then miss 9003.
    sk->ST[row].TypeID = 9002;
    // Another class takes the cache.
    ObjPtr gamma = QVAPI_TS_SKFindObj(sk, nullptr, 9003);
    ASSERT_NE(gamma, nullptr);
    EXPECT_EQ(sk->LastUsed, gamma);
    _SKDestroySkeleton(sk);
}

TEST(QVDictionary, ExtendingJoinsTheClassesIntoTheApiDictionary) {
    InChild([] {
        if (QVInitExt(nullptr, nullptr) != 0) return false;
        const unsigned long before = QVGetModuleSkel()->NumObjs;
        if (QVExtendClass(Parse(kClasses)) != 0) return false;
        // Fetched again after the join, so the checks look at the dictionary the library uses now
        // and not at a pointer taken earlier. The count taken before stays valid as a plain
        // number.
        SkeletonPtr api = QVGetModuleSkel();
        return api == GetSkeleton() && api->NumObjs == before + 3 && QVFindObj(api, nullptr, 9003) != nullptr &&
               QVFindObj(api, const_cast<char*>("TBeta"), 0) != nullptr &&
               QVFindObj(api, nullptr, 707) != nullptr /* the built-in classes stay */;
    });
}

TEST(QVDictionary, ExtendingRefusesWhatIsNoDictionaryAndKeepsTheApiDictionary) {
    InChild([] {
        if (QVInitExt(nullptr, nullptr) != 0) return false;
        SkeletonPtr api = QVGetModuleSkel();
        SkeletonPtr sk = Parse(kClasses);
        // The copy still carries all three classes, so 9001 would turn up in the API dictionary if
        // the join went ahead despite the signature.
        SkeletonDesc bad = *sk;
        std::memcpy(&bad.Signature, "XX01", 4);
        return QVExtendClass(&bad) == QVInvalidArgument && QVExtendClass(nullptr) == QVInvalidArgument &&
               QVGetModuleSkel() == api && api != nullptr && QVFindObj(api, nullptr, 9001) == nullptr;
    });
}

TEST(QVDictionary, ExtendingIsRefusedUnlessInitialised) {
    InChild([] {
        SkeletonPtr sk = Parse(kClasses);
        const long before = QVExtendClass(sk);
        if (QVInitExt(nullptr, nullptr) != 0 || QVStart() != 0) return false;
        // Counted after the start, so a class let in by either of the next two calls would show as
        // a difference.
        const unsigned long n = QVGetModuleSkel()->NumObjs;
        const long after = QVExtendClass(sk);
        // A library that cannot be loaded gives QVGenericError, so QVInitError here shows that the
        // refusal comes from the library's state.
        const long byLibrary = QVExtendClassByLibrary(nullptr, const_cast<char*>("libfoo"), nullptr);
        const bool ok = before == QVInitError && after == QVInitError && byLibrary == QVInitError &&
                        QVGetModuleSkel()->NumObjs == n;
        if (!ok) std::fprintf(stderr, "%ld %ld %ld\n", before, after, byLibrary);
        return ok;
    });
}

// The entry point's suffix is the library name without its first three letters: "libnov" gives
// GetSkeletonVersionnov. "lib" leaves no suffix and is refused. A missing version function does
// not stop the join, so "libnov" still returns 0 and brings class 9102.
TEST(QVDictionary, PluginLibraries) {
    const struct {
        const char* name;
        const char* path;
        const char* library;
        long want;
        long classID;          // joined class, 0: none
        const char* version;   // expected through the host's pointer; "untouched" when left alone
        const char* text;      // a trace line expected, or null
    } rows[] = {
        {"with version", QV_PLUGIN_DIR, "libfoo", 0, 9101, "foo 1.2", "Shared library libfoo: Version foo 1.2"},
        {"without version", QV_PLUGIN_DIR, "libnov", 0, 9102, "untouched",
         "Shared library libnov: Method GetSkeletonVersionnov failed"},
        {"three letters", QV_PLUGIN_DIR, "lib", QVGenericError, 0, "untouched", nullptr},
        {"null name", QV_PLUGIN_DIR, nullptr, QVGenericError, 0, "untouched", nullptr},
        {"missing library", QV_PLUGIN_DIR, "libmissing", QVGenericError, 0, "untouched",
         "Shared library libmissing: loading error"},
        {"no path", nullptr, "libmissing", QVGenericError, 0, "untouched", "Shared library libmissing: loading error"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        InChild([&] {
            // Installed ahead of QVInitExt so that the collector is in place before any library is
            // loaded.
            QVSetTraceMode(Collect, QVLevel_Undef, 0, 0, 0, 0);
            if (QVInitExt(nullptr, nullptr) != 0) return false;
            char untouched[] = "untouched";
            // The call may redirect this pointer. Starting it at a known text lets one strcmp
            // cover both outcomes: a version delivered, or the pointer left alone.
            char* version = untouched;
            const long rc = QVExtendClassByLibrary(const_cast<char*>(r.path), const_cast<char*>(r.library), &version);
            bool ok = rc == r.want && std::strcmp(version, r.version) == 0;
            if (r.classID != 0) ok = ok && QVFindObj(QVGetModuleSkel(), nullptr, r.classID) != nullptr;
            if (r.text != nullptr) ok = ok && Traced(r.text);
            if (!ok) {
                std::fprintf(stderr, "rc %ld version %s\n", rc, version);
                for (const std::string& l : gLines) std::fprintf(stderr, "%s\n", l.c_str());
            }
            return ok;
        });
    }
}

TEST(QVDictionary, LookupIsInstalledForEveryDictionaryByInit) {
    InChild([] {
        if (QVInitExt(nullptr, nullptr) != 0) return false;
        // QVInitExt is enough to install the lookup; QVStart is not needed.
        return SKGetPersFindObj() == QVAPI_TS_SKFindObj;
    });
}

}  // namespace
