// Helpers of the file-tree stream tests: trees described independently of the layer (lstat
// and std::filesystem), stream bytes collected from a sending stream, and hand-made nodes and
// framed buffers for the receiving side.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "DLTestDir.h"

namespace dltest {

// A test directory with a source and a target directory in it.
class TreeTest : public DLTestDir {
public:
    void SetUp() override {
        DLTestDir::SetUp();
        std::filesystem::create_directory(At("src"));
        std::filesystem::create_directory(At("dst"));
    }
    std::string Src() const { return At("src"); }
    std::string Dst() const { return At("dst"); }
};

// What a rebuilt object must share with its original.
struct Entry {
    char type;  // 'd', 'f' or 'l'
    unsigned perms;
    std::string bytes;  // a file's contents or a link's target
    time_t mtime;
    bool operator==(const Entry&) const = default;
};

// Every object below root by its relative path; names starting with "." are not part of a
// stream and are left out. Links carry no times of their own in a stream.
inline std::map<std::string, Entry> Snapshot(const std::string& root) {
    std::map<std::string, Entry> tree;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (name[0] == '.') {
            if (!it->is_symlink() && it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        EXPECT_EQ(lstat(it->path().c_str(), &st), 0);
        Entry e{};
        e.perms = st.st_mode & 07777;
        e.mtime = st.st_mtime;
        if (S_ISDIR(st.st_mode)) {
            e.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            e.type = 'l';
            e.bytes = fs::read_symlink(it->path()).string();
            e.mtime = 0;
            e.perms = 0;
        } else {
            e.type = 'f';
            e.bytes = DLTestDir::Read(it->path().string());
        }
        tree[fs::relative(it->path(), root).string()] = e;
    }
    return tree;
}

// The whole stream of a sending stream, read piece by piece.
inline std::string Drain(DLStream s) {
    std::string out;
    for (;;) {
        long len = -2;
        const unsigned char* piece = _DLGet(s, &len);
        EXPECT_GE(len, 0);
        if (len <= 0) return out;
        out.append(reinterpret_cast<const char*>(piece), static_cast<std::size_t>(len));
    }
}

// 1 January 2000 00:00 local, the origin of times in a stream.
inline long TimeBase() {
    std::tm t{};
    t.tm_year = 100;
    t.tm_mday = 1;
    t.tm_isdst = 0;
    return static_cast<long>(std::mktime(&t));
}

// The 24 words of a hand-made attribute record, as a stream shows them.
struct Words {
    long w[24] = {};
    Words(long type, long mode, long forklen = 0) {
        w[0] = type;
        w[1] = mode;
        w[11] = forklen;
    }
};

inline std::string Field(const std::string& text) { return text + std::string(12 - text.size(), ' '); }

inline std::string Record(const Words& words) {
    std::string r;
    for (long v : words.w) r += Field(std::to_string(v));
    return r + "    ";
}

inline std::string Node(const std::string& name, const Words& words) {
    return std::string(1, '!') + static_cast<char>(name.size()) + name + Record(words);
}

// A framed buffer with the given header values, padded with blanks to total (or to the
// payload's end when total is smaller, as a malformed header may say).
inline std::string Frame(int type, int last, long total, long original, long compressed, const std::string& payload) {
    char header[64];
    std::snprintf(header, sizeof header, "%c%2d%2d%6ld%6ld%6ld%c", '*', type, last, total, original, compressed, '*');
    std::string f = std::string(header) + payload;
    if (static_cast<long>(f.size()) < total) f.append(static_cast<std::size_t>(total) - f.size(), ' ');
    return f;
}

inline void SetTimes(const std::string& path, time_t atime, time_t mtime) {
    const struct timeval tv[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(lutimes(path.c_str(), tv), 0) << path;
}

// A sample tree under root/top: nested directories, an empty file, a 20000-byte file of
// every byte value, a link whose target is far longer than its name, a hidden file, and
// modes and times of their own.
inline void MakeSampleTree(const std::string& root) {
    namespace fs = std::filesystem;
    const std::string top = root + "/top";
    fs::create_directories(top + "/a/b/c");
    DLTestDir::Write(top + "/a/empty", "");
    std::string big(20000, '\0');
    unsigned x = 12345;
    for (char& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    DLTestDir::Write(top + "/a/b/big", big);
    DLTestDir::Write(top + "/a/b/c/script", "#!/bin/sh\nexit 0\n");
    DLTestDir::Write(top + "/a/.hidden", "not sent");
    std::string target;
    while (target.size() < 600) target += "segment0123456789/";
    target += "target";
    ASSERT_EQ(symlink(target.c_str(), (top + "/a/link").c_str()), 0);
    ASSERT_EQ(chmod((top + "/a/empty").c_str(), 0640), 0);
    ASSERT_EQ(chmod((top + "/a/b/big").c_str(), 0600), 0);
    ASSERT_EQ(chmod((top + "/a/b/c/script").c_str(), 0755), 0);
    ASSERT_EQ(chmod((top + "/a/b").c_str(), 0750), 0);
    ASSERT_EQ(chmod((top + "/a/b/c").c_str(), 0711), 0);
    const time_t t0 = 1500000000;
    SetTimes(top + "/a/empty", t0, t0 + 1);
    SetTimes(top + "/a/b/big", t0, t0 + 2);
    SetTimes(top + "/a/b/c/script", t0, t0 + 3);
    SetTimes(top + "/a/b/c", t0, t0 + 4);
    SetTimes(top + "/a/b", t0, t0 + 5);
    SetTimes(top + "/a", t0, t0 + 6);
    SetTimes(top, t0, t0 + 7);
}

}  // namespace dltest
