// Wall-clock time in the platform's forms: FILETIME (100-ns ticks since
// 1601-01-01 UTC) and SYSTEMTIME, conversions between UTC and local time (the C
// library's TZ rules), and date and time texts built from the platform's pictures
// ("dd.MM.yyyy", "HH:mm:ss", "yyyyMMdd", ...).
//
// "Now" comes from a replaceable clock so that tests can fake it (daily files,
// write-behind delays); production code never sets it.
//
// Thread safety: every function may be called from any thread. SetClockForTesting
// swaps the clock atomically; the clock object must outlive its installation.
#pragma once

#include <ctime>
#include <string>

#include "platform/types.h"

struct TIME_ZONE_INFORMATION;  // only null is accepted: the process's own zone (TZ)

void GetSystemTime(SYSTEMTIME* st);          // UTC
void GetLocalTime(SYSTEMTIME* st);           // local time of the process's zone
void GetSystemTimeAsFileTime(FILETIME* ft);  // UTC
// Fail (FALSE, ERROR_INVALID_PARAMETER) for values beyond the SYSTEMTIME range.
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
// Fails for impossible dates and times (month 13, 30 February, hour 24, year before
// 1601, ...). The day of the week is ignored.
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
// Each instant is converted with the zone offset in force at that instant.
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* utc,
                                     SYSTEMTIME* local);
BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* local,
                                     SYSTEMTIME* utc);
// -1, 0 or 1.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

// Locales. The machine's default locale is Russian (the "ANSI" code page is 1251);
// English (0x409) and the invariant locale are known as well. Any other identifier
// is served as the default.
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x400;
inline constexpr LCID LOCALE_INVARIANT = 0x7F;
inline constexpr LCID LOCALE_NEUTRAL = 0;
inline constexpr LCID LOCALE_RUSSIAN = 0x419;
inline constexpr LCID LOCALE_ENGLISH_US = 0x409;
inline constexpr DWORD LOCALE_NOUSEROVERRIDE = 0x80000000u;
inline constexpr DWORD DATE_SHORTDATE = 0x1;
inline constexpr DWORD DATE_LONGDATE = 0x2;
inline constexpr DWORD TIME_NOMINUTESORSECONDS = 0x1;
inline constexpr DWORD TIME_NOSECONDS = 0x2;
inline constexpr DWORD TIME_NOTIMEMARKER = 0x4;
inline constexpr DWORD TIME_FORCE24HOURFORMAT = 0x8;
LCID GetSystemDefaultLCID();
LCID GetUserDefaultLCID();

// Picture elements: d dd ddd dddd M MM MMM MMMM y yy yyyy (dates), h hh H HH m mm
// s ss t tt (times), text in single quotes ('' is one quote); everything else is
// copied. A null picture takes the locale's format chosen by the flags; a picture
// together with DATE_SHORTDATE or DATE_LONGDATE is refused (ERROR_INVALID_FLAGS).
// A null time means now (local). Returns the characters written including the
// terminating NUL, or the size needed when cch is 0; 0 on failure with the last error
// set (ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER for an impossible date).
int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR picture, LPWSTR out,
                   int cch);
int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out,
                   int cch);

namespace platform {

inline ULONGLONG FileTimeToTicks(const FILETIME& ft) {
    return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME TicksToFileTime(ULONGLONG ticks) {
    return FILETIME{DWORD(ticks & 0xFFFFFFFFu), DWORD(ticks >> 32)};
}
inline constexpr ULONGLONG kTicksPerSecond = 10'000'000ull;
inline constexpr ULONGLONG kTicksPerDay = 86'400ull * kTicksPerSecond;
// FILETIME of 1970-01-01 00:00:00 UTC.
inline constexpr ULONGLONG kUnixEpochTicks = 116'444'736'000'000'000ull;
inline constexpr long long kUnixEpochSeconds = (long long)(kUnixEpochTicks / kTicksPerSecond);

// The ticks of a Unix time (seconds since 1970-01-01 UTC and the nanoseconds of that
// second, 0 to 999,999,999): an instant before 1601 is tick 0, one beyond the ticks'
// range (about the year 60000) the last second they hold.
constexpr ULONGLONG TicksFromUnix(long long seconds, long long nanos = 0) {
    if (seconds < -kUnixEpochSeconds) return 0;
    constexpr ULONGLONG kLastSecond = ~0ull / kTicksPerSecond - 1;
    ULONGLONG since1601 = ULONGLONG(seconds + kUnixEpochSeconds);
    if (since1601 > kLastSecond) since1601 = kLastSecond;
    return since1601 * kTicksPerSecond + ULONGLONG(nanos) / 100;
}
inline ULONGLONG TicksFromTimespec(const timespec& ts) {
    return TicksFromUnix(ts.tv_sec, ts.tv_nsec);
}
inline FILETIME FileTimeFromUnix(long long seconds, long long nanos = 0) {
    return TicksToFileTime(TicksFromUnix(seconds, nanos));
}
// Whole seconds since 1970-01-01 UTC, rounded down.
constexpr long long UnixSecondsFromTicks(ULONGLONG ticks) {
    return (long long)(ticks / kTicksPerSecond) - kUnixEpochSeconds;
}

// The source of "now" (UTC, in FILETIME ticks).
class Clock {
public:
    virtual ULONGLONG NowTicks() = 0;

protected:
    ~Clock() = default;
};

// The real clock.
Clock& SystemClock();

// A clock that stands still until it is set or advanced. Thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(ULONGLONG ticks = kUnixEpochTicks) : ticks_(ticks) {}
    ULONGLONG NowTicks() override;
    void Set(ULONGLONG ticks);
    void Set(const SYSTEMTIME& utc);  // an impossible date leaves the clock unchanged
    void Advance(ULONGLONG ticks);

private:
    alignas(8) ULONGLONG ticks_;
};

// Installs the clock every time function of this header uses for "now"; null restores
// the real clock. Returns the clock that was installed before.
Clock* SetClockForTesting(Clock* clock);
// "Now" from the installed clock.
ULONGLONG NowTicks();

// Date and time texts without buffer handling; empty on failure (last error set).
std::u16string FormatDate(LCID locale, DWORD flags, const SYSTEMTIME& date, const WCHAR* picture);
std::u16string FormatTime(LCID locale, DWORD flags, const SYSTEMTIME& time, const WCHAR* picture);

// Civil-calendar helpers (proleptic Gregorian).
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);  // 0 for a month outside 1..12
// Day number relative to 1970-01-01.
long long DaysFromCivil(long long y, unsigned m, unsigned d);
void CivilFromDays(long long days, long long* y, unsigned* m, unsigned* d);
// 0 Sunday .. 6 Saturday.
int DayOfWeekFromDays(long long days);

}  // namespace platform
