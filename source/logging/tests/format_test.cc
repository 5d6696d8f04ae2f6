// The log line format: columns, categories, the source column, arguments with and
// without templates, argument conversions and the line limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log/log.h"
#include "logging/logformat.h"
#include "platform/guid.h"
#include "platform/wintime.h"

namespace {

// The tests fill an event record and compare the formatted line, or the part after its fixed
// columns, with the expected text. The fixture keeps one formatter, one argument block and one
// fixed time; its Format helper joins them into a record, runs the formatter and copies the line
// out. SetRaw writes type codes and bytes straight into an argument, which is how the less usual
// types are reached. The last test leaves the formatter out and converts single arguments
// directly.
FILETIME At(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

// Copies the bytes of v as they are, so v must fit the value field. For a string type that means
// the pointer and not the characters: the text has to outlive the argument.
template <class T>
void SetRaw(Log::EventArg& a, DWORD type, const T& v) {
    a.Clear();
    std::memcpy(a.value, &v, sizeof v);
    a.dwType = type;
}

// Text of 25 characters or more gets only the TAB. The category name used below has 18 characters,
// so seven spaces are added.
std::u16string Padded(std::u16string s) {
    while (s.size() < 25) s += u' ';
    return s + u'\t';
}

class FormatTest : public ::testing::Test {
protected:
    Log::Formatter formatter{Log::GetCategoryNameProvider()};
    Log::EventArgs args;
    // Shows in a line as 05:03:2024, TAB, 07:08:09, TAB: 20 characters, the offset the tests use
    // to skip these columns.
    FILETIME time = At(2024, 3, 5, 7, 8, 9);

    std::u16string Format(DWORD id, DWORD formatType, const WCHAR* const* descriptor = nullptr,
                          Log::EventReportingContext ctx = {nullptr, 0, nullptr}) {
        Log::EventRecord r{id, time, descriptor, &args, ctx};
        const WCHAR* line = formatter.FormatLogRecord(&r, formatType);
        // Formatting can store a source text in the record's context. The record is a local copy,
        // so the text is freed here; a null one is allowed.
        SysFreeString(r.context.text);
        // A missing line becomes visible text, so the comparison fails with a message instead of
        // building a string from null.
        return line ? std::u16string(line) : u"<null>";
    }
};

// The ids carry the category in bits 20 to 27: 0x4C810001 gives 0xC8, which is 200, and 0x40100001
// gives 1. The 0x counts toward the minimum width of eight, so 0x12 is shown as 0x000012.
TEST_F(FormatTest, ColumnsForNamedAndUnnamedCategories) {
    struct Case {
        DWORD id;
        std::u16string categoryColumns;
    } cases[] = {
        // Category 200 has a name: padded to 25, then the id as %#08x.
        {0x4C810001, Padded(u"Проверка хранилища") + u"0x4c810001\t"},
        // No name: the number in decimal; %#08x keeps at least eight characters.
        {0x40100001, u"1\t0x40100001\t"},
        {0x00000012, u"0\t0x000012\t"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Format(c.id, 0), u"05:03:2024\t07:08:09\t" + c.categoryColumns)
            << std::hex << c.id;
    }
}

TEST_F(FormatTest, EventLogFormatStartsWithTheSourceColumn) {
    args.dwCount = 1;
    args.args[0].SetOwnedString(u"x");
    Log::EventReportingContext ctx{"C:\\src\\scan\\virscan25.cpp", 236, nullptr};
    // Only the file name after the last separator is kept, with the line number in parentheses.
    // With its blanks this text has 21 characters, so four spaces fill the column.
    EXPECT_EQ(Format(0xCC811017, 1, nullptr, ctx), Padded(u" virscan25.cpp (236) ") + u"<x>");
    // Format type 4 has no date either; other types keep the columns.
    EXPECT_EQ(Format(0xCC811017, 4), u"<x>");
    EXPECT_EQ(Format(0xCC811017, 2).substr(0, 20), u"05:03:2024\t07:08:09\t");
}

TEST_F(FormatTest, SourceTextIsMadeOnceAndKept) {
    Log::EventReportingContext ctx{"/build/src/objscan.cpp", 7, nullptr};
    BSTR made = formatter.FormatSourceText(&ctx);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(std::u16string(made), u" objscan.cpp (7) ");
    // The text is stored in the context, and the second call returns that same pointer. The
    // context's owner therefore frees it once.
    EXPECT_EQ(formatter.FormatSourceText(&ctx), made);
    SysFreeString(ctx.text);
    Log::EventReportingContext none{nullptr, 0, nullptr};
    EXPECT_EQ(formatter.FormatSourceText(&none), nullptr);
}

TEST_F(FormatTest, ArgumentsWithoutTemplate) {
    args.dwCount = 3;
    args.args[0].SetOwnedString(u"a");
    // A null string pointer is still an argument and must leave a visible mark in the line.
    SetRaw(args.args[1], 5, static_cast<const WCHAR*>(nullptr));
    args.args[2].SetInt(-3);
    // With no source file in the context, format type 1 has no columns at all and the line is just
    // the arguments.
    EXPECT_EQ(Format(0x40100001, 1), u"<a><empty param><-3>");
    // The slots still hold their values; the count alone decides what is printed.
    args.dwCount = 0;
    EXPECT_EQ(Format(0x40100001, 1), u"");
}

TEST_F(FormatTest, MoreArgumentsThanTheBlockHoldsAreCut) {
    for (int i = 0; i < 10; ++i) args.args[i].SetInt(i);
    // The block has ten slots, so the formatter must stop at ten rather than trust the count and
    // read past the end.
    args.dwCount = 12;
    EXPECT_EQ(Format(0x40100001, 1), u"<0><1><2><3><4><5><6><7><8><9>");
}

TEST_F(FormatTest, TemplatePlaceholdersMatchArgumentNamePrefixes) {
    // Format type 0 takes its template from slot 8. Other types use slot 10 plus the number of the
    // bit: type 1 is bit 0 and slot 10, type 64 is bit 6 and slot 16. The argument names start at
    // slot 20.
    const WCHAR* descriptor[30] = {};
    descriptor[8] = u"Файл %FILE: %Status, %% end %unknown.";
    descriptor[10] = u"bit0 %filename";
    descriptor[16] = u"debug %STATUS";
    descriptor[20] = u"FILENAME";
    descriptor[21] = u"status";
    args.dwCount = 2;
    args.args[0].SetOwnedString(u"x.exe");
    args.args[1].SetOwnedString(u"ok");
    // Matching ignores case and accepts a prefix, so %FILE finds FILENAME. A double percent sign
    // and an unknown name both vanish, which leaves two blanks before "end" and one before the
    // full stop. The 13 skipped characters are "1", TAB, the ten-character id and TAB.
    EXPECT_EQ(Format(0x40100001, 0, descriptor).substr(20 + 13), u"Файл x.exe: ok,  end .");
    EXPECT_EQ(Format(0x40100001, 1, descriptor), u"bit0 x.exe");
    EXPECT_EQ(Format(0x40100001, 64, descriptor).substr(20 + 13), u"debug ok");
    // A format type beyond the ten template slots has no template.
    EXPECT_EQ(Format(0x40100001, 0x80000000u, descriptor).substr(20 + 13), u"<x.exe><ok>");
}

// An argument that carries a line end or a TAB (an attachment name from a mail)
// must not start a forged line or column of its own; other characters stay.
TEST_F(FormatTest, ControlCharactersInArgumentsCannotForgeLines) {
    const WCHAR* descriptor[30] = {};
    descriptor[10] = u"file %name\tdone";
    descriptor[20] = u"name";
    struct Case {
        const char16_t* arg;
        const char16_t* shown;
    } cases[] = {
        {u"a.exe\r\n17:12:2026\t06:01:00\tFORGED", u"a.exe??17:12:2026?06:01:00?FORGED"},
        {u"bell\a esc\x1B del\x7F c1\x85", u"bell? esc? del? c1?"},
        {u"Отчёт «1».doc", u"Отчёт «1».doc"},
    };
    // Each control character becomes one question mark, so CR and LF give two. Both paths by which
    // an argument enters a line are checked: the brackets and the template.
    for (const Case& c : cases) {
        args.dwCount = 1;
        args.args[0].SetOwnedString(c.arg);
        EXPECT_EQ(Format(0x40100001, 1), u"<" + std::u16string(c.shown) + u">");
        // The template's own TAB is the system's text and stays.
        EXPECT_EQ(Format(0x40100001, 1, descriptor),
                  u"file " + std::u16string(c.shown) + u"\tdone");
    }
}

TEST_F(FormatTest, LongLinesAreCutAtTheLimit) {
    // Has to be longer than the line limit, or nothing would be cut.
    std::u16string huge(20000, u'z');
    args.dwCount = 1;
    args.args[0].SetOwnedString(huge.c_str());
    std::u16string line = Format(0x40100001, 0);
    // The helper copies up to the terminating null, so this also shows that the cut line is
    // terminated exactly at the limit.
    EXPECT_EQ(line.size(), logclient::kMaxLineChars);
    EXPECT_EQ(formatter.length, logclient::kMaxLineChars);
}

TEST_F(FormatTest, WithoutProviderOnlyTheRawFormatWorks) {
    Log::Formatter bare(nullptr);
    // The argument block is null here too, which a record may have: the line then ends after the
    // id column.
    Log::EventRecord r{0x40100001, time, nullptr, nullptr, {nullptr, 0, nullptr}};
    EXPECT_EQ(bare.FormatLogRecord(&r, 2), nullptr);
    ASSERT_NE(bare.FormatLogRecord(&r, 0), nullptr);
    EXPECT_EQ(std::u16string(bare.output), u"05:03:2024\t07:08:09\t1\t0x40100001\t");
    EXPECT_EQ(formatter.FormatLogRecord(nullptr, 0), nullptr);
}

TEST(ArgumentText, ConversionsByType) {
    FILETIME ft = At(2023, 12, 31, 23, 5, 6);
    SYSTEMTIME st{};
    FileTimeToSystemTime(&ft, &st);
    // The expected date comes from the same platform call with the system locale, so the test does
    // not depend on that locale's short date form.
    std::u16string date = platform::FormatDate(LOCALE_SYSTEM_DEFAULT, DATE_SHORTDATE, st, nullptr);
    GUID g = platform::MakeGuid("8f651ff5-98b7-47a1-869a-810e968c48ec");
    const WCHAR* text = u"текст";

    Log::EventArgs a;
    SetRaw(a.args[0], 1, std::int32_t(-5));
    // Larger than a signed 32-bit integer can hold, so it would come out negative if type 2 were
    // read as signed.
    SetRaw(a.args[1], 2, std::uint32_t(4000000000u));
    SetRaw(a.args[2], 3, std::int32_t(7));
    SetRaw(a.args[3], 4, std::uint32_t(8));
    SetRaw(a.args[4], 6, text);
    SetRaw(a.args[5], 9, ft);
    SetRaw(a.args[6], 10, g);
    // Unknown type codes, here 0 and 42, give an explanatory text rather than null.
    SetRaw(a.args[7], 0, std::int32_t(0));
    SetRaw(a.args[8], 42, std::int32_t(0));
    // A null string has no text to give. It is checked after the loop, which covers only the nine
    // arguments that have an expected text.
    SetRaw(a.args[9], 8, static_cast<const WCHAR*>(nullptr));
    const std::u16string expected[] = {u"-5",
                                       u"4000000000",
                                       u"7",
                                       u"8",
                                       u"текст",
                                       date + u" 23:05:06",
                                       u"{8F651FF5-98B7-47A1-869A-810E968C48EC}",
                                       u"Log::EvtArgBadCast - unknown type",
                                       u"Log::EvtArgBadCast - unknown type"};
    for (int i = 0; i < 9; ++i) {
        BSTR t = logclient::ArgumentText(a.args[i]);
        ASSERT_NE(t, nullptr) << i;
        EXPECT_EQ(std::u16string(t), expected[i]) << i;
        // The converted text is kept with the argument, so a second call returns the same pointer
        // and the test does not free it.
        EXPECT_EQ(logclient::ArgumentText(a.args[i]), t) << "made once";
    }
    EXPECT_EQ(logclient::ArgumentText(a.args[9]), nullptr);
}

}  // namespace
