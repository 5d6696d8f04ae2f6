// Error texts: the error-text library and the system table through
// InfFormatResultTMessage, the composed warning text, and file times as texts.
#include "console/errortext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/consoleres.h"
#include "console/sysmessage.h"
#include "platform/debugout.h"
#include "platform/text.h"
#include "platform/wintime.h"

namespace {

using namespace console;

class ErrorText : public ::testing::Test {
protected:
    void SetUp() override { ForgetErrorTextLibraryForTesting(); }
    void TearDown() override { ForgetErrorTextLibraryForTesting(); }
    // The console's folder, where the build puts the error-text library.
    std::u16string Folder() { return GetModuleDirectory().str(); }
};

TEST_F(ErrorText, LibraryTextIsTrimmedAndTheUntrimmedCountReturned) {
    char16_t buffer[256];
    const std::u16string folder = Folder();
    struct Case {
        DWORD id;
        const char16_t* text;
        DWORD produced;
    } cases[] = {
        // ".\r\n" goes: the line break, then one full stop.
        {0x810A0001, u"Сервер не отвечает", 21},
        // No line break and no full stop: the text stays whole.
        {0x810A0040, u"Операция отменена пользователем", 31},
        // A code without facility bits comes from the system's table.
        {5, u"Доступ запрещен", 18},
        {DWORD(E_NOTIMPL), u"Не реализовано", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(InfFormatResultTMessage(c.id, buffer, 256, folder.c_str()), c.produced);
        EXPECT_EQ(std::u16string(buffer), c.text);
    }
    // A code the library does not hold: nothing.
    EXPECT_EQ(InfFormatResultTMessage(0x810A7777, buffer, 256, folder.c_str()), 0u);
    EXPECT_EQ(buffer[0], 0);
}

TEST_F(ErrorText, TooLongFolderLoadsNothing) {
    std::vector<std::string> debug;
    auto previous =
        platform::debugout::SetCapture([&](std::string_view text) { debug.emplace_back(text); });
    std::u16string folder(250, u'a');
    char16_t buffer[64] = u"left over";
    SetLastError(0);
    EXPECT_EQ(InfFormatResultTMessage(0x810A0001, buffer, 64, folder.c_str()), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(buffer[0], 0);
    platform::debugout::SetCapture(previous);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0], "InfFormatResultTMessage() - failed to load ErrLex.dll\n");
    // The folder alone decides: 249 characters fit (249 + 10 + 1 = 260), though
    // that folder holds no library either.
    folder.resize(249);
    EXPECT_EQ(InfFormatResultTMessage(0x810A0001, buffer, 64, folder.c_str()), 0u);
    // Once loaded from a real folder the library is kept, whatever folder comes next.
    EXPECT_GT(InfFormatResultTMessage(0x810A0001, buffer, 64, Folder().c_str()), 0u);
    EXPECT_GT(InfFormatResultTMessage(0x810A0001, buffer, 64, std::u16string(250, u'a').c_str()),
              0u);
}

TEST_F(ErrorText, ComposedWarningText) {
    const std::u16string lead = u"Не удается  выполнить операцию:\n";
    struct Case {
        HRESULT hr;
        const char16_t* description;
        const char16_t* expected;
    } cases[] = {
        {HRESULT(0x810A0004), u"", u"Раздел конфигурации не найден"},
        // Facility 0x10A without a library text falls back to the standard message.
        {HRESULT(0x810A7777), u"", u"Unknown error 0x810A7777"},
        {kNoConnection, u"", u"Отсутствует соединение с сервером."},
        {E_FAIL, u"", u"Неопознанная ошибка"},
        {HRESULT_FROM_WIN32(5), u" (сервер)", u"Доступ запрещен. (сервер)"},
        {HRESULT(0x80040205), u"", u"IDispatch error #5"},
        {HRESULT(0x80991234), u"", u"Unknown error 0x80991234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hr);
        EXPECT_EQ(ComposeErrorText(lead, ComError(c.hr, c.description)), lead + c.expected);
    }
    EXPECT_EQ(ComposeErrorText(IDS_OPERATION_FAILED, ComError(kNoConnection)),
              lead + u"Отсутствует соединение с сервером.");
}

TEST_F(ErrorText, ThrownErrorCarriesTheThreadsDescription) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(u"подробности"));
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    SetErrorInfo(0, info);
    info->Release();
    create->Release();
    try {
        ThrowIfFailed(E_ACCESSDENIED);
        FAIL() << "no throw";
    } catch (const ComError& e) {
        EXPECT_EQ(e.Error(), E_ACCESSDENIED);
        EXPECT_EQ(e.Description(), u"подробности");
    }
    EXPECT_EQ(ThrowIfFailed(S_FALSE), S_FALSE);
}

TEST_F(ErrorText, FileTimeAsLocalDateAndTime) {
    EXPECT_EQ(FormatFileTime(FILETIME{0, 0}).view(), u"недоступно");
    SYSTEMTIME st{2026, 3, 4, 5, 14, 7, 9, 0};
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    char16_t date[64], clock[64];
    ASSERT_GT(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, date, 64), 0);
    ASSERT_GT(GetTimeFormatW(LOCALE_USER_DEFAULT, LOCALE_NOUSEROVERRIDE, &st, nullptr, clock, 64),
              0);
    // The value is taken as it is, without a time-zone conversion.
    EXPECT_EQ(FormatFileTime(ft).str(), std::u16string(date) + u" " + clock);
    EXPECT_NE(FormatFileTime(ft).str().find(u"14:07:09"), std::u16string::npos);
    // A time beyond what the calendar conversion takes.
    EXPECT_EQ(FormatFileTime(FILETIME{0xFFFFFFFF, 0xFFFFFFFF}).view(), u"недоступно");
    // The installation's "no date" of bases never updated, and a real time a minute on.
    SYSTEMTIME never{1970, 1, 4, 1, 0, 0, 0, 0};
    ASSERT_TRUE(SystemTimeToFileTime(&never, &ft));
    EXPECT_EQ(FormatFileTime(ft).view(), u"недоступно");
    never.wMinute = 1;
    ASSERT_TRUE(SystemTimeToFileTime(&never, &ft));
    EXPECT_NE(FormatFileTime(ft).str().find(u":01:00"), std::u16string::npos);
}

// Message tables as a damaged file may hold them: nothing is read beyond the bytes.
TEST(MessageTable, DamagedTablesYieldNoText) {
    auto put32 = [](std::vector<unsigned char>& b, DWORD v) {
        for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
    };
    // One block {5, 6} with two entries "a" and "bc".
    std::vector<unsigned char> good;
    put32(good, 1);
    put32(good, 5);
    put32(good, 6);
    put32(good, 16);
    for (const char16_t* t : {u"a", u"bc"}) {
        std::u16string s(t);
        std::size_t bytes = (4 + 2 * (s.size() + 1) + 3) & ~std::size_t(3);
        good.push_back(bytes & 0xFF);
        good.push_back(0);
        good.push_back(1);
        good.push_back(0);
        std::size_t at = good.size();
        for (char16_t c : s) good.push_back(c & 0xFF), good.push_back(0);
        while (good.size() < at + bytes - 4) good.push_back(0);
    }
    EXPECT_EQ(FindInMessageTable(good.data(), good.size(), 6), u"bc");
    EXPECT_EQ(FindInMessageTable(good.data(), good.size(), 5), u"a");
    EXPECT_FALSE(FindInMessageTable(good.data(), good.size(), 7));
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        std::vector<unsigned char> part(good.begin(), good.begin() + long(cut));
        EXPECT_FALSE(FindInMessageTable(part.data(), part.size(), 6)) << cut;
    }
    auto bad = good;
    bad[0] = 0xFF;  // more blocks than the bytes hold
    EXPECT_FALSE(FindInMessageTable(bad.data(), bad.size(), 5));
    bad = good;
    bad[12] = 0xF0;  // entries beyond the end
    EXPECT_FALSE(FindInMessageTable(bad.data(), bad.size(), 5));
    bad = good;
    bad[16] = 2;  // an entry shorter than its own header
    EXPECT_FALSE(FindInMessageTable(bad.data(), bad.size(), 6));
}

}  // namespace
