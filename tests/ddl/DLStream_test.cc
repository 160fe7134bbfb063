// File-tree streams on real files: the byte layout of nodes and records, sending whole
// trees, and a receiver that rebuilds only inside its target directory, with the permission
// bits, owner and replacement rules it is given, also when a directory or file of the tree is
// swapped for a link while the stream works on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>

#include <algorithm>

#include "DLStreamTest.h"
#include "DLSwap.h"

// Directories are created through these in this binary, so that an armed swap fires right
// after the layer made the directory and before it uses it.
extern "C" int mkdirat(int dir, const char* path, mode_t mode) noexcept {
    const int made = static_cast<int>(syscall(SYS_mkdirat, dir, path, mode));
    if (made == 0) dltest::FireSwap(path);
    return made;
}

extern "C" int mkdir(const char* path, mode_t mode) noexcept { return mkdirat(AT_FDCWD, path, mode); }

namespace {

namespace fs = std::filesystem;
using namespace dltest;

class DLStreamTest : public TreeTest {
public:
    // Feeds bytes to a new receiving stream in pieces of `step` bytes: the last result.
    int Receive(const std::string& bytes, int update = DL_UPDATE_REPLACE, std::size_t step = 0) {
        const DLStream s = DLStream2File(Dst().c_str(), update);
        EXPECT_NE(s, -1);
        if (step == 0) step = bytes.size() + 1;
        int result = 0;
        for (std::size_t i = 0; i < bytes.size() && result == 0; i += step) {
            std::string piece = bytes.substr(i, step);
            result = _DLSet(s, reinterpret_cast<unsigned char*>(piece.data()), static_cast<long>(piece.size()));
        }
        EXPECT_EQ(DLBuffer2Stream(s, nullptr, 0), 0);  // releases it
        return result;
    }
    std::vector<std::string> DstNames() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(Dst())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::string Stream(const std::string& dir, const char* name) {
    const DLStream s = DLFile2Stream(0, dir.c_str(), name);
    EXPECT_NE(s, -1);
    if (s == -1) return "";
    std::string bytes = Drain(s);
    EXPECT_EQ(DLStream2Buffer(s, DL_CT_NONE, nullptr, 0), 0);
    return bytes;
}

TEST_F(DLStreamTest, EmptyFileByteLayout) {
    const std::string x = Src() + "/x";
    Write(x, "");
    ASSERT_EQ(chmod(x.c_str(), 0640), 0);
    SetTimes(x, 1600000000, 1700000000);
    struct stat st;
    struct statfs sf;
    ASSERT_EQ(lstat(x.c_str(), &st), 0);
    ASSERT_EQ(statfs(x.c_str(), &sf), 0);

    const std::string bytes = Stream(Src(), "x");
    ASSERT_EQ(bytes.size(), 3u + 292u);
    EXPECT_EQ(bytes.substr(0, 3), std::string("!\001x"));
    const std::string record = bytes.substr(3);
    const unsigned long volume = std::min<unsigned long>(sf.f_bsize * sf.f_blocks, 99999999999UL);
    const std::vector<std::string> expected = {
        "1", std::to_string(st.st_mode), std::to_string(st.st_uid), std::to_string(st.st_gid), "0",
        std::to_string(TimeBase() - 1600000000L), std::to_string(TimeBase() - 1700000000L), "0", "0",
        "538976288", "538976288", "0", "0", std::to_string(st.st_blocks * 512), "0", std::to_string(volume),
        "", /* free space moves */ "0", "0", "0", "0", "0", "0", "0"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string field = record.substr(12 * i, 12);
        if (i == 16) {
            EXPECT_EQ(field.find_first_not_of("0123456789 "), std::string::npos) << field;
            EXPECT_EQ(field.back(), ' ');
            continue;
        }
        EXPECT_EQ(field, Field(expected[i])) << "word " << i;
    }
    EXPECT_EQ(record.substr(288), "    ");

    // Rebuilt: empty, with the mode and both times.
    ASSERT_EQ(Receive(bytes), 0);
    ASSERT_EQ(lstat((Dst() + "/x").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_atime, 1600000000);
    EXPECT_EQ(st.st_mtime, 1700000000);
}

TEST_F(DLStreamTest, EmptyDirectoryEndsWithZeroByte) {
    fs::create_directory(Src() + "/d");
    const std::string bytes = Stream(Src(), "d");
    ASSERT_EQ(bytes.size(), 3u + 292u + 1u);
    EXPECT_EQ(bytes.substr(0, 3), std::string("!\001d"));
    EXPECT_EQ(bytes.substr(3, 12), Field("0"));                // a directory
    EXPECT_EQ(bytes.substr(3 + 9 * 12, 12), Field("1919183942"));  // "Fldr"
    EXPECT_EQ(bytes.back(), '\0');
}

TEST_F(DLStreamTest, FileContentsFollowTheNode) {
    Write(Src() + "/f", "hello");
    const std::string bytes = Stream(Src(), "f");
    ASSERT_EQ(bytes.size(), 3u + 292u + 5u);
    EXPECT_EQ(bytes.substr(3 + 11 * 12, 12), Field("5"));
    EXPECT_EQ(bytes.substr(295), "hello");
}

TEST_F(DLStreamTest, TimeOfTheOriginTravelsAsNoTime) {
    const std::string x = Src() + "/x";
    Write(x, "");
    SetTimes(x, 1600000000, TimeBase());
    const std::string bytes = Stream(Src(), "x");
    ASSERT_EQ(bytes.size(), 295u);
    EXPECT_EQ(bytes.substr(3 + 6 * 12, 12), Field("0"));
    const time_t before = time(nullptr);
    ASSERT_EQ(Receive(bytes), 0);
    struct stat st;
    ASSERT_EQ(lstat((Dst() + "/x").c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, before);  // left as created
    EXPECT_EQ(st.st_atime, 1600000000);
}

TEST_F(DLStreamTest, WholeDirectoryAndAppendedTrees) {
    Write(Src() + "/one", "1");
    Write(Src() + "/two", "22");
    fs::create_directory(Src() + "/sub");
    Write(Src() + "/sub/three", "333");
    Write(Src() + "/.hidden", "h");

    // Every entry of a directory, each its own tree, rebuilt side by side.
    ASSERT_EQ(Receive(Stream(Src(), "")), 0);
    EXPECT_EQ(DstNames(), (std::vector<std::string>{"one", "sub", "two"}));
    EXPECT_EQ(Read(Dst() + "/sub/three"), "333");

    // Trees added to a stream come after those it holds, in order.
    DLStream s = DLFile2Stream(0, Src().c_str(), "two");
    ASSERT_NE(s, -1);
    EXPECT_EQ(DLFile2Stream(s, Src().c_str(), "one"), s);
    const std::string bytes = Drain(s);
    EXPECT_EQ(bytes.substr(0, 5), "!\003two");
    EXPECT_EQ(bytes.substr(3 + 2 + 292 + 2, 5), "!\003one");
    EXPECT_EQ(DLStream2Buffer(s, DL_CT_NONE, nullptr, 0), 0);
}

TEST_F(DLStreamTest, SendingRefusals) {
    Write(Src() + "/f", "x");
    EXPECT_EQ(DLFile2Stream(0, Src().c_str(), "missing"), -1);
    EXPECT_EQ(DLFile2Stream(0, Src().c_str(), "sub/f"), -1);  // a plain name only
    EXPECT_EQ(DLFile2Stream(0, (Src() + "/f").c_str(), "x"), -1);  // not a directory
    EXPECT_EQ(DLFile2Stream(0, At("nowhere").c_str(), ""), -1);
    const DLStream receiver = DLStream2File(Dst().c_str(), 0);
    ASSERT_NE(receiver, -1);
    EXPECT_EQ(DLFile2Stream(receiver, Src().c_str(), "f"), -1);  // not a sending stream
    long len = 7;
    EXPECT_EQ(_DLGet(receiver, &len), nullptr);
    EXPECT_EQ(len, -1);
    EXPECT_EQ(DLBuffer2Stream(receiver, nullptr, 0), 0);
    EXPECT_EQ(DLStream2File(At("nowhere").c_str(), 0), -1);
}

// A data fork the record cannot describe fails the stream, and it keeps failing.
TEST_F(DLStreamTest, TooLongForkFailsTheSender) {
    const std::string big = Src() + "/huge";
    Write(big, "");
    if (truncate(big.c_str(), 100000000000L) != 0) GTEST_SKIP() << "no sparse file of 100 GB here";
    const DLStream s = DLFile2Stream(0, Src().c_str(), "huge");
    ASSERT_NE(s, -1);
    for (int i = 0; i < 2; ++i) {
        long len = 0;
        EXPECT_EQ(_DLGet(s, &len), nullptr);
        EXPECT_EQ(len, -1);
    }
    EXPECT_EQ(DLStream2Buffer(s, DL_CT_NONE, nullptr, 0), 0);
}

TEST_F(DLStreamTest, AliasRebuiltFromItsFork) {
    for (const std::string& target : {std::string("t"), std::string(700, 'y')}) {
        fs::remove_all(Src() + "/link");
        ASSERT_EQ(symlink(target.c_str(), (Src() + "/link").c_str()), 0);
        ASSERT_EQ(Receive(Stream(Src(), "link")), 0);
        EXPECT_EQ(fs::read_symlink(Dst() + "/link").string(), target);
    }
}

TEST_F(DLStreamTest, ByteAtATime) {
    MakeSampleTree(Src());
    ASSERT_EQ(Receive(Stream(Src(), "top"), DL_UPDATE_REPLACE, 1), 0);
    EXPECT_EQ(Snapshot(Dst()), Snapshot(Src()));
    EXPECT_FALSE(fs::exists(Dst() + "/top/a/.hidden"));
}

// Names that would leave the parent, or name nothing, are refused before anything is made.
TEST_F(DLStreamTest, UnsafeNamesRefused) {
    struct Case {
        std::string name;
        Words words;
    };
    const Case cases[] = {
        {"..", Words(DL_DIRECTORY, 040755)},
        {"..", Words(DL_REGULAR_FILE, 0100644, 2)},
        {".", Words(DL_DIRECTORY, 040755)},
        {"", Words(DL_REGULAR_FILE, 0100644, 2)},
        {"../escaped", Words(DL_REGULAR_FILE, 0100644, 2)},
        {"a/b", Words(DL_REGULAR_FILE, 0100644, 2)},
        {std::string("a\0b", 3), Words(DL_REGULAR_FILE, 0100644, 2)},
    };
    for (const Case& c : cases) {
        std::string bytes = Node(c.name, c.words);
        if (c.words.w[0] == DL_DIRECTORY)
            bytes += Node("inside", Words(DL_REGULAR_FILE, 0100644, 2)) + "ok" + '\0';
        else
            bytes += "ok";
        EXPECT_EQ(Receive(bytes), -1) << c.name;
        EXPECT_TRUE(DstNames().empty()) << c.name;
        EXPECT_FALSE(fs::exists(At("escaped")));
        EXPECT_FALSE(fs::exists(At("inside")));
    }
    // A plain name still works.
    EXPECT_EQ(Receive(Node("fine", Words(DL_REGULAR_FILE, 0100644, 2)) + "ok"), 0);
    EXPECT_EQ(Read(Dst() + "/fine"), "ok");
}

// Only permission bits arrive: set-user-ID and set-group-ID never, the sticky bit only on a
// directory.
TEST_F(DLStreamTest, ModesMaskedToPermissions) {
    struct Case {
        const char* name;
        long type;
        long mode;
        unsigned expected;
    };
    const Case cases[] = {
        {"suid", DL_REGULAR_FILE, 0104755, 0755}, {"sgid", DL_REGULAR_FILE, 0102750, 0750},
        {"sticky", DL_REGULAR_FILE, 0101644, 0644}, {"plain", DL_REGULAR_FILE, 0100600, 0600},
        {"dsgid", DL_DIRECTORY, 042775, 0775},     {"dsticky", DL_DIRECTORY, 041777, 01777},
        {"typeless", DL_REGULAR_FILE, 06777, 0777},
    };
    for (const Case& c : cases) {
        std::string bytes = Node(c.name, Words(c.type, c.mode, c.type == DL_DIRECTORY ? 4096 : 0));
        if (c.type == DL_DIRECTORY) bytes += '\0';
        ASSERT_EQ(Receive(bytes), 0) << c.name;
        struct stat st;
        ASSERT_EQ(lstat((Dst() + "/" + c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected) << c.name;
    }
}

TEST_F(DLStreamTest, OwnerOnlyWhenAsked) {
    Words words(DL_REGULAR_FILE, 0100644);
    const long uid = static_cast<long>(geteuid()) + 4242;
    words.w[2] = uid;
    words.w[3] = static_cast<long>(getegid()) + 4343;
    ASSERT_EQ(Receive(Node("plain", words)), 0);
    struct stat st;
    ASSERT_EQ(lstat((Dst() + "/plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());

    const int asked = Receive(Node("owned", words), DL_UPDATE_REPLACE | DL_UPDATE_OWNER);
    if (geteuid() != 0) {
        EXPECT_EQ(asked, -1);  // the process may not give files away
        return;
    }
    ASSERT_EQ(asked, 0);
    ASSERT_EQ(lstat((Dst() + "/owned").c_str(), &st), 0);
    EXPECT_EQ(static_cast<long>(st.st_uid), uid);
}

TEST_F(DLStreamTest, ExistingNames) {
    Write(Dst() + "/file", "old");
    fs::create_directory(Dst() + "/dir");
    Write(Dst() + "/dir/kept", "k");
    ASSERT_EQ(symlink("old", (Dst() + "/link").c_str()), 0);

    const std::string file = Node("file", Words(DL_REGULAR_FILE, 0100644, 3)) + "new";
    const std::string dir = Node("dir", Words(DL_DIRECTORY, 040755)) + Node("added", Words(DL_REGULAR_FILE, 0100644)) + '\0';
    const std::string link = Node("link", Words(DL_ALIAS_FILE, 0120777, 4)) + "next";
    struct Case {
        const std::string& bytes;
        int update;
        int result;
    };
    for (const Case& c : {Case{file, 0, -1}, Case{dir, 0, -1}, Case{link, 0, -1}, Case{file, DL_UPDATE_OWNER, -1}})
        EXPECT_EQ(Receive(c.bytes, c.update), c.result);
    EXPECT_EQ(Read(Dst() + "/file"), "old");

    EXPECT_EQ(Receive(file), 0);
    EXPECT_EQ(Read(Dst() + "/file"), "new");
    EXPECT_EQ(Receive(dir), 0);
    EXPECT_TRUE(fs::exists(Dst() + "/dir/kept"));
    EXPECT_TRUE(fs::exists(Dst() + "/dir/added"));
    EXPECT_EQ(Receive(link), 0);
    EXPECT_EQ(fs::read_symlink(Dst() + "/link").string(), "next");

    // Another type under the name fails even with replacement: a link is never written
    // through, nor entered as a directory.
    EXPECT_EQ(Receive(Node("link", Words(DL_REGULAR_FILE, 0100644, 1)) + "x"), -1);
    EXPECT_EQ(Receive(Node("link", Words(DL_DIRECTORY, 040755)) + '\0'), -1);
    EXPECT_EQ(Receive(Node("file", Words(DL_DIRECTORY, 040755)) + '\0'), -1);
    EXPECT_EQ(fs::read_symlink(Dst() + "/link").string(), "next");
}

// Records the receiver cannot trust: an unknown type, forks of negative or impossible size,
// fields that are not numbers or fill their width, a stray byte where a node must begin.
TEST_F(DLStreamTest, BadRecordsRefused) {
    std::vector<std::string> cases;
    Words negative(DL_REGULAR_FILE, 0100644, -5);
    Words negativeResource(DL_REGULAR_FILE, 0100644);
    negativeResource.w[12] = -1;
    cases.push_back(Node("f", Words(3, 0100644)));
    cases.push_back(Node("f", negative) + "abcde");
    cases.push_back(Node("f", negativeResource));
    cases.push_back(Node("f", Words(DL_ALIAS_FILE, 0120777, 2000)) + std::string(2000, 'a'));
    std::string garbage = Node("f", Words(DL_REGULAR_FILE, 0100644));
    garbage[3 + 12] = 'x';
    cases.push_back(garbage);
    std::string wide = Node("f", Words(DL_REGULAR_FILE, 0100644));
    wide.replace(3 + 12 * 2, 12, "123456789012");
    cases.push_back(wide);
    std::string blank = Node("f", Words(DL_REGULAR_FILE, 0100644));
    blank.replace(3 + 12 * 3, 12, std::string(12, ' '));
    cases.push_back(blank);
    cases.push_back("?");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(Receive(cases[i]), -1) << i;
        fs::remove_all(Dst() + "/f");
    }
}

// A failed receiver stays failed; its objects so far stay.
TEST_F(DLStreamTest, ReceiverStopsAtFirstError) {
    const DLStream s = DLStream2File(Dst().c_str(), 0);
    ASSERT_NE(s, -1);
    std::string good = Node("a", Words(DL_REGULAR_FILE, 0100644, 1)) + "a";
    std::string bad = "#";
    std::string next = Node("b", Words(DL_REGULAR_FILE, 0100644));
    EXPECT_EQ(_DLSet(s, reinterpret_cast<unsigned char*>(good.data()), static_cast<long>(good.size())), 0);
    EXPECT_EQ(_DLSet(s, reinterpret_cast<unsigned char*>(bad.data()), 1), -1);
    EXPECT_EQ(_DLSet(s, reinterpret_cast<unsigned char*>(next.data()), static_cast<long>(next.size())), -1);
    EXPECT_EQ(_DLSet(s, nullptr, -1), -1);
    EXPECT_EQ(DstNames(), std::vector<std::string>{"a"});
    EXPECT_EQ(DLBuffer2Stream(s, nullptr, 0), 0);
}

// An attacker who can write inside the target swaps a directory or file of the tree for a link
// to a place outside it: right after the directory is made, after it is entered, or after a
// file is made and before its bytes are written. The link is refused, or the entries land in
// the directory itself (moved aside, still inside the target); nothing outside changes.
TEST_F(DLStreamTest, ReceiverNeverFollowsASwappedLink) {
    const std::string dir = Node("victim", Words(DL_DIRECTORY, 040755));
    const std::string file = Node("f", Words(DL_REGULAR_FILE, 0100644, 7)) + "payload";
    struct Case {
        const char* what;
        std::string before;   // fed before the swap, when the test swaps
        std::string after;    // fed after it
        const char* swapped;  // the name in the target swapped for a link
        const char* target;   // outside the target: where the link points
        bool atCreation;      // swapped by the interposed mkdir, not between the feeds
        int result;
        const char* landed;   // where the file's bytes are, inside the target
    };
    const Case cases[] = {
        {"directory swapped once made", "", dir + file + '\0', "victim", "outside", true, -1, nullptr},
        {"directory swapped once entered", dir, file + '\0', "victim", "outside", false, 0, "victim.moved/f"},
        {"file swapped before its bytes", Node("f", Words(DL_REGULAR_FILE, 0100644, 7)), "payload", "f",
         "outside/secret", false, -1, nullptr},
    };
    for (const Case& c : cases) {
        fs::remove_all(Dst());
        fs::remove_all(At("outside"));
        fs::create_directory(Dst());
        fs::create_directory(At("outside"));
        Write(At("outside/secret"), "secret");
        const auto outside = Snapshot(At("outside"));
        dltest::Swap swap{c.atCreation ? c.swapped : "", Dst() + "/" + c.swapped, At(c.target)};

        const long descriptors = OpenDescriptors();
        const DLStream s = DLStream2File(Dst().c_str(), DL_UPDATE_REPLACE);
        ASSERT_NE(s, -1);
        int result;
        {
            const dltest::ArmedSwap armed(swap);
            std::string before = c.before;
            std::string after = c.after;
            result = _DLSet(s, reinterpret_cast<unsigned char*>(before.data()), static_cast<long>(before.size()));
            EXPECT_EQ(result, 0) << c.what;
            if (!c.atCreation) swap.fired = dltest::SwapForLink(swap.object, swap.target) ? 1 : -1;
            if (result == 0)
                result = _DLSet(s, reinterpret_cast<unsigned char*>(after.data()), static_cast<long>(after.size()));
        }
        DLBuffer2Stream(s, nullptr, 0);
        EXPECT_EQ(OpenDescriptors(), descriptors) << c.what;
        EXPECT_EQ(swap.fired, 1) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(Snapshot(At("outside")), outside) << c.what;
        EXPECT_EQ(Read(At("outside/secret")), "secret") << c.what;
        if (c.landed != nullptr) {
            EXPECT_EQ(Read(Dst() + "/" + c.landed), "payload") << c.what;
        }
    }
}

// A directory of the tree being sent, swapped for a link to a place outside once its node is
// out: its entries are still read from the directory itself, never from the link's target.
TEST_F(DLStreamTest, SenderNeverFollowsASwappedLink) {
    fs::create_directories(Src() + "/top/inner");
    Write(Src() + "/top/inner/mine", "mine");
    fs::create_directory(At("outside"));
    Write(At("outside/secret"), "secret");

    const long descriptors = OpenDescriptors();
    const DLStream s = DLFile2Stream(0, Src().c_str(), "top");
    ASSERT_NE(s, -1);
    long len = 0;
    ASSERT_NE(_DLGet(s, &len), nullptr);  // the node of top
    ASSERT_TRUE(dltest::SwapForLink(Src() + "/top", At("outside")));
    const std::string rest = Drain(s);
    EXPECT_EQ(DLStream2Buffer(s, DL_CT_NONE, nullptr, 0), 0);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(rest.find("secret"), std::string::npos);
    EXPECT_NE(rest.find("mine"), std::string::npos);
}

TEST(DLStreamUninit, EverythingFailsBeforeInit) {
    long len = 0;
    unsigned char b[64] = {};
    EXPECT_EQ(DLFile2Stream(0, "/tmp", ""), -1);
    EXPECT_EQ(DLStream2File("/tmp", 0), -1);
    EXPECT_EQ(_DLGet(0, &len), nullptr);
    EXPECT_EQ(_DLSet(0, b, 1), -1);
    EXPECT_EQ(DLStream2Buffer(0, DL_CT_NONE, b, 64), -1);
    EXPECT_EQ(DLBuffer2Stream(0, b, 64), -1);
    EXPECT_EQ(DLCopy("/tmp", "", "/tmp"), -1);
}

}  // namespace
