// The updater's schedules.
#include "schedule.h"

#include "platform/wintime.h"

namespace updater {

ULONGLONG LocalNowTicks() {
    FILETIME utc{}, local{};
    GetSystemTimeAsFileTime(&utc);
    if (!FileTimeToLocalFileTime(&utc, &local)) local = utc;
    return platform::FileTimeToTicks(local);
}

ULONGLONG NextUpdateTime(const UpdatePlan& plan, ULONGLONG lastRun) {
    if (!plan.automatic || plan.periodMinutes == 0) return kNever;
    return lastRun + ULONGLONG(plan.periodMinutes) * kTicksPerMinute;
}

ULONGLONG NextRescanTime(const BgScanInfo& bg, ULONGLONG now) {
    const ULONGLONG timeOfDay =
        ((ULONGLONG(bg.runTime.dwHighDateTime) << 32) | bg.runTime.dwLowDateTime) % kTicksPerDay;
    const ULONGLONG today = now - now % kTicksPerDay;
    // Two months ahead hold every day of the month that a month can have.
    for (ULONGLONG d = 0; d <= 62; ++d) {
        ULONGLONG at = today + d * kTicksPerDay + timeOfDay;
        if (at <= now) continue;
        ULONGLONG days = at / kTicksPerDay;
        switch (bg.Freq) {
            case 1:
                return at;
            case 2:
                // 1 January 1601, day 0 of the count, was a Monday; bit 0 is Sunday.
                if (bg.SpecifiedDayMask & (1u << ((days + 1) % 7))) return at;
                break;
            case 3: {
                SYSTEMTIME st{};
                FILETIME ft = platform::TicksToFileTime(at);
                if (FileTimeToSystemTime(&ft, &st) && st.wDay == bg.MonthlyDay) return at;
                break;
            }
            default:
                return kNever;
        }
    }
    return kNever;
}

}  // namespace updater
