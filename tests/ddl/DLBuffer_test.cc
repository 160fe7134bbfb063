// Framed buffers and their encodings over real trees: the printable encoding's vectors, the
// header layout, any split of the buffers on the receiving side, headers that must be
// refused without reading past what arrived, and whole-tree copies compared afterwards.
#include <chrono>

#include "DLStream.h"
#include "DLStreamTest.h"

namespace {

namespace fs = std::filesystem;
using namespace dltest;

class DLBufferTest : public TreeTest {
public:
    // Every framed buffer of the tree name in Src(), concatenated.
    std::string Frames(const char* name, DLComprType type, short len) {
        DLStream s = DLFile2Stream(0, Src().c_str(), name);
        EXPECT_NE(s, -1);
        std::string out;
        std::string buffer(static_cast<std::size_t>(len), '\0');
        while (s != 0 && s != -1) {
            s = DLStream2Buffer(s, type, reinterpret_cast<unsigned char*>(buffer.data()), len);
            EXPECT_NE(s, -1);
            out += buffer;
        }
        return out;
    }

    // Feeds the frames to a new receiving stream in chunks of step bytes; the last result,
    // and every earlier call must have returned the stream.
    DLStream Feed(const std::string& frames, std::size_t step, const std::string& dir) {
        const DLStream s = DLStream2File(dir.c_str(), DL_UPDATE_REPLACE);
        EXPECT_NE(s, -1);
        DLStream result = s;
        for (std::size_t i = 0; i < frames.size(); i += step) {
            EXPECT_EQ(result, s) << "at " << i;
            if (result != s) break;
            const std::size_t n = std::min(step, frames.size() - i);
            result = DLBuffer2Stream(s, reinterpret_cast<const unsigned char*>(frames.data() + i), static_cast<short>(n));
        }
        if (result != 0) {
            EXPECT_EQ(DLBuffer2Stream(s, nullptr, 0), 0);
        }
        return result;
    }
};

std::string Encode(const std::string& in, long max, long* taken) {
    long len = static_cast<long>(in.size());
    long out = -1;
    unsigned char* p = _DLCompression(DL_CT_ASCII, 1, reinterpret_cast<unsigned char*>(const_cast<char*>(in.data())),
                                      &len, &out, max);
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return "";
    std::string text(reinterpret_cast<char*>(p), static_cast<std::size_t>(out));
    std::free(p);
    *taken = len;
    return text;
}

// Decoded bytes, or "<null>" when the text is refused.
std::string Decode(DLComprType type, const std::string& in, long max = 0) {
    long len = static_cast<long>(in.size());
    long out = -1;
    unsigned char* p =
        _DLCompression(type, 0, reinterpret_cast<unsigned char*>(const_cast<char*>(in.data())), &len, &out, max);
    if (p == nullptr) return "<null>";
    std::string bytes(reinterpret_cast<char*>(p), static_cast<std::size_t>(out));
    std::free(p);
    return bytes;
}

TEST_F(DLBufferTest, PrintableVectors) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {{"abc", "86)C"}, {"a", "80~~"}, {"ab", "86(~"}, {"", ""},
                          {std::string("\0\0\0", 3), "    "}, {"\xff\xff\xff", "____"}};
    for (const Case& c : cases) {
        long taken = -1;
        EXPECT_EQ(Encode(c.bytes, 0, &taken), c.text) << c.text;
        EXPECT_EQ(taken, static_cast<long>(c.bytes.size()));
        EXPECT_EQ(Decode(DL_CT_ASCII, c.text), c.bytes) << c.text;
    }
    // Ten bytes with room for more: nine go as 12 characters, the tenth as a padded group.
    long taken = -1;
    EXPECT_EQ(Encode("0123456789", 100, &taken).size(), 12u);
    EXPECT_EQ(taken, 9);
    const std::string last = Encode("9", 100, &taken);
    EXPECT_EQ(last.size(), 4u);
    EXPECT_EQ(last.substr(2), "~~");

    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    all += "xy";  // a multiple of 3
    const std::string text = Encode(all, 0, &taken);
    EXPECT_EQ(text.find_first_not_of(std::string(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_")),
              std::string::npos);
    EXPECT_EQ(Decode(DL_CT_ASCII, text), all);
}

TEST_F(DLBufferTest, EncodingStepRules) {
    long in = -1;
    EXPECT_EQ(_DLCompression(DL_CT_NONE, -1, nullptr, &in, nullptr, 100), nullptr);
    EXPECT_EQ(in, 100);
    EXPECT_EQ(_DLCompression(DL_CT_ASCII, -1, nullptr, &in, nullptr, 10), nullptr);
    EXPECT_EQ(in, 6);
    in = 3;
    long out = 0;
    unsigned char bytes[8] = "abcdefg";
    EXPECT_EQ(_DLCompression(static_cast<DLComprType>(2), 1, bytes, &in, &out, 0), nullptr);
    // Unchanged bytes: the smaller of the input and the limit.
    in = 7;
    unsigned char* copy = _DLCompression(DL_CT_NONE, 1, bytes, &in, &out, 4);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(in, 4);
    EXPECT_EQ(out, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(copy), 4), "abcd");
    std::free(copy);
    // Texts the encoder cannot have made.
    for (const char* bad : {"86)", "86)C8", "a6)C", "8~0~", "~~~~", "86)C80~~", "8\x7f)C"})
        EXPECT_EQ(Decode(DL_CT_ASCII, bad), "<null>") << bad;
    EXPECT_EQ(Decode(DL_CT_ASCII, "86)C", 2), "<null>");  // more than the limit
}

// One empty file named "abc" is 297 stream bytes: 49 buffers of 6 and a last one of 3.
TEST_F(DLBufferTest, PrintableFramesOf32Bytes) {
    Write(Src() + "/abc", "");
    const std::string frames = Frames("abc", DL_CT_ASCII, 32);
    ASSERT_EQ(frames.size(), 50u * 32u);
    for (int i = 0; i < 49; ++i) EXPECT_EQ(frames.substr(32 * i, 24), "* 1 0    32     6     8*") << i;
    const std::string last = frames.substr(49 * 32);
    EXPECT_EQ(last.substr(0, 24), "* 1 1    32     3     4*");
    EXPECT_EQ(last.substr(28), "    ");
    EXPECT_NE(last[27], '~');

    std::string stream;
    for (int i = 0; i < 50; ++i) stream += Decode(DL_CT_ASCII, frames.substr(32 * i + 24, i < 49 ? 8 : 4));
    EXPECT_EQ(stream.substr(0, 5), "!\003abc");
    EXPECT_EQ(stream.size(), 297u);

    ASSERT_EQ(Feed(frames, frames.size(), Dst()), 0);
    EXPECT_TRUE(fs::is_regular_file(Dst() + "/abc"));
}

TEST_F(DLBufferTest, UnchangedFrames) {
    Write(Src() + "/f", "0123456789");
    const std::string frames = Frames("f", DL_CT_NONE, 32);
    // 2 + 1 + 292 + 10 = 305 bytes: 38 buffers of 8 and one of 1.
    ASSERT_EQ(frames.size(), 39u * 32u);
    EXPECT_EQ(frames.substr(0, 32), "* 0 0    32     8     8*!\001f1    ");
    EXPECT_EQ(frames.substr(38 * 32), "* 0 1    32     1     1*9       ");
    // Too small a buffer, an unknown encoding.
    const DLStream s = DLFile2Stream(0, Src().c_str(), "f");
    unsigned char b[64];
    EXPECT_EQ(DLStream2Buffer(s, DL_CT_NONE, b, 31), -1);
    EXPECT_EQ(DLStream2Buffer(s, DL_CT_NONE, b, -5), -1);
    EXPECT_EQ(DLStream2Buffer(s, static_cast<DLComprType>(7), b, 64), -1);
    EXPECT_EQ(DLStream2Buffer(s, DL_CT_NONE, nullptr, 64), 0);  // aborts
}

// Any split of the buffers rebuilds the same tree: a byte at a time and in prime-sized
// chunks, for both encodings and several buffer lengths.
TEST_F(DLBufferTest, AnySplitRebuildsTheTree) {
    MakeSampleTree(Src());
    const auto expected = Snapshot(Src());
    struct Framing {
        DLComprType type;
        short len;
    };
    const Framing framings[] = {{DL_CT_NONE, 32}, {DL_CT_ASCII, 32}, {DL_CT_ASCII, 1000}, {DL_CT_NONE, 8192},
                                {DL_CT_ASCII, 32767}};
    const std::size_t steps[] = {1, 2, 7, 13, 101, 4099, 32767};
    int n = 0;
    for (const Framing& f : framings) {
        const std::string frames = Frames("top", f.type, f.len);
        for (std::size_t step : steps) {
            if (step == 1 && f.len == 32 && f.type == DL_CT_NONE) continue;  // the ASCII one covers it
            const std::string dir = At("out" + std::to_string(n++));
            fs::create_directory(dir);
            ASSERT_EQ(Feed(frames, step, dir), 0) << f.type << "/" << f.len << " step " << step;
            EXPECT_EQ(Snapshot(dir), expected) << f.type << "/" << f.len << " step " << step;
        }
    }
}

// Headers that lie about lengths or encodings fail the stream at once; none makes the reader
// wait for bytes that will not come, loop, or read past what it holds.
TEST_F(DLBufferTest, MalformedHeadersFail) {
    const std::string valid = Frame(0, 1, 32, 0, 0, "");
    struct Case {
        const char* what;
        std::string frame;
    };
    std::string noStart = valid;
    noStart[0] = '#';
    std::string noStop = valid;
    noStop[23] = ' ';
    std::string letters = valid;
    letters[9] = 'x';
    std::string noDigits = valid;
    noDigits.replace(11, 6, "      ");
    const Case cases[] = {
        {"no start mark", noStart},
        {"no stop mark", noStop},
        {"letter in a length", letters},
        {"blank length", noDigits},
        {"total 0", Frame(0, 0, 0, 0, 0, std::string(40, ' '))},
        {"total below a header", Frame(0, 0, 23, 0, 0, std::string(40, ' '))},
        {"total beyond a buffer", Frame(0, 0, 40000, 0, 0, "")},
        {"negative total", Frame(0, 0, -32, 0, 0, std::string(40, ' '))},
        {"more than the buffer holds", Frame(0, 0, 32, 9, 9, "123456789")},
        {"negative length", Frame(0, 0, 32, -1, -1, "")},
        {"unchanged lengths differ", Frame(0, 0, 32, 3, 2, "ab")},
        {"printable length not in groups", Frame(1, 0, 32, 3, 5, "86)C8")},
        {"printable lengths differ", Frame(1, 0, 32, 5, 8, "86)C86)C")},
        {"padded group too long", Frame(1, 0, 32, 4, 4, "86)C")},
        {"not printable", Frame(1, 0, 32, 3, 4, "a6)C")},
        {"unknown encoding", Frame(2, 0, 32, 0, 0, "")},
        {"last flag 2", Frame(0, 2, 32, 0, 0, "")},
        {"stream byte not a node", Frame(0, 0, 32, 1, 1, "?")},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const DLStream s = DLStream2File(Dst().c_str(), 0);
        ASSERT_NE(s, -1);
        const std::string bytes = c.frame.substr(0, std::min<std::size_t>(c.frame.size(), 32767));
        EXPECT_EQ(DLBuffer2Stream(s, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<short>(bytes.size())),
                  -1)
            << c.what;
        EXPECT_EQ(DLBuffer2Stream(s, reinterpret_cast<const unsigned char*>(valid.data()), 32), -1) << c.what;
        EXPECT_EQ(DLBuffer2Stream(s, nullptr, 0), 0) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    }
    // The valid frame itself ends an empty stream.
    const DLStream s = DLStream2File(Dst().c_str(), 0);
    EXPECT_EQ(DLBuffer2Stream(s, reinterpret_cast<const unsigned char*>(valid.data()), 32), 0);
}

// A last buffer that leaves a node or a directory unfinished is a lost end, not a success.
TEST_F(DLBufferTest, TruncatedStreamFails) {
    const std::string half = Node("f", Words(DL_REGULAR_FILE, 0100644, 10)) + "01234";
    const std::string open = Node("d", Words(DL_DIRECTORY, 040755));
    const std::string head = Node("g", Words(DL_REGULAR_FILE, 0100644)).substr(0, 100);
    for (const std::string& stream : {half, open, head}) {
        std::string frames;
        for (std::size_t i = 0; i < stream.size(); i += 100) {
            const std::string piece = stream.substr(i, 100);
            const bool last = i + 100 >= stream.size();
            frames += Frame(0, last, 124, static_cast<long>(piece.size()), static_cast<long>(piece.size()), piece);
        }
        EXPECT_EQ(Feed(frames, frames.size(), Dst()), -1);
        fs::remove_all(Dst());
        fs::create_directory(Dst());
    }
}

TEST_F(DLBufferTest, AbortClosesAndReleases) {
    Write(Src() + "/big", std::string(50000, 'b'));
    const DLStream s = DLFile2Stream(0, Src().c_str(), "big");
    unsigned char b[1024];
    ASSERT_EQ(DLStream2Buffer(s, DL_CT_NONE, b, sizeof b), s);
    ASSERT_EQ(DLStream2Buffer(s, DL_CT_NONE, b, sizeof b), s);  // the file's fork is open now
    EXPECT_EQ(DLStream2Buffer(s, DL_CT_NONE, b, 0), 0);
    EXPECT_EQ(DLStream2Buffer(0, DL_CT_NONE, nullptr, 0), -1);
    EXPECT_EQ(DLBuffer2Stream(-1, nullptr, 0), -1);

    // A receiver aborted in the middle of a file closes it; what arrived stays.
    const std::string frames = Frames("big", DL_CT_NONE, 1024);
    const DLStream r = DLStream2File(Dst().c_str(), 0);
    ASSERT_EQ(DLBuffer2Stream(r, reinterpret_cast<const unsigned char*>(frames.data()), 2048), r);
    EXPECT_EQ(DLBuffer2Stream(r, nullptr, 0), 0);
    EXPECT_TRUE(fs::exists(Dst() + "/big"));
}

TEST_F(DLBufferTest, CopyTree) {
    MakeSampleTree(Src());
    ASSERT_EQ(Snapshot(Src()).size(), 8u);  // top, a, b, c, empty, big, script, link
    ASSERT_EQ(DLCopy(Src().c_str(), "top", Dst().c_str()), 0);
    EXPECT_EQ(Snapshot(Dst()), Snapshot(Src()));
    EXPECT_FALSE(fs::exists(Dst() + "/top/a/.hidden"));

    // Again over the copy, with a changed file: existing objects are replaced or reused.
    Write(Src() + "/top/a/b/big", "shorter now");
    SetTimes(Src() + "/top/a/b/big", 1500000000, 1500000009);
    SetTimes(Src() + "/top/a/b", 1500000000, 1500000005);
    ASSERT_EQ(DLCopy(Src().c_str(), "top", Dst().c_str()), 0);
    EXPECT_EQ(Snapshot(Dst()), Snapshot(Src()));

    // Every entry of a directory, when no name is given.
    const std::string all = At("all");
    fs::create_directory(all);
    ASSERT_EQ(DLCopy((Src() + "/top/a").c_str(), "", all.c_str()), 0);
    EXPECT_EQ(Snapshot(all), Snapshot(Src() + "/top/a"));
}

// A target inside the tree being copied, however it is written (".", "..", a link on the
// way), is refused before anything is copied: the copy would list its own output and nest
// to the path limit. A target beside the tree is fine.
TEST_F(DLBufferTest, CopyIntoItsOwnSourceRefused) {
    MakeSampleTree(Src());
    fs::create_directory(Src() + "/sub");
    ASSERT_EQ(symlink((Src() + "/top/a/b").c_str(), At("into").c_str()), 0);
    struct Case {
        std::string srcDir;
        const char* srcFile;
        std::string dstDir;
    };
    const Case cases[] = {
        {Src(), "", Src() + "/sub"},
        {Src(), nullptr, Src() + "/top/a/b/c"},
        {Src(), "top", Src() + "/top"},
        {Src(), "top", Src() + "/top/a"},
        {Src(), "top", Src() + "/top/a/b/../."},
        {Src() + "/top/../top", "a", Src() + "/top/./a/b"},
        {Src(), "top", At("into")},
        {"", "top", "./top/a/../a"},
    };
    fs::current_path(Src());
    // The names below the source: a refused copy adds none.
    const auto names = [this] {
        std::vector<std::string> paths;
        for (const auto& [path, entry] : Snapshot(Src())) paths.push_back(path);
        return paths;
    };
    const auto before = Snapshot(Src());
    const auto beforeNames = names();
    for (const Case& c : cases) {
        EXPECT_EQ(DLCopy(c.srcDir.c_str(), c.srcFile, c.dstDir.c_str()), -1) << c.srcDir << " " << c.dstDir;
        EXPECT_EQ(names(), beforeNames) << c.srcDir << " " << c.dstDir;
    }
    EXPECT_EQ(Snapshot(Src()), before);
    ASSERT_EQ(DLCopy(Src().c_str(), "top", (Src() + "/sub").c_str()), 0);
    EXPECT_EQ(Snapshot(Src() + "/sub/top"), Snapshot(Src() + "/top"));
}

TEST_F(DLBufferTest, CopyFailures) {
    MakeSampleTree(Src());
    EXPECT_EQ(DLCopy(Src().c_str(), "missing", Dst().c_str()), -1);
    EXPECT_EQ(DLCopy(Src().c_str(), "top", At("nowhere").c_str()), -1);
    // Onto itself, directly or through a link: refused before any file is touched.
    const auto before = Snapshot(Src());
    ASSERT_EQ(symlink(Src().c_str(), At("again").c_str()), 0);
    EXPECT_EQ(DLCopy(Src().c_str(), "top", Src().c_str()), -1);
    EXPECT_EQ(DLCopy((Src() + "/top/a/b").c_str(), "", (Src() + "/top/a/b").c_str()), -1);
    EXPECT_EQ(DLCopy(Src().c_str(), "top", At("again").c_str()), -1);
    EXPECT_EQ(Snapshot(Src()), before);

    Write(Dst() + "/top", "a file where the tree's directory goes");
    EXPECT_EQ(DLCopy(Src().c_str(), "top", Dst().c_str()), -1);
    EXPECT_EQ(Read(Dst() + "/top"), "a file where the tree's directory goes");
}

}  // namespace
