// File and path utilities: error codes, buffers, whole-file I/O, folder trees, path
// strings and the system's folders.
#include "common/fileutils.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

using platform::ToUtf8;

// Translates a Windows-style path to the host's form, so that std::filesystem looks at the same
// file as the functions under test.
std::string Host(const std::u16string& p) {
    return platform::ToHostPath(p);
}
// Asks the host file system directly, so the checks do not rely on FileExists or PathExists, which
// are themselves under test.
bool Exists(const std::u16string& p) {
    return std::filesystem::exists(Host(p));
}

class FileUtils : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(Host(u"C:\\u")); }
    // A failed ASSERT in here leaves only this helper. The failure is recorded, but the calling
    // test goes on.
    static void Put(const char16_t* p, const std::string& s) {
        ASSERT_EQ(WriteFileBytes(p, s.data(), DWORD(s.size())), S_OK) << ToUtf8(p);
    }
};

// A positive code keeps its low 16 bits and gets 0x80070000 on top: 183 is 0xB7 and gives
// 0x800700B7, while 0x12345 loses its leading 1 and gives 0x80072345. Zero and negative values
// pass through, so converting an HRESULT twice does no harm.
TEST(HResultFromWin32Test, PositiveCodesOnly) {
    struct Case {
        LONG code;
        HRESULT hr;
    } cases[] = {
        {0, 0},
        {5, TVG_HR(0x80070005)},
        {183, TVG_HR(0x800700B7)},
        {0x12345, TVG_HR(0x80072345)},  // only the low 16 bits
        {-5, -5},
        {LONG(TVG_HR(0x80004005)), TVG_HR(0x80004005)},  // an HRESULT passes unchanged
    };
    for (const auto& c : cases) EXPECT_EQ(HResultFromWin32(c.code), c.hr) << c.code;
    // A sharing violation is error 32, or 0x20, hence 0x80070020.
    SetLastError(ERROR_SHARING_VIOLATION);
    EXPECT_EQ(HResultFromLastError(), TVG_HR(0x80070020));
}

TEST(CBufferTest, ResizeReplacesOnlyBeyondCapacity) {
    CByteBuffer a;
    ASSERT_TRUE(a.Resize(8));
    BYTE* first = a.Data();
    a.Data()[0] = 42;
    ASSERT_TRUE(a.Resize(4));  // smaller: same storage, new count
    EXPECT_EQ(a.Data(), first);
    EXPECT_EQ(a.Count(), 4u);
    EXPECT_EQ(a.Capacity(), 8u);
    EXPECT_EQ(a.Data()[0], 42);
    // 16 exceeds the capacity of 8, so new storage is taken. Nothing is checked about the old
    // bytes, and callers should not count on them after growth.
    ASSERT_TRUE(a.Resize(16));
    EXPECT_EQ(a.Count(), 16u);
    EXPECT_EQ(a.Capacity(), 16u);
    CByteBuffer b;
    // Assign takes the storage over instead of copying it, which leaves the source without data.
    b.Assign(a);
    EXPECT_EQ(a.Data(), nullptr);
    EXPECT_EQ(b.Count(), 16u);
    CWideBuffer w;
    ASSERT_TRUE(w.Resize(3));
    CWideBuffer v;
    v.Swap(w);
    EXPECT_EQ(v.Count(), 3u);
    EXPECT_EQ(w.Count(), 0u);
    v.Free();
    EXPECT_EQ(v.Capacity(), 0u);
}

TEST_F(FileUtils, WholeFileReadAndWrite) {
    // The explicit length of 4 keeps the embedded zero byte, which a plain C string would end at.
    // Together with 0xFF it shows that bytes pass through untouched.
    const std::string data("a\0b\xff", 4);
    ASSERT_EQ(WriteFileBytes(u"C:\\u\\f.bin", data.data(), 4), S_OK);
    CByteBuffer buf;
    ASSERT_EQ(ReadFileBytes(u"C:\\u\\f.bin", buf), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.Data()), buf.Count()), data);
    // Forward slashes name the same file. Two bytes written over four must read back as two, so
    // the old tail has to be cut off.
    ASSERT_EQ(WriteFileBytes(u"C:/u/f.bin", "xy", 2), S_OK);  // replaces
    ASSERT_EQ(ReadFileBytes(u"C:\\u\\f.bin", buf), S_OK);
    EXPECT_EQ(buf.Count(), 2u);
    // An empty file is a success with a count of 0, and the reused buffer must not keep its
    // earlier count of 2.
    ASSERT_EQ(WriteFileBytes(u"C:\\u\\empty", "", 0), S_OK);
    ASSERT_EQ(ReadFileBytes(u"C:\\u\\empty", buf), S_OK);
    EXPECT_EQ(buf.Count(), 0u);

    // The argument checks tell null (E_POINTER) from empty (E_INVALIDARG). Further down, a missing
    // file gives error 2, while a missing folder on the way gives error 3.
    EXPECT_EQ(ReadFileBytes(nullptr, buf), E_POINTER);
    EXPECT_EQ(ReadFileBytes(u"", buf), E_INVALIDARG);
    EXPECT_EQ(ReadFileBytes(u"C:\\u\\missing", buf), TVG_HR(0x80070002));
    EXPECT_EQ(WriteFileBytes(nullptr, "x", 1), E_POINTER);
    EXPECT_EQ(WriteFileBytes(u"C:\\u\\x", nullptr, 1), E_POINTER);
    EXPECT_EQ(WriteFileBytes(u"", "x", 1), E_INVALIDARG);
    EXPECT_EQ(WriteFileBytes(u"C:\\none\\x", "x", 1), TVG_HR(0x80070003));

    // A writer that does not share reading keeps readers out.
    CFileHandle held(
        CreateFileW(u"C:\\u\\f.bin", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    // The handle was opened with share mode 0 and stays open until the test ends, so both calls
    // below meet a sharing violation, 0x20.
    ASSERT_TRUE(held.IsValid());
    EXPECT_EQ(ReadFileBytes(u"C:\\u\\f.bin", buf), TVG_HR(0x80070020));
    EXPECT_EQ(WriteFileBytes(u"C:\\u\\f.bin", "z", 1), TVG_HR(0x80070020));
}

TEST_F(FileUtils, RemoveFileHonoursReadOnly) {
    Put(u"C:\\u\\ro", "x");
    // The flag decides whether the read-only attribute blocks the deletion: with false the file
    // stays and access is denied, with true it goes.
    ASSERT_TRUE(SetFileAttributesW(u"C:\\u\\ro", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(RemoveFile(u"C:\\u\\ro", false), E_ACCESSDENIED);
    EXPECT_TRUE(Exists(u"C:\\u\\ro"));
    EXPECT_EQ(RemoveFile(u"C:\\u\\ro", true), S_OK);
    EXPECT_FALSE(Exists(u"C:\\u\\ro"));
    // The flag overrides only the attribute; a file that is already gone is still reported as not
    // found.
    EXPECT_EQ(RemoveFile(u"C:\\u\\ro", true), TVG_HR(0x80070002));
    EXPECT_EQ(RemoveFile(nullptr, true), E_POINTER);
    EXPECT_EQ(RemoveFile(u"", true), E_INVALIDARG);
}

TEST_F(FileUtils, FileAndPathExistence) {
    Put(u"C:\\u\\a.txt", "x");
    struct Case {
        const char16_t* path;
        HRESULT file, m_path;
    } cases[] = {
        {u"C:\\u\\a.txt", S_OK, S_OK},
        {u"C:\\u\\*.txt", S_OK, S_OK},
        {u"C:\\u\\*.doc", S_FALSE, S_FALSE},
        {u"C:\\u\\b.txt", S_FALSE, S_FALSE},
        {u"C:\\u\\none\\b.txt", TVG_HR(0x80070003), TVG_HR(0x80070003)},
        {u"C:\\u", S_OK, S_OK},
        {u"C:\\u\\", S_FALSE, S_OK},  // one trailing separator is dropped by PathExists
        {u"C:/u/", S_FALSE, S_OK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileExists(c.path), c.file) << ToUtf8(c.path);
        EXPECT_EQ(PathExists(c.path), c.m_path) << ToUtf8(c.path);
    }
}

TEST(PathStrings, CombineParentSplitAndSeparators) {
    struct Combine {
        const char16_t* folder;
        const char16_t* name;
        std::u16string out;
    } combines[] = {
        {u"C:\\a\\", u"b\\", u"C:\\a\\b"},
        {u"C:\\a", u"\\b", u"C:\\a\\b"},
        {u"", u"x", u"x"},
        {u"C:\\a\\", nullptr, u"C:\\a"},
        {nullptr, nullptr, u""},
        {u"C:/a/", u"/b/", u"C:/a/b"},
        {u"C:\\a", u"b/c", u"C:\\a\\b/c"},
        {u"C:\\a\\", u"\\\\b", u"C:\\a\\\\b"},
    };
    for (const auto& c : combines)
        EXPECT_EQ(CombinePath(c.folder, c.name), c.out)
            << ToUtf8(c.folder ? c.folder : u"(null)") << " + "
            << ToUtf8(c.name ? c.name : u"(null)");

    // Cuts at the last separator of either kind and drops it. A name without a separator comes
    // back whole, not empty.
    EXPECT_EQ(GetParentPath(u"C:\\a\\b/c.txt"), u"C:\\a\\b");
    EXPECT_EQ(GetParentPath(u"name"), u"name");
    EXPECT_EQ(GetParentPath(nullptr), u"");

    // In each row the three outputs put together give the input again. The folder keeps its
    // trailing separator, and for a network path the server and share belong to the folder, with
    // an empty drive.
    struct Split {
        const char16_t* path;
        std::u16string drive, dir, name;
    } splits[] = {
        {u"C:\\dir\\sub\\file.ext", u"C:", u"\\dir\\sub\\", u"file.ext"},
        {u"C:file", u"C:", u"", u"file"},
        {u"\\\\srv\\share\\f.a.b", u"", u"\\\\srv\\share\\", u"f.a.b"},
        {u"dir/", u"", u"dir/", u""},
        {u"plain", u"", u"", u"plain"},
        {u"", u"", u"", u""},
    };
    for (const auto& s : splits) {
        // The junk shows that each output is overwritten, even when its part is empty.
        std::u16string drive = u"junk", dir = u"junk", name = u"junk";
        SplitPath(s.path, &drive, &dir, &name);
        EXPECT_EQ(drive, s.drive) << ToUtf8(s.path);
        EXPECT_EQ(dir, s.dir) << ToUtf8(s.path);
        EXPECT_EQ(name, s.name) << ToUtf8(s.path);
    }
    SplitPath(u"C:\\x\\y", nullptr, nullptr, nullptr);  // every output optional
    EXPECT_EQ(GetFileNamePart(u"C:\\dir\\file.ext"), u"file.ext");
    EXPECT_EQ(GetFileNamePart(nullptr), u"");
    // Unlike GetParentPath, this keeps the trailing separator.
    EXPECT_EQ(GetFolderPart(u"C:\\dir\\file.ext"), u"C:\\dir\\");
    EXPECT_EQ(GetFolderPart(u""), u"");

    std::u16string p = u"C:\\a";
    // Called twice to show that a separator is added only where none is present.
    AppendPathSeparator(p);
    AppendPathSeparator(p);
    EXPECT_EQ(p, u"C:\\a\\");
    RemoveTrailingSeparator(p);
    RemoveTrailingSeparator(p);  // only a separator is dropped
    EXPECT_EQ(p, u"C:\\a");
    std::u16string empty;
    // An empty path stays empty; a lone separator would turn it into the root.
    AppendPathSeparator(empty);
    EXPECT_EQ(empty, u"");
    EXPECT_EQ(WithTrailingSeparator(u"C:/a/"), u"C:/a/");
    EXPECT_EQ(WithTrailingSeparator(nullptr), u"");
    // Only one separator is removed per call, so a doubled one leaves one behind.
    EXPECT_EQ(WithoutTrailingSeparator(u"C:\\a\\\\"), u"C:\\a\\");
}

TEST_F(FileUtils, CreateDirectoryTree) {
    // A folder that already exists is a success, which lets callers ask for it without checking
    // first.
    EXPECT_EQ(CreateDirectoryTree(u"C:\\u"), S_OK);
    // Creates three missing levels in one call, with forward slashes and a trailing one.
    EXPECT_EQ(CreateDirectoryTree(u"C:/u/x/y/z/"), S_OK);
    EXPECT_TRUE(std::filesystem::is_directory(Host(u"C:\\u\\x\\y\\z")));
    EXPECT_EQ(CreateDirectoryTree(nullptr), E_POINTER);
    EXPECT_EQ(CreateDirectoryTree(u""), E_INVALIDARG);
    // A file in the way: the folder below it cannot be made.
    Put(u"C:\\u\\file", "x");
    EXPECT_EQ(CreateDirectoryTree(u"C:\\u\\file\\sub"), TVG_HR(0x80070003));

    // A name without separators whose creation fails returns that failure: the current
    // folder has gone.
    ASSERT_EQ(CreateDirectoryTree(u"C:\\u\\cwd"), S_OK);
    // The current folder belongs to the whole process, so a test that depends on it sets its own,
    // as LongCurrentDirectory does.
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\u\\cwd"));
    std::filesystem::remove(Host(u"C:\\u\\cwd"));
    EXPECT_EQ(CreateDirectoryTree(u"abc"), TVG_HR(0x80070003));
}

TEST_F(FileUtils, DeleteDirectoryTree) {
    // Can run again on a half-deleted tree, because existing folders count as success and Put
    // overwrites files.
    auto build = [] {
        ASSERT_EQ(CreateDirectoryTree(u"C:\\u\\tree\\sub\\deeper"), S_OK);
        Put(u"C:\\u\\tree\\a", "1");
        Put(u"C:\\u\\tree\\b.txt", "2");
        Put(u"C:\\u\\tree\\sub\\c", "3");
        Put(u"C:\\u\\tree\\sub\\deeper\\d", "4");
    };
    build();
    // Without recursion the files go, the folder with its subfolder stays.
    EXPECT_EQ(DeleteDirectoryTree(u"C:\\u\\tree", false, false), TVG_HR(0x80070091));
    // The 0x91 above is error 145, directory not empty: the files at the top went first, then
    // removing the folder itself failed because of sub.
    EXPECT_FALSE(Exists(u"C:\\u\\tree\\a"));
    EXPECT_TRUE(Exists(u"C:\\u\\tree\\sub\\c"));
    // The same leftover subfolder is no failure with keepGoing: the result is S_OK, not the
    // S_FALSE given further down for a file that could not be deleted.
    EXPECT_EQ(DeleteDirectoryTree(u"C:\\u\\tree", false, true), S_OK);
    EXPECT_TRUE(Exists(u"C:\\u\\tree\\sub\\c"));

    build();
    EXPECT_EQ(DeleteDirectoryTree(u"C:/u/tree/", true, false), S_OK);
    EXPECT_FALSE(Exists(u"C:\\u\\tree"));

    // keepGoing goes past a file it cannot delete and says so with S_FALSE.
    build();
    ASSERT_TRUE(SetFileAttributesW(u"C:\\u\\tree\\sub\\c", FILE_ATTRIBUTE_READONLY));
    // The read-only file also keeps sub and tree alive, since neither is empty. The rest is
    // deleted, including sub\deeper, which lies beside the file.
    EXPECT_EQ(DeleteDirectoryTree(u"C:\\u\\tree", true, true), S_FALSE);
    EXPECT_TRUE(Exists(u"C:\\u\\tree\\sub\\c"));
    EXPECT_FALSE(Exists(u"C:\\u\\tree\\sub\\deeper"));
    EXPECT_FALSE(Exists(u"C:\\u\\tree\\a"));
    // Without keepGoing the first failure ends the walk.
    EXPECT_EQ(DeleteDirectoryTree(u"C:\\u\\tree", true, false), TVG_HR(0x80070005));

    // A missing top folder is reported as path not found, error 3, and is not taken as already
    // deleted.
    EXPECT_EQ(DeleteDirectoryTree(u"C:\\u\\missing", true, false), TVG_HR(0x80070003));
    EXPECT_EQ(DeleteDirectoryTree(nullptr, true, false), E_POINTER);
    EXPECT_EQ(DeleteDirectoryTree(u"", true, false), E_INVALIDARG);
}

TEST_F(FileUtils, CopyDirectoryFiles) {
    ASSERT_EQ(CreateDirectoryTree(u"C:\\u\\src\\sub"), S_OK);
    Put(u"C:\\u\\src\\a.dat", "A");
    Put(u"C:\\u\\src\\b.dat", "B");
    Put(u"C:\\u\\src\\c.txt", "C");
    // The target comes first and the source second. The target folder is created even when no file
    // matches, which S_FALSE reports.
    EXPECT_EQ(CopyDirectoryFiles(u"C:\\u\\none", u"C:\\u\\src", u"*.xyz", false), S_FALSE);
    EXPECT_TRUE(std::filesystem::is_directory(Host(u"C:\\u\\none")));

    EXPECT_EQ(CopyDirectoryFiles(u"C:\\u\\dst\\", u"C:\\u\\src\\", u"*.dat", false), S_OK);
    EXPECT_EQ(platform::testing::ReadFile(Host(u"C:\\u\\dst\\a.dat")), "A");
    EXPECT_TRUE(Exists(u"C:\\u\\dst\\b.dat"));
    EXPECT_FALSE(Exists(u"C:\\u\\dst\\c.txt"));

    EXPECT_EQ(CopyDirectoryFiles(u"C:\\u\\all", u"C:\\u\\src", u"*.*", false), S_OK);
    EXPECT_TRUE(Exists(u"C:\\u\\all\\c.txt"));
    EXPECT_FALSE(Exists(u"C:\\u\\all\\sub"));  // subfolders are not copied

    // A read-only copy in the target is replaced only when asked.
    Put(u"C:\\u\\src\\a.dat", "A2");
    // The source now holds A2 and the target still A, so the content check after the second copy
    // proves a real replacement.
    ASSERT_TRUE(SetFileAttributesW(u"C:\\u\\dst\\a.dat", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(CopyDirectoryFiles(u"C:\\u\\dst", u"C:\\u\\src", u"a.dat", false),
              TVG_HR(0x80070005));
    EXPECT_EQ(CopyDirectoryFiles(u"C:\\u\\dst", u"C:\\u\\src", u"a.dat", true), S_OK);
    EXPECT_EQ(platform::testing::ReadFile(Host(u"C:\\u\\dst\\a.dat")), "A2");

    // A missing source folder is an error, unlike a source in which nothing matches the pattern.
    EXPECT_EQ(CopyDirectoryFiles(u"C:\\u\\dst", u"C:\\u\\gone", u"*.*", false), TVG_HR(0x80070003));
    EXPECT_EQ(CopyDirectoryFiles(nullptr, u"C:\\u\\src", u"*", false), E_POINTER);
    EXPECT_EQ(CopyDirectoryFiles(u"C:\\u\\dst", u"C:\\u\\src", u"", false), E_INVALIDARG);
}

TEST_F(FileUtils, SystemAndSpecialPaths) {
    std::u16string out = u"junk";
    ASSERT_EQ(GetTempDirectory(out), S_OK);
    // The temp folder ends in a separator and the system folder does not, so callers can append a
    // name directly only to the first.
    EXPECT_EQ(out, u"C:\\Windows\\Temp\\");
    ASSERT_EQ(GetSystemDirectoryPath(out), S_OK);
    EXPECT_EQ(out, u"C:\\Windows\\system32");
    // Slashes become backslashes, the single dot disappears and b is cancelled by the two dots
    // after it.
    ASSERT_EQ(GetFullPath(u"C:/a/./b/../c", out), S_OK);
    EXPECT_EQ(out, u"C:\\a\\c");
    out = u"junk";
    // The cast picks the pointer overload, since a bare nullptr would fit the std::u16string one
    // too.
    EXPECT_EQ(GetFullPath(static_cast<LPCWSTR>(nullptr), out), E_POINTER);
    EXPECT_EQ(out, u"");  // cleared first
    // A server without a share is no complete path; 0x35 is error 53, bad network path.
    EXPECT_EQ(GetFullPath(std::u16string(u"\\\\server"), out), TVG_HR(0x80070035));

    ASSERT_EQ(GetCompanyCommonAppDataFolder(out), S_OK);
    EXPECT_EQ(out, u"C:\\ProgramData\\Quorvanta Lab");
    EXPECT_TRUE(std::filesystem::is_directory(Host(out)));
    ASSERT_EQ(GetCompanyAppDataFolder(out), S_OK);
    EXPECT_TRUE(std::filesystem::is_directory(Host(out)));
    ASSERT_EQ(GetCommonAppDataPath(out), S_OK);
    EXPECT_EQ(out, u"C:\\ProgramData");
    std::string narrow = "junk";
    ASSERT_EQ(GetSpecialFolderPathA(CSIDL_PROGRAM_FILES, narrow, true), S_OK);
    EXPECT_EQ(narrow, "C:\\Program Files");
    out = u"junk";
    // A folder number that is not supported is refused, and the output is cleared rather than left
    // with its old text.
    EXPECT_EQ(GetSpecialFolderPath(0x7F, out), E_INVALIDARG);
    EXPECT_EQ(out, u"");
    EXPECT_EQ(GetCompanyDataFolder(0x7F, out), E_INVALIDARG);

    std::u16string unique1, unique2;
    ASSERT_EQ(CreateUniqueTempFolder(unique1), S_OK);
    ASSERT_EQ(CreateUniqueTempFolder(unique2), S_OK);
    EXPECT_NE(unique1, unique2);
    EXPECT_EQ(unique1.size(), 16u + 38u);
    EXPECT_EQ(unique1.substr(16, 1), u"{");
    EXPECT_TRUE(std::filesystem::is_directory(Host(unique1)));
}

TEST_F(FileUtils, LongCurrentDirectory) {
    // Starts at 4 characters and grows by 37 a step, so eight steps give 300, beyond MAX_PATH
    // (260). A fixed buffer of that size would fail or cut the path.
    std::u16string deep = u"C:\\u";
    while (deep.size() < 300) deep += u"\\abcdefghijklmnopqrstuvwxyz0123456789";
    ASSERT_EQ(CreateDirectoryTree(deep.c_str()), S_OK);
    ASSERT_TRUE(SetCurrentDirectoryW(deep.c_str()));
    std::u16string out;
    ASSERT_EQ(GetCurrentDirectoryPath(out), S_OK);
    EXPECT_EQ(out, deep);
    // A relative name is resolved against the current folder, so the long path is handled here as
    // well.
    ASSERT_EQ(GetFullPath(u"file.txt", out), S_OK);
    EXPECT_EQ(out, deep + u"\\file.txt");
}

TEST_F(FileUtils, ModulePaths) {
    std::u16string file, folder;
    // A null module stands for the running program, so the expected name is that of the test
    // binary and must follow it if it is renamed.
    ASSERT_EQ(GetModuleFilePath(nullptr, file), S_OK);
    EXPECT_EQ(GetFileNamePart(file.c_str()), u"common_tests");
    ASSERT_EQ(GetModuleFolder(nullptr, folder), S_OK);
    EXPECT_EQ(folder + u"\\common_tests", file);
    EXPECT_EQ(platform::ToHostPath(folder), platform::testing::BinDir());
}

TEST_F(FileUtils, EnvironmentExpansion) {
    ASSERT_TRUE(SetEnvironmentVariableW(u"TVG_DATA", u"C:\\u\\data"));
    // The second argument asks for the folder to be created, using the path after expansion.
    std::u16string folder = u"%TVG_DATA%\\logs";
    ASSERT_EQ(ExpandEnvFolderPath(folder, true), S_OK);
    EXPECT_EQ(folder, u"C:\\u\\data\\logs");
    EXPECT_TRUE(std::filesystem::is_directory(Host(folder)));

    // For a file path only the parent folder is created; the file itself is left to the caller.
    std::u16string file = u"%TVG_DATA%\\conf\\zimtvgesrv.conf";
    ASSERT_EQ(ExpandEnvFilePath(file, true), S_OK);
    EXPECT_EQ(file, u"C:\\u\\data\\conf\\zimtvgesrv.conf");
    EXPECT_TRUE(std::filesystem::is_directory(Host(u"C:\\u\\data\\conf")));
    EXPECT_FALSE(Exists(file));

    // Expanded text beyond MAX_PATH comes back whole.
    std::u16string longValue = u"C:\\u";
    while (longValue.size() < 400) longValue += u"\\segment";
    // The value grows from 4 by 8 characters a step and ends at 404, well over MAX_PATH. Creation
    // is off for this path, so only the expansion is tested.
    ASSERT_TRUE(SetEnvironmentVariableW(u"TVG_LONG", longValue.c_str()));
    std::u16string longPath = u"%TVG_LONG%\\x";
    ASSERT_EQ(ExpandEnvFolderPath(longPath, false), S_OK);
    EXPECT_EQ(longPath, longValue + u"\\x");

    // Creation failure leaves the path as it was.
    Put(u"C:\\u\\blocker", "x");
    // A file stands where a folder is needed, so creation must fail. The caller's string keeps its
    // variable unexpanded, so the result is stored only after creation succeeds.
    std::u16string blocked = u"C:\\u\\blocker\\%TVG_DATA%";
    EXPECT_TRUE(FAILED(ExpandEnvFolderPath(blocked, true)));
    EXPECT_EQ(blocked, u"C:\\u\\blocker\\%TVG_DATA%");

    // The function may replace the string behind the pointer, so the caller frees whatever b holds
    // afterwards.
    BSTR b = SysAllocString(u"%SystemRoot%\\Temp\\x.log");
    ASSERT_EQ(ExpandEnvFilePathBstr(&b, true), S_OK);
    EXPECT_EQ(std::u16string(b), u"C:\\Windows\\Temp\\x.log");
    SysFreeString(b);
    // A null BSTR counts as an empty string and comes back as an allocated empty one, which the
    // caller must free. A null pointer to the BSTR is an error instead.
    BSTR none = nullptr;
    ASSERT_EQ(ExpandEnvFolderPathBstr(&none, false), S_OK);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(SysStringLen(none), 0u);
    SysFreeString(none);
    EXPECT_EQ(ExpandEnvFolderPathBstr(nullptr, false), E_POINTER);
}

}  // namespace
