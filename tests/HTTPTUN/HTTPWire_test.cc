// The HTTP tunnel's wire format: head builders (with a fixed clock), Base64, the bounded
// case-insensitive comparison, and both incremental head parsers, fed whole and byte by byte;
// the heads are also checked against the independent Python tunnel client.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DTHTTPTunnel.h"
#include "HTTPWire.h"
#include "QVDT.h"
#include "TestPeers.h"

namespace {

// The parsers answer -1, 0 or a positive length, so a negative value below -1 cannot be mistaken
// for a real answer. Expected() turns it into a length.
constexpr int kWhole = -100;  // expected result: the length of the whole text
// Loaded into each output before a call. No row expects it as a real key or length, so an output
// the parser skipped can be told from one it set to 0.
constexpr int kUnset = -7;    // an output the parser must not touch

// A head of exactly `total` characters: the start, one filler header line, the blank line.
std::string Padded(const std::string& start, size_t total) {
    // `start` must bring its own CR LF, and `total` must be at least `start` plus 7 characters, or
    // the unsigned subtraction wraps. For the 35-character GET line and a total of 1023, the
    // filler is 1023 - 35 - 3 - 4 = 981 characters.
    const std::string line = "X: ", end = "\r\n\r\n";
    return start + line + std::string(total - start.size() - line.size() - end.size(), 'a') + end;
}

// `result` is a literal answer or a marker for Expected(). The three outputs are checked on
// failures too, because the parser may have filled some of them before it refused the text.
struct RequestCase {
    const char* name;
    std::string text;
    int result;
    int key;
    int isGet;
    int contentLength;
};

// The refused rows pin how far the outputs get: a wrong path leaves isGet at 1 but no key, a wrong
// protocol after the key leaves both set, and 1024 characters leave all three untouched. GET must
// be in upper case, while POST matches in any case. A Content-Length without the blank after its
// colon is not reported, yet the head is still accepted.
const RequestCase kRequests[] = {
    {"origin form GET, key 7", "GET /index.html?crap=1700000000+7 HTTP/1.0\r\nHost: gw:80\r\n\r\n", kWhole, 7, 1, kUnset},
    {"absolute form GET, key 0",
     "GET http://gw.example:8080/index.html?crap=5+0 HTTP/1.0\r\nHost: gw.example:8080\r\nConnection: close\r\n\r\n",
     kWhole, 0, 1, kUnset},
    {"no blank line yet", "GET /index.html?crap=1+7 HTTP/1.0\r\nHost: gw:80\r\n", 0, 7, 1, kUnset},
    {"blank line's CR only", "GET /index.html?crap=1+7 HTTP/1.0\r\n\r", 0, 7, 1, kUnset},
    {"lower-case get", "get /index.html?crap=1+7 HTTP/1.0\r\n\r\n", -1, kUnset, 0, kUnset},
    {"POST with its length", "POST /index.html?crap=1+3 HTTP/1.0\r\nContent-Length: 12\r\n\r\n", kWhole, 3, 0, 12},
    {"post in lower case", "post /index.html?crap=1+3 HTTP/1.0\r\nContent-Length: 12\r\n\r\n", kWhole, 3, 0, 12},
    {"PoSt mixed case, absolute form", "PoSt http://h:1/index.html?crap=1+3 HTTP/1.0\r\nContent-Length: 5\r\n\r\n", kWhole, 3,
     0, 5},
    {"lower-case content-length", "POST /index.html?crap=1+4 HTTP/1.0\r\ncontent-length: 9\r\n\r\n", kWhole, 4, 0, 9},
    {"no blank after the colon", "POST /index.html?crap=1+4 HTTP/1.0\r\nContent-Length:9\r\n\r\n", kWhole, 4, 0, kUnset},
    {"body after the head is not part of it", "POST /index.html?crap=1+4 HTTP/1.0\r\nContent-Length: 4\r\n\r\n\x01\x01\x01\x02",
     -200, 4, 0, 4},
    {"other path", "GET /other.html?crap=1+7 HTTP/1.0\r\n\r\n", -1, kUnset, 1, kUnset},
    {"not HTTP after the key", "GET /index.html?crap=1+7 FTP/1.0\r\n\r\n", -1, 7, 1, kUnset},
    {"CR of the blank line without LF", "GET /index.html?crap=1+7 HTTP/1.0\r\n\rX", -1, 7, 1, kUnset},
    {"header line with CR but no LF", "GET /index.html?crap=1+7 HTTP/1.0\r\nHost: a\rX\r\n\r\n", -1, 7, 1, kUnset},
    {"key beyond the int range saturates", "GET /index.html?crap=1+99999999999999999999 HTTP/1.0\r\n\r\n", kWhole, INT_MAX,
     1, kUnset},
    {"empty text", "", 0, kUnset, kUnset, kUnset},
    {"unknown method", "PUT /index.html?crap=1+7 HTTP/1.0\r\n\r\n", -1, kUnset, 0, kUnset},
    {"1023 characters accepted",
     Padded("GET /index.html?crap=1+7 HTTP/1.0\r\n", 1023), kWhole, 7, 1, kUnset},
    {"1024 characters refused", Padded("GET /index.html?crap=1+7 HTTP/1.0\r\n", 1024), -1, kUnset, kUnset, kUnset},
};

// Turns a table result into the number the parser must return; values other than the two markers
// pass through.
int Expected(const std::string& text, int result) {
    if (result == kWhole) return static_cast<int>(text.size());
    // -200 marks a text with a body behind the head: the length runs to the end of the first blank
    // line. In the POST row with four body bytes the blank line is found at 53, so 57 is expected
    // out of 61 characters.
    if (result == -200) return static_cast<int>(text.find("\r\n\r\n") + 4);
    return result;
}

// Test names from the cases' descriptions.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    // GoogleTest accepts only letters, digits and underscores here and needs unique names, so two
    // descriptions must not differ in punctuation alone. "not HTTP" becomes "not_HTTP". The cast
    // keeps isalnum defined for negative char values.
    for (const char* p = info.param.name; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

class Requests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Requests, ParseWhole) {
    const RequestCase& c = GetParam();
    // The copy gives a writable buffer, as the case itself is const. The parser is told no length,
    // so the string's closing null is what ends the text.
    std::string text = c.text;
    int key = kUnset, isGet = kUnset, length = kUnset;
    EXPECT_EQ(parseHTTPRequest(text.data(), &key, &isGet, &length), Expected(c.text, c.result));
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(isGet, c.isGet);
    EXPECT_EQ(length, c.contentLength);
}

// Fed one more byte at a time, the parser answers 0 until it answers the final result, and
// never changes its mind after that.
TEST_P(Requests, ParseByteByByte) {
    const RequestCase& c = GetParam();
    const int expected = Expected(c.text, c.result);
    bool decided = false;
    // Starts at one byte, so the empty text is covered by ParseWhole alone; here its loop does not
    // run and the last check passes on the expected 0.
    for (size_t n = 1; n <= c.text.size(); ++n) {
        // Each prefix is a fresh string with its own closing null and is parsed from its first
        // byte, so no state has to survive between calls.
        std::string prefix = c.text.substr(0, n);
        int key = 0, isGet = 0, length = 0;
        const int r = parseHTTPRequest(prefix.data(), &key, &isGet, &length);
        // The first non-zero answer must already be the final one, and later bytes must not change
        // it: the POST row with a body has to answer 57 at 57 bytes and still at 61. The byte at
        // which a refusal comes is left open.
        if (decided || r != 0) {
            ASSERT_EQ(r, expected) << "after " << n << " bytes";
            decided = true;
        }
    }
    // A text that stays incomplete is right to end undecided; every other one must have been
    // decided by its last byte.
    EXPECT_TRUE(decided || expected == 0);
}

INSTANTIATE_TEST_SUITE_P(Heads, Requests, ::testing::ValuesIn(kRequests), CaseName<RequestCase>);

TEST(RequestParser, RefusesNullTextAndNullOutputs) {
    // A valid head, so a null argument is the only possible reason for each -1.
    char text[] = "GET /index.html?crap=1+7 HTTP/1.0\r\n\r\n";
    int key = 0, isGet = 0, length = 0;
    EXPECT_EQ(parseHTTPRequest(nullptr, &key, &isGet, &length), -1);
    EXPECT_EQ(parseHTTPRequest(text, nullptr, &isGet, &length), -1);
    EXPECT_EQ(parseHTTPRequest(text, &key, nullptr, &length), -1);
    // The length output is optional: a GET has none to report.
    EXPECT_EQ(parseHTTPRequest(text, &key, &isGet, nullptr), static_cast<int>(std::strlen(text)));
}

// Works as RequestCase does, with the length as the only output.
struct ResponseCase {
    const char* name;
    std::string text;
    int result;
    int contentLength;
};

// The status code is not judged, so 404 passes, and the protocol name matches in any case. A
// status line alone counts as incomplete until the blank line arrives. The size limit is the one
// for requests: 1023 characters pass, 1024 do not.
const ResponseCase kResponses[] = {
    {"200 with length", "HTTP/1.0 200 OK\r\nContent-Length: 16384\r\nConnection: close\r\n\r\n", kWhole, 16384},
    {"404 accepted", "HTTP/1.1 404 Not Found\r\ncontent-length: 3\r\n\r\n", kWhole, 3},
    {"bare POST answer is incomplete", "HTTP/1.0 200 OK\r\n", 0, kUnset},
    {"not HTTP", "HTTX/1.0 200 OK\r\n\r\n", -1, kUnset},
    {"lower-case http", "http/1.0 200 OK\r\n\r\n", kWhole, kUnset},
    {"body follows", "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\n\x03\x01\x05\x02\x02\x02", -200, 6},
    {"1023 characters accepted", Padded("HTTP/1.0 200 OK\r\n", 1023), kWhole, kUnset},
    {"1024 characters refused", Padded("HTTP/1.0 200 OK\r\n", 1024), -1, kUnset},
    {"empty", "", 0, kUnset},
};

class Responses : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(Responses, ParseWholeAndByteByByte) {
    const ResponseCase& c = GetParam();
    std::string text = c.text;
    int length = kUnset;
    const int expected = Expected(c.text, c.result);
    EXPECT_EQ(parseHTTPResponse(text.data(), &length), expected);
    EXPECT_EQ(length, c.contentLength);
    bool decided = false;
    for (size_t n = 1; n <= c.text.size(); ++n) {
        std::string prefix = c.text.substr(0, n);
        // The length is checked on the whole text only, since a prefix can end inside the number,
        // such as 163 out of 16384.
        int ignored = 0;
        const int r = parseHTTPResponse(prefix.data(), &ignored);
        if (decided || r != 0) {
            ASSERT_EQ(r, expected) << "after " << n << " bytes";
            decided = true;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Heads, Responses, ::testing::ValuesIn(kResponses), CaseName<ResponseCase>);

TEST(ResponseParser, RefusesNullText) { EXPECT_EQ(parseHTTPResponse(nullptr, nullptr), -1); }

// Builders with the transport's clock fixed, so the request line's time stamp is known.
class Builders : public ::testing::Test {
protected:
    // This value must appear after "crap=" in the expected request lines below.
    static unsigned long FixedClock() { return 1234567; }
    void SetUp() override { DTSetTimeFunction(FixedClock); }
    // Takes FixedClock out again, so that it does not stay in force for tests that run later in
    // this process.
    void TearDown() override { DTSetTimeFunction(nullptr); }
    // The builders get no buffer size, so this must hold the longest head built here. GoogleTest
    // makes a new fixture for each test, so the buffer starts zeroed every time.
    std::array<char, 2048> buf{};
};

TEST_F(Builders, GetHeadWithEmptyCredentials) {
    // Null credentials and a null agent do not drop their header lines; both are written with an
    // empty value.
    const std::string golden =
        "GET http://H:8080/index.html?crap=1234567+0 HTTP/1.0\r\nHost: H:8080\r\nConnection: close\r\n"
        "Proxy-Authorization: \r\nUser-Agent: \r\n\r\n";
    char host[] = "H";
    const int n = CreateHeaderGetKey(host, 8080, 0, buf.data(), nullptr, nullptr);
    ASSERT_EQ(n, static_cast<int>(golden.size()));
    EXPECT_EQ(std::string(buf.data(), n), golden);
    EXPECT_EQ(buf[n], '\0');
    int key = -1, isGet = -1;
    // Reading the head back shows that builder and parser agree on its length, key and method.
    EXPECT_EQ(parseHTTPRequest(buf.data(), &key, &isGet, nullptr), n);
    EXPECT_EQ(key, 0);
    EXPECT_EQ(isGet, 1);
}

TEST_F(Builders, PostHeadWithCredentials) {
    const std::string golden =
        "POST http://gw.example:443/index.html?crap=1234567+5 HTTP/1.0\r\nContent-Length: 7\r\n"
        "Host: gw.example:443\r\nConnection: close\r\nProxy-Authorization: Basic dTpw\r\nUser-Agent: QV\r\n\r\n";
    char host[] = "gw.example", auth[] = "Basic dTpw", agent[] = "QV";
    // The 7 is only announced as Content-Length. No body is written, so the returned length is
    // that of the head.
    const int n = AddHeaderClient(host, 443, 5, buf.data(), 7, auth, agent);
    ASSERT_EQ(n, static_cast<int>(golden.size()));
    EXPECT_EQ(std::string(buf.data(), n), golden);
    int key = -1, isGet = -1, length = -1;
    EXPECT_EQ(parseHTTPRequest(buf.data(), &key, &isGet, &length), n);
    EXPECT_EQ(key, 5);
    EXPECT_EQ(isGet, 0);
    EXPECT_EQ(length, 7);
}

TEST_F(Builders, ResponseHeadEndsWithTheKeyRecord) {
    const std::string head =
        "HTTP/1.0 200 OK\r\nContent-Length: 16384\r\nConnection: close\r\nPragma: no-cache\r\n"
        "Cache-Control: no-cache, no-store, must-revalidate\r\nExpires: 0\r\nContent-Type: text/html\r\n\r\n";
    // The key travels as two bytes, high byte first, and only its low 16 bits survive: 0x12345
    // arrives as 0x23 0x45.
    struct {
        int key;
        unsigned char hi, lo;
    } const cases[] = {{5, 0x00, 0x05}, {0x1234, 0x12, 0x34}, {0x12345, 0x23, 0x45}};
    for (const auto& c : cases) {
        const int n = AddHeaderServer(c.key, buf.data(), 16384);
        // Three bytes follow the blank line: 0x03, then the two key bytes. They are counted in the
        // returned length.
        ASSERT_EQ(n, static_cast<int>(head.size()) + 3) << c.key;
        EXPECT_EQ(std::string(buf.data(), head.size()), head);
        EXPECT_EQ(static_cast<unsigned char>(buf[head.size()]), 0x03);
        EXPECT_EQ(static_cast<unsigned char>(buf[head.size() + 1]), c.hi);
        EXPECT_EQ(static_cast<unsigned char>(buf[head.size() + 2]), c.lo);
        // Ends the text where the record began, so the parser sees the head alone. This has to
        // come after the record's bytes are checked, as it overwrites the first of them.
        buf[head.size()] = '\0';
        int length = 0;
        EXPECT_EQ(parseHTTPResponse(buf.data(), &length), static_cast<int>(head.size()));
        EXPECT_EQ(length, 16384);
    }
}

TEST(Base64, ZeroToFourBytes) {
    // The inputs cover each remainder by three: one byte left over gives "==", two give "=", none
    // gives no padding. The bytes ff fe split into the six-bit values 63, 63 and 56, hence "//4=",
    // which also shows that high bytes are not sign-extended.
    struct {
        std::string in;
        const char* out;
    } const cases[] = {
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}, {"u:p", "dTpw"},
    };
    for (const auto& c : cases) {
        char* text = nullptr;
        const int n = EncodeBase64(c.in.data(), static_cast<int>(c.in.size()), &text);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.out)));
        EXPECT_STREQ(text, c.out);
        // The encoder allocates the text and the caller releases it with free().
        std::free(text);
    }
    // For a zero or negative size the encoder returns 0 and leaves the pointer as it was, so a
    // caller that frees it afterwards must have initialised it.
    char sentinel = 'x';
    char* untouched = &sentinel;
    EXPECT_EQ(EncodeBase64("", 0, &untouched), 0);
    EXPECT_EQ(untouched, &sentinel);
    EXPECT_EQ(EncodeBase64("abc", -1, &untouched), 0);
    EXPECT_EQ(untouched, &sentinel);
}

TEST(Lexncmp, Table) {
    // The result is the difference of the first unequal characters, or 0. With "Content-Length:5"
    // the sixteenth character decides: '5' - ' ' is 21. A string that ends early counts as a null
    // there, so "ab" against "abc" gives -'c'. Equal strings stop at their common end even if the
    // count is larger. A null first argument wins over a null second one.
    struct {
        const char* a;
        const char* b;
        int count;
        int result;
    } const cases[] = {
        {nullptr, "a", 3, -1},
        {"a", nullptr, 3, 1},
        {nullptr, nullptr, 3, -1},
        {"Content-Length: 5", "content-length: ", 16, 0},
        {"CONTENT-LENGTH: 5", "Content-Length: ", 16, 0},
        {"Content-Length:5", "Content-Length: ", 16, '5' - ' '},
        {"abc", "abd", 3, 'c' - 'd'},
        {"abc", "abd", 2, 0},
        {"abc", "xyz", 0, 'a' - 'x'},  // at least one character is compared
        {"abc", "xyz", -5, 'a' - 'x'},
        {"ab", "abc", 5, -'c'},
        {"abc", "ab", 5, 'c'},
        {"same", "SAME", 100, 0},
        {"\xe9", "a", 1, 0xe9 - 'a'},  // bytes compared unsigned
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lexncmp(c.a, c.b, c.count), c.result)
            << (c.a != nullptr ? c.a : "(null)") << " / " << (c.b != nullptr ? c.b : "(null)") << " / " << c.count;
    }
}

// --- Against the independent Python client ------------------------------------------------

std::string RunClient(const std::string& args, const std::string& input = "") {
    // An empty result stands for every failure to start: no script set, no directory, no pipe.
    // Callers therefore have to check the variable first and treat empty output as an error.
    const char* script = std::getenv("QV_HTTP_TUNNEL_CLIENT");
    if (script == nullptr) return "";
    // mkdtemp writes the final name over the X characters, so this must be a writable array. Each
    // call gets a directory of its own.
    char dir[] = "/tmp/qvhttpXXXXXX";
    if (mkdtemp(dir) == nullptr) return "";
    const std::string in = std::string(dir) + "/in";
    // popen with "r" connects only the client's output, so its input goes through a file that the
    // shell redirects.
    if (FILE* f = std::fopen(in.c_str(), "wb")) {
        std::fwrite(input.data(), 1, input.size(), f);
        std::fclose(f);
    }
    // The count is used as milliseconds: an unscaled 20 seconds gives 20000 / 1000.0, and
    // `timeout` receives 20.000000.
    const auto limit = qvtest::Scaled(std::chrono::seconds(20));
    // `args` stays unquoted so that the shell splits it into separate words.
    const std::string cmd = "timeout " + std::to_string(limit.count() / 1000.0) + " '" + qvtest::Python() + "' " +
                            std::string(script) + " " + args + " < " + in;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        std::array<char, 4096> chunk{};
        size_t n;
        while ((n = std::fread(chunk.data(), 1, chunk.size(), p)) > 0) out.append(chunk.data(), n);
        // Waits for the client to finish, so its input file is removed only afterwards. The exit
        // status is not looked at; callers judge the output.
        pclose(p);
    }
    // The file has to go first, because rmdir removes only an empty directory.
    std::remove(in.c_str());
    rmdir(dir);
    return out;
}

TEST(IndependentClient, ItsHeadsParse) {
    if (std::getenv("QV_HTTP_TUNNEL_CLIENT") == nullptr) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    std::string get = RunClient("--emit-get 127.0.0.1 8080 0 1700000000");
    ASSERT_FALSE(get.empty());
    int key = -1, isGet = -1, length = kUnset;
    EXPECT_EQ(parseHTTPRequest(get.data(), &key, &isGet, &length), static_cast<int>(get.size()));
    EXPECT_EQ(key, 0);
    EXPECT_EQ(isGet, 1);
    EXPECT_EQ(length, kUnset);

    // 513 is 0x0201, a key that needs both of its bytes. The last argument is the payload in hex,
    // three bytes.
    std::string post = RunClient("--emit-post gw 80 513 1700000000 0a0b0c");
    ASSERT_FALSE(post.empty());
    const int head = parseHTTPRequest(post.data(), &key, &isGet, &length);
    // Must stop the test here: a -1 passed to substr would become a huge offset and throw.
    ASSERT_GT(head, 0);
    EXPECT_EQ(key, 513);
    EXPECT_EQ(isGet, 0);
    EXPECT_EQ(length, 7);
    // The payload is framed as 01, a two-byte count 00 03, the three bytes, then 02: seven bytes,
    // matching the Content-Length. The explicit size is needed because the literal contains a null
    // byte.
    EXPECT_EQ(post.substr(head), std::string("\x01\x00\x03\x0a\x0b\x0c\x02", 7));
}

TEST(IndependentClient, ReadsOurResponseHead) {
    if (std::getenv("QV_HTTP_TUNNEL_CLIENT") == nullptr) GTEST_SKIP() << "QV_HTTP_TUNNEL_CLIENT not set";
    std::array<char, 512> buf{};
    const int n = AddHeaderServer(0x0102, buf.data(), 16384);
    // The whole answer is passed with its length, including the three record bytes behind the
    // head.
    const std::string out = RunClient("--parse-response", std::string(buf.data(), n));
    // The client prints status, Content-Length, head length and key. The record's three bytes are
    // not part of the head, so n - 3 is expected, and 0x0102 reads as 258.
    EXPECT_EQ(out, "200 16384 " + std::to_string(n - 3) + " 258\n");
}

}  // namespace
