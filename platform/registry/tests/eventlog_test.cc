// Event log entries, debug output and the computer's names.
#include "platform/eventlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/computer.h"
#include "platform/debugout.h"
#include "platform/handle.h"
#include "platform/hresult.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

namespace ev = platform::eventlog;

std::int64_t Ticks(FILETIME ft) {
    return (std::int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::int64_t NowTicks() {
    FILETIME ft;
    std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    std::int64_t t = ns / 100 + 116444736000000000LL;
    ft.dwLowDateTime = DWORD(t);
    ft.dwHighDateTime = DWORD(t >> 32);
    return Ticks(ft);
}

TEST(EventLog, ReportedEntriesReadBackWithEveryField) {
    HANDLE src = RegisterEventSourceW(nullptr, u"ZTR");
    ASSERT_NE(src, nullptr);
    std::int64_t before = NowTicks();
    LPCWSTR strings[] = {u"Сервис запущен", u"0x80004005"};
    BYTE raw[] = {1, 2, 0, 255};
    ASSERT_TRUE(ReportEventW(src, EVENTLOG_ERROR_TYPE, 3, 0xC1060001, nullptr, 2, sizeof raw,
                             strings, raw));
    ASSERT_TRUE(ReportEventW(src, EVENTLOG_INFORMATION_TYPE, 0, 0x410B0001, nullptr, 0, 0, nullptr,
                             nullptr));
    std::int64_t after = NowTicks();
    ASSERT_TRUE(DeregisterEventSource(src));

    auto all = ev::Read();
    ASSERT_EQ(all.size(), 2u);
    const ev::Record& e = all[0];
    EXPECT_EQ(e.source, u"ZTR");
    EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(e.category, 3);
    EXPECT_EQ(e.eventId, 0xC1060001u);
    EXPECT_EQ(e.strings, (std::vector<std::u16string>{u"Сервис запущен", u"0x80004005"}));
    EXPECT_EQ(e.data, std::vector<BYTE>(raw, raw + sizeof raw));
    EXPECT_EQ(e.processId, DWORD(getpid()));
    EXPECT_GE(Ticks(e.timeWritten), before);
    EXPECT_LE(Ticks(e.timeWritten), after);
    EXPECT_EQ(all[1].eventId, 0x410B0001u);
    EXPECT_TRUE(all[1].strings.empty());
    EXPECT_TRUE(all[1].data.empty());
    EXPECT_LT(all[0].recordNumber, all[1].recordNumber);
}

TEST(EventLog, ReadFiltersBySourceIdTypeAndPosition) {
    struct Entry {
        const char16_t* source;
        WORD type;
        DWORD id;
    } entries[] = {{u"ZTR", EVENTLOG_SUCCESS, 1},
                   {u"Other", EVENTLOG_WARNING_TYPE, 2},
                   {u"ZTR", EVENTLOG_WARNING_TYPE, 2},
                   {u"ZTR", EVENTLOG_AUDIT_FAILURE, 3}};
    for (const Entry& e : entries) {
        HANDLE h = RegisterEventSourceW(u"", e.source);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(ReportEventW(h, e.type, 0, e.id, nullptr, 0, 0, nullptr, nullptr));
        ASSERT_TRUE(DeregisterEventSource(h));
    }
    auto ids = [](const ev::Filter& f) {
        std::vector<DWORD> out;
        for (const auto& r : ev::Read(f)) out.push_back(r.eventId);
        return out;
    };
    ev::Filter bySource;
    bySource.source = u"ztr";
    EXPECT_EQ(ids(bySource), (std::vector<DWORD>{1, 2, 3}));
    ev::Filter byId;
    byId.eventId = 2;
    EXPECT_EQ(ev::Read(byId).size(), 2u);
    ev::Filter byType;
    byType.type = EVENTLOG_WARNING_TYPE;
    byType.source = u"ZTR";
    EXPECT_EQ(ids(byType), std::vector<DWORD>{2});
    auto all = ev::Read();
    ASSERT_EQ(all.size(), 4u);
    ev::Filter tail;
    tail.afterRecord = all[1].recordNumber;
    tail.limit = 1;
    EXPECT_EQ(ids(tail), std::vector<DWORD>{2});
    EXPECT_EQ(ev::Read(tail)[0].source, u"ZTR");
}

// The log keeps to its maximum size: the oldest entries make room, the newest are
// all there, and record numbers go on. Texts a client reports are bounded too.
TEST(EventLog, KeepsToItsMaximumSizeByOverwritingTheOldest) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ev::kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD max = 1000;  // below the minimum: counts as 64 KB
    ASSERT_EQ(RegSetValueExW(key, u"MaxSize", 0, REG_DWORD, reinterpret_cast<BYTE*>(&max), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
    HANDLE src = RegisterEventSourceW(nullptr, u"ZTR");
    ASSERT_NE(src, nullptr);
    const std::u16string text(1000, u'x');  // a record of 1,000 + 4 + 1 + 64 bytes
    for (DWORD i = 0; i < 300; ++i) {
        std::u16string n = platform::ToUtf16(std::to_string(i));
        LPCWSTR strings[] = {text.c_str(), n.c_str()};
        ASSERT_TRUE(ReportEventW(src, EVENTLOG_WARNING_TYPE, 0, 0x80000000 | i, nullptr, 2, 0,
                                 strings, nullptr))
            << i;
    }
    auto all = ev::Read();
    ASSERT_FALSE(all.empty());
    std::size_t bytes = 0;
    for (const auto& r : all) bytes += 3 + r.strings[0].size() + r.strings[1].size() + 2 + 64;
    EXPECT_LE(bytes, std::size_t(ev::kMinMaxSize));
    EXPECT_GT(bytes, std::size_t(ev::kMinMaxSize) - 1200);  // only as many as needed went
    // What is left is the newest run, without gaps.
    EXPECT_EQ(all.back().eventId, 0x80000000u | 299);
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_EQ(all[i].eventId, all[i - 1].eventId + 1);
        EXPECT_GT(all[i].recordNumber, all[i - 1].recordNumber);
    }

    // An insertion string over the platform's limit, and a record the log cannot hold.
    const std::u16string huge(31840, u'y');
    LPCWSTR one[] = {huge.c_str()};
    EXPECT_FALSE(ReportEventW(src, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
    EXPECT_EQ(GetLastError(), 1734u);
    std::vector<BYTE> data(70000, 1);
    EXPECT_FALSE(ReportEventW(src, EVENTLOG_ERROR_TYPE, 0, 2, nullptr, 0, DWORD(data.size()),
                              nullptr, data.data()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ev::Read().back().eventId, 0x80000000u | 299);
    DeregisterEventSource(src);
}

TEST(EventLog, RefusesBadHandlesSourcesAndServers) {
    LPCWSTR one[] = {u"x"};
    SetLastError(0);
    EXPECT_FALSE(ReportEventW(nullptr, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_EQ(RegisterEventSourceW(nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegisterEventSourceW(u"\\\\SOMEWHERE-ELSE", u"ZTR"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);

    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(name, &size));
    std::u16string local = u"\\\\" + std::u16string(name, size);
    HANDLE h = RegisterEventSourceW(local.c_str(), u"ZTR");
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(DeregisterEventSource(h));
    EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
    EXPECT_FALSE(DeregisterEventSource(h));
    EXPECT_TRUE(ev::Read().empty());
}

TEST(DebugOutput, GoesToTheCaptureSinkOrTheRootLog) {
    std::vector<std::string> seen;
    platform::debugout::SetCapture([&](std::string_view t) { seen.emplace_back(t); });
    OutputDebugStringW(u"Журнал: старт");
    OutputDebugStringW(u"\n");
    OutputDebugStringA("plain");
    OutputDebugStringW(nullptr);
    auto previous = platform::debugout::SetCapture(nullptr);
    EXPECT_TRUE(previous);
    EXPECT_EQ(seen, (std::vector<std::string>{"Журнал: старт", "\n", "plain"}));

    unsetenv("TVG_DEBUG_STDERR");
    OutputDebugStringW(u"first\n");
    OutputDebugStringA("second\n");
    EXPECT_EQ(platform::testing::ReadFile(platform::testing::TestRoot() + "/debug.log"),
              "first\nsecond\n");
    EXPECT_EQ(seen.size(), 3u);
}

TEST(ComputerName, ComesFromTheRegistryOrTheHostName) {
    const char16_t* key = u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
    WCHAR name[64];
    DWORD size = 64;
    ASSERT_TRUE(GetComputerNameW(name, &size));
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string label = std::string(host).substr(0, std::string(host).find('.'));
    std::u16string expected = platform::AsciiUpper(platform::ToUtf16(label)).substr(0, 15);
    EXPECT_EQ(std::u16string(name, size), expected);

    struct Case {
        const char16_t* configured;
        const char16_t* expected;
    } cases[] = {{u"MAILGATE", u"MAILGATE"}, {u"A-VERY-LONG-SERVER-NAME", u"A-VERY-LONG-SER"}};
    for (const Case& c : cases) {
        ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, key, u"ComputerName", c.configured),
                  ERROR_SUCCESS);
        size = 64;
        ASSERT_TRUE(GetComputerNameW(name, &size));
        EXPECT_EQ(std::u16string(name, size), c.expected);
        size = 64;
        ASSERT_TRUE(GetComputerNameExW(ComputerNameNetBIOS, name, &size));
        EXPECT_EQ(std::u16string(name, size), c.expected);
    }
}

TEST(ComputerName, TooSmallBuffersReportTheSizeNeeded) {
    ASSERT_EQ(
        platform::reg::SetString(HKEY_LOCAL_MACHINE,
                                 u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                                 u"ComputerName", u"MAILGATE"),
        ERROR_SUCCESS);
    WCHAR name[16];
    DWORD size = 8;  // "MAILGATE" needs 9 with its terminator
    EXPECT_FALSE(GetComputerNameW(name, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 9u);
    size = 9;
    EXPECT_TRUE(GetComputerNameW(name, &size));
    EXPECT_EQ(size, 8u);

    size = 0;
    EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsFullyQualified, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    std::vector<WCHAR> fq(size);
    DWORD needed = size;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsFullyQualified, fq.data(), &size));
    EXPECT_EQ(size + 1, needed);
    EXPECT_FALSE(GetComputerNameExW(ComputerNameMax, name, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
