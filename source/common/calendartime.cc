// Calendar arithmetic and date texts over SYSTEMTIME (see calendartime.h).
#include "common/calendartime.h"

#include <cstdio>

namespace {

// Century years count only when divisible by 400: 2000 is a leap year, 2100 is not. Subtracting
// 1600, itself a multiple of 4, does not change the first test.
bool IsLeap(int year) {
    return (year - 1600) % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

}  // namespace

CSystemTime CSystemTime::FileTimeToSystemTimeValue(const FILETIME& ft) {
    CSystemTime v;
    if (!::FileTimeToSystemTime(&ft, &v.m_st)) v.m_st = SYSTEMTIME{};
    return v;
}

// Works in 100-nanosecond units and assigns m_st only after the last check, so an early return
// changes nothing. Fields that form no valid date fail at the first conversion.
HRESULT CSystemTime::AddTicks(long long ticks) {
    FILETIME ft;
    if (!::SystemTimeToFileTime(&m_st, &ft)) return E_FAIL;
    const long long base = static_cast<long long>(platform::FileTimeToTicks(ft));
    long long sum = 0;
    // Catches both a sum beyond 64 bits and one before 1601, where FILETIME begins. A negative sum
    // would otherwise turn into a huge unsigned tick count.
    if (__builtin_add_overflow(base, ticks, &sum) || sum < 0) return E_FAIL;
    SYSTEMTIME out;
    FILETIME next = platform::TicksToFileTime(static_cast<ULONGLONG>(sum));
    if (!::FileTimeToSystemTime(&next, &out) || out.wYear > 30827) return E_FAIL;
    m_st = out;
    return S_OK;
}

// The day and hour factors are formed in 32 bits, as the arithmetic has always been.
HRESULT CSystemTime::AddDays(int n) {
    // The product is a number of minutes, each 600,000,000 ticks. It fits 32 bits up to 1,491,308
    // days (2,147,483,520 minutes) and wraps beyond that; multiplying as unsigned keeps the wrap
    // well defined.
    return AddTicks(static_cast<long long>(static_cast<int>(static_cast<unsigned>(n) * 1440u)) *
                    600'000'000LL);
}
HRESULT CSystemTime::AddHours(int n) {
    return AddTicks(static_cast<long long>(static_cast<int>(static_cast<unsigned>(n) * 60u)) *
                    600'000'000LL);
}
HRESULT CSystemTime::AddMinutes(int n) {
    // Widened before the multiplication, so no int value of n can overflow the tick count.
    return AddTicks(static_cast<long long>(n) * 600'000'000LL);
}
HRESULT CSystemTime::AddSeconds(int n) {
    return AddTicks(static_cast<long long>(n) * 10'000'000LL);
}

HRESULT CSystemTime::AddYears(int n) {
    // Added in 64 bits and checked before the narrowing to WORD, so an extreme n is refused and
    // cannot wrap into a valid year.
    const long long year = static_cast<long long>(m_st.wYear) + n;
    if (year < 1601 || year > 30827) return E_FAIL;
    m_st.wYear = static_cast<WORD>(year);
    return ClampDayToMonth();
}

HRESULT CSystemTime::AddMonths(int n) {
    const SYSTEMTIME saved = m_st;
    // The remainder keeps the sign of n, so m lies between -10 and 23 and one correction by 12 is
    // enough. November 2023 plus 14 months gives m = 13, hence January, and 1 + 1 years, hence
    // 2025. January minus 1 gives m = 0, hence December of the year before.
    const int m = n % 12 + static_cast<int>(m_st.wMonth);
    int years = n / 12;
    if (m > 12) {
        m_st.wMonth = static_cast<WORD>(m - 12);
        years += 1;
    } else if (m <= 0) {
        m_st.wMonth = static_cast<WORD>(m + 12);
        years -= 1;
    } else {
        m_st.wMonth = static_cast<WORD>(m);
    }
    // Called even for zero years, because it also clamps the day: 31 January plus one month
    // becomes 28 or 29 February. The month is already changed here, so a refused year needs the
    // saved value back.
    HRESULT hr = AddYears(years);
    if (FAILED(hr)) m_st = saved;
    return hr;
}

HRESULT CSystemTime::ClampDayToMonth() {
    const WORD month = m_st.wMonth;
    if (m_st.wDay == 31 && (month == 4 || month == 6 || month == 9 || month == 11)) m_st.wDay = 30;
    if (month == 2 && m_st.wDay >= 29 && m_st.wDay <= 31) m_st.wDay = IsLeap(m_st.wYear) ? 29 : 28;
    return S_OK;
}

VARIANT CSystemTime::SystemTimeToVariantDate() const {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_NULL;
    FILETIME ft;
    if (!::SystemTimeToFileTime(&m_st, &ft)) return v;
    // The value passes through the DOS date and time: years 1980..2107, even seconds.
    SYSTEMTIME st;
    if (!::FileTimeToSystemTime(&ft, &st) || st.wYear < 1980 || st.wYear > 2107) return v;
    // Rounds down to the even second, so 59 becomes 58.
    st.wSecond = static_cast<WORD>(st.wSecond & ~1u);
    st.wMilliseconds = 0;
    DATE d = 0;
    if (!SystemTimeToVariantTime(&st, &d)) return v;
    v.vt = VT_DATE;
    v.date = d;
    return v;
}

int CSystemTime::FormatShortDate(std::u16string* out) const {
    int size = GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &m_st, nullptr, nullptr, 0);
    if (size <= 0) return 0;
    // The size reported by the first call includes the terminating null, as does n, so the text is
    // cut to n - 1 characters. The value returned is therefore one more than the length of the
    // text.
    std::u16string buf(static_cast<std::size_t>(size) + 1, u'\0');
    int n =
        GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &m_st, nullptr, buf.data(), size + 1);
    if (n <= 0) return 0;
    buf.resize(static_cast<std::size_t>(n - 1));
    *out = buf;
    return n;
}

int CSystemTime::FormatTimeOfDay(std::u16string* out) const {
    // LOCALE_NOUSEROVERRIDE gives the locale's standard time format and ignores the user's own
    // changes to it, while the short date follows them.
    int size =
        GetTimeFormatW(LOCALE_USER_DEFAULT, LOCALE_NOUSEROVERRIDE, &m_st, nullptr, nullptr, 0);
    if (size <= 0) return 0;
    std::u16string buf(static_cast<std::size_t>(size) + 1, u'\0');
    int n = GetTimeFormatW(LOCALE_USER_DEFAULT, LOCALE_NOUSEROVERRIDE, &m_st, nullptr, buf.data(),
                           size + 1);
    if (n <= 0) return 0;
    buf.resize(static_cast<std::size_t>(n - 1));
    *out = buf;
    return n;
}

HRESULT CSystemTime::FormatDateTime(std::u16string* out, int mode) const {
    if (!out) return E_POINTER;
    switch (mode) {
        case 0: {
            std::u16string date;
            if (!FormatShortDate(&date)) return E_FAIL;
            *out = date;
            return S_OK;
        }
        case 1: {
            std::u16string date, time;
            if (!FormatShortDate(&date) || !FormatTimeOfDay(&time)) return E_FAIL;
            *out = date + u" " + time;
            return S_OK;
        }
        case 2: {
            char text[64];
            // Built from the raw fields with no locale and no validity check, so this mode does
            // not fail: an all-zero value gives "00.00.00 00-00-00".
            std::snprintf(text, sizeof text, "%02d.%02d.%02d %02d-%02d-%02d", m_st.wDay,
                          m_st.wMonth, m_st.wYear, m_st.wHour, m_st.wMinute, m_st.wSecond);
            out->assign(text, text + std::char_traits<char>::length(text));
            return S_OK;
        }
        default:
            return S_OK;
    }
}
