// The file layer on real files: each test in its own mkdtemp directory. Creating, describing,
// changing and removing objects; listings; aliases; whole-tree removal; the temporary
// directory; absolute paths and volumes. Failure cases use missing paths, files standing
// where directories are expected and over-long paths, since the tests may run as root.
#include <dirent.h>
#include <dlfcn.h>
#include <mntent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "DLSwap.h"
#include "DLTestDir.h"

// Directories are read through this in this binary, so that an armed swap fires while the
// layer walks a directory, right after the listing handed out the trigger's name.
extern "C" struct dirent* readdir(DIR* dir) {
    static const auto next = reinterpret_cast<struct dirent* (*)(DIR*)>(dlsym(RTLD_NEXT, "readdir"));
    struct dirent* entry = next(dir);
    if (entry != nullptr) dltest::FireSwap(entry->d_name);
    return entry;
}

namespace {

namespace fs = std::filesystem;

using DLFiles = DLTestDir;

long Collect(const char* Directory, const char* FileName, LTUD ClientData) {
    auto* names = reinterpret_cast<std::vector<std::pair<std::string, std::string>>*>(ClientData);
    names->emplace_back(Directory, FileName);
    return 0;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> entries;
    EXPECT_EQ(DLEnumFiles(dir.c_str(), reinterpret_cast<LTUD>(&entries), Collect), 0);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.second);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(DLFiles, CreateDescribeRemove) {
    const char* root = root_.c_str();
    ASSERT_EQ(DLCreate(root, "dir", DL_DIRECTORY), 0);
    ASSERT_EQ(DLCreate(root, "dir/file", DL_REGULAR_FILE), 0);
    ASSERT_EQ(DLCreate(root, "alias", DL_ALIAS_FILE), 0);
    EXPECT_EQ(DLCreate(root, "dir", DL_REGULAR_FILE), -1);       // exists
    EXPECT_EQ(DLCreate(root, "x", static_cast<DLFileType>(3)), -1);
    EXPECT_EQ(DLCreate(root, "missing/x", DL_REGULAR_FILE), -1);
    EXPECT_EQ(DLCreate(root, "dir/file/x", DL_REGULAR_FILE), -1);  // a file where a directory should be
    EXPECT_EQ(DLCreate(root, "", DL_REGULAR_FILE), -1);      // the directory itself exists
    EXPECT_TRUE(fs::is_directory(At("dir")));
    EXPECT_TRUE(fs::is_regular_file(At("dir/file")));
    EXPECT_EQ(fs::read_symlink(At("alias")), "alias");

    DLAttribute a;
    ASSERT_EQ(DLGetAttribute(root, "dir", &a), 0);
    EXPECT_EQ(a.type, static_cast<unsigned long>(DL_DIRECTORY));
    EXPECT_EQ(a.mac_type, 1919183942UL);
    EXPECT_EQ(a.mac_creator, 1919183942UL);
    EXPECT_TRUE(S_ISDIR(a.mode));
    EXPECT_EQ(a.AliasPath, nullptr);
    ASSERT_EQ(DLGetAttribute(root, "dir/file", &a), 0);  // reaches into a subdirectory
    EXPECT_EQ(a.type, static_cast<unsigned long>(DL_REGULAR_FILE));
    EXPECT_EQ(a.mac_type, 538976288UL);
    EXPECT_EQ(a.forklen[0], 0UL);
    EXPECT_EQ(a.ctime, 0UL);
    struct stat st;
    ASSERT_EQ(stat(At("dir/file").c_str(), &st), 0);
    EXPECT_EQ(a.FileId, static_cast<unsigned long>(st.st_ino));
    ASSERT_EQ(DLGetAttribute(root, "alias", &a), 0);
    EXPECT_EQ(a.type, static_cast<unsigned long>(DL_ALIAS_FILE));
    ASSERT_NE(a.AliasPath, nullptr);
    EXPECT_STREQ(a.AliasPath, "alias");
    EXPECT_EQ(a.forklen[0], 5UL);
    ASSERT_EQ(mkfifo(At("pipe").c_str(), 0600), 0);  // neither file, directory nor link
    ASSERT_EQ(DLGetAttribute(root, "pipe", &a), 0);
    EXPECT_EQ(a.type, static_cast<unsigned long>(DL_REGULAR_FILE));
    EXPECT_EQ(a.system, 1UL);
    EXPECT_EQ(DLRemove(root, "pipe"), 0);
    ASSERT_EQ(DLGetAttribute(root, "dir/file", &a), 0);
    EXPECT_EQ(a.system, 0UL);
    EXPECT_GT(a.VolSizeTotal, 0UL);
    DLAttribute same;
    ASSERT_EQ(DLGetAttribute(At("dir").c_str(), "file", &same), 0);
    ASSERT_EQ(DLGetAttribute(root, nullptr, &a), 0);
    EXPECT_EQ(a.VolId, same.VolId);

    EXPECT_EQ(DLGetAttribute(root, "/etc", &a), -1);  // an absolute name
    EXPECT_EQ(DLGetAttribute(root, "missing", &a), -1);
    EXPECT_EQ(DLGetAttribute(root, "dir", nullptr), -1);
    EXPECT_EQ(DLGetAttribute((root_ + "/" + std::string(1100, 'x')).c_str(), "a", &a), -1);

    EXPECT_EQ(DLRemove(root, "dir"), -1);  // not empty
    EXPECT_EQ(DLRemove(root, "dir/file"), 0);
    EXPECT_EQ(DLRemove(root, "dir"), 0);
    EXPECT_EQ(DLRemove(root, "alias"), 0);
    EXPECT_EQ(DLRemove(root, "alias"), -1);
    EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(DLFiles, NameInTheCurrentDirectory) {
    fs::current_path(root_);
    ASSERT_EQ(DLCreate(nullptr, "LOGS", DL_DIRECTORY), 0);
    EXPECT_TRUE(fs::is_directory(At("LOGS")));
    std::vector<std::pair<std::string, std::string>> entries;
    EXPECT_EQ(DLEnumFiles(nullptr, reinterpret_cast<LTUD>(&entries), Collect), 0);
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].first, "");  // the callback gets the directory as the caller gave it
    EXPECT_EQ(entries[0].second, "LOGS");
}

// Relative names reaching up stay where they point: "x" under "../.." is never ./x.
TEST_F(DLFiles, RemoveUnderParentOfParentLeavesTheLocalName) {
    fs::create_directories(At("a/b"));
    Write(At("x"), "upper");
    Write(At("a/b/x"), "local");
    fs::current_path(At("a/b"));
    ASSERT_EQ(DLRemove("../..", "x"), 0);
    EXPECT_FALSE(fs::exists(At("x")));
    EXPECT_EQ(Read(At("a/b/x")), "local");
}

TEST_F(DLFiles, Listing) {
    EXPECT_EQ(DLEnumFiles(root_.c_str(), 0, nullptr), 0);
    EXPECT_EQ(DLEnumFiles(root_.c_str(), 0, Collect), 0);
    Write(At(".profile"), "");
    EXPECT_EQ(DLEnumFiles(root_.c_str(), 0, nullptr), 0);  // hidden names are not listed
    for (const char* n : {"b", "a", "c"}) Write(At(n), n);
    fs::create_directory_symlink("/", At("link"));
    EXPECT_EQ(DLEnumFiles(root_.c_str(), 0, nullptr), 4);
    EXPECT_EQ(Names(root_), (std::vector<std::string>{"a", "b", "c", "link"}));

    // A non-zero callback result stops the listing and becomes its result.
    auto stopAtSecond = [](const char*, const char*, LTUD data) -> long {
        return ++*reinterpret_cast<int*>(data) == 2 ? 7 : 0;
    };
    int seen = 0;
    EXPECT_EQ(DLEnumFiles(root_.c_str(), reinterpret_cast<LTUD>(&seen), stopAtSecond), 7);
    EXPECT_EQ(seen, 2);

    EXPECT_EQ(DLEnumFiles(At("missing").c_str(), 0, nullptr), -1);
    EXPECT_EQ(DLEnumFiles(At("a").c_str(), 0, nullptr), -1);  // a file
    EXPECT_EQ(DLEnumFiles(std::string(1024, 'd').c_str(), 0, nullptr), -1);
}

bool allocationsFail = false;
void* FailingMalloc(unsigned long size) { return allocationsFail ? nullptr : std::malloc(size); }

TEST_F(DLFiles, ListingsNeedMemory) {
    DLShutDown();
    allocationsFail = true;
    EXPECT_EQ(DLInit(FailingMalloc, std::free), -1);
    EXPECT_EQ(DLPath("a"), DL_ERROR);  // a failed set-up leaves the layer down
    allocationsFail = false;
    ASSERT_EQ(DLInit(FailingMalloc, std::free), 0);
    allocationsFail = true;
    EXPECT_EQ(DLEnumFiles(root_.c_str(), 0, Collect), -1);
    EXPECT_EQ(DLEnumVolumes(0, nullptr), -1);
    allocationsFail = false;
    EXPECT_EQ(DLEnumFiles(root_.c_str(), 0, Collect), 0);
}

// The API trace's housekeeping: a LOGS folder, files with set modification times, listed,
// sorted by time, the oldest removed.
TEST_F(DLFiles, LogFolderKeepsTheNewest) {
    fs::current_path(root_);
    ASSERT_EQ(DLCreate("", "LOGS", DL_DIRECTORY), 0);
    const std::map<std::string, unsigned long> times = {
        {"api_20240103.log", 1704240000}, {"api_20240101.log", 1704067200},
        {"api_20240104.log", 1704326400}, {"api_20240102.log", 1704153600}};
    for (const auto& [name, t] : times) {
        ASSERT_EQ(DLCreate("LOGS", name.c_str(), DL_REGULAR_FILE), 0);
        Write(At("LOGS/" + name), name);
        DLAttribute a;
        ASSERT_EQ(DLGetAttribute("LOGS", name.c_str(), &a), 0);
        a.mtime = t;
        a.atime = t;
        ASSERT_EQ(DLSetAttribute("LOGS", name.c_str(), &a), 0);
    }
    struct Entry {
        std::string name;
        unsigned long mtime;
    };
    std::vector<Entry> entries;
    auto collect = [](const char* dir, const char* name, LTUD data) -> long {
        DLAttribute a;
        if (DLGetAttribute(dir, name, &a) != 0 || a.type != DL_REGULAR_FILE) return -1;
        reinterpret_cast<std::vector<Entry>*>(data)->push_back({name, a.mtime});
        return 0;
    };
    ASSERT_EQ(DLEnumFiles("LOGS", reinterpret_cast<LTUD>(&entries), collect), 0);
    ASSERT_EQ(entries.size(), 4U);
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.mtime < y.mtime; });
    EXPECT_EQ(entries.front().name, "api_20240101.log");
    EXPECT_EQ(entries.front().mtime, 1704067200UL);
    for (std::size_t i = 0; i + 2 < entries.size(); ++i) ASSERT_EQ(DLRemove("LOGS", entries[i].name.c_str()), 0);
    EXPECT_EQ(Names(At("LOGS")), (std::vector<std::string>{"api_20240103.log", "api_20240104.log"}));
}

TEST_F(DLFiles, SetAttributeAppliesModeTimesAndLength) {
    Write(At("f"), "0123456789");
    DLAttribute a;
    ASSERT_EQ(DLGetAttribute(root_.c_str(), "f", &a), 0);
    a.mode = (a.mode & ~07777UL) | 0640;
    a.atime = 1000000000;
    a.mtime = 1100000000;
    a.forklen[0] = 4;
    ASSERT_EQ(DLSetAttribute(root_.c_str(), "f", &a), 0);
    struct stat st;
    ASSERT_EQ(stat(At("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(st.st_mtime, 1100000000);
    EXPECT_EQ(Read(At("f")), "0123");

    // Times of 0 keep the current ones.
    a.atime = 0;
    a.mtime = 0;
    ASSERT_EQ(DLSetAttribute(root_.c_str(), "f", &a), 0);
    ASSERT_EQ(stat(At("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1100000000);

    // A record with a creation time is not a Unix record: it never changes the owner.
    ASSERT_EQ(DLGetAttribute(root_.c_str(), "f", &a), 0);
    a.ctime = 1;
    a.uid = 4242;
    ASSERT_EQ(DLSetAttribute(root_.c_str(), "f", &a), 0);
    ASSERT_EQ(stat(At("f").c_str(), &st), 0);
    EXPECT_NE(st.st_uid, 4242U);
}

TEST_F(DLFiles, SetAttributeRefusesAMismatchedRecord) {
    Write(At("f"), "keep");
    fs::create_directory(At("d"));
    DLAttribute a;
    ASSERT_EQ(DLGetAttribute(root_.c_str(), "f", &a), 0);
    char target[] = "elsewhere";
    DLAttribute withAlias = a;
    withAlias.AliasPath = target;  // a regular-file record with an alias text
    withAlias.forklen[0] = 0;
    EXPECT_EQ(DLSetAttribute(root_.c_str(), "f", &withAlias), -1);
    EXPECT_EQ(Read(At("f")), "keep");
    DLAttribute asDir = a;
    asDir.type = DL_DIRECTORY;
    asDir.forklen[0] = 0;
    EXPECT_EQ(DLSetAttribute(root_.c_str(), "f", &asDir), -1);  // the object is a file
    EXPECT_EQ(Read(At("f")), "keep");
    EXPECT_EQ(DLSetAttribute(root_.c_str(), "missing", &a), -1);
    EXPECT_EQ(DLSetAttribute(root_.c_str(), "f", nullptr), -1);
    std::string tooLong(1100, 't');
    DLAttribute badAlias = a;
    badAlias.type = DL_ALIAS_FILE;
    badAlias.AliasPath = tooLong.data();
    EXPECT_EQ(DLSetAttribute(root_.c_str(), "f", &badAlias), -1);
}

// Re-targeting a link changes the link only: the old target keeps every byte.
TEST_F(DLFiles, RetargetingALinkLeavesTheOldTargetIntact) {
    const std::string contents(4096, 'b');
    Write(At("old"), contents);
    Write(At("newer-target"), "n");
    fs::create_symlink(At("old"), At("link"));
    DLAttribute a;
    ASSERT_EQ(DLGetAttribute(root_.c_str(), "link", &a), 0);
    ASSERT_EQ(a.forklen[0], At("old").size());
    std::string newTarget = At("newer-target");
    a.AliasPath = newTarget.data();
    a.forklen[0] = newTarget.size();  // the record describes the new link
    a.uid = 4242;                     // the link's own owner
    ASSERT_EQ(DLSetAttribute(root_.c_str(), "link", &a), 0);
    EXPECT_EQ(fs::read_symlink(At("link")), At("newer-target"));
    EXPECT_EQ(Read(At("old")), contents);
    EXPECT_EQ(Read(At("newer-target")), "n");
    struct stat st;
    ASSERT_EQ(stat(At("old").c_str(), &st), 0);
    EXPECT_NE(st.st_uid, 4242U);
    ASSERT_EQ(stat(At("newer-target").c_str(), &st), 0);
    EXPECT_NE(st.st_uid, 4242U);

    // Written back unchanged, the alias is left alone; an empty text counts as none.
    ASSERT_EQ(DLGetAttribute(root_.c_str(), "link", &a), 0);
    ASSERT_EQ(DLSetAttribute(root_.c_str(), "link", &a), 0);
    char empty[] = "";
    a.AliasPath = empty;
    ASSERT_EQ(DLSetAttribute(root_.c_str(), "link", &a), 0);
    EXPECT_EQ(fs::read_symlink(At("link")), At("newer-target"));
}

// A placeholder alias made by DLCreate, re-targeted afterwards, as file-tree streams do.
TEST_F(DLFiles, PlaceholderAliasRetargeted) {
    ASSERT_EQ(DLCreate(root_.c_str(), "x", DL_ALIAS_FILE), 0);
    EXPECT_EQ(fs::read_symlink(At("x")), "x");
    DLAttribute a;
    ASSERT_EQ(DLGetAttribute(root_.c_str(), "x", &a), 0);
    char target[] = "sub/target";
    a.AliasPath = target;
    ASSERT_EQ(DLSetAttribute(root_.c_str(), "x", &a), 0);
    EXPECT_EQ(fs::read_symlink(At("x")), "sub/target");
}

// Removing a tree removes a link to an outside directory, never what it points to, and the
// tree's hidden entries go too, so the tree itself is removed.
TEST_F(DLFiles, RemoveDirNeverFollowsALinkOutOfTheTree) {
    fs::create_directories(At("outside/deep"));
    Write(At("outside/keep"), "keep");
    Write(At("outside/deep/keep"), "keep");
    fs::create_directories(At("tree/a/b/c"));
    Write(At("tree/f"), "f");
    Write(At("tree/.hidden"), "h");
    Write(At("tree/a/b/c/.profile"), "p");
    fs::create_directory(At("tree/a/.git"));
    Write(At("tree/a/.git/config"), "c");
    fs::create_directory_symlink(At("outside"), At("tree/a/out"));
    fs::create_directory_symlink("../../outside", At("tree/rel"));
    fs::create_symlink(At("outside/keep"), At("tree/a/b/filelink"));

    ASSERT_EQ(DLRemoveDir(At("tree").c_str()), 0);
    EXPECT_FALSE(fs::exists(At("tree")));
    EXPECT_EQ(Read(At("outside/keep")), "keep");
    EXPECT_EQ(Read(At("outside/deep/keep")), "keep");

    // A link given as the tree itself is removed as a link.
    fs::create_directory_symlink(At("outside"), At("toplink"));
    ASSERT_EQ(DLRemoveDir(At("toplink").c_str()), 0);
    EXPECT_FALSE(fs::is_symlink(At("toplink")));
    EXPECT_EQ(Read(At("outside/keep")), "keep");

    EXPECT_EQ(DLRemoveDir(At("missing").c_str()), -1);
    EXPECT_EQ(DLRemoveDir(At("outside/keep").c_str()), -1);  // a file
    EXPECT_TRUE(fs::exists(At("outside/keep")));
}

// An attacker who can write inside the tree swaps a directory for a link to a place outside
// while the tree is removed, right after the walk listed a name in it: the tree's own directory
// or one below it. The link is removed as a link, the directory (moved aside) is emptied
// through its descriptor, and nothing outside is touched.
TEST_F(DLFiles, RemoveDirNeverFollowsADirectorySwappedForALink) {
    struct Case {
        const char* swapped;  // below the test directory
        const char* left;     // what the swap moved aside and the removal no longer reaches
    };
    const Case cases[] = {{"tree/victim", nullptr}, {"tree", "tree.moved"}};
    for (const Case& c : cases) {
        fs::remove_all(At("outside"));
        fs::create_directories(At("outside/deep"));
        Write(At("outside/bait"), "keep");
        Write(At("outside/deep/keep"), "keep");
        fs::create_directories(At("tree/victim/sub"));
        Write(At("tree/file"), "f");
        Write(At(std::string(c.swapped) + "/bait"), "bait");
        Write(At("tree/victim/sub/more"), "m");
        const auto outside = std::map<std::string, std::string>{
            {"bait", Read(At("outside/bait"))}, {"deep/keep", Read(At("outside/deep/keep"))}};

        dltest::Swap swap{"bait", At(c.swapped), At("outside")};
        const long descriptors = OpenDescriptors();
        int result;
        {
            const dltest::ArmedSwap armed(swap);
            result = DLRemoveDir(At("tree").c_str());
        }
        EXPECT_EQ(OpenDescriptors(), descriptors) << c.swapped;
        EXPECT_EQ(swap.fired, 1) << c.swapped;
        EXPECT_EQ(result, 0) << c.swapped;
        EXPECT_FALSE(fs::exists(fs::symlink_status(At("tree")))) << c.swapped;
        for (const auto& [name, bytes] : outside) EXPECT_EQ(Read(At("outside/" + name)), bytes) << c.swapped;
        if (c.left != nullptr) {
            EXPECT_TRUE(fs::is_empty(At(c.left))) << c.swapped;
            fs::remove_all(At(c.left));
        }
    }
}

// A tree as deep as a path allows is removed from a thread with a small stack: the walk's
// levels live on the heap. One deeper than a path allows fails, leaving what it cannot reach.
TEST_F(DLFiles, RemoveDirOfDeepTreesOnASmallStack) {
    struct Case {
        std::size_t depth;
        int result;
    };
    const std::size_t fits = (DL_MAX_PATH - 2 - At("tree/leaf").size()) / 2;  // levels of "/d"
    for (const Case& c : {Case{fits, 0}, Case{fits + 20, -1}}) {
        std::string path = At("tree");
        fs::create_directory(path);
        ASSERT_EQ(chdir(path.c_str()), 0);
        for (std::size_t i = 0; i < c.depth; ++i) {
            ASSERT_EQ(mkdir("d", 0700), 0) << i;
            ASSERT_EQ(chdir("d"), 0);
        }
        Write("leaf", "leaf");
        ASSERT_EQ(chdir(root_.c_str()), 0);

        struct Call {
            std::string dir;
            int result = 1;
        } call{At("tree")};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 64 * 1024);
        pthread_t thread;
        ASSERT_EQ(pthread_create(
                      &thread, &attr,
                      [](void* p) -> void* {
                          auto* call = static_cast<Call*>(p);
                          call->result = DLRemoveDir(call->dir.c_str());
                          return nullptr;
                      },
                      &call),
                  0);
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
        EXPECT_EQ(call.result, c.result) << c.depth;
        EXPECT_EQ(fs::exists(At("tree")), c.result != 0) << c.depth;
        if (c.result != 0) {
            // What lies beyond the path limit stays; the test clears it by descriptor.
            std::error_code ignored;
            fs::remove_all(At("tree"), ignored);
        }
    }
}

void MakeChain(const std::string& dir, int links) {
    DLTestDir::Write(dir + "/end", "end");
    for (int i = 0; i < links; ++i) {
        const std::string target = i == 0 ? "end" : "l" + std::to_string(i - 1);
        fs::create_symlink(i % 2 ? dir + "/" + target : target, dir + "/l" + std::to_string(i));
    }
}

TEST_F(DLFiles, AliasChains) {
    MakeChain(root_, 20);
    const char* resolved = DLResolveAlias(root_.c_str(), "l18");  // 19 links
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(std::string(resolved), At("end"));
    EXPECT_EQ(DLResolveAlias(root_.c_str(), "l19"), nullptr);  // 20 links
    resolved = DLResolveAlias(root_.c_str(), "end");
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(std::string(resolved), At("end"));
    fs::create_symlink("loop", At("loop"));
    EXPECT_EQ(DLResolveAlias(root_.c_str(), "loop"), nullptr);
    fs::create_symlink("nowhere", At("dangling"));
    EXPECT_EQ(DLResolveAlias(root_.c_str(), "dangling"), nullptr);
    fs::create_directory(At("d"));
    fs::create_directory_symlink("d", At("dl"));
    resolved = DLResolveAlias(At("dl").c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(std::string(resolved), At("d"));
}

TEST_F(DLFiles, TmpDirectoryNeedsAnOpenDirectory) {
    const char* saved = std::getenv("TMPDIR");
    const std::string savedValue = saved ? saved : "";
    fs::create_directory(At("closed"));
    fs::create_directory(At("open"));
    chmod(At("closed").c_str(), 0755);
    chmod(At("open").c_str(), 01777);
    fs::create_directory_symlink(At("open"), At("openlink"));
    const struct {
        const char* tmpdir;
        std::string expected;
    } cases[] = {
        {"closed", ""},
        {"open", At("open")},
        {"openlink", At("open")},
        {"missing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpdir);
        setenv("TMPDIR", At(c.tmpdir).c_str(), 1);
        const char* tmp = DLTmpDirectory();
        EXPECT_EQ(tmp ? std::string(tmp) : "", c.expected);
    }
    // Unset, or set to nothing, it is "/tmp" (when that is open to all).
    struct stat st;
    const bool tmpOpen = stat("/tmp", &st) == 0 && (st.st_mode & 07) == 07;
    fs::current_path(At("open"));
    for (bool set : {false, true}) {
        SCOPED_TRACE(set);
        if (set) {
            setenv("TMPDIR", "", 1);
        } else {
            unsetenv("TMPDIR");
        }
        const char* tmp = DLTmpDirectory();
        EXPECT_EQ(tmp ? std::string(tmp) : "", tmpOpen ? "/tmp" : "");
    }
    unsetenv("TMPDIR");
    if (saved) setenv("TMPDIR", savedValue.c_str(), 1);
}

TEST_F(DLFiles, AbsolutePath) {
    fs::create_directory(At("sub"));
    fs::current_path(At("sub"));
    char path[DL_PATH_SIZE];
    const struct {
        std::string in;
        int result;
        std::string out;
    } cases[] = {
        {"/x/../y", 0, "/x/../y"},  // absolute: copied unchanged
        {"a", 0, At("sub/a")},
        {"../b", 0, At("b")},
        {"", 0, At("sub")},
        {std::string(256, 'n'), -1, ""},
        {"a/" + std::string(1100, 'n'), -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 20));
        ASSERT_EQ(DLAbsolutePath(c.in.c_str(), path), c.result);
        if (c.result == 0) {
            EXPECT_EQ(path, c.out);
        }
    }
    // A join that would pass the path limit is a failure (-1), like every failure here.
    std::string deep = root_;
    while (deep.size() < 900) deep += "/dddddddddddddddddddd";
    fs::create_directories(deep);
    fs::current_path(deep);
    EXPECT_EQ(DLAbsolutePath((std::string(200, 'a') + "/" + std::string(200, 'b')).c_str(), path), -1);
    EXPECT_EQ(DLAbsolutePath("a", nullptr), -1);
}

TEST_F(DLFiles, CurrentDirectory) {
    ASSERT_EQ(DLSetCWD(root_.c_str()), 0);
    char cwd[DL_PATH_SIZE];
    ASSERT_EQ(DLGetCWD(cwd), 0);
    EXPECT_EQ(fs::path(cwd), fs::canonical(root_));
    Write(At("f"), "");
    EXPECT_EQ(DLSetCWD("f"), -1);
    EXPECT_EQ(DLSetCWD(""), -1);
    EXPECT_EQ(DLSetCWD(nullptr), -1);
    EXPECT_EQ(DLSetCWD("missing"), -1);
    EXPECT_EQ(DLGetCWD(nullptr), -1);
}

TEST_F(DLFiles, VolumesAndLabels) {
    std::vector<std::string> volumes;
    auto collect = [](const char* volume, LTUD data) -> long {
        reinterpret_cast<std::vector<std::string>*>(data)->push_back(volume);
        return 0;
    };
    ASSERT_EQ(DLEnumVolumes(reinterpret_cast<LTUD>(&volumes), collect), 0);
    ASSERT_FALSE(volumes.empty());
    EXPECT_EQ(DLEnumVolumes(0, nullptr), static_cast<long>(volumes.size()));

    char volume[DL_PATH_SIZE];
    ASSERT_EQ(DLVolume(root_.c_str(), volume), 0);
    DLAttribute of;
    DLAttribute mine;
    ASSERT_EQ(DLGetAttribute(volume, nullptr, &of), 0);
    ASSERT_EQ(DLGetAttribute(root_.c_str(), nullptr, &mine), 0);
    EXPECT_EQ(of.VolId, mine.VolId);
    EXPECT_EQ(DLVolume(root_.c_str(), nullptr), -1);
    EXPECT_EQ(DLVolume(At("missing").c_str(), volume), -1);

    // The label is the device of the first mount entry on the same file system; an entry
    // that is not a directory (a file mounted in place) before it ends the search.
    struct stat mine_st;
    ASSERT_EQ(stat(root_.c_str(), &mine_st), 0);
    std::string expected;
    int expectedResult = -1;
    FILE* table = setmntent("/etc/mtab", "r");
    ASSERT_NE(table, nullptr);
    while (const mntent* m = getmntent(table)) {
        struct stat st;
        if (stat(m->mnt_dir, &st) != 0 || !S_ISDIR(st.st_mode)) break;
        if (st.st_dev == mine_st.st_dev) {
            expected = m->mnt_fsname;
            expectedResult = 0;
            break;
        }
    }
    endmntent(table);
    char label[DL_PATH_SIZE] = "";
    ASSERT_EQ(DLGetLabel(root_.c_str(), label), expectedResult);
    if (expectedResult == 0) {
        EXPECT_EQ(label, expected);
    }
    EXPECT_EQ(DLGetLabel(root_.c_str(), nullptr), -1);
    EXPECT_EQ(DLSetLabel(root_.c_str(), "L"), -1);
    EXPECT_EQ(DLSetLabel(root_.c_str(), ""), -1);
    EXPECT_EQ(DLFormat(root_.c_str(), 1), -1);
    EXPECT_EQ(DLEject(root_.c_str()), 0);
    EXPECT_EQ(DLFlushVolume(root_.c_str()), 0);
}

}  // namespace
