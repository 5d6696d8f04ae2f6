// File handles, share modes (between handles and between processes), attributes,
// searches, copy, move and delete.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "fs_test_util.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

using platform::ToUtf8;

// Exercises the Win32-style file calls on drive paths that map to folders below a host root,
// checking results, GetLastError and the bytes left on disk. The fixture makes the host folder for
// C:\t before each test. Put writes through the calls under test, while Get reads the host file
// directly, so content can be checked even when a handle refuses sharing. Share rules are tried
// from a table within one process, then against a child process that holds a file open. The last
// two tests go without the fixture, because they check which folders the platform makes by itself.
class Files : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(fstest::Root() + "/c/t"); }
    static std::string HostOf(const char16_t* p) { return platform::ToHostPath(p); }
    // Opens with share mode 0 and CREATE_ALWAYS, so old content is replaced, and no conflicting
    // handle may be open on the file. A failed ASSERT returns from this helper only; the calling
    // test runs on.
    static void Put(const char16_t* p, const std::string& bytes) {
        HANDLE h = CreateFileW(p, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << ToUtf8(p) << " " << GetLastError();
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, bytes.data(), DWORD(bytes.size()), &n, nullptr));
        CloseHandle(h);
    }
    // Goes through the host path and not CreateFileW, so it neither takes part in share checks nor
    // changes the handles a test is holding.
    static std::string Get(const char16_t* p) { return platform::testing::ReadFile(HostOf(p)); }
};

TEST_F(Files, DispositionsCreateOpenAndTruncate) {
    const char16_t* f = u"C:\\t\\d.bin";
    // Missing file and missing folder are told apart.
    SetLastError(0);
    EXPECT_EQ(CreateFileW(f, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CreateFileW(u"C:\\nope\\d.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // The last error is still ERROR_PATH_NOT_FOUND here, so the ERROR_SUCCESS expected below shows
    // that creating a new file through OPEN_ALWAYS resets it.
    HANDLE h = CreateFileW(f, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    DWORD n;
    ASSERT_TRUE(WriteFile(h, "hello", 5, &n, nullptr));
    CloseHandle(h);

    // One row per disposition tried on an existing file. A successful open can still report
    // ERROR_ALREADY_EXISTS, so the outcome and the error are separate columns.
    struct Case {
        DWORD disposition;
        bool opens;
        DWORD error;
        std::string contentAfter;
    } cases[] = {
        {CREATE_NEW, false, ERROR_FILE_EXISTS, "hello"},
        {OPEN_EXISTING, true, ERROR_SUCCESS, "hello"},
        {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "hello"},
        {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
    };
    for (const auto& c : cases) {
        Put(f, "hello");
        // A value no row expects. For OPEN_EXISTING it proves that a plain successful open sets
        // the error to ERROR_SUCCESS instead of leaving the old one.
        SetLastError(12345);
        HANDLE x =
            CreateFileW(f, GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, 0, nullptr);
        EXPECT_EQ(x != INVALID_HANDLE_VALUE, c.opens) << c.disposition;
        EXPECT_EQ(GetLastError(), c.error) << c.disposition;
        // The handle shares nothing, so it has to be closed before the next round's Put can open
        // the same file.
        if (x != INVALID_HANDLE_VALUE) CloseHandle(x);
        EXPECT_EQ(Get(f), c.contentAfter) << c.disposition;
    }
    Put(f, "hello");
    h = CreateFileW(f, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(Get(f), "");
    // A folder is not a file.
    EXPECT_EQ(CreateFileW(u"C:\\t", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Files, ReadWriteSeekAndSize) {
    HANDLE h = CreateFileW(u"C:\\t\\rw", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_WRITE_THROUGH, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    EXPECT_EQ(n, 10u);
    // Starts nonzero so that the 0 expected below must have been written by GetFileSize.
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(h, &high), 10u);
    EXPECT_EQ(high, 0u);
    // SetEndOfFile cuts at the current position, so moving to 4 first turns the ten bytes into
    // "0123".
    EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
    ASSERT_TRUE(SetEndOfFile(h));
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 4);
    // From position 4, two back is 2. The read then asks for 16 bytes but gets the two that
    // remain, "23".
    EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_CURRENT), 2u);
    char buf[16] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "23");
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // end of file: success, 0 bytes
    EXPECT_EQ(n, 0u);
    // A target before the start of the file is refused with its own error, not clamped to 0.
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // With an OVERLAPPED the read starts at its Offset and not at the file pointer, which stands
    // at the end by now. Two bytes from offset 1 of "0123" are "12".
    OVERLAPPED at = {};
    at.Offset = 1;
    ASSERT_TRUE(ReadFile(h, buf, 2, &n, &at));
    EXPECT_EQ(std::string(buf, n), "12");
    EXPECT_TRUE(FlushFileBuffers(h));
    CloseHandle(h);

    h = CreateFileW(u"C:\\t\\rw", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    // The file itself is writable; it is the access asked for at open that decides what a handle
    // may do.
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(h);
    // No handle is opened after the close, so the old value can't have been given out again and
    // must be reported as invalid.
    EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Access and share mode of a first open, the same for a second open while the first is held, and
// whether that second one succeeds.
struct ShareCase {
    DWORD access1, share1, access2, share2;
    bool secondOpens;
};
const DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;
const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
// The check runs both ways: each handle's access must be allowed by the other's share mode. In the
// third row the first handle allows reading, but the second shares only reading while the first
// has write access, so the second is refused. DELETE counts as an access of its own and needs
// FILE_SHARE_DELETE from the holder.
const ShareCase kShareCases[] = {
    {W, SR, W, SR, false},      // the log-file case: a second writer is refused
    {W, SR, R, SR | SW, true},  // a reader that lets the writer write
    {W, SR, R, SR, false},      // a reader that refuses the existing writer
    {R, SR, R, SR, true},
    {R, 0, R, SR | SW | SD, false},
    {RW, SR | SW | SD, RW, SR | SW | SD, true},
    {R, SR, DELETE, SR | SW | SD, false},
    {R, SR | SD, DELETE, SR | SW | SD, true},
    {0, 0, RW, SR | SW | SD, true},  // attribute-only opens take nothing
};

TEST_F(Files, ShareModesBetweenHandles) {
    Put(u"C:\\t\\s", "data");
    for (const auto& c : kShareCases) {
        HANDLE a =
            CreateFileW(u"C:\\t\\s", c.access1, c.share1, nullptr, OPEN_EXISTING, 0, nullptr);
        // The first open must succeed in every row, since a refusal here would leave the second
        // open with nothing to conflict with.
        ASSERT_NE(a, INVALID_HANDLE_VALUE);
        SetLastError(0);
        HANDLE b =
            CreateFileW(u"C:\\t\\s", c.access2, c.share2, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.secondOpens)
            << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2;
        if (b == INVALID_HANDLE_VALUE)
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        else
            CloseHandle(b);
        // Closed in each round, so that the next row starts with no holder on the file.
        CloseHandle(a);
    }
    // Closing the handle lifts its refusal.
    HANDLE a = CreateFileW(u"C:\\t\\s", W, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    CloseHandle(a);
    // Asks for the same exclusive write access as the handle just closed, so any share state left
    // behind would refuse it.
    HANDLE b = CreateFileW(u"C:\\t\\s", W, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(b, INVALID_HANDLE_VALUE);
    CloseHandle(b);
}

TEST_F(Files, RefusedOpenLeavesTheFileAlone) {
    Put(u"C:\\t\\keep", "precious");
    HANDLE a = CreateFileW(u"C:\\t\\keep", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    // CREATE_ALWAYS empties an existing file, so the share check has to come before the
    // truncation. If the order were swapped, the call would still fail but "precious" would be
    // gone.
    EXPECT_EQ(CreateFileW(u"C:\\t\\keep", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Get(u"C:\\t\\keep"), "precious");
    // Deleting and renaming need the holder to share deletion.
    EXPECT_FALSE(DeleteFileW(u"C:\\t\\keep"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileW(u"C:\\t\\keep", u"C:\\t\\moved"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(a);

    // The same holder as before except that it now shares reading and deletion; that is what lets
    // the delete below succeed while the handle is open.
    a = CreateFileW(u"C:\\t\\keep", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    EXPECT_TRUE(DeleteFileW(u"C:\\t\\keep"));
    char buf[16];
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(a, buf, sizeof buf, &n, nullptr));  // the open handle still reads
    EXPECT_EQ(std::string(buf, n), "precious");
    CloseHandle(a);
}

TEST_F(Files, ShareModesBetweenProcesses) {
    Put(u"C:\\t\\log", "");
    // The child holds the log as a writer that lets others read. Its return value becomes the exit
    // code, so 1 tells the parent that the child's own open failed.
    fstest::Child child([](fstest::Child& self) {
        HANDLE h = CreateFileW(u"C:\\t\\log", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 1;
        DWORD n;
        WriteFile(h, "child", 5, &n, nullptr);
        // Signalled after the write, so that the parent's read below is sure to find "child". The
        // handle then stays open until the parent lets the child go on.
        self.SignalReady();
        self.WaitForGo();
        CloseHandle(h);
        return 0;
    });
    ASSERT_TRUE(child.WaitReady());
    SetLastError(0);
    EXPECT_EQ(CreateFileW(u"C:\\t\\log", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // FILE_SHARE_WRITE is needed here: the child already has write access, and a reader that did
    // not share it would be refused.
    HANDLE reader = CreateFileW(u"C:\\t\\log", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    char buf[8];
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(reader, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "child");
    CloseHandle(reader);
    // Once the exit code is back the child has closed its handle, so the writer's open that was
    // refused above must now work.
    EXPECT_EQ(child.Wait(), 0);
    HANDLE after = CreateFileW(u"C:\\t\\log", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               0, nullptr);
    EXPECT_NE(after, INVALID_HANDLE_VALUE);
    CloseHandle(after);
}

TEST_F(Files, DeleteOnCloseRemovesTheFile) {
    HANDLE h = CreateFileW(u"C:\\t\\tmp", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The attribute query succeeds although the handle shares nothing, and shows that the file has
    // its name until the close.
    EXPECT_NE(GetFileAttributesW(u"C:\\t\\tmp"), INVALID_FILE_ATTRIBUTES);
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesW(u"C:\\t\\tmp"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, ReadOnlyAttributeIsEnforced) {
    Put(u"C:\\t\\ro", "keep");
    // Compared for equality, so a new file carries the archive bit and no other. The masked checks
    // further down look at the read-only bit alone.
    EXPECT_EQ(GetFileAttributesW(u"C:\\t\\ro"), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(GetFileAttributesW(u"C:\\t"), FILE_ATTRIBUTE_DIRECTORY);
    ASSERT_TRUE(SetFileAttributesW(u"C:\\t\\ro", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(u"C:\\t\\ro") & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);
    // Two of these dispositions would empty the file, so the refusal must come before any
    // truncation; the content check below relies on that.
    for (DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
        EXPECT_EQ(CreateFileW(u"C:\\t\\ro", GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_FALSE(DeleteFileW(u"C:\\t\\ro"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Put(u"C:\\t\\other", "x");
    // Replacing by a move puts another file under the name without opening the target for writing,
    // so the read-only bit needs its own check on this path.
    EXPECT_FALSE(MoveFileExW(u"C:\\t\\other", u"C:\\t\\ro", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Get(u"C:\\t\\ro"), "keep");
    HANDLE r = CreateFileW(u"C:\\t\\ro", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    EXPECT_NE(r, INVALID_HANDLE_VALUE);
    CloseHandle(r);
    // The bit has to be cleared before the file can be deleted, as the refused delete above shows.
    ASSERT_TRUE(SetFileAttributesW(u"C:\\t\\ro", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileW(u"C:\\t\\ro"));
}

TEST_F(Files, TimesAndAttributeData) {
    Put(u"C:\\t\\time", "abc");
    HANDLE h = CreateFileW(u"C:\\t\\time", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // 2008-02-01 00:00:00 UTC plus 1234 ticks (100 ns resolution is kept).
    FILETIME when{};
    // A FILETIME counts 100 ns ticks, so 1234 of them are 123.4 microseconds. A time stored in
    // whole seconds or milliseconds would lose part of that and fail the comparison of the low
    // halves.
    ULONGLONG ticks = 128462976000000000ull + 1234;
    when.dwLowDateTime = DWORD(ticks);
    when.dwHighDateTime = DWORD(ticks >> 32);
    // The null arguments leave the creation and access times as they are; the last one sets the
    // write time.
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
    FILETIME created{}, written{};
    ASSERT_TRUE(GetFileTime(h, &created, nullptr, &written));
    EXPECT_EQ(written.dwLowDateTime, when.dwLowDateTime);
    EXPECT_EQ(written.dwHighDateTime, when.dwHighDateTime);
    // The high half steps once in about 429 seconds, so a real creation time can't have 0 there,
    // while an unfilled structure does.
    EXPECT_NE(created.dwHighDateTime, 0u);
    CloseHandle(h);
    WIN32_FILE_ATTRIBUTE_DATA d;
    ASSERT_TRUE(GetFileAttributesExW(u"C:\\t\\time", GetFileExInfoStandard, &d));
    EXPECT_EQ(d.nFileSizeLow, 3u);
    // Read by path after the handle is closed, so the time set through the handle must have
    // reached the file itself.
    EXPECT_EQ(d.ftLastWriteTime.dwLowDateTime, when.dwLowDateTime);
    EXPECT_FALSE(GetFileAttributesExW(u"C:\\t\\none", GetFileExInfoStandard, &d));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Lists the names that match a pattern in the order found, and hands back the error that ended the
// search: the failure of the first call, or that of the last FindNextFileW.
std::vector<std::string> FindAll(const char16_t* pattern, DWORD* error) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW(pattern, &d);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return names;
    }
    // FindFirstFileW has already filled d with the first match, so the name is stored before the
    // next one is asked for. The error is read before FindClose, which might change it.
    do names.push_back(ToUtf8(d.cFileName));
    while (FindNextFileW(h, &d));
    *error = GetLastError();
    FindClose(h);
    return names;
}

TEST_F(Files, FindWithWildcards) {
    for (const char16_t* f :
         {u"C:\\t\\a.txt", u"C:\\t\\b.TXT", u"C:\\t\\noext", u"C:\\t\\log20240101.log",
          u"C:\\t\\log20240101_1.log", u"C:\\t\\log.raw20240101.log", u"C:\\t\\ab.txt"})
        Put(f, "x");
    ASSERT_TRUE(CreateDirectoryW(u"C:\\t\\sub", nullptr));
    using V = std::vector<std::string>;
    // The names are compared as an ordered list: the dot entries first, then byte order, so
    // "log.raw..." precedes "log2..." because '.' sorts before '2'. The error tells a search that
    // ran out from one that matched nothing and from one whose folder is missing.
    struct Case {
        const char16_t* pattern;
        V names;
        DWORD error;
    } cases[] = {
        {u"C:\\t\\*",
         {".", "..", "a.txt", "ab.txt", "b.TXT", "log.raw20240101.log", "log20240101.log",
          "log20240101_1.log", "noext", "sub"},
         ERROR_NO_MORE_FILES},
        {u"C:\\t\\*.*",
         {".", "..", "a.txt", "ab.txt", "b.TXT", "log.raw20240101.log", "log20240101.log",
          "log20240101_1.log", "noext", "sub"},
         ERROR_NO_MORE_FILES},
        {u"C:\\t\\*.txt", {"a.txt", "ab.txt"}, ERROR_NO_MORE_FILES},  // case-sensitive names
        {u"C:\\t\\?.txt", {"a.txt"}, ERROR_NO_MORE_FILES},
        {u"C:/t/log*.log",
         {"log.raw20240101.log", "log20240101.log", "log20240101_1.log"},
         ERROR_NO_MORE_FILES},
        {u"C:\\t\\noext.*", {"noext"}, ERROR_NO_MORE_FILES},
        {u"C:\\t\\*.", {".", "..", "noext", "sub"}, ERROR_NO_MORE_FILES},
        {u"C:\\t\\sub", {"sub"}, ERROR_NO_MORE_FILES},
        {u"C:\\t\\*.doc", {}, ERROR_FILE_NOT_FOUND},
        {u"C:\\t\\missing.txt", {}, ERROR_FILE_NOT_FOUND},
        {u"C:\\none\\*.*", {}, ERROR_PATH_NOT_FOUND},
        {u"C:\\none\\x.txt", {}, ERROR_PATH_NOT_FOUND},
    };
    // The rows pin down the special patterns: "*.*" and "noext.*" also match a name without a dot,
    // "*." matches just such names and the dot entries, and "?" stands for exactly one character,
    // so "?.txt" leaves out ab.txt.
    for (const auto& c : cases) {
        DWORD err = 0;
        EXPECT_EQ(FindAll(c.pattern, &err), c.names) << ToUtf8(c.pattern);
        EXPECT_EQ(err, c.error) << ToUtf8(c.pattern);
    }
    WIN32_FIND_DATAW d;
    // Without a wildcard the search finds the folder itself and not what is in it.
    HANDLE h = FindFirstFileW(u"C:\\t\\sub", &d);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);
    // Drive roots list no "." and "..".
    DWORD err = 0;
    auto root = FindAll(u"C:\\*", &err);
    EXPECT_EQ(std::count(root.begin(), root.end(), "."), 0);
}

TEST_F(Files, CopyMoveReplaceDelete) {
    Put(u"C:\\t\\src", "payload");
    // Made read-only to show that a copy takes over the attribute along with the content.
    ASSERT_TRUE(SetFileAttributesW(u"C:\\t\\src", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(CopyFileW(u"C:\\t\\src", u"C:\\t\\copy", TRUE));
    EXPECT_EQ(Get(u"C:\\t\\copy"), "payload");
    EXPECT_EQ(GetFileAttributesW(u"C:\\t\\copy") & FILE_ATTRIBUTE_READONLY,
              FILE_ATTRIBUTE_READONLY);
    // Both files must be writable again, as the steps below rewrite src and then copy over the
    // existing file.
    ASSERT_TRUE(SetFileAttributesW(u"C:\\t\\copy", 0));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\t\\src", 0));
    // TRUE means that an existing target makes the copy fail. With FALSE, a few lines down, the
    // target is overwritten.
    EXPECT_FALSE(CopyFileW(u"C:\\t\\src", u"C:\\t\\copy", TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    Put(u"C:\\t\\src", "second");
    EXPECT_TRUE(CopyFileW(u"C:\\t\\src", u"C:\\t\\copy", FALSE));
    EXPECT_EQ(Get(u"C:\\t\\copy"), "second");
    EXPECT_FALSE(CopyFileW(u"C:\\t\\none", u"C:\\t\\x", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(CopyFileW(u"C:\\t\\src", u"C:\\t\\src", FALSE));  // onto itself: refused
    // Opening the target for a copy onto itself could empty the source first, so the content is
    // checked as well as the refusal.
    EXPECT_EQ(Get(u"C:\\t\\src"), "second");

    EXPECT_FALSE(MoveFileW(u"C:\\t\\src", u"C:\\t\\copy"));
    // A move onto an existing name reports ERROR_ALREADY_EXISTS, where the copy above reported
    // ERROR_FILE_EXISTS.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(MoveFileExW(u"C:\\t\\src", u"C:\\t\\copy",
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(GetFileAttributesW(u"C:\\t\\src"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Get(u"C:\\t\\copy"), "second");
    ASSERT_TRUE(CreateDirectoryW(u"C:\\t\\dir", nullptr));
    EXPECT_TRUE(MoveFileW(u"C:\\t\\dir", u"C:\\t\\dir2"));
    EXPECT_EQ(GetFileAttributesW(u"C:\\t\\dir2"), FILE_ATTRIBUTE_DIRECTORY);

    Put(u"C:\\t\\new", "new");
    // Three names take part: "copy" receives the content of "new", its old content goes to
    // "backup", and "new" is gone afterwards.
    ASSERT_TRUE(ReplaceFileW(u"C:\\t\\copy", u"C:\\t\\new", u"C:\\t\\backup", 0, nullptr, nullptr));
    EXPECT_EQ(Get(u"C:\\t\\copy"), "new");
    EXPECT_EQ(Get(u"C:\\t\\backup"), "second");
    EXPECT_EQ(GetFileAttributesW(u"C:\\t\\new"), INVALID_FILE_ATTRIBUTES);

    EXPECT_TRUE(DeleteFileW(u"C:\\t\\copy"));
    EXPECT_FALSE(DeleteFileW(u"C:\\t\\copy"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A folder can't be deleted as a file; RemoveDirectoryW is the call for that.
    EXPECT_FALSE(DeleteFileW(u"C:\\t\\dir2"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Files, Folders) {
    EXPECT_TRUE(CreateDirectoryW(u"C:\\t\\f", nullptr));
    EXPECT_FALSE(CreateDirectoryW(u"C:\\t\\f", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Only the last part of a path is created, so the missing parent x makes this fail.
    EXPECT_FALSE(CreateDirectoryW(u"C:\\t\\x\\y", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    Put(u"C:\\t\\f\\file", "x");
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\t\\f"));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    // A file given to RemoveDirectoryW gets an error of its own, and it must survive the call, as
    // the delete below expects to find it.
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\t\\f\\file"));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_TRUE(DeleteFileW(u"C:\\t\\f\\file"));
    EXPECT_TRUE(RemoveDirectoryW(u"C:\\t\\f"));
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\t\\f"));
    // The parent C:\t exists and just the last name is missing, hence file not found and not path
    // not found.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ULARGE_INTEGER avail{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\t", &avail, &total, &free));
    EXPECT_GT(total.QuadPart, 0u);
    EXPECT_LE(avail.QuadPart, total.QuadPart);
    // Also passes null for the two totals, which the caller may leave out.
    EXPECT_FALSE(GetDiskFreeSpaceExW(u"C:\\none\\deeper", &avail, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// What the platform makes below the root is the owner's alone, whatever the process's
// umask: files, folders, drives, special folders and the temporary folder.
TEST(OwnModes, FilesAndFoldersMadeBelowTheRootAreTheOwnersAlone) {
    // With a umask of 0 the host strips no permission bits, so the modes seen below are the ones
    // the platform asked for. The mask belongs to the whole process, so it is put back once
    // everything is made.
    const mode_t saved = ::umask(0);
    // Nothing here has made drive E:, so this call has to provide the drive's folder too; the
    // table below checks the mode of both.
    ASSERT_TRUE(CreateDirectoryW(u"E:\\made", nullptr)) << GetLastError();
    HANDLE h = CreateFileW(u"E:\\made\\file", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // The read-only attribute shows up on the host as a missing owner write bit: 0400 where the
    // plain file has 0600.
    h = CreateFileW(u"E:\\made\\kept", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Asking for the folder is enough to have it made, as the stat below expects it to exist.
    auto common = platform::SpecialFolder(CSIDL_COMMON_APPDATA);
    ASSERT_TRUE(common);
    WCHAR temp[1024];
    ASSERT_GT(GetTempPathW(1024, temp), 0u);
    ::umask(saved);
    const struct {
        std::u16string path;
        mode_t mode;
    } cases[] = {
        {u"E:\\", 0700}, {u"E:\\made", 0700}, {u"E:\\made\\file", 0600}, {u"E:\\made\\kept", 0400},
        {*common, 0700}, {temp, 0700},        {u"C:\\", 0700},
    };
    for (const auto& c : cases) {
        struct stat st {};
        ASSERT_EQ(::stat(platform::ToHostPath(c.path).c_str(), &st), 0) << ToUtf8(c.path);
        // The mask 07777 takes in the set-user, set-group and sticky bits as well, so a stray one
        // of those fails the check too.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << ToUtf8(c.path);
    }
}

TEST(DriveRoots, AFreshMachineRootStillHasItsDrives) {
    // No test fixture: nothing below the root exists yet, as on a new machine.
    EXPECT_TRUE(CreateDirectoryW(u"D:\\first", nullptr)) << GetLastError();
    // The drive root must be visible by its own path, not just serve as the parent of the new
    // folder.
    EXPECT_NE(GetFileAttributesW(u"D:\\"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
