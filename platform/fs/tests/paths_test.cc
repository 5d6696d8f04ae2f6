// Path mapping, current directory, full paths, temporary names and special folders.
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fs_test_util.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

using platform::ToHostPath;
using platform::ToUtf8;

// Rows that must not map compare this result with an empty string, and the cause is then read from
// the last error.
std::string Host(const char16_t* p) {
    return ToHostPath(p);
}

TEST(PathMapping, AbsoluteFormsMapBelowTheRoot) {
    const std::string root = fstest::Root();
    struct Case {
        const char16_t* in;
        std::string out;
    } cases[] = {
        {u"C:\\a\\b", root + "/c/a/b"},
        {u"c:/a/b", root + "/c/a/b"},
        {u"C:\\Data\\File.TXT", root + "/c/Data/File.TXT"},  // names keep their case
        {u"D:\\x\\..\\y\\.\\z\\", root + "/d/y/z"},
        {u"C:\\..\\..\\etc\\passwd", root + "/c/etc/passwd"},  // never above the drive
        {u"C:\\", root + "/c"},
        {u"\\\\Server\\Share\\dir\\f", root + "/unc/server/Share/dir/f"},
        {u"//srv/share", root + "/unc/srv/share"},
        {u"\\\\srv\\share\\..\\..\\x", root + "/unc/srv/share/x"},
        {u"\\\\?\\C:\\a", root + "/c/a"},
        {u"\\\\?\\UNC\\srv\\sh\\f", root + "/unc/srv/sh/f"},
        {u"\\\\?\\host\\usr\\lib", "/usr/lib"},
    };
    for (const auto& c : cases) EXPECT_EQ(Host(c.in), c.out) << ToUtf8(c.in);
}

// A ".." standing as the server or the share is refused, not collapsed as it is further down a
// path.
TEST(PathMapping, UnmappableFormsFailWithReason) {
    struct Case {
        const char16_t* in;
        DWORD error;
    } cases[] = {
        {u"", ERROR_INVALID_NAME},
        {u"\\\\server", ERROR_BAD_NETPATH},
        {u"\\\\..\\share\\x", ERROR_BAD_NETPATH},
        {u"\\\\srv\\..\\x", ERROR_BAD_NETPATH},
        {u"C:\\a:stream", ERROR_INVALID_NAME},
        {u"C:\\a|b", ERROR_INVALID_NAME},
        {u"\\\\?\\Q\\x", ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so that an error left by the row before cannot pass for this
        // one's.
        SetLastError(0);
        EXPECT_EQ(Host(c.in), "") << ToUtf8(c.in);
        EXPECT_EQ(GetLastError(), c.error) << ToUtf8(c.in);
    }
}

// C:rel follows the current directory because that lies on C:, whereas D:rel starts at the top of
// D:.
TEST(PathMapping, RelativeFormsFollowTheCurrentDirectory) {
    const std::string root = fstest::Root();
    // The directory has to exist first, since setting a missing one as current fails, as the end
    // of this test checks.
    std::filesystem::create_directories(root + "/c/work/sub");
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\work\\"));
    WCHAR buf[MAX_PATH];
    // Seven characters is C:\work without its terminator; the trailing backslash passed in is not
    // kept.
    ASSERT_EQ(GetCurrentDirectoryW(MAX_PATH, buf), 7u);
    EXPECT_EQ(std::u16string(buf), u"C:\\work");
    struct Case {
        const char16_t* in;
        std::string out;
    } cases[] = {
        {u"sub\\f.txt", root + "/c/work/sub/f.txt"},
        {u".\\f", root + "/c/work/f"},
        {u"..", root + "/c"},
        {u"\\top", root + "/c/top"},
        {u"C:rel", root + "/c/work/rel"},
        {u"D:rel", root + "/d/rel"},
    };
    for (const auto& c : cases) EXPECT_EQ(Host(c.in), c.out) << ToUtf8(c.in);

    SetLastError(0);
    EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\missing"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(PathMapping, HostPathsRoundTrip) {
    const std::string root = fstest::Root();
    struct Case {
        std::string host;
        std::u16string platform;
    } cases[] = {
        {root + "/c/x/y", u"C:\\x\\y"},
        {root + "/c", u"C:\\"},
        {root + "/unc/srv/share/f", u"\\\\srv\\share\\f"},
        {"/usr/lib/x.so", u"\\\\?\\host\\usr\\lib\\x.so"},
        {root + "/registry.db",
         u"\\\\?\\host\\" + platform::ToUtf16(root.substr(1) + "/registry.db")},
        {root + "/unc/Srv/share",
         u"\\\\?\\host\\" + platform::ToUtf16(root.substr(1) + "/unc/Srv/share")},
    };
    for (auto& c : cases) {
        // The expected texts built from the root still hold forward slashes, so they are turned
        // into backslashes in place; this is why the loop takes its rows by non-const reference.
        for (auto& ch : c.platform)
            if (ch == u'/') ch = u'\\';
        EXPECT_EQ(platform::FromHostPath(c.host), c.platform) << c.host;
        EXPECT_EQ(ToHostPath(platform::FromHostPath(c.host)), c.host) << c.host;
    }
}

TEST(FullPath, NormalisesAndReportsTheNeededSize) {
    const std::u16string in = u"c:/a/./b/../c.txt";
    const std::u16string want = u"C:\\a\\c.txt";
    WCHAR small[4];
    // A buffer that is too small yields the size with the terminator, 11 here; success yields the
    // length without it, 10.
    EXPECT_EQ(GetFullPathNameW(in.c_str(), 4, small, nullptr), want.size() + 1);
    WCHAR buf[MAX_PATH];
    LPWSTR file = nullptr;
    ASSERT_EQ(GetFullPathNameW(in.c_str(), MAX_PATH, buf, &file), want.size());
    EXPECT_EQ(std::u16string(buf), want);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::u16string(file), u"c.txt");
    // file still points at c.txt from the call before, so the null check below proves that a path
    // ending in a backslash resets it.
    ASSERT_GT(GetFullPathNameW(u"C:\\dir\\", MAX_PATH, buf, &file), 0u);
    EXPECT_EQ(std::u16string(buf), u"C:\\dir\\");
    EXPECT_EQ(file, nullptr);
}

TEST(TempFiles, NamesAreUniqueAndBelowTheRoot) {
    WCHAR dir[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, dir);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::u16string(dir), u"C:\\Windows\\Temp\\");
    EXPECT_TRUE(std::filesystem::is_directory(fstest::Root() + "/c/Windows/Temp"));

    WCHAR a[MAX_PATH], b[MAX_PATH];
    // Number 0 asks for a unique name and creates the file, which is why its attributes can be
    // read below.
    UINT ua = GetTempFileNameW(dir, u"tvgxyz", 0, a);
    UINT ub = GetTempFileNameW(dir, u"tvgxyz", 0, b);
    ASSERT_NE(ua, 0u);
    ASSERT_NE(ub, 0u);
    EXPECT_NE(ua, ub);
    EXPECT_NE(std::u16string(a), std::u16string(b));
    // The directory takes 16 characters and the prefix is cut to its first three, tvg, which makes
    // 19.
    EXPECT_EQ(std::u16string(a).substr(0, 19), u"C:\\Windows\\Temp\\tvg");
    EXPECT_NE(GetFileAttributesW(a), INVALID_FILE_ATTRIBUTES);
    // A given number only forms the name.
    EXPECT_EQ(GetTempFileNameW(u"C:\\x", u"ab", 0x1F, a), 0x1Fu);
    // The number is written as upper-case hex without padding, so 0x1F gives 1F.
    EXPECT_EQ(std::u16string(a), u"C:\\x\\ab1F.TMP");
}

TEST(SpecialFolders, LiveBelowTheRootAndAreCreated) {
    struct Case {
        int csidl;
        std::u16string path;
    } cases[] = {
        {CSIDL_WINDOWS, u"C:\\Windows"},
        {CSIDL_SYSTEM, u"C:\\Windows\\system32"},
        {CSIDL_PROGRAM_FILES, u"C:\\Program Files"},
        {CSIDL_PROGRAM_FILES_COMMON, u"C:\\Program Files\\Common Files"},
        {CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, u"C:\\ProgramData"},
    };
    for (const auto& c : cases) {
        // The folder call takes no buffer size, so the buffer must hold MAX_PATH characters.
        WCHAR buf[MAX_PATH] = {};
        ASSERT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, 0, buf), S_OK) << c.csidl;
        EXPECT_EQ(std::u16string(buf), c.path);
        struct stat st;
        EXPECT_EQ(stat(ToHostPath(buf).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    WCHAR buf[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, buf), S_OK);
    EXPECT_EQ(std::u16string(buf).substr(0, 9), u"C:\\Users\\");
    EXPECT_TRUE(SHGetSpecialFolderPathW(nullptr, buf, CSIDL_SYSTEM, FALSE));
    EXPECT_EQ(GetSystemDirectoryW(buf, MAX_PATH), 19u);
    EXPECT_EQ(GetWindowsDirectoryW(buf, 5), 11u);  // too small: the size needed
    char narrow[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, narrow), S_OK);
    EXPECT_STREQ(narrow, "C:\\Program Files");
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, 0, buf), E_INVALIDARG);
}

}  // namespace
