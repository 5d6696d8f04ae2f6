// FILETIME and SYSTEMTIME conversions, the injectable clock, local time through the
// C library, and GetDateFormatW/GetTimeFormatW with their picture language.
#include "platform/wintime.h"

#include <atomic>
#include <ctime>

#include "platform/hresult.h"

namespace platform {

// Converts between tick counts (100 ns units from 1601) and calendar fields by way of a day number
// counted from 1970-01-01, and turns dates and times into text. The exported functions check their
// pointers, call the bool helpers and turn a false into a last error plus FALSE or 0. Local time
// goes through Unix seconds and the C library's zone rules, with the fraction of a second set
// aside and added back. Every "now" comes from NowTicks, which asks an installed clock or else the
// real one. Formatting checks flags and fields first, then picks a locale table, expands the
// picture and copies the text out.
bool IsLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// A month outside 1 to 12 has 0 days, so no day number can pass a comparison against it. February
// 1900 gives 28 and February 2000 gives 29.
int DaysInMonth(int y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12) return 0;
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (the well-known era algorithm).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    // Years are counted from March here, so January and February belong to the year before and the
    // leap day falls at the very end.
    y -= m <= 2;
    // The division must round down, not toward zero: year -1 becomes (-1 - 399) / 400 = -1, which
    // keeps yoe within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Five months from March on always span 153 days, which gives each month's start without a
    // table: April 1 is (153 * 1 + 2) / 5 = 31 days after March 1.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years hold 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + (long long)doe - 719468;
}

// The inverse of DaysFromCivil: shifts to a March-based count, then peels off the 400-year block,
// the year, the month and the day.
void CivilFromDays(long long z, long long* y, unsigned* m, unsigned* d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // The three corrections take out the leap days so that dividing by 365 gives the year. On the
    // last day of an era, 146096, this is (146096 - 100 + 4 - 1) / 365 = 399, not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Day 306 gives (1530 + 2) / 153 = 10, which the lines below
    // turn into January 1.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = (long long)yoe + era * 400 + (*m <= 2);
}

int DayOfWeekFromDays(long long days) {
    // 1970-01-01 was a Thursday (4).
    long long r = (days + 4) % 7;
    // The remainder of a negative number is negative in C++, so dates before 1970 need the 7
    // added. Day -134774 (1601-01-01) leaves -6, which becomes 1, a Monday.
    return int(r < 0 ? r + 7 : r);
}

namespace {

// This is negative, -134774. Adding it turns days since 1601 into days since 1970, and subtracting
// it goes back.
const long long kDays1601 = DaysFromCivil(1601, 1, 1);

class RealClock final : public Clock {
public:
    ULONGLONG NowTicks() override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return TicksFromTimespec(ts);
    }
};

RealClock g_realClock;
// Null stands for the real clock, so nothing has to be installed at start-up. The pointer is
// borrowed, not owned.
std::atomic<Clock*> g_clock{nullptr};

// Splits ticks into UTC-style fields without any zone shift. On false, *st is left untouched.
bool TicksToSystemTime(ULONGLONG ticks, SYSTEMTIME* st) {
    // FILETIME values with the top bit set are refused. This also bounds the day count to about
    // 10.7 million, so the casts below cannot overflow and the year, at most 30828, fits a WORD.
    if (ticks > 0x7FFFFFFFFFFFFFFFull) return false;
    const ULONGLONG days = ticks / kTicksPerDay;
    ULONGLONG rest = ticks % kTicksPerDay;
    long long y;
    unsigned m, d;
    CivilFromDays(kDays1601 + (long long)days, &y, &m, &d);
    st->wYear = WORD(y);
    st->wMonth = WORD(m);
    st->wDay = WORD(d);
    // The weekday comes from the same day number as the date, so the two cannot disagree.
    st->wDayOfWeek = WORD(DayOfWeekFromDays(kDays1601 + (long long)days));
    st->wHour = WORD(rest / (3600 * kTicksPerSecond));
    // Each remainder drops the unit just taken, so the next division sees less than one of it. The
    // order hour, minute, second must stay.
    rest %= 3600 * kTicksPerSecond;
    st->wMinute = WORD(rest / (60 * kTicksPerSecond));
    rest %= 60 * kTicksPerSecond;
    st->wSecond = WORD(rest / kTicksPerSecond);
    rest %= kTicksPerSecond;
    // A millisecond is 10000 ticks. Anything finer is dropped, so a round trip through SYSTEMTIME
    // loses up to 9999 ticks.
    st->wMilliseconds = WORD(rest / 10000);
    return true;
}

// wDayOfWeek is not looked at. The month is tested before it is used for the day limit, and years
// above 30827 are refused because the tick range ends partway through 30828.
bool ValidDate(const SYSTEMTIME& st) {
    return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 &&
           st.wDay >= 1 && st.wDay <= DaysInMonth(st.wYear, st.wMonth);
}
bool ValidTime(const SYSTEMTIME& st) {
    // Second 60 is refused, so a leap second cannot be expressed.
    return st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

bool SystemTimeToTicks(const SYSTEMTIME& st, ULONGLONG* out) {
    if (!ValidDate(st) || !ValidTime(st)) return false;
    // Checking the fields first guarantees a day count of zero or more, so the unsigned cast that
    // follows is exact. 1601-01-02 gives 1, hence one full day of ticks.
    const long long days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kDays1601;
    *out = ULONGLONG(days) * kTicksPerDay +
           (ULONGLONG(st.wHour) * 3600 + st.wMinute * 60 + st.wSecond) * kTicksPerSecond +
           ULONGLONG(st.wMilliseconds) * 10000;
    return true;
}

// Seconds east of UTC in force at the UTC instant t (Unix seconds).
bool OffsetAtUtc(long long t, long* offset) {
    time_t tt = time_t(t);
    tm local{};
    // The offset is looked up for this very instant, since summer time makes it differ through the
    // year. The call fails when the year does not fit a tm.
    if (!localtime_r(&tt, &local)) return false;
    *offset = local.tm_gmtoff;
    return true;
}

// Converts a local wall-clock time (Unix-like seconds, as if UTC) to UTC seconds with
// the zone's rules; an ambiguous or skipped time takes the C library's choice.
bool LocalToUtc(long long localSecs, long long* utc) {
    // Rounds down for times before 1970 so that secs stays within 0 to 86399. For -1 the day is
    // -((1 + 86399) / 86400) = -1 and secs is 86399, which is 23:59:59 on 1969-12-31.
    long long days = localSecs >= 0 ? localSecs / 86400 : -((-localSecs + 86399) / 86400);
    long long secs = localSecs - days * 86400;
    long long y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    tm t{};
    // A tm counts years from 1900 and months from 0.
    t.tm_year = int(y - 1900);
    t.tm_mon = int(m - 1);
    t.tm_mday = int(d);
    t.tm_hour = int(secs / 3600);
    t.tm_min = int(secs % 3600 / 60);
    t.tm_sec = int(secs % 60);
    // A negative value makes mktime work out for itself whether summer time applies. 0 or 1 would
    // assert an answer and could shift the result by an hour.
    t.tm_isdst = -1;
    errno = 0;
    time_t r = mktime(&t);
    // -1 is also the valid result for one second before 1970, so errno, cleared before the call,
    // tells failure from that instant.
    if (r == time_t(-1) && errno != 0) return false;
    *utc = (long long)r;
    return true;
}

// FILETIME ticks <-> Unix seconds with the sub-second remainder kept aside.
long long TicksToUnix(ULONGLONG ticks, ULONGLONG* frac) {
    *frac = ticks % kTicksPerSecond;
    return UnixSecondsFromTicks(ticks);
}
// Fails for a time before 1601 or past the signed 64-bit range. In the second case *out has
// already been written, so callers must go by the result.
bool UnixToTicks(long long secs, ULONGLONG frac, ULONGLONG* out) {
    long long base = secs + kUnixEpochSeconds;
    if (base < 0) return false;
    *out = ULONGLONG(base) * kTicksPerSecond + frac;
    return *out <= 0x7FFFFFFFFFFFFFFFull;
}

// Works on whole seconds and hands the fraction through unchanged. In a zone three hours east,
// 12:00:00.25 becomes 15:00:00.25.
bool UtcTicksToLocal(ULONGLONG utc, ULONGLONG* local) {
    ULONGLONG frac;
    long long s = TicksToUnix(utc, &frac);
    long off;
    if (!OffsetAtUtc(s, &off)) return false;
    return UnixToTicks(s + off, frac, local);
}

// Not a strict inverse of UtcTicksToLocal: when clocks go back, two UTC instants share one local
// time and only one of them can come out.
bool LocalTicksToUtc(ULONGLONG local, ULONGLONG* utc) {
    ULONGLONG frac;
    long long s = TicksToUnix(local, &frac), u;
    if (!LocalToUtc(s, &u)) return false;
    return UnixToTicks(u, frac, utc);
}

// Sets the error and yields FALSE in one expression, so the callers can fail in a single return.
BOOL FailTime(DWORD err) {
    SetLastError(err);
    return FALSE;
}

}  // namespace

Clock& SystemClock() {
    return g_realClock;
}

ULONGLONG ManualClock::NowTicks() {
    // ticks_ is a plain integer, so every access goes through atomic_ref. That lets one thread
    // move the clock while others read it.
    return std::atomic_ref<ULONGLONG>(ticks_).load();
}
void ManualClock::Set(ULONGLONG ticks) {
    std::atomic_ref<ULONGLONG>(ticks_).store(ticks);
}
void ManualClock::Set(const SYSTEMTIME& utc) {
    ULONGLONG t;
    // An invalid date or time is ignored and the clock keeps its value.
    if (SystemTimeToTicks(utc, &t)) Set(t);
}
void ManualClock::Advance(ULONGLONG ticks) {
    // A single atomic addition, so advances made by several threads at once all count.
    std::atomic_ref<ULONGLONG>(ticks_).fetch_add(ticks);
}

Clock* SetClockForTesting(Clock* clock) {
    Clock* old = g_clock.exchange(clock);
    // Hands back the real clock instead of null, so a caller can restore the earlier state by
    // passing the result in again. An installed clock must stay alive until it is replaced.
    return old ? old : &g_realClock;
}

ULONGLONG NowTicks() {
    // The pointer is read once and then reused. Testing one read and calling through another could
    // hit a null if the clock were swapped in between.
    Clock* c = g_clock.load();
    return (c ? c : &g_realClock)->NowTicks();
}

}  // namespace platform

using namespace platform;

void GetSystemTimeAsFileTime(FILETIME* ft) {
    if (ft) *ft = TicksToFileTime(NowTicks());
}

void GetSystemTime(SYSTEMTIME* st) {
    if (st) TicksToSystemTime(NowTicks(), st);
}

void GetLocalTime(SYSTEMTIME* st) {
    if (!st) return;
    ULONGLONG utc = NowTicks(), local;
    // If the zone lookup or the conversion back to ticks fails, the caller gets UTC fields, since
    // this function cannot report an error.
    TicksToSystemTime(UtcTicksToLocal(utc, &local) ? local : utc, st);
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    if (!ft || !st) return FailTime(ERROR_INVALID_PARAMETER);
    if (!TicksToSystemTime(FileTimeToTicks(*ft), st)) return FailTime(ERROR_INVALID_PARAMETER);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    ULONGLONG t;
    // The null tests come first so that *st is read only when it exists. On failure *ft is not
    // written.
    if (!st || !ft || !SystemTimeToTicks(*st, &t)) return FailTime(ERROR_INVALID_PARAMETER);
    *ft = TicksToFileTime(t);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
    ULONGLONG out;
    if (!utc || !local || !UtcTicksToLocal(FileTimeToTicks(*utc), &out))
        return FailTime(ERROR_INVALID_PARAMETER);
    *local = TicksToFileTime(out);
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
    ULONGLONG out;
    if (!utc || !local || !LocalTicksToUtc(FileTimeToTicks(*local), &out))
        return FailTime(ERROR_INVALID_PARAMETER);
    *utc = TicksToFileTime(out);
    return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* utc,
                                     SYSTEMTIME* local) {
    ULONGLONG in, out;
    // Only a null tz is accepted, meaning the process's own zone; rules passed in a structure are
    // refused. The result is written by the last step, so utc and local may be the same structure.
    if (tz || !utc || !local || !SystemTimeToTicks(*utc, &in) || !UtcTicksToLocal(in, &out) ||
        !TicksToSystemTime(out, local))
        return FailTime(ERROR_INVALID_PARAMETER);
    return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* local,
                                     SYSTEMTIME* utc) {
    ULONGLONG in, out;
    // Mirrors the function above with the opposite shift, and takes a repeated or skipped local
    // hour the way LocalTicksToUtc does.
    if (tz || !utc || !local || !SystemTimeToTicks(*local, &in) || !LocalTicksToUtc(in, &out) ||
        !TicksToSystemTime(out, utc))
        return FailTime(ERROR_INVALID_PARAMETER);
    return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    // The two halves are joined into 64 bits before comparing, so the high part decides first.
    // Both pointers must be valid.
    ULONGLONG x = FileTimeToTicks(*a), y = FileTimeToTicks(*b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// ---- Date and time pictures ----

LCID GetSystemDefaultLCID() {
    return LOCALE_RUSSIAN;
}
LCID GetUserDefaultLCID() {
    // Both default locales are fixed here and do not follow the machine's or the C library's
    // settings.
    return LOCALE_RUSSIAN;
}

namespace {

// Everything the picture expanders need for one language. The weekday arrays are indexed by
// DayOfWeekFromDays and the month arrays by month number minus 1.
struct LocaleInfo {
    const char16_t* shortDate;
    const char16_t* longDate;
    const char16_t* time;
    const char16_t* am;
    const char16_t* pm;
    const char16_t* dayNames[7];  // Sunday first
    const char16_t* dayAbbrev[7];
    const char16_t* monthNames[12];     // standing alone
    const char16_t* monthGenitive[12];  // after a day number
    const char16_t* monthAbbrev[12];
};

// The time is in 24-hour form and the markers are empty, so a "tt" in a caller's picture adds
// nothing. The long date uses the genitive: "5 марта 2024 г.".
const LocaleInfo kRussian = {
    u"dd.MM.yyyy",
    u"d MMMM yyyy 'г.'",
    u"H:mm:ss",
    u"",
    u"",
    {u"воскресенье", u"понедельник", u"вторник", u"среда", u"четверг", u"пятница", u"суббота"},
    {u"Вс", u"Пн", u"Вт", u"Ср", u"Чт", u"Пт", u"Сб"},
    {u"Январь", u"Февраль", u"Март", u"Апрель", u"Май", u"Июнь", u"Июль", u"Август", u"Сентябрь",
     u"Октябрь", u"Ноябрь", u"Декабрь"},
    {u"января", u"февраля", u"марта", u"апреля", u"мая", u"июня", u"июля", u"августа", u"сентября",
     u"октября", u"ноября", u"декабря"},
    {u"янв", u"фев", u"мар", u"апр", u"май", u"июн", u"июл", u"авг", u"сен", u"окт", u"ноя",
     u"дек"},
};

const LocaleInfo kEnglish = {
    u"M/d/yyyy",
    u"dddd, MMMM d, yyyy",
    u"h:mm:ss tt",
    u"AM",
    u"PM",
    {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"},
    {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"},
    {u"January", u"February", u"March", u"April", u"May", u"June", u"July", u"August", u"September",
     u"October", u"November", u"December"},
    {u"January", u"February", u"March", u"April", u"May", u"June", u"July", u"August", u"September",
     u"October", u"November", u"December"},
    {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun", u"Jul", u"Aug", u"Sep", u"Oct", u"Nov",
     u"Dec"},
};

const LocaleInfo kInvariant = {
    u"MM/dd/yyyy",
    u"dddd, dd MMMM yyyy",
    u"HH:mm:ss",
    u"AM",
    u"PM",
    {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"},
    {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"},
    {u"January", u"February", u"March", u"April", u"May", u"June", u"July", u"August", u"September",
     u"October", u"November", u"December"},
    {u"January", u"February", u"March", u"April", u"May", u"June", u"July", u"August", u"September",
     u"October", u"November", u"December"},
    {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun", u"Jul", u"Aug", u"Sep", u"Oct", u"Nov",
     u"Dec"},
};

const LocaleInfo& LocaleFor(LCID lcid) {
    // Only the low 16 bits, the language identifier, count; sort bits above them are dropped. Any
    // language not listed gets the Russian table.
    switch (lcid & 0xFFFF) {
        case LOCALE_ENGLISH_US:
            return kEnglish;
        case LOCALE_INVARIANT:
            return kInvariant;
        default:
            return kRussian;
    }
}

void AppendNumber(std::u16string& out, unsigned v, int minDigits) {
    char16_t buf[12];
    int n = 0;
    // Digits come out lowest first and are pushed in reverse below. The loop body runs at least
    // once, so 0 prints as "0", and 5 with two digits prints as "05".
    do {
        buf[n++] = char16_t(u'0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = n; i < minDigits; ++i) out.push_back(u'0');
    while (n) out.push_back(buf[--n]);
}

// Copies a quoted run starting at p (on the opening quote); returns the position after it.
const char16_t* CopyQuoted(const char16_t* p, std::u16string& out) {
    ++p;
    while (*p) {
        if (*p == u'\'') {
            // A doubled quote inside a run stands for one quote, so 'o''clock' gives o'clock. It
            // has to be tested before the closing quote.
            if (p[1] == u'\'') {
                out.push_back(u'\'');
                p += 2;
                continue;
            }
            return p + 1;
        }
        out.push_back(*p++);
    }
    // A run that is never closed extends to the end, and the position returned is then the
    // terminator, which stops the caller's loop.
    return p;
}

std::u16string ExpandDate(const LocaleInfo& li, const char16_t* pic, const SYSTEMTIME& st) {
    // The genitive month form is used when the picture also shows a day number.
    bool hasDayNumber = false;
    for (const char16_t* q = pic; *q; ++q) {
        if (*q == u'\'') {
            std::u16string skip;
            // Quoted text is stepped over so that a letter d inside it does not count as a day.
            // One is taken off because the loop adds it again.
            q = CopyQuoted(q, skip) - 1;
            if (!*q) break;
            continue;
        }
        if (*q == u'd') {
            int n = 1;
            while (q[n] == u'd') ++n;
            // d and dd print a number, while ddd and longer print a weekday name, which leaves the
            // month in its standalone form.
            if (n <= 2) hasDayNumber = true;
            q += n - 1;
        }
    }
    // The weekday is worked out from the date and st.wDayOfWeek is ignored, so a caller may leave
    // that field unset.
    const int dow = DayOfWeekFromDays(DaysFromCivil(st.wYear, st.wMonth, st.wDay));
    std::u16string out;
    const char16_t* p = pic;
    while (*p) {
        char16_t c = *p;
        if (c == u'\'') {
            p = CopyQuoted(p, out);
            continue;
        }
        // A run of the same letter is one element, and its length picks the form.
        int n = 1;
        while (p[n] == c) ++n;
        switch (c) {
            case u'd':
                if (n == 1)
                    AppendNumber(out, st.wDay, 1);
                else if (n == 2)
                    AppendNumber(out, st.wDay, 2);
                else if (n == 3)
                    out += li.dayAbbrev[dow];
                else
                    out += li.dayNames[dow];
                break;
            case u'M':
                if (n <= 2)
                    AppendNumber(out, st.wMonth, n);
                else if (n == 3)
                    out += li.monthAbbrev[st.wMonth - 1];
                else
                    out += (hasDayNumber ? li.monthGenitive : li.monthNames)[st.wMonth - 1];
                break;
            case u'y':
                // One or two letters print the last two digits: 2005 is "5" with y and "05" with
                // yy. Longer runs print the full year.
                if (n <= 2)
                    AppendNumber(out, st.wYear % 100, n);
                else
                    AppendNumber(out, st.wYear, 1);
                break;
            case u'g':
                out += u"A.D.";
                break;
            default:
                out.append(std::size_t(n), c);
        }
        p += n;
    }
    return out;
}

std::u16string ExpandTime(const LocaleInfo& li, const char16_t* pic, DWORD flags,
                          const SYSTEMTIME& st) {
    const bool force24 = flags & TIME_FORCE24HOURFORMAT;
    // Forcing the 24-hour form also removes the AM/PM marker, which would have no meaning beside
    // it.
    const bool noMarker = (flags & TIME_NOTIMEMARKER) || force24;
    // Dropping the minutes drops the seconds too.
    const bool noSeconds = flags & (TIME_NOSECONDS | TIME_NOMINUTESORSECONDS);
    const bool noMinutes = flags & TIME_NOMINUTESORSECONDS;
    std::u16string out;
    const char16_t* p = pic;
    // Literal text written since the last element; dropped together with an element
    // that the flags suppress, so "H:mm:ss" without seconds is "H:mm", not "H:mm:".
    std::size_t pendingFrom = std::u16string::npos;
    auto dropPending = [&] {
        if (pendingFrom != std::u16string::npos) out.resize(pendingFrom);
    };
    while (*p) {
        char16_t c = *p;
        if (c == u'\'') {
            // Keeps the start of the first literal, so that several in a row are dropped together.
            if (pendingFrom == std::u16string::npos) pendingFrom = out.size();
            p = CopyQuoted(p, out);
            continue;
        }
        int n = 1;
        while (p[n] == c) ++n;
        bool element = true;
        switch (c) {
            case u'h':
            case u'H': {
                unsigned h = st.wHour;
                // On the 12-hour clock both 0 and 12 show as 12, and 13 shows as 1. Forcing 24
                // hours makes h behave like H.
                if (c == u'h' && !force24) h = h % 12 == 0 ? 12 : h % 12;
                AppendNumber(out, h, n >= 2 ? 2 : 1);
                break;
            }
            case u'm':
                if (noMinutes)
                    dropPending();
                else
                    AppendNumber(out, st.wMinute, n >= 2 ? 2 : 1);
                break;
            case u's':
                if (noSeconds)
                    dropPending();
                else
                    AppendNumber(out, st.wSecond, n >= 2 ? 2 : 1);
                break;
            case u't':
                if (noMarker) {
                    dropPending();
                } else {
                    std::u16string_view marker = st.wHour < 12 ? li.am : li.pm;
                    out += n == 1 ? marker.substr(0, marker.empty() ? 0 : 1) : marker;
                }
                break;
            default:
                element = false;
                if (pendingFrom == std::u16string::npos) pendingFrom = out.size();
                out.append(std::size_t(n), c);
        }
        // Any element, printed or suppressed, closes the pending literal, so a later drop cannot
        // cut into earlier text. For 14:05 without seconds, the second colon sets the mark at 5
        // and s cuts back to "14:05".
        if (element) pendingFrom = std::u16string::npos;
        p += n;
    }
    // A marker suppressed at the start leaves its separator behind ("tt h:mm").
    if (noMarker) {
        while (!out.empty() && out.back() == u' ') out.pop_back();
        while (!out.empty() && out.front() == u' ') out.erase(out.begin());
    }
    return out;
}

int CopyOut(const std::u16string& text, LPWSTR out, int cch) {
    const int need = int(text.size()) + 1;
    // A size of 0 asks for the length needed, terminator included, and out may then be null.
    // "14:05" needs 6.
    if (cch == 0) return need;
    if (!out || cch < 0) return (SetLastError(ERROR_INVALID_PARAMETER), 0);
    if (cch < need) return (SetLastError(ERROR_INSUFFICIENT_BUFFER), 0);
    text.copy(out, text.size());
    // copy does not write a terminator.
    out[text.size()] = 0;
    return need;
}

bool ResolveNow(const SYSTEMTIME* in, SYSTEMTIME* st) {
    if (in) {
        *st = *in;
        return true;
    }
    // A missing time means the current local time, for dates and times alike.
    GetLocalTime(st);
    return true;
}

}  // namespace

namespace platform {

namespace {

bool DateText(LCID locale, DWORD flags, const SYSTEMTIME& date, const WCHAR* picture,
              std::u16string* out) {
    const DWORD kind = flags & (DATE_SHORTDATE | DATE_LONGDATE);
    // Rejects a picture together with a format flag, both format flags at once, and any unknown
    // bit. Flags are tested before the date, so they decide the error when both are bad.
    if ((picture && kind) || kind == (DATE_SHORTDATE | DATE_LONGDATE) ||
        (flags & ~(DATE_SHORTDATE | DATE_LONGDATE | LOCALE_NOUSEROVERRIDE))) {
        SetLastError(ERROR_INVALID_FLAGS);
        return false;
    }
    // ExpandDate indexes the month tables with wMonth - 1, so the date must be checked before it
    // gets there.
    if (!(date.wYear >= 1601 && date.wYear <= 30827 && date.wMonth >= 1 && date.wMonth <= 12 &&
          date.wDay >= 1 && date.wDay <= DaysInMonth(date.wYear, date.wMonth))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const LocaleInfo& li = LocaleFor(locale);
    // With neither a picture nor a format flag the short date is used.
    if (!picture) picture = kind == DATE_LONGDATE ? li.longDate : li.shortDate;
    *out = ExpandDate(li, picture, date);
    return true;
}

bool TimeText(LCID locale, DWORD flags, const SYSTEMTIME& time, const WCHAR* picture,
              std::u16string* out) {
    constexpr DWORD kKnown = TIME_NOMINUTESORSECONDS | TIME_NOSECONDS | TIME_NOTIMEMARKER |
                             TIME_FORCE24HOURFORMAT | LOCALE_NOUSEROVERRIDE;
    // Unlike with dates, the flags may be combined with a picture; ExpandTime applies them to it.
    if (flags & ~kKnown) {
        SetLastError(ERROR_INVALID_FLAGS);
        return false;
    }
    if (time.wHour >= 24 || time.wMinute >= 60 || time.wSecond >= 60 ||
        time.wMilliseconds >= 1000) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const LocaleInfo& li = LocaleFor(locale);
    *out = ExpandTime(li, picture ? picture : li.time, flags, time);
    return true;
}

}  // namespace

std::u16string FormatDate(LCID locale, DWORD flags, const SYSTEMTIME& date, const WCHAR* picture) {
    std::u16string out;
    // On failure the result is empty and the last error is set. An empty picture also gives an
    // empty result, so emptiness alone does not prove an error.
    DateText(locale, flags, date, picture, &out);
    return out;
}

std::u16string FormatTime(LCID locale, DWORD flags, const SYSTEMTIME& time, const WCHAR* picture) {
    std::u16string out;
    TimeText(locale, flags, time, picture, &out);
    return out;
}

}  // namespace platform

int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR picture, LPWSTR out,
                   int cch) {
    SYSTEMTIME st;
    ResolveNow(date, &st);
    std::u16string text;
    if (!DateText(locale, flags, st, picture, &text)) return 0;
    return CopyOut(text, out, cch);
}

int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out,
                   int cch) {
    SYSTEMTIME st;
    // The clock is read anew on each call without a time. A length asked for at 9:59:59 can be one
    // short when the text is fetched at 10:00:00.
    ResolveNow(time, &st);
    std::u16string text;
    if (!TimeText(locale, flags, st, picture, &text)) return 0;
    return CopyOut(text, out, cch);
}
