// The routing of a dual conversation: the two service names of the Service string with their
// limits, and the routing file read from real files in a temporary directory.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "HostTraceLines.h"
#include "QVApi.h"
#include "QVDual.h"

namespace {

using qvapitest::gLines;
using qvapitest::Traced;

// The two ids are labels set by hand, since no conversation is opened here. They differ so that
// the result of routeClassIdToConvId shows which half a class went to.
constexpr long kFirst = 101;
constexpr long kSecond = 202;

// Owns one descriptor for the length of a scope. d is null when the service string is refused, so
// a test checks it before use; the destructor then makes the destroy call with null.
struct Pair {
    explicit Pair(const char* service = "first|second")
        : d(getNewQVVoskConvDescriptorStruct(5, 7, service, nullptr, nullptr)) {
        if (d != nullptr) {
            d->fstConvId = kFirst;
            d->sndConvId = kSecond;
        }
    }
    ~Pair() { destroyQVVoskConvDescriptorStruct(d); }
    // A copy would hold the same pointer, and the descriptor would be destroyed twice.
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    QVVoskConvDescStruct* d;
};

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/qvdualXXXXXX";
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a literal. path_ copies the name before the array goes out of scope.
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The overload with an error code reports a failed removal instead of throwing, which
        // would end the program inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string Write(const std::string& name, const std::string& text) const {
        const std::string p = path_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the text is written out
        // before the path is returned. A file of the same name is replaced.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

class Traces : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_EQ(QVInitExt(qvapitest::Collect, nullptr), 0); }
};
// The initialiser runs before main, and gtest takes ownership of the environment, so nothing here
// deletes it.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Traces);

TEST(DualRouting, RoutingFileTable) {
    // The long runs are named strings: a temporary run joined to a literal is moved from, and g++ 12
    // then warns that the move reads a long string out of the short-string buffer.
    const std::string pad72(72, ' '), pad70(70, ' '), ones40(40, '1'), zeros36(36, '0'), s40(40, 's');
    // For a row whose rc is not 0 the three class columns are not read and stay 0.
    struct Row {
        const char* what;
        std::string text;
        long rc;
        long class100;  // where class 100 goes (when rc is 0)
        long class200;
        long unrouted;  // where class 999 goes
    };
    // The long rows sit on the limits: "100=second" plus 70 spaces is 10 + 70 = 80 characters, and
    // "100=first" plus 72 is 9 + 72 = 81. The 39 character key is 36 zeros and "100", which still
    // reads as class 100. A name that differs from the first service goes to the second, so
    // "third" and "first" with a carriage return both expect kSecond.
    const Row rows[] = {
        {"comments and blank lines of spaces", "# top\n   # indented\n\n     \n100=first\n200=second\n", 0, kFirst,
         kSecond, kFirst},
        {"a tab in a blank line", "100=first\n\t\n", -24, 0, 0, 0},
        {"a carriage return in a blank line", "100=first\n\r\n", -24, 0, 0, 0},
        {"blanks around the equals sign", "100 = first\n200 =   second  and more\n", 0, kFirst, kSecond, kFirst},
        {"a word key sets the default", "abc=second\n", 0, kSecond, kSecond, kSecond},
        {"key 0 sets the default", "0=second\n100=first\n", 0, kFirst, kSecond, kSecond},
        {"the later default holds (first)", "default.routing=second\ndefault.routing=first\n", 0, kFirst, kFirst,
         kFirst},
        {"the later default holds (second)", "default.routing=first\ndefault.routing=second\n", 0, kSecond, kSecond,
         kSecond},
        {"a class routed twice", "100=first\n100=second\n", -2, 0, 0, 0},
        {"an entry of 80 characters", "100=second" + pad70 + "\n", 0, kSecond, kFirst, kFirst},
        {"81 characters, the newline read alone", "100=first" + pad72 + "\n200=second\n", 0, kFirst, kSecond, kFirst},
        {"a line longer than 81 characters with text past the cut", "100=first" + pad72 + "tail\n", -24, 0, 0, 0},
        {"a key of 40 characters", ones40 + "=first\n", -24, 0, 0, 0},
        {"a key of 39 characters", zeros36 + "100=second\n", 0, kSecond, kFirst, kFirst},
        {"a service of 40 characters", "100=" + s40 + "\n", -24, 0, 0, 0},
        {"an empty file", "", 0, kFirst, kFirst, kFirst},
        {"a carriage return after the first name", "100=first\r\n200=first\n", 0, kSecond, kFirst, kFirst},
        {"a name that is neither", "100=third\n", 0, kSecond, kFirst, kFirst},
        {"spaces at the end without a newline", "100=first\n   ", -24, 0, 0, 0},
        {"a key without a service", "100=\n", -24, 0, 0, 0},
    };
    TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Routes and the default stay in the descriptor, so a fresh pair keeps one row's file from
        // affecting the next.
        Pair p;
        ASSERT_NE(p.d, nullptr);
        const std::string file = dir.Write("routing", r.text);
        ASSERT_EQ(_loadVoskDispatcherMap(p.d, file.c_str()), r.rc);
        if (r.rc != 0) continue;
        EXPECT_EQ(routeClassIdToConvId(100, p.d), r.class100);
        EXPECT_EQ(routeClassIdToConvId(200, p.d), r.class200);
        // No row names class 999, so its route shows the default: the first half unless the file
        // changed it.
        EXPECT_EQ(routeClassIdToConvId(999, p.d), r.unrouted);
    }
}

TEST(DualRouting, RefusalsAreTraced) {
    TempDir dir;
    const std::string ones40(40, '1'), s40(40, 's');
    struct Row {
        std::string text;
        const char* line;
    };
    // "100" has no equals sign, so the key is found and the service is missing. "====" holds
    // nothing but separators, so strtok finds not even a key.
    const Row rows[] = {
        {"100=first\n100=second\n", "parseLine: internal error [QVHashAdd failure]"},
        {ones40 + "=first\n", "parseLine: invalid classId: 1111"},
        {"100=" + s40 + "\n", "parseLine: invalid service: ssss"},
        {"100\n", "parseLine: invalid service [strtok failure]"},
        {"====", "parseLine: invalid classId [strtok failure]"},
    };
    for (const Row& r : rows) {
        // Without this a line traced by an earlier row could satisfy the check.
        gLines.clear();
        Pair p;
        const std::string file = dir.Write("routing", r.text);
        EXPECT_NE(_loadVoskDispatcherMap(p.d, file.c_str()), 0);
        EXPECT_TRUE(Traced(r.line)) << r.line;
    }
    gLines.clear();
    Pair p;
    // A file that cannot be opened gives -2, while a malformed line gives -24 in the table above.
    EXPECT_EQ(_loadVoskDispatcherMap(p.d, (dir.path() + "/missing").c_str()), -2);
    EXPECT_TRUE(Traced("_loadVoskDispatcherMap: loading dispatcher file"));
}

TEST(DualRouting, RoutingFileIsNamedAfterBothServicesInTheCurrentDirectory) {
    TempDir dir;
    dir.Write("north-south.routing.properties", "100=south\n200=north\n");
    // With a null buffer getcwd allocates the result, hence the free at the end.
    char* old = getcwd(nullptr, 0);
    // The current directory belongs to the whole process, so it is put back before TempDir removes
    // the directory and before other tests run.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    Pair p("north|south");
    EXPECT_EQ(loadVoskDispatcherMap(p.d), 0);
    EXPECT_EQ(routeClassIdToConvId(100, p.d), kSecond);
    EXPECT_EQ(routeClassIdToConvId(200, p.d), kFirst);
    // The order of the names counts: this pair needs a file starting with south-north, which was
    // not written.
    Pair q("south|north");
    EXPECT_EQ(loadVoskDispatcherMap(q.d), -2);
    ASSERT_EQ(chdir(old), 0);
    free(old);
}

TEST(DualRouting, ServiceNamesTable) {
    const std::string n19(19, 'a'), n20(20, 'b'), n21(21, 'c');
    struct Row {
        std::string service;
        const char* first;  // null: refused
        const char* second;
        const char* line;
    };
    // The first name may have 19 characters and the second 20. One leading bar makes 1 + 19 + 1 +
    // 20 = 41, the longest string accepted; a second bar makes 42. Leading and doubled bars are
    // skipped, and a third name is ignored.
    const Row rows[] = {
        {n19 + "|x", n19.c_str(), "x", nullptr},
        {n20 + "|x", nullptr, nullptr, "1# servname invalid"},
        {"x|" + n20, "x", n20.c_str(), nullptr},
        {"x|" + n21, nullptr, nullptr, "2# servname invalid"},
        {"|" + n19 + "|" + n20, n19.c_str(), n20.c_str(), nullptr},  // 41 characters
        {"||" + n19 + "|" + n20, nullptr, nullptr, "servname too long (max is: 41 chars)"},
        {"one|two|three", "one", "two", nullptr},
        {"|one|two", "one", "two", nullptr},
        {"one||two", "one", "two", nullptr},
        {"one|", nullptr, nullptr, "2# [strtok failure]"},
        {"|||", nullptr, nullptr, "1# [strtok failure]"},
        {"a/b|two", nullptr, nullptr, "1# servname invalid: a/b"},
        {"one|a\\b", nullptr, nullptr, "2# servname invalid"},
        {"..|two", nullptr, nullptr, "1# servname invalid"},
        {"one|.hidden", nullptr, nullptr, "2# servname invalid"},
        {"a.b|c d", "a.b", "c d", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.service);
        gLines.clear();
        Pair p(r.service.c_str());
        if (r.first == nullptr) {
            EXPECT_EQ(p.d, nullptr);
            // The tables's expected text leaves out the function name, which is joined on here.
            EXPECT_TRUE(Traced(std::string("getNewQVVoskConvDescriptorStruct: ") + r.line));
            continue;
        }
        ASSERT_NE(p.d, nullptr);
        EXPECT_STREQ(p.d->fstSrvName, r.first);
        EXPECT_STREQ(p.d->sndSrvName, r.second);
        EXPECT_EQ(p.d->ReqID, 5u);
        EXPECT_EQ(p.d->ClientID, 7u);
    }
}

TEST(DualRouting, SubscriptionKeysOfLargeClassesNeverMeet) {
    // Request 1 with class 100000 and request 2 with class 0 are different subscriptions.
    Pair p;
    // Joining the numbers as request times 100000 plus class would give 1 * 100000 + 100000 =
    // 200000 for the first and 2 * 100000 + 0 = 200000 for the second.
    int a = 1, b = 2;
    VoskSubscrKey k1 = conc2UL(1, 100000), k2 = conc2UL(2, 0);
    ASSERT_EQ(QVHashAdd(p.d->ReqIdClassIdSubscrDescMap, &k1, &a), 0);
    ASSERT_EQ(QVHashAdd(p.d->ReqIdClassIdSubscrDescMap, &k2, &b), 0);
    EXPECT_EQ(QVHashFind(p.d->ReqIdClassIdSubscrDescMap, &k1), &a);
    EXPECT_EQ(QVHashFind(p.d->ReqIdClassIdSubscrDescMap, &k2), &b);
    // The entries hold the addresses of local variables, so they leave the map before the pair is
    // destroyed.
    QVHashDel(p.d->ReqIdClassIdSubscrDescMap, &k1);
    QVHashDel(p.d->ReqIdClassIdSubscrDescMap, &k2);
}

TEST(DualRouting, VerticalBarMarksADualOpen) {
    EXPECT_EQ(isVoskConnectionAttempt(nullptr), 0);
    EXPECT_EQ(isVoskConnectionAttempt("PRICES"), 0);
    EXPECT_EQ(isVoskConnectionAttempt("a|b"), 1);
    // The bar alone decides. This string counts as a dual open although it holds no service name.
    EXPECT_EQ(isVoskConnectionAttempt("|"), 1);
}

}  // namespace
