// Calendar arithmetic on SYSTEMTIME values and the date and time texts of the
// reports (the report manager's monthly schedules, the report generators' periods,
// headers and dated folder names).
//
// Every operation works on local or UTC values alike; nothing converts between
// them. Arithmetic goes through FILETIME, so a failed operation leaves the value
// as it was and answers E_FAIL.
//
// Thread-safety: a CSystemTime is a plain value; share it only read-only.
#pragma once

#include <string>

#include "platform/hresult.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/wintime.h"

class CSystemTime {
public:
    CSystemTime() = default;
    explicit CSystemTime(const SYSTEMTIME& st) : m_st(st) {}

    // A failed conversion is not reported: the value is then left all zero.
    static CSystemTime FileTimeToSystemTimeValue(const FILETIME& ft);

    HRESULT AddDays(int n);
    HRESULT AddHours(int n);
    HRESULT AddMinutes(int n);
    HRESULT AddSeconds(int n);
    // The year must stay within 1601..30827; a 29 February becomes the 28th in a
    // year that has none.
    HRESULT AddYears(int n);
    // A day the target month does not have becomes that month's last day.
    HRESULT AddMonths(int n);
    HRESULT ClampDayToMonth();

    // VT_DATE through the DOS date and time (two-second resolution, 1980..2107);
    // VT_NULL when the value lies outside that range.
    VARIANT SystemTimeToVariantDate() const;

    // The user's short date / time of day; 0 when the value cannot be formatted.
    int FormatShortDate(std::u16string* out) const;
    int FormatTimeOfDay(std::u16string* out) const;
    // 0: short date; 1: short date, blank, time; 2: "dd.MM.yyyy HH-mm-ss"; other
    // modes leave `out` unchanged and succeed.
    HRESULT FormatDateTime(std::u16string* out, int mode) const;

    const SYSTEMTIME& Value() const { return m_st; }
    SYSTEMTIME& Value() { return m_st; }

private:
    HRESULT AddTicks(long long ticks);

    SYSTEMTIME m_st{};
};
