// Tests of the formatting rules for wide and narrow format strings.
#include "platform/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using platform::FormatA;
using platform::FormatW;

// In a wide format %s, %ls and %ws take wide text, while %S and %hs take narrow text that is
// decoded from the ANSI page.
TEST(FormatW, WideFormatRules) {
    const char16_t* wide = u"Сервер";
    const char* narrow = "\xD1\xE5\xF0\xE2\xE5\xF0";  // "Сервер" in the ANSI page
    // Some rows need working out. %hd keeps the low 16 bits, 70000 - 65536 = 4464, and %hhu the
    // low 8, 300 - 256 = 44. The width of %#08x includes the prefix, so 1 gives 0x and six digits.
    // A precision of zero prints nothing for the value 0, and an unknown conversion such as %y
    // loses its percent sign but keeps its letter.
    struct Case {
        std::u16string got;
        const char16_t* expect;
    } cases[] = {
        {FormatW(u"%s", wide), u"Сервер"},
        {FormatW(u"%ls|%ws", wide, wide), u"Сервер|Сервер"},
        {FormatW(u"%S", narrow), u"Сервер"},
        {FormatW(u"%hs", narrow), u"Сервер"},
        {FormatW(u"[%-8s]", u"ab"), u"[ab      ]"},
        {FormatW(u"[%8s]", u"ab"), u"[      ab]"},
        {FormatW(u"[%.2s]", u"abcdef"), u"[ab]"},
        {FormatW(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
        {FormatW(u"%c%C", int(u'Ж'), int('z')), u"Жz"},
        {FormatW(u"%d %i %u", -5, 7, 4294967295u), u"-5 7 4294967295"},
        {FormatW(u"%ld %lu", LONG(-2147483647 - 1), ULONG(4000000000u)), u"-2147483648 4000000000"},
        {FormatW(u"%I64d %I64u", LONGLONG(-9000000000LL), ULONGLONG(18000000000000000000ull)),
         u"-9000000000 18000000000000000000"},
        {FormatW(u"%lld %llx", -1LL, 0xABCDEF0123ull), u"-1 abcdef0123"},
        {FormatW(u"%x %X %08X", 0xbeefu, 0xbeefu, 0x1Fu), u"beef BEEF 0000001F"},
        {FormatW(u"%#x %#08x", 255u, 1u), u"0xff 0x000001"},
        {FormatW(u"%02u/%02u/%04u %02u:%02u:%02u:%03u:%04u", 14u, 12u, 2026u, 23u, 40u, 12u, 345u,
                 6789u),
         u"14/12/2026 23:40:12:345:6789"},
        {FormatW(u"%02d.%02d.%02d %02d-%02d-%02d", 5, 3, 26, 7, 4, 9), u"05.03.26 07-04-09"},
        {FormatW(u"%+d % d %05d %-5d|", 3, 3, -42, 7), u"+3  3 -0042 7    |"},
        {FormatW(u"%.3d %.0d|", 7, 0), u"007 |"},
        {FormatW(u"%*d|%-*d|", 4, 1, 3, 2), u"   1|2  |"},
        {FormatW(u"%hd %hu %hhu", 70000, 70000, 300), u"4464 4464 44"},
        {FormatW(u"%o %#o", 8u, 8u), u"10 010"},
        {FormatW(u"%zu %Iu", std::size_t(123), std::size_t(456)), u"123 456"},
        {FormatW(u"%.2f %e %g %G", 3.14159, 1500.0, 0.0001, 1e20),
         u"3.14 1.500000e+03 0.0001 1E+20"},
        {FormatW(u"%8.3f|%-8.1f|%08.2f", -1.5, 2.25, 3.0), u"  -1.500|2.2     |00003.00"},
        {FormatW(u"100%% %y"), u"100% %y"},
        {FormatW(u"%-25s\t%#08x\t", u"Config", 0x0D010001u),
         u"Config                   \t0xd010001\t"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expect);
}

// In a narrow format the plain forms swap: %s takes narrow text and %S wide text. The prefixed %ls
// and %hs mean the same in both kinds of format.
TEST(FormatA, NarrowFormatFlipsTheStringRules) {
    EXPECT_EQ(FormatA("%s|%S|%ls|%hs", "a", u"Ж", u"b", "c"), "a|\xC6|b|c");
    EXPECT_EQ(FormatA(" %s%s (%d) ", "file", ".cc", 12), " file.cc (12) ");
    EXPECT_EQ(FormatA("%S", u"日"), "?");  // not in the ANSI page
    EXPECT_EQ(FormatA("%c%C", 'x', int(u'Ж')), "x\xC6");
}

TEST(FormatW, PercentNWritesNothing) {
    int target = 1234;
    // %n still uses up its argument. If it did not, %d would take the pointer and the 5 would not
    // be printed.
    EXPECT_EQ(FormatW(u"ab%ncd%d", &target, 5), u"abcd5");
    EXPECT_EQ(target, 1234);
}

TEST(FormatBuffers, TruncationFollowsEachForm) {
    WCHAR buf[8];
    // _snwprintf: exact fit has no NUL, overflow gives -1 and a full unterminated buffer.
    std::fill(std::begin(buf), std::end(buf), u'#');
    // The "#" left in buf[4] proves that nothing is written past the count of 4, not even a NUL.
    EXPECT_EQ(_snwprintf(buf, 4, u"%s", u"abcd"), 4);
    EXPECT_EQ(std::u16string(buf, 5), u"abcd#");
    EXPECT_EQ(_snwprintf(buf, 4, u"%s", u"abcdef"), -1);
    EXPECT_EQ(std::u16string(buf, 5), u"abcd#");
    // Two characters leave room within the count, so this time a NUL is written and the buffer can
    // be read as a C string.
    EXPECT_EQ(_snwprintf(buf, 8, u"%d", 42), 2);
    EXPECT_EQ(std::u16string(buf), u"42");

    // swprintf_s: must fit with its NUL, else the buffer becomes empty.
    EXPECT_EQ(swprintf_s(buf, 8, u"%s", u"abcdefg"), 7);
    EXPECT_EQ(std::u16string(buf), u"abcdefg");
    // Eight characters and the NUL need nine units, one more than the buffer has; the seven above
    // fill it exactly.
    EXPECT_EQ(swprintf_s(buf, 8, u"%s", u"abcdefgh"), -1);
    EXPECT_EQ(buf[0], u'\0');

    // The conforming form cuts and terminates.
    EXPECT_EQ(swprintf(buf, 4, u"%s", u"abcdef"), -1);
    // The count of 4 includes the NUL here, so three characters remain, where _snwprintf kept
    // four.
    EXPECT_EQ(std::u16string(buf), u"abc");

    char nbuf[4];
    EXPECT_EQ(_snprintf(nbuf, 4, "%d", 12345), -1);
    // The length is passed because nbuf has no NUL after an overflow.
    EXPECT_EQ(std::string(nbuf, 4), "1234");

    // wsprintfW stops at the platform's 1024-character limit.
    std::u16string longText(2000, u'x');
    // The buffer is larger than the limit, so it is the limit and not the room that stops the
    // output.
    std::u16string big(2000, u'\0');
    EXPECT_EQ(wsprintfW(big.data(), u"%s", longText.c_str()), kWsprintfLimit - 1);
    EXPECT_EQ(big[kWsprintfLimit - 1], u'\0');
    // Eight units for "Удалить ", one quote, five letters, another quote and the question mark
    // make 16.
    EXPECT_EQ(wsprintfW(big.data(), u"Удалить '%ls'?", u"отчёт"), 16);
    // Reading through c_str() stops at the new NUL; the x characters of the earlier call still
    // follow it.
    EXPECT_EQ(std::u16string(big.c_str()), u"Удалить 'отчёт'?");
}

}  // namespace
