// The Windows file-system driver through the file layer, on real files under wine: create,
// list, attributes (of the drive root and of a file, times in UTC, read-only), refusals and
// removal. Volume labels, absent media and drives other than C: are not asserted here.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

#include "DL.h"
#include "DLDriver.h"

namespace {

// Each test works in its own directory under the system's temp path, which SetUp creates and
// TearDown removes, with the layer initialised and shut down around it. The tests reach the driver
// both through the layer's DL calls and directly through the _DL calls beneath them. Where a
// result could hide a matching error on both sides, plain Win32 calls prepare or inspect the file
// instead. Listings arrive through a callback that gathers names in a global set.
void* Alloc(unsigned long n) { return std::malloc(n); }
void Free(void* p) { std::free(p); }

// Outlives each fixture, so SetUp clears it. Being sorted, it lets a listing be compared without
// relying on the order entries arrive in.
std::set<std::string> gNames;

// Stores a copy of the name, so nothing depends on the pointer after the call. A name delivered
// twice would collapse into one entry here.
long Collect(const char*, const char* FileName, LTUD) {
    gNames.insert(FileName);
    return 0;
}

class DLWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(DLInit(Alloc, Free), 0);
        char temp[MAX_PATH];
        ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
        // GetTempPathA's result ends in a backslash, so the name is appended directly. The process
        // id separates concurrent runs, but tests in one process share the name: a directory left
        // behind makes the next SetUp fail.
        dir_ = std::string(temp) + "qvdlwin" + std::to_string(GetCurrentProcessId());
        ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr)) << dir_;
        gNames.clear();
    }
    void TearDown() override {
        // Any new name a test creates must be added here, or the directory is not empty and its
        // removal fails.
        for (const char* n : {"a.log", ".hidden", "sub", "ro.txt"}) {
            const std::string p = dir_ + "\\" + n;
            // DeleteFileA refuses a read-only file, so the attribute is cleared first. Files and
            // directories need different calls; both are tried and the failures ignored.
            SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileA(p.c_str());
            RemoveDirectoryA(p.c_str());
        }
        RemoveDirectoryA(dir_.c_str());
        DLShutDown();
    }
    std::string dir_;
};

TEST_F(DLWindowsTest, CreateListAndRemove) {
    ClientFile cd;
    ASSERT_EQ(_DLCheckDirectory(dir_.c_str(), &cd), 0);
    EXPECT_EQ(_DLEnumDirectory(&cd, 0), nullptr);  // empty

    EXPECT_EQ(DLCreate(dir_.c_str(), "a.log", DL_REGULAR_FILE), 0);
    EXPECT_EQ(DLCreate(dir_.c_str(), ".hidden", DL_REGULAR_FILE), 0);
    EXPECT_EQ(DLCreate(dir_.c_str(), "sub", DL_DIRECTORY), 0);
    EXPECT_EQ(DLCreate(dir_.c_str(), "a.log", DL_REGULAR_FILE), -1);  // exists
    EXPECT_EQ(DLCreate(dir_.c_str(), "sub", DL_DIRECTORY), -1);
    EXPECT_EQ(DLCreate(dir_.c_str(), "link", DL_ALIAS_FILE), -1);  // no aliases on Windows

    EXPECT_EQ(DLEnumFiles(dir_.c_str(), 0, Collect), 0);
    EXPECT_EQ(gNames, (std::set<std::string>{".hidden", "a.log", "sub"}));  // a dot-name is listed
    // With no callback the return value is the number of entries, here 3; with Collect it was 0.
    EXPECT_EQ(DLEnumFiles(dir_.c_str(), 0, nullptr), 3);

    EXPECT_EQ(DLRemove(dir_.c_str(), "a.log"), 0);
    EXPECT_EQ(DLRemove(dir_.c_str(), "sub"), 0);
    EXPECT_EQ(DLRemove(dir_.c_str(), "sub"), -1);
    EXPECT_EQ(DLEnumFiles(dir_.c_str(), 0, nullptr), 1);
}

TEST_F(DLWindowsTest, DriveRootIsADirectoryWithTheVolumeTotals) {
    DLAttribute a;
    ASSERT_EQ(DLGetAttribute("C:\\", "", &a), 0);
    EXPECT_EQ(a.type, static_cast<unsigned long>(DL_DIRECTORY));
    EXPECT_EQ(a.mode, 040777UL);
    EXPECT_EQ(a.mtime, 0UL);
    EXPECT_EQ(a.ctime, 0UL);
    EXPECT_EQ(a.forklen[0], 0UL);
    EXPECT_EQ(a.forksiz[0], 0UL);
    EXPECT_GT(a.VolSizeTotal, 0UL);
    EXPECT_GE(a.VolSizeTotal, a.VolSizeAvail);
}

// File times are UTC, as the layer's seconds are: a new file's time is now, and a time written
// back comes back unchanged (no shift by the zone's offset).
TEST_F(DLWindowsTest, FileAttributesAndTimesInUtc) {
    const std::string path = dir_ + "\\a.log";
    // Share mode 0 bars other opens, so the handle must be closed before the layer looks at the
    // file.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &written, nullptr));
    CloseHandle(h);

    DLAttribute a;
    ASSERT_EQ(DLGetAttribute(dir_.c_str(), "a.log", &a), 0);
    EXPECT_EQ(a.type, static_cast<unsigned long>(DL_REGULAR_FILE));
    EXPECT_EQ(a.mode, 0100666UL);
    EXPECT_EQ(a.forklen[0], 10UL);
    EXPECT_GE(a.forksiz[0], 10UL);
    // Two minutes absorbs a slow run, yet a zone shift of even one hour, 3600 seconds, would fail.
    const long now = static_cast<long>(std::time(nullptr));
    EXPECT_LE(std::labs(static_cast<long>(a.mtime) - now), 120L) << a.mtime << " vs " << now;

    a.mtime = 1700000000UL;  // 2023-11-14 22:13:20 UTC
    // Differs from mtime by 100 seconds, so swapped fields would show.
    a.atime = 1700000100UL;
    ASSERT_EQ(DLSetAttribute(dir_.c_str(), "a.log", &a), 0);
    DLAttribute back;
    ASSERT_EQ(DLGetAttribute(dir_.c_str(), "a.log", &back), 0);
    EXPECT_EQ(back.mtime, 1700000000UL);
    EXPECT_EQ(back.atime, 1700000100UL);
    ASSERT_EQ(DLSetAttribute(dir_.c_str(), "a.log", &back), 0);  // get then set moves nothing
    DLAttribute again;
    ASSERT_EQ(DLGetAttribute(dir_.c_str(), "a.log", &again), 0);
    EXPECT_EQ(again.mtime, back.mtime);
    EXPECT_EQ(again.ctime, back.ctime);
}

TEST_F(DLWindowsTest, ReadOnlyComesAndGoesWithTheMode) {
    ASSERT_EQ(DLCreate(dir_.c_str(), "ro.txt", DL_REGULAR_FILE), 0);
    const std::string path = dir_ + "\\ro.txt";
    // Set through Win32, so reading the mode is tested independently of DLSetAttribute.
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
    DLAttribute a;
    ASSERT_EQ(DLGetAttribute(dir_.c_str(), "ro.txt", &a), 0);
    EXPECT_EQ(a.mode, 0100444UL);
    ASSERT_EQ(DLSetAttribute(dir_.c_str(), "ro.txt", &a), 0);
    EXPECT_NE(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    // Putting the write bits back must clear the attribute.
    a.mode = 0100666UL;
    ASSERT_EQ(DLSetAttribute(dir_.c_str(), "ro.txt", &a), 0);
    EXPECT_EQ(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    ASSERT_EQ(DLGetAttribute(dir_.c_str(), "ro.txt", &a), 0);
    EXPECT_EQ(a.mode, 0100666UL);
}

TEST_F(DLWindowsTest, PathsBeyondTheLimitAreRefused) {
    const std::string name(255, 'n');
    // 256 characters, one more than the longest name.
    EXPECT_EQ(DLCreate(dir_.c_str(), (name + "x").c_str(), DL_REGULAR_FILE), -1);
    char joined[DL_PATH_SIZE];
    // The name alone fits; the directory in front makes the path too long.
    EXPECT_EQ(DLJoin(dir_.c_str(), std::string(250, 'm').c_str(), joined), -1);
    EXPECT_EQ(DLJoin("C:\\dir", "x", joined), 0);
    EXPECT_STREQ(joined, "C:\\dir\\x");
}

}  // namespace

namespace {

TEST_F(DLWindowsTest, DataForkWrittenAndReadBackAtOffsets) {
    ClientFile cd;
    ASSERT_EQ(_DLCheckDirectory(dir_.c_str(), &cd), 0);
    ASSERT_EQ(DLCreate(dir_.c_str(), "a.log", DL_REGULAR_FILE), 0);
    ClientFile cf;
    DLAttribute a;
    char name[] = "a.log";
    ASSERT_EQ(_DLGetAttribute(&cd, name, &cf, &a), 0);

    unsigned char bytes[] = "0123456789";
    ASSERT_EQ(_DLOpen(&cf, 0, 1), 0);
    EXPECT_EQ(_DLWrite(&cf, 0, bytes, 0, 10), 0);
    EXPECT_EQ(_DLWrite(&cf, 0, bytes, 10, 4), 0);  // appended: "01234567890123"
    // 1UL << 31 is 2147483648, one past the largest 32-bit long. The refusal leaves the file open,
    // and the close below still succeeds.
    EXPECT_EQ(_DLWrite(&cf, 0, bytes, 1UL << 31, 1), -1);  // beyond a long's reach
    EXPECT_EQ(_DLClose(&cf, 0, 1), 0);
    EXPECT_EQ(cf.File, nullptr);
    EXPECT_EQ(_DLWrite(&cf, 0, bytes, 0, 1), -1);  // closed

    unsigned char got[4] = {};
    ASSERT_EQ(_DLOpen(&cf, 0, 0), 0);
    // Offsets 9 to 12 straddle the two writes: the last byte of the first, then three of the
    // second.
    EXPECT_EQ(_DLRead(&cf, 0, got, 9, 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 4), "9012");
    EXPECT_EQ(_DLRead(&cf, 0, got, 12, 4), -1);  // only two bytes left
    EXPECT_EQ(_DLRead(&cf, 0, got, 0, 0), 0);
    EXPECT_EQ(_DLClose(&cf, 0, 0), 0);
    EXPECT_EQ(_DLRead(&cf, 0, got, 0, 1), -1);  // closed
}

}  // namespace
