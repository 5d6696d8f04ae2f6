// The configuration import's reading of the old document's values: numbers, times of
// day, GUIDs, line breaks, the install folders and the re-rooting of report folders.
#include "importvalues.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/text.h"

namespace {

using namespace cfgimport;

// Blanks and a sign may lead, digits count up to the first other character, and text without
// digits reads as 0 with success. Only a value outside the 32-bit range fails, from 2147483648
// upwards and from -2147483649 downwards.
TEST(ImportValues, Numbers) {
    struct Case {
        const char16_t* text;
        HRESULT hr;
        LONG value;
    } cases[] = {
        {u"42", S_OK, 42},
        {u"  -7", S_OK, -7},
        {u"+3", S_OK, 3},
        {u"\t12abc", S_OK, 12},
        {u"abc", S_OK, 0},
        {u"", S_OK, 0},
        {u"-", S_OK, 0},
        {u"2147483647", S_OK, INT32_MAX},
        {u"-2147483648", S_OK, INT32_MIN},
        {u"2147483648", kNumberOverflow, 0},
        {u"99999999999999999999", kNumberOverflow, 0},
        {u"-2147483649", kNumberOverflow, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.text));
        // No case expects this value, so a read that reports success without storing a result is
        // noticed.
        LONG v = -12345;
        EXPECT_EQ(ReadNumber(c.text, &v), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(v, c.value);
        }
    }
}

// Ticks are 100-nanosecond units since midnight: 12:15 is 735 minutes or 44100 seconds, hence
// 441000000000. Hour and minute are both required, and blanks before either are accepted.
TEST(ImportValues, TimesOfDay) {
    struct Case {
        const char16_t* text;
        HRESULT hr;
        std::int64_t ticks;
    } cases[] = {
        {u"12:15", S_OK, 441000000000LL},
        {u"07:05", S_OK, 255000000000LL},
        {u" 7: 5", S_OK, 255000000000LL},
        {u"0:0", S_OK, 0},
        {u"7", E_FAIL, 0},
        {u"7:", E_FAIL, 0},
        {u":30", E_FAIL, 0},
        {u"", E_FAIL, 0},
        {u"a:b", E_FAIL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.text));
        FILETIME t{};
        EXPECT_EQ(ReadTimeOfDay(c.text, &t), c.hr);
        if (c.hr == S_OK) {
            // The high half is widened before the shift, as the larger results do not fit in 32
            // bits.
            EXPECT_EQ(std::int64_t((std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime),
                      c.ticks);
        }
    }
}

// Braces and letter case make no difference to the value read.
TEST(ImportValues, GuidsInBothForms) {
    GUID a{}, b{};
    ASSERT_EQ(ReadGuid(u"{3F0A6C2E-5B1D-4E7A-9C84-2D6B1F0E9A51}", &a), S_OK);
    ASSERT_EQ(ReadGuid(u"3f0a6c2e-5b1d-4e7a-9c84-2d6b1f0e9a51", &b), S_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ReadGuid(u"not a guid", &a), E_INVALIDARG);
    EXPECT_EQ(ReadGuid(u"", &a), E_INVALIDARG);
}

// A carriage return is added only to a line feed that lacks one, so a second pass changes nothing.
// A lone carriage return is kept.
TEST(ImportValues, LineBreaks) {
    EXPECT_EQ(NormalizeLineBreaks(u"a\nb"), u"a\r\nb");
    EXPECT_EQ(NormalizeLineBreaks(u"a\r\nb"), u"a\r\nb");
    EXPECT_EQ(NormalizeLineBreaks(u"\n\n"), u"\r\n\r\n");
    EXPECT_EQ(NormalizeLineBreaks(u"a\rb"), u"a\rb");
    EXPECT_EQ(NormalizeLineBreaks(u""), u"");
}

// The backslash of a bare drive stays, because C: without it means the current folder on that
// drive.
TEST(ImportValues, InstallFoldersTrimmed) {
    EXPECT_EQ(TrimInstallPath(u"  C:\\Old\\  "), u"C:\\Old");
    EXPECT_EQ(TrimInstallPath(u"C:\\Old"), u"C:\\Old");
    EXPECT_EQ(TrimInstallPath(u"C:\\"), u"C:\\");
    EXPECT_EQ(TrimInstallPath(u"   "), u"");
}

// The old root must match whole folder names, ignoring case. Roots that end in a backslash are
// included to show that the separator is neither lost nor doubled.
TEST(ImportValues, ReportFoldersReRooted) {
    struct Case {
        const char16_t *path, *oldRoot, *newRoot, *out;
    } cases[] = {
        {u"C:\\old\\reports", u"C:\\Old", u"D:\\New", u"D:\\New\\reports"},
        {u"C:\\old\\reports", u"C:\\Old", u"D:\\N", u"D:\\N\\reports"},
        {u"C:\\Old", u"C:\\Old", u"D:\\New", u"D:\\New"},
        // Another folder that only begins with the old one's name stays where it is.
        {u"C:\\Oldies", u"C:\\Old", u"D:\\New", u"C:\\Oldies"},
        {u"reports", u"C:\\Old", u"D:\\New", u"reports"},
        {u"C:\\reports", u"C:\\", u"D:\\New", u"D:\\New\\reports"},
        {u"C:\\Old\\reports", u"C:\\Old", u"D:\\", u"D:\\reports"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RerootPath(c.path, c.oldRoot, c.newRoot), c.out) << platform::ToUtf8(c.path);
}

}  // namespace
