// Calendar arithmetic and time stamp text of the configuration file, and the clocks.
#include "configuration/config2/cfgtime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace Config {
namespace {

// Converts between 100-ns ticks since 1601, calendar fields and time stamp text, and supplies the
// clocks that deadlines run on. Both calendar directions go through a day count relative to 1970,
// shifted by kDays1601To1970, and the text functions build on them, handling the ticks below a
// millisecond themselves because SYSTEMTIME cannot hold them. SystemClock follows real time, while
// ManualCfgClock moves only through Advance, which wakes the waiters attached beforehand.
constexpr ULONGLONG kTicksPerMs = 10'000;
constexpr ULONGLONG kTicksPerDay = 864'000'000'000ULL;
// Days from 1601-01-01 to 1970-01-01.
constexpr LONGLONG kDays1601To1970 = 134'774;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day falls at the end of its year and shifts no later
    // month.
    y -= m <= 2;
    const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March 1 gives 0, April 1 gives 31 and January 1 gives 306. For 1970-01-01 the era is 4, yoe
    // 369 and doe 135080, and the result is 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

void CivilFromDays(LONGLONG z, LONGLONG& y, unsigned& m, unsigned& d) {
    z += 719468;
    // Division truncates toward zero, so a negative z is shifted first to round down and keep doe
    // in 0..146096.
    const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. On the last day of an era, 146096 - 100 + 4
    // - 1 = 145999 gives 399; without the last term it would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<LONGLONG>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted with the previous March-based year, so they move to the
    // next one.
    y += m <= 2;
}

bool IsLeap(unsigned y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(unsigned y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Needs m in 1..12, since it indexes the table directly.
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// One "%u" of the C library: leading white space, an optional '+', then digits.
// A '-' (which the C library would wrap around) ends the scan instead.
bool ScanUnsigned(std::u16string_view s, size_t& pos, ULONGLONG& out) {
    while (pos < s.size() && (s[pos] == u' ' || (s[pos] >= u'\t' && s[pos] <= u'\r'))) ++pos;
    if (pos < s.size() && s[pos] == u'+') ++pos;
    size_t start = pos;
    ULONGLONG v = 0;
    while (pos < s.size() && s[pos] >= u'0' && s[pos] <= u'9') {
        v = v * 10 + (s[pos] - u'0');
        // Saturating here keeps the next multiplication from wrapping, however many digits follow.
        if (v > 0xFFFFFFFFULL) v = 0x100000000ULL;  // out of range for every field
        ++pos;
    }
    if (pos == start) return false;
    out = v;
    return true;
}

}  // namespace

std::optional<SYSTEMTIME> TicksToSystemTime(ULONGLONG ticks) {
    // From 2^63 up, the platform's conversion fails too.
    if (ticks >= 0x8000000000000000ULL) return std::nullopt;
    const LONGLONG days = static_cast<LONGLONG>(ticks / kTicksPerDay);
    ULONGLONG rest = ticks % kTicksPerDay;
    LONGLONG y;
    unsigned m, d;
    CivilFromDays(days - kDays1601To1970, y, m, d);
    // The last ticks below 2^63 already fall in year 30828.
    if (y > 30827) return std::nullopt;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    // Sunday is 0, so day 0 must give 1.
    st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    st.wHour = static_cast<WORD>(rest / (3600 * 1000 * kTicksPerMs));
    rest %= 3600 * 1000 * kTicksPerMs;
    st.wMinute = static_cast<WORD>(rest / (60 * 1000 * kTicksPerMs));
    rest %= 60 * 1000 * kTicksPerMs;
    st.wSecond = static_cast<WORD>(rest / (1000 * kTicksPerMs));
    rest %= 1000 * kTicksPerMs;
    st.wMilliseconds = static_cast<WORD>(rest / kTicksPerMs);
    return st;
}

std::optional<ULONGLONG> SystemTimeToTicks(const SYSTEMTIME& st) {
    // The month is tested before DaysInMonth uses it as an index. wDayOfWeek is ignored.
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wMilliseconds > 999)
        return std::nullopt;
    const LONGLONG days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDays1601To1970;
    return static_cast<ULONGLONG>(days) * kTicksPerDay +
           ((ULONGLONG(st.wHour) * 60 + st.wMinute) * 60 + st.wSecond) * 1000 * kTicksPerMs +
           ULONGLONG(st.wMilliseconds) * kTicksPerMs;
}

std::u16string FormatCfgTimestamp(const FILETIME& ft) {
    const ULONGLONG ticks = FileTimeToTicks(ft);
    auto st = TicksToSystemTime(ticks);
    if (!st) return {};
    char buf[64];
    // The last field is what wMilliseconds drops: 51,234 ticks give "01/01/1601
    // 00:00:00:005:1234". The widths are minimums, so a five-digit year is written in full.
    std::snprintf(buf, sizeof buf, "%02u/%02u/%04u %02u:%02u:%02u:%03u:%04u", unsigned(st->wDay),
                  unsigned(st->wMonth), unsigned(st->wYear), unsigned(st->wHour),
                  unsigned(st->wMinute), unsigned(st->wSecond), unsigned(st->wMilliseconds),
                  unsigned(ticks % kTicksPerMs));
    return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

std::optional<FILETIME> ParseCfgTimestamp(std::u16string_view text) {
    // Separators after each number of "%u/%u/%u %u:%u:%u:%u:%u"; a ' ' in the format
    // matches any run of white space, including none.
    static const char16_t kSep[] = {u'/', u'/', u' ', u':', u':', u':', u':', 0};
    // Fields the text leaves out stay zero, so a date alone means midnight.
    ULONGLONG v[8] = {};
    int n = 0;
    size_t pos = 0;
    while (n < 8) {
        if (!ScanUnsigned(text, pos, v[n])) break;
        ++n;
        if (n == 8) break;
        const char16_t sep = kSep[n - 1];
        if (sep == u' ') {
            while (pos < text.size() &&
                   (text[pos] == u' ' || (text[pos] >= u'\t' && text[pos] <= u'\r')))
                ++pos;
        } else {
            // A wrong separator ends the scan without failing it; the count of numbers read so far
            // decides below.
            if (pos >= text.size() || text[pos] != sep) break;
            ++pos;
        }
    }
    // Four numbers, a date with only an hour, are refused.
    if (!(n == 3 || n == 5 || n == 6 || n == 7 || n == 8)) return std::nullopt;
    // Checked before narrowing to WORD, where 65537 would turn into a valid-looking 1.
    for (int i = 0; i < 7; ++i)
        if (v[i] > 0xFFFF) return std::nullopt;
    SYSTEMTIME st{};
    st.wDay = WORD(v[0]);
    st.wMonth = WORD(v[1]);
    st.wYear = WORD(v[2]);
    st.wHour = WORD(v[3]);
    st.wMinute = WORD(v[4]);
    st.wSecond = WORD(v[5]);
    st.wMilliseconds = WORD(v[6]);
    auto ticks = SystemTimeToTicks(st);
    if (!ticks) return std::nullopt;
    // SYSTEMTIME has no field for the ticks, so they are added after the conversion.
    return TicksToFileTime(*ticks + v[7]);
}

namespace {

class SystemClock final : public CfgClock {
public:
    ULONGLONG Now() override {
        using namespace std::chrono;
        // system_clock counts from 1970; dividing nanoseconds by 100 gives ticks, and the day
        // offset moves them to the 1601 epoch.
        const auto since1970 =
            duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
        return static_cast<ULONGLONG>(since1970) +
               static_cast<ULONGLONG>(kDays1601To1970) * kTicksPerDay;
    }
    void Wait(CfgWaiter& waiter, std::unique_lock<std::mutex>& lock, ULONGLONG ticks) override {
        // Cap a single wait at a day: the caller's loop recomputes its deadline anyway,
        // and an overflowing duration would end the wait at once.
        const ULONGLONG capped = std::min<ULONGLONG>(ticks, kTicksPerDay);
        waiter.cv.wait_for(lock, std::chrono::nanoseconds(capped * 100));
    }
};

}  // namespace

std::shared_ptr<CfgClock> SystemCfgClock() {
    // Initialised once, even under concurrent first calls, and shared by all callers.
    static std::shared_ptr<CfgClock> clock = std::make_shared<SystemClock>();
    return clock;
}

ManualCfgClock::ManualCfgClock(ULONGLONG start) : m_now(start) {}

ULONGLONG ManualCfgClock::Now() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_now;
}

// Ignores the tick count: real time means nothing to this clock, so a waiter has to be attached
// for Advance to wake it.
void ManualCfgClock::Wait(CfgWaiter& waiter, std::unique_lock<std::mutex>& lock, ULONGLONG) {
    waiter.cv.wait(lock);
}

void ManualCfgClock::Attach(const std::shared_ptr<CfgWaiter>& waiter) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_waiters.push_back(waiter);
}

void ManualCfgClock::Detach(const std::shared_ptr<CfgWaiter>& waiter) {
    std::lock_guard<std::mutex> g(m_mutex);
    // Removes every entry for this waiter; one that was never attached is no error.
    m_waiters.erase(std::remove(m_waiters.begin(), m_waiters.end(), waiter), m_waiters.end());
}

void ManualCfgClock::Advance(ULONGLONG ticks) {
    std::vector<std::shared_ptr<CfgWaiter>> waiters;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_now += ticks;
        // The copy lets m_mutex go before any waiter's mutex is taken. A thread holding its
        // waiter's mutex may call Now, which locks m_mutex, so holding both here could deadlock.
        // The shared pointers also keep a waiter alive if it is detached meanwhile.
        waiters = m_waiters;
    }
    // Taking each waiter's mutex before notifying closes the gap between a waiter's
    // deadline check and its wait.
    for (auto& w : waiters) {
        std::lock_guard<std::mutex> g(w->mutex);
        w->cv.notify_all();
    }
}

}  // namespace Config
