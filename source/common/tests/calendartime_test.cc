/*
 * Checks CSystemTime's date arithmetic, text output and variant conversion against fixed calendar
 * dates. St builds the inputs and Of reduces a result to year, month and day for comparison. Where
 * an addition is refused, the value is read again afterwards, because a failed call must leave it
 * as it was.
 */
#include "common/calendartime.h"

#include <gtest/gtest.h>

namespace {

// Nothing is validated here, so an impossible date such as 30 February can be built on purpose.
// Day of week and milliseconds stay 0.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    SYSTEMTIME st{};
    st.wYear = WORD(y);
    st.wMonth = WORD(mo);
    st.wDay = WORD(d);
    st.wHour = WORD(h);
    st.wMinute = WORD(mi);
    st.wSecond = WORD(s);
    return st;
}

struct Ymd {
    int y, m, d;
};

Ymd Of(const CSystemTime& t) {
    return {t.Value().wYear, t.Value().wMonth, t.Value().wDay};
}

// A day too large for the target month is cut to that month's length: 30 November 2008 plus 3
// months lands in February 2009 and becomes the 28th. Negative counts borrow years, so -13 from
// January 2008 gives December 2006.
TEST(CalendarTime, MonthArithmeticClampsToTheMonthsLastDay) {
    struct Case {
        SYSTEMTIME from;
        int months;
        Ymd want;
    } cases[] = {
        {St(2008, 1, 31), 1, {2008, 2, 29}},    {St(2009, 1, 31), 1, {2009, 2, 28}},
        {St(2008, 3, 31), 1, {2008, 4, 30}},    {St(2008, 1, 15), -1, {2007, 12, 15}},
        {St(2008, 1, 15), -13, {2006, 12, 15}}, {St(2008, 1, 15), 12, {2009, 1, 15}},
        {St(2008, 11, 30), 3, {2009, 2, 28}},   {St(2008, 12, 31), 0, {2008, 12, 31}},
    };
    for (const auto& c : cases) {
        CSystemTime t(c.from);
        EXPECT_EQ(t.AddMonths(c.months), S_OK);
        Ymd got = Of(t);
        EXPECT_EQ(got.y, c.want.y) << c.months;
        EXPECT_EQ(got.m, c.want.m) << c.months;
        EXPECT_EQ(got.d, c.want.d) << c.months;
    }
}

TEST(CalendarTime, YearsOutsideTheRangeFailAndKeepTheValue) {
    CSystemTime leap(St(2008, 2, 29));
    EXPECT_EQ(leap.AddYears(1), S_OK);
    EXPECT_EQ(Of(leap).d, 28);

    CSystemTime low(St(1601, 6, 1));
    EXPECT_EQ(low.AddYears(-1), E_FAIL);
    // Six months before June 1601 is December 1600, so leaving the range by months must fail just
    // as it does by years.
    EXPECT_EQ(low.AddMonths(-6), E_FAIL);
    EXPECT_EQ(Of(low).y, 1601);
    EXPECT_EQ(Of(low).m, 6);
    CSystemTime high(St(30827, 1, 1));
    EXPECT_EQ(high.AddYears(1), E_FAIL);
    EXPECT_EQ(Of(high).y, 30827);
}

TEST(CalendarTime, AdditionsCrossDatesAndFailAtTheEndOfTheRange) {
    CSystemTime t(St(2008, 3, 1));
    EXPECT_EQ(t.AddDays(-1), S_OK);
    EXPECT_EQ(Of(t).d, 29);
    EXPECT_EQ(Of(t).m, 2);
    CSystemTime h(St(2008, 3, 1, 10));
    EXPECT_EQ(h.AddHours(25), S_OK);
    EXPECT_EQ(Of(h).d, 2);
    EXPECT_EQ(h.Value().wHour, 11);

    CSystemTime end(St(30827, 12, 31, 23, 59, 59));
    EXPECT_EQ(end.AddSeconds(1), E_FAIL);
    EXPECT_EQ(end.Value().wSecond, 59);
    EXPECT_EQ(Of(end).y, 30827);
}

TEST(CalendarTime, FolderTextIsPaddedAndAlwaysSucceeds) {
    CSystemTime t(St(2008, 3, 5, 14, 7, 9));
    // The old text shows that formatting replaces the string instead of appending to it.
    std::u16string text = u"old";
    EXPECT_EQ(t.FormatDateTime(&text, 2), S_OK);
    EXPECT_EQ(text, u"05.03.2008 14-07-09");
    EXPECT_EQ(t.FormatDateTime(&text, 7), S_OK);
    EXPECT_EQ(text, u"05.03.2008 14-07-09");
    EXPECT_EQ(t.FormatDateTime(&text, 1), S_OK);
    EXPECT_NE(text.find(u' '), std::u16string::npos);

    CSystemTime bad(St(2008, 2, 30));
    EXPECT_EQ(bad.FormatDateTime(&text, 0), E_FAIL);
}

TEST(CalendarTime, VariantDateHasDosResolutionAndRange) {
    VARIANT v = CSystemTime(St(2008, 3, 5, 14, 7, 9)).SystemTimeToVariantDate();
    ASSERT_EQ(v.vt, VT_DATE);
    SYSTEMTIME back{};
    ASSERT_TRUE(VariantTimeToSystemTime(v.date, &back));
    // DOS times count seconds in steps of two, so 9 comes back as 8.
    EXPECT_EQ(back.wSecond, 8);
    EXPECT_EQ(CSystemTime(St(1979, 12, 31)).SystemTimeToVariantDate().vt, VT_NULL);
    EXPECT_EQ(CSystemTime(St(2108, 1, 1)).SystemTimeToVariantDate().vt, VT_NULL);
}

}  // namespace
