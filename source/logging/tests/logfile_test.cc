// Daily log files: names, byte-order mark and line format on disk, rotation by the life
// span, pruning to the keep count, "_n" for a second writer, and the failures of a bad
// folder or prefix.
#include "logging/logfile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "common/fileutils.h"
#include "log/log.h"
#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/wintime.h"
#include "testing/temp_root.h"

namespace {

using logclient::CLogFile;
using logclient::CLogFileSink;

ULONGLONG Ticks(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0) {
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return platform::FileTimeToTicks(ft);
}

std::vector<std::u16string> Names(const std::u16string& folder) {
    std::vector<std::u16string> out;
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW((folder + u"\\*").c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        std::u16string n = d.cFileName;
        if (n != u"." && n != u"..") out.push_back(n);
    } while (FindNextFileW(h, &d));
    FindClose(h);
    std::sort(out.begin(), out.end());
    return out;
}

std::string Bytes(const std::u16string& path) {
    return platform::testing::ReadFile(platform::ToHostPath(path));
}

std::u16string Utf16(const std::string& bytes) {
    std::u16string s;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        s += char16_t(std::uint8_t(bytes[i]) | (std::uint8_t(bytes[i + 1]) << 8));
    return s;
}

void Touch(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

class LogFileTest : public ::testing::Test {
protected:
    // The folder name holds ".log" itself: names must be built, not searched for.
    std::u16string folder = u"C:\\Logs.log\\trace";
    platform::ManualClock clock{Ticks(2024, 3, 5, 10)};
    platform::Clock* previous = nullptr;

    void SetUp() override {
        // A folder of its own per test, also when all cases share one process.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder += u"\\" + std::u16string(name.begin(), name.end());
        previous = platform::SetClockForTesting(&clock);
        ASSERT_TRUE(SUCCEEDED(CreateDirectoryTree(folder.c_str())));
    }
    void TearDown() override { platform::SetClockForTesting(previous); }

    std::u16string Path(const char16_t* name) { return folder + u"\\" + name; }
};

TEST_F(LogFileTest, SinkWritesMarkedUtf16LinesIntoTheDailyFile) {
    FilteringRule all{0, 1, -1, 4};
    for (int pass = 0; pass < 2; ++pass) {
        auto* sink = new CLogFileSink(Log::kDestServiceLog, Log::kDestServiceLog, u"svc", folder);
        sink->SetLimits(5, 1440);
        ASSERT_TRUE(Log::AddSink(sink));
        ASSERT_EQ(Log::SetFilteringRules(&all, 1), S_OK);
        ASSERT_EQ(Log::Start(), S_OK);
        void* mem = Log::AllocateMemory(sizeof(Log::EventArgs));
        auto* args = new (mem) Log::EventArgs();
        args->SetArgs(u"text", 2, 3);
        FILETIME at = platform::TicksToFileTime(Ticks(2024, 3, 5, 10, 30));
        Log::DoReportEvent(0x40100001, at, args, {nullptr, 0, nullptr});
        ASSERT_EQ(Log::Stop(), S_OK);
    }
    std::string bytes = Bytes(Path(u"svc20240305.log"));
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE"));
    const std::u16string line = u"05:03:2024\t10:30:00\t1\t0x40100001\t<text><2><3>\r\n";
    // The second run appends to the same file and adds no second mark.
    EXPECT_EQ(Utf16(bytes.substr(2)), line + line);
}

TEST_F(LogFileTest, NextDayStartsANewFile) {
    // A file named for yesterday stays current until 00:00 UTC today.
    Touch(Path(u"app20240304.log"));
    clock.Set(Ticks(2024, 3, 4, 23, 59));
    CLogFile file;
    file.Configure(folder, u"app", 5, 1440);
    ASSERT_EQ(file.Open(), S_OK);
    EXPECT_EQ(file.CurrentPath(), Path(u"app20240304.log"));
    ASSERT_EQ(file.Write("a\0", 2), S_OK);
    clock.Set(Ticks(2024, 3, 5, 0, 0));
    ASSERT_EQ(file.Write("b\0", 2), S_OK);
    EXPECT_EQ(file.CurrentPath(), Path(u"app20240305.log"));
    file.Close();
    // The empty file found got its mark before the first line.
    EXPECT_EQ(Bytes(Path(u"app20240304.log")), std::string("\xFF\xFE"
                                                           "a\0",
                                                           4));
    EXPECT_EQ(Bytes(Path(u"app20240305.log")), std::string("\xFF\xFE"
                                                           "b\0",
                                                           4));
}

TEST_F(LogFileTest, PrunesToTheKeepCount) {
    struct Case {
        ULONGLONG now;
        std::vector<std::u16string> left;
    } cases[] = {
        // The newest (7 March) is current: only the two beyond five go.
        {Ticks(2024, 3, 7, 12),
         {u"app.raw20240301.log", u"app20240303.log", u"app20240304.log", u"app20240305.log",
          u"app20240306.log", u"app20240307.log"}},
        // Not current: the fifth goes too and today's file makes five again.
        {Ticks(2024, 3, 20, 12),
         {u"app.raw20240301.log", u"app20240304.log", u"app20240305.log", u"app20240306.log",
          u"app20240307.log", u"app20240320.log"}},
    };
    for (const Case& c : cases) {
        DeleteDirectoryTree(folder.c_str(), true, true);
        ASSERT_TRUE(SUCCEEDED(CreateDirectoryTree(folder.c_str())));
        for (int d = 1; d <= 7; ++d)
            Touch(CLogFile::FileName(folder, u"app", Ticks(2024, 3, d), 0));
        // Another log's raw file is neither counted nor deleted.
        Touch(Path(u"app.raw20240301.log"));
        clock.Set(c.now);
        CLogFile file;
        file.Configure(folder, u"app", 5, 1440);
        ASSERT_EQ(file.Open(), S_OK);
        file.Close();
        EXPECT_EQ(Names(folder), c.left);
    }
}

TEST_F(LogFileTest, SecondWriterGetsTheNextSuffix) {
    // Another writer (as another process would) holds today's file and its "_1".
    std::vector<HANDLE> others;
    for (const char16_t* name : {u"app20240305.log", u"app20240305_1.log"}) {
        others.push_back(CreateFileW(Path(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     OPEN_ALWAYS, 0, nullptr));
        ASSERT_NE(others.back(), INVALID_HANDLE_VALUE);
    }
    CLogFile file;
    file.Configure(folder, u"app", 5, 1440);
    ASSERT_EQ(file.Open(), S_OK);
    EXPECT_EQ(file.CurrentPath(), Path(u"app20240305_2.log"));
    ASSERT_EQ(file.Write("x\0", 2), S_OK);
    file.Close();
    for (HANDLE h : others) CloseHandle(h);
    EXPECT_EQ(Bytes(Path(u"app20240305_2.log")), std::string("\xFF\xFE"
                                                             "x\0",
                                                             6 - 2));
}

TEST_F(LogFileTest, WritersOfOneProcessShareTheFile) {
    // A sink exchanged for a new one of the same prefix goes on in the same file.
    CLogFile old, fresh;
    old.Configure(folder, u"app", 5, 1440);
    fresh.Configure(folder, u"app", 5, 1440);
    ASSERT_EQ(old.Open(), S_OK);
    ASSERT_EQ(old.Write("a\0", 2), S_OK);
    // Another process writes today's "_1": this process still goes on in its own file.
    HANDLE other = CreateFileW(Path(u"app20240305_1.log").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                               nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    ASSERT_EQ(fresh.Open(), S_OK);
    CloseHandle(other);
    old.Close();
    ASSERT_EQ(fresh.Write("b\0", 2), S_OK);
    EXPECT_EQ(fresh.CurrentPath(), Path(u"app20240305.log"));
    fresh.Close();
    EXPECT_EQ(Bytes(Path(u"app20240305.log")), std::string("\xFF\xFE"
                                                           "a\0b\0",
                                                           6));
}

TEST_F(LogFileTest, PruningSparesAFileAnotherWriterHolds) {
    for (int d = 1; d <= 3; ++d) Touch(CLogFile::FileName(folder, u"app", Ticks(2024, 3, d), 0));
    HANDLE held = CreateFileW(Path(u"app20240301.log").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    CLogFile file;
    file.Configure(folder, u"app", 1, 1440);
    ASSERT_EQ(file.Open(), S_OK);
    file.Close();
    CloseHandle(held);
    EXPECT_EQ(Names(folder), (std::vector<std::u16string>{u"app20240301.log", u"app20240305.log"}));
}

TEST_F(LogFileTest, LongLifeSpanDoesNotOverflow) {
    CLogFile file;
    file.Configure(folder, u"app", 5, INT_MAX);
    ASSERT_EQ(file.Open(), S_OK);
    clock.Set(Ticks(2034, 3, 5));
    ASSERT_EQ(file.Write("x\0", 2), S_OK);
    EXPECT_EQ(file.CurrentPath(), Path(u"app20240305.log"));
}

TEST_F(LogFileTest, BadFolderOrPrefixFailsCleanly) {
    struct Case {
        std::u16string folder, prefix;
        HRESULT expected;
    } cases[] = {
        {u"C:\\no\\such\\folder", u"app", HResultFromWin32(ERROR_PATH_NOT_FOUND)},
        {folder, u"..\\escape", E_INVALIDARG},
        {folder, u"a/b", E_INVALIDARG},
        {folder, u"", E_INVALIDARG},
    };
    // A folder below a file cannot be made or written.
    Touch(Path(u"plain-file"));
    {
        CLogFile file;
        file.Configure(Path(u"plain-file") + u"\\logs", u"app", 5, 1440);
        EXPECT_TRUE(FAILED(file.Open()));
        EXPECT_FALSE(file.IsOpen());
    }
    DeleteFileW(Path(u"plain-file").c_str());
    for (const Case& c : cases) {
        CLogFile file;
        EXPECT_EQ(file.Write("x", 1), E_UNEXPECTED);
        EXPECT_EQ(file.Open(), E_UNEXPECTED);
        file.Configure(c.folder, c.prefix, 5, 1440);
        EXPECT_EQ(file.Open(), c.expected) << std::string(c.prefix.begin(), c.prefix.end());
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(Names(folder).size(), 0u);
}

TEST_F(LogFileTest, SinkInAMissingFolderSaysSoOnceInTheEventLog) {
    auto* sink =
        new CLogFileSink(Log::kDestServiceLog, Log::kDestServiceLog, u"svc", u"C:\\missing\\logs");
    ASSERT_TRUE(Log::AddSink(sink));
    FilteringRule all{0, 1, -1, 4};
    Log::SetFilteringRules(&all, 1);
    ASSERT_EQ(Log::Start(), S_OK);
    for (int i = 0; i < 3; ++i)
        Log::DoReportEvent(0x40100001, platform::TicksToFileTime(clock.NowTicks()), nullptr,
                           {nullptr, 0, nullptr});
    ASSERT_EQ(Log::Stop(), S_OK);
    platform::eventlog::Filter f;
    f.source = u"ZTR";
    f.eventId = logclient::kLogFileOpenFailedEventId;
    auto entries = platform::eventlog::Read(f);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, EVENTLOG_ERROR_TYPE);
    ASSERT_EQ(entries[0].strings.size(), 1u);
    EXPECT_NE(entries[0].strings[0].find(u"C:\\missing\\logs"), std::u16string::npos);
}

}  // namespace

namespace {

// The file sink with a formatter of its own, to drive it without the library's thread.
class DirectFileSink : public CLogFileSink {
public:
    using CLogFileSink::CLogFileSink;
    void Use(Log::Formatter* f) { m_pFormatter = f; }
};

// A daily "svc" file sink in the test's folder, and lines written through it stamped
// with the test's clock.
class DirectSinkTest : public LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        sink.emplace(Log::kDestServiceLog, Log::kDestServiceLog, u"svc", folder);
        sink->Use(&formatter);
        sink->SetLimits(5, 1440);
        ASSERT_TRUE(sink->Open());
        args.dwCount = 1;
    }
    int Write(const char16_t* text) {
        args.args[0].SetOwnedString(text);
        Log::EventRecord r{0x40100001,
                           platform::TicksToFileTime(clock.NowTicks()),
                           nullptr,
                           &args,
                           {nullptr, 0, nullptr}};
        return sink->Write(&r);
    }

    Log::Formatter formatter{Log::GetCategoryNameProvider()};
    std::optional<DirectFileSink> sink;
    Log::EventArgs args;
};

TEST_F(DirectSinkTest, SinkReopensAfterAFailedRotation) {
    EXPECT_EQ(Write(u"day one"), Log::kWritten);
    // The folder goes away just as the day ends: the new day's file cannot be made.
    ASSERT_TRUE(MoveFileW(folder.c_str(), (folder + u"-moved").c_str()));
    clock.Set(Ticks(2024, 3, 6, 0, 1));
    EXPECT_EQ(Write(u"lost"), Log::kFailed);
    EXPECT_EQ(Write(u"lost too"), Log::kFailed);
    // Once the folder is back the next line finds its file again.
    ASSERT_TRUE(SUCCEEDED(CreateDirectoryTree(folder.c_str())));
    EXPECT_EQ(Write(u"day two"), Log::kWritten);
    sink->Close();
    std::u16string day2 = Utf16(Bytes(Path(u"svc20240306.log")));
    EXPECT_EQ(day2.substr(day2.size() - 11), u"<day two>\r\n");
    EXPECT_EQ(sink->Write(nullptr), Log::kNoRecord);
}

}  // namespace

namespace {

TEST_F(DirectSinkTest, GatheredLinesReachTheirDaysFileWhenTheQueueRunsEmpty) {
    auto tail = [&](const char16_t* name) {
        std::u16string text = Utf16(Bytes(Path(name)).substr(2));
        std::u16string out;
        for (size_t at = 0; (at = text.find(u'<', at)) != std::u16string::npos; ++at)
            out += text.substr(at, text.find(u'>', at) - at + 1);
        return out;
    };
    EXPECT_EQ(Write(u"one"), Log::kWritten);
    EXPECT_EQ(Write(u"two"), Log::kWritten);
    sink->Idle();
    EXPECT_EQ(tail(u"svc20240305.log"), u"<one><two>");
    // Lines gathered before midnight go to their own day's file, the next to the new one.
    EXPECT_EQ(Write(u"three"), Log::kWritten);
    clock.Set(Ticks(2024, 3, 6, 0, 1));
    EXPECT_EQ(Write(u"four"), Log::kWritten);
    sink->Close();
    EXPECT_EQ(tail(u"svc20240305.log"), u"<one><two><three>");
    EXPECT_EQ(tail(u"svc20240306.log"), u"<four>");
}

TEST_F(LogFileTest, ShortLifeSpanCountsFromTheFileStartAndKeepsTheCount) {
    // Two files of earlier days; with a keep count of three both stay beside today's.
    Touch(Path(u"app20240303.log"));
    Touch(Path(u"app20240304.log"));
    CLogFile file;
    file.Configure(folder, u"app", 3, 60);
    ASSERT_EQ(file.Open(), S_OK);
    EXPECT_EQ(file.CurrentPath(), Path(u"app20240305.log"));
    // Many lines within the hour stay in the one file and prune nothing more.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(file.Write("a\0", 2), S_OK);
    clock.Set(Ticks(2024, 3, 5, 10, 59));
    ASSERT_EQ(file.Write("b\0", 2), S_OK);
    EXPECT_EQ(file.CurrentPath(), Path(u"app20240305.log"));
    EXPECT_EQ(Names(folder), (std::vector<std::u16string>{u"app20240303.log", u"app20240304.log",
                                                          u"app20240305.log"}));
    // An hour after it started the file is done: the next one takes the date's next
    // number and the oldest file goes to keep three.
    clock.Set(Ticks(2024, 3, 5, 11, 0));
    ASSERT_EQ(file.Write("c\0", 2), S_OK);
    EXPECT_EQ(file.CurrentPath(), Path(u"app20240305_1.log"));
    ASSERT_EQ(file.Write("d\0", 2), S_OK);
    file.Close();
    EXPECT_EQ(Names(folder), (std::vector<std::u16string>{u"app20240304.log", u"app20240305.log",
                                                          u"app20240305_1.log"}));
    EXPECT_EQ(Bytes(Path(u"app20240305_1.log")), std::string("\xFF\xFE"
                                                             "c\0d\0",
                                                             6));
    EXPECT_EQ(Bytes(Path(u"app20240305.log")).size(), 2u + 2 * 201);
}

// A full disk mid-line: the bytes that made it are taken back, so the file ends with
// its last whole line and the next line starts clean. The file size limit of the
// process gives a short write as a full disk does.
TEST_F(LogFileTest, ShortWriteLeavesNoTornLine) {
    CLogFile file;
    file.Configure(folder, u"app", 5, 1440);
    ASSERT_EQ(file.Open(), S_OK);
    const std::string line1("o\0k\0\r\0\n\0", 8);
    ASSERT_EQ(file.Write(line1.data(), DWORD(line1.size())), S_OK);
    const std::string torn(4000, 'x');
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*previousHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 2 + line1.size() + 1000;  // room for a quarter of the next line
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    HRESULT hr = file.Write(torn.data(), DWORD(torn.size()));
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previousHandler);
    EXPECT_TRUE(FAILED(hr));
    const std::string line2("n\0e\0x\0t\0\r\0\n\0", 12);
    ASSERT_EQ(file.Write(line2.data(), DWORD(line2.size())), S_OK);
    file.Close();
    EXPECT_EQ(Bytes(Path(u"app20240305.log")), std::string("\xFF\xFE", 2) + line1 + line2);
}

}  // namespace
