// Tests of FILETIME/SYSTEMTIME conversions, local time, the injectable clock and the
// date and time pictures.
#include "platform/wintime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/hresult.h"

namespace {

using platform::FileTimeToTicks;
using platform::TicksToFileTime;

SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    // The 0 is the day of the week, which the helper leaves unset; tests that care about it
    // compare it separately.
    return SYSTEMTIME{y, mo, 0, d, h, mi, s, ms};
}

// Sets TZ for one test and restores it afterwards.
class ZoneScope {
public:
    explicit ZoneScope(const char* tz) {
        // The old value is copied because setenv may invalidate the pointer from getenv. had_
        // tells an unset variable from one that was set to an empty text.
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", tz, 1);
        // The C library keeps its own zone data, and tzset makes it read TZ again. Both belong to
        // the whole process, so no other thread should use local time during such a test.
        tzset();
    }
    ~ZoneScope() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

TEST(FileTime, KnownInstantsConvertBothWays) {
    struct Case {
        // Ticks are units of 100 ns since 1 January 1601, so a millisecond is 10000 of them. The
        // last row takes the largest signed 64-bit value and drops the remainder, 5807, to reach a
        // whole millisecond.
        ULONGLONG ticks;
        SYSTEMTIME st;
        WORD dayOfWeek;
    } cases[] = {
        {0, St(1601, 1, 1), 1},
        {platform::kUnixEpochTicks, St(1970, 1, 1), 4},
        // 14 December 2026 23:40:12.345, a Monday.
        {platform::kUnixEpochTicks + 1797291612345ull * 10000, St(2026, 12, 14, 23, 40, 12, 345),
         1},
        {0x7FFFFFFFFFFFFFFFull - 0x7FFFFFFFFFFFFFFFull % 10000, St(30828, 9, 14, 2, 48, 5, 477), 4},
    };
    for (const auto& c : cases) {
        SYSTEMTIME st{};
        FILETIME ft = TicksToFileTime(c.ticks);
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(st.wYear, c.st.wYear);
        EXPECT_EQ(st.wMonth, c.st.wMonth);
        EXPECT_EQ(st.wDay, c.st.wDay);
        EXPECT_EQ(st.wHour, c.st.wHour);
        EXPECT_EQ(st.wMinute, c.st.wMinute);
        EXPECT_EQ(st.wSecond, c.st.wSecond);
        EXPECT_EQ(st.wMilliseconds, c.st.wMilliseconds);
        EXPECT_EQ(st.wDayOfWeek, c.dayOfWeek);
        // The way back stops at the year 30827, so the last row is checked in one direction only.
        if (c.st.wYear <= 30827) {
            FILETIME back{};
            ASSERT_TRUE(SystemTimeToFileTime(&c.st, &back));
            EXPECT_EQ(FileTimeToTicks(back), c.ticks);
        }
    }
    // Values with the top bit set are refused, which makes this the first tick count beyond the
    // valid range.
    FILETIME tooBig = TicksToFileTime(0x8000000000000000ull);
    SYSTEMTIME st;
    EXPECT_FALSE(FileTimeToSystemTime(&tooBig, &st));
}

TEST(FileTime, ImpossibleDatesAreRejected) {
    // Each row breaks a single rule. 2100 is divisible by 100 but not by 400 and so has no leap
    // day, and 31 December 1600 lies just before the first FILETIME.
    const SYSTEMTIME bad[] = {
        St(2026, 2, 29),
        St(2100, 2, 29),
        St(2026, 4, 31),
        St(2026, 13, 1),
        St(2026, 0, 1),
        St(2026, 1, 0),
        St(1600, 12, 31),
        St(2026, 1, 1, 24),
        St(2026, 1, 1, 0, 60),
        St(2026, 1, 1, 0, 0, 60),
        St(2026, 1, 1, 0, 0, 0, 1000),
    };
    for (const auto& st : bad) {
        FILETIME ft{1, 1};
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft))
            << st.wYear << "-" << st.wMonth << "-" << st.wDay << " " << st.wHour;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The counterpart to 2100: 2000 is divisible by 400, so its 29 February exists.
    SYSTEMTIME leap = St(2000, 2, 29);
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
}

TEST(FileTime, CompareOrdersByValue) {
    // The low half of a is 0 and that of b is all ones, so the order comes out right only if the
    // high halves are compared first.
    FILETIME a = TicksToFileTime(0x100000000ull), b = TicksToFileTime(0xFFFFFFFFull);
    EXPECT_EQ(CompareFileTime(&a, &b), 1);
    EXPECT_EQ(CompareFileTime(&b, &a), -1);
    EXPECT_EQ(CompareFileTime(&a, &a), 0);
}

TEST(LocalTime, FollowsTheZoneRulesOfEachInstant) {
    ZoneScope zone("Europe/Berlin");
    // Winter: +1 h; summer: +2 h.
    SYSTEMTIME winter = St(2026, 1, 15, 12), summer = St(2026, 7, 15, 12), local{};
    // A null zone pointer means the current zone, here the one that ZoneScope has set.
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &winter, &local));
    EXPECT_EQ(local.wHour, 13);
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &summer, &local));
    EXPECT_EQ(local.wHour, 14);
    SYSTEMTIME utc{};
    // local still holds the summer result, 14:00, so the summer offset of two hours has to be
    // taken off again.
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc));
    EXPECT_EQ(utc.wHour, 12);

    FILETIME ft, lft, back;
    ASSERT_TRUE(SystemTimeToFileTime(&winter, &ft));
    ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &lft));
    // The offset is that of the instant itself: one hour for a January date, whatever season the
    // test runs in.
    EXPECT_EQ(FileTimeToTicks(lft) - FileTimeToTicks(ft), 3600 * platform::kTicksPerSecond);
    ASSERT_TRUE(LocalFileTimeToFileTime(&lft, &back));
    EXPECT_EQ(FileTimeToTicks(back), FileTimeToTicks(ft));

    // Date rollover across midnight in the local zone.
    SYSTEMTIME lateUtc = St(2026, 12, 31, 23, 30);
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &lateUtc, &local));
    // 23:30 UTC plus one hour is 0:30 on 1 January 2027, so hour, day and year all change.
    EXPECT_EQ(local.wYear, 2027);
    EXPECT_EQ(local.wDay, 1);
    EXPECT_EQ(local.wHour, 0);
}

TEST(Clock, ManualClockDrivesEveryNowFunction) {
    ZoneScope zone("Europe/Moscow");
    platform::ManualClock clock;
    clock.Set(St(2026, 12, 14, 23, 40, 12, 345));
    // The clock is global and this one lives on the stack, so the previous one has to be put back
    // before the test ends.
    platform::Clock* old = platform::SetClockForTesting(&clock);

    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    SYSTEMTIME st;
    FileTimeToSystemTime(&ft, &st);
    EXPECT_EQ(st.wDay, 14);
    EXPECT_EQ(st.wMilliseconds, 345);

    GetSystemTime(&st);
    EXPECT_EQ(st.wHour, 23);
    GetLocalTime(&st);  // Moscow is UTC+3 all year
    // 23:40 plus three hours is 2:40 on the next day, so the local date is a day ahead of UTC.
    EXPECT_EQ(st.wDay, 15);
    EXPECT_EQ(st.wHour, 2);

    clock.Advance(platform::kTicksPerDay);
    GetSystemTime(&st);
    EXPECT_EQ(st.wDay, 15);

    // A null time in the format functions means "now" of the same clock.
    WCHAR buf[32];
    ASSERT_GT(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, nullptr, u"yyyyMMdd", buf, 32), 0);
    // After the advance UTC is on the 15th, but the formatted "now" is local time, already the
    // 16th in Moscow.
    EXPECT_EQ(std::u16string(buf), u"20261216");

    // If the previous clock was the system one, null is passed in its place. The checks below then
    // show that real time is being read again.
    platform::SetClockForTesting(old == &platform::SystemClock() ? nullptr : old);
    GetSystemTime(&st);
    EXPECT_GE(st.wYear, 2024);
    EXPECT_NE(platform::NowTicks(), clock.NowTicks());
}

// The flag date selects the function to call. A null picture asks for the locale's own format,
// which the flags then select.
struct PictureCase {
    bool date;
    LCID lcid;
    DWORD flags;
    const char16_t* picture;
    const char16_t* expect;
};

TEST(DateTimeFormat, PicturesAndLocaleFormats) {
    const SYSTEMTIME st = St(2026, 3, 5, 7, 4, 9, 0);  // Thursday
    const SYSTEMTIME pm = St(2026, 3, 5, 19, 4, 9, 0);
    // The system locale is Russian here. A month after a day takes the genitive, "5 марта", but on
    // its own the nominative, "Март". Quoted text is copied as it is, and two quotes inside it
    // give one.
    const PictureCase cases[] = {
        {true, LOCALE_SYSTEM_DEFAULT, 0, u"dd:MM:yyyy", u"05:03:2026"},
        {true, LOCALE_SYSTEM_DEFAULT, 0, u"yyyyMMdd", u"20260305"},
        {true, LOCALE_SYSTEM_DEFAULT, 0, u"dd.MM.yyyy", u"05.03.2026"},
        {true, LOCALE_SYSTEM_DEFAULT, 0, u"d/M/yy", u"5/3/26"},
        {true, LOCALE_SYSTEM_DEFAULT, 0, u"d MMMM yyyy", u"5 марта 2026"},
        {true, LOCALE_SYSTEM_DEFAULT, 0, u"MMMM", u"Март"},
        {true, LOCALE_SYSTEM_DEFAULT, 0, u"dddd', 'ddd", u"четверг, Чт"},
        {true, LOCALE_SYSTEM_DEFAULT, 0, u"'day' d 'o''clock'", u"day 5 o'clock"},
        {true, LOCALE_SYSTEM_DEFAULT, DATE_SHORTDATE, nullptr, u"05.03.2026"},
        {true, LOCALE_USER_DEFAULT, DATE_LONGDATE, nullptr, u"5 марта 2026 г."},
        {true, LOCALE_ENGLISH_US, DATE_SHORTDATE, nullptr, u"3/5/2026"},
        {true, LOCALE_ENGLISH_US, 0, u"dddd, MMM d", u"Thursday, Mar 5"},
        {false, LOCALE_SYSTEM_DEFAULT, TIME_FORCE24HOURFORMAT, u"HH:mm:ss", u"07:04:09"},
        {false, LOCALE_SYSTEM_DEFAULT, TIME_FORCE24HOURFORMAT, u"HH:mm", u"07:04"},
        {false, LOCALE_SYSTEM_DEFAULT, 0, nullptr, u"7:04:09"},
        {false, LOCALE_SYSTEM_DEFAULT, TIME_NOSECONDS, nullptr, u"7:04"},
        {false, LOCALE_ENGLISH_US, 0, nullptr, u"7:04:09 AM"},
        {false, LOCALE_ENGLISH_US, TIME_FORCE24HOURFORMAT, nullptr, u"7:04:09"},
        {false, LOCALE_ENGLISH_US, 0, u"hh:mm tt", u"07:04 AM"},
    };
    for (const auto& c : cases) {
        WCHAR buf[64] = {};
        int n = c.date ? GetDateFormatW(c.lcid, c.flags, &st, c.picture, buf, 64)
                       : GetTimeFormatW(c.lcid, c.flags, &st, c.picture, buf, 64);
        EXPECT_EQ(std::u16string(buf), c.expect) << (c.picture ? "picture" : "locale format");
        // The returned count includes the NUL, hence the 1 added to the text length.
        EXPECT_EQ(n, int(std::char_traits<char16_t>::length(c.expect)) + 1);
    }
    WCHAR buf[64];
    GetTimeFormatW(LOCALE_ENGLISH_US, 0, &pm, nullptr, buf, 64);
    EXPECT_EQ(std::u16string(buf), u"7:04:09 PM");
    GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, TIME_FORCE24HOURFORMAT, &pm, u"HH:mm:ss", buf, 64);
    EXPECT_EQ(std::u16string(buf), u"19:04:09");
}

TEST(DateTimeFormat, BufferSizingAndErrors) {
    const SYSTEMTIME st = St(2026, 3, 5);
    // With no buffer the call returns the size needed: eight characters and the NUL. The buffer of
    // 8 below is therefore one too short.
    EXPECT_EQ(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &st, u"yyyyMMdd", nullptr, 0), 9);
    WCHAR small[8];
    SetLastError(0);
    EXPECT_EQ(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &st, u"yyyyMMdd", small, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    WCHAR buf[32];
    // A picture and a format flag exclude each other, because each of them would decide the
    // layout.
    EXPECT_EQ(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, DATE_SHORTDATE, &st, u"yyyy", buf, 32), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    const SYSTEMTIME bad = St(2026, 2, 30);
    EXPECT_EQ(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &bad, u"yyyy", buf, 32), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    const SYSTEMTIME badTime = St(2026, 2, 1, 25);
    EXPECT_EQ(GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &badTime, u"HH", buf, 32), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A time picture ignores the date fields, so an all-zero date is fine.
    SYSTEMTIME timeOnly{};
    timeOnly.wHour = 5;
    // Two digits and the NUL make 3.
    EXPECT_EQ(GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &timeOnly, u"HH", buf, 32), 3);
}

}  // namespace
