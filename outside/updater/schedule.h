// When the updater's tasks run next: the automatic update of each kind of bases every
// period, and the background rescan by schedule (daily, on chosen weekdays or on one
// day of the month, at a time of day). Times are local FILETIME ticks, as the task
// manager counts them.
//
// Thread-safety: pure functions.
#pragma once

#include "outsidecfg/updatercfg.h"
#include "platform/types.h"

namespace updater {

// A time that never comes (year 9999): what a schedule with no run due answers.
inline constexpr ULONGLONG kNever = 2650467743999999999ull;
inline constexpr ULONGLONG kTicksPerMinute = 600000000ull;
inline constexpr ULONGLONG kTicksPerDay = 1440 * kTicksPerMinute;

struct UpdatePlan {
    bool automatic = false;
    DWORD periodMinutes = 0;
};

ULONGLONG LocalNowTicks();
// The period after the last run; never when automatic updates are off or the period 0.
ULONGLONG NextUpdateTime(const UpdatePlan& plan, ULONGLONG lastRun);
// The first time after `now` that the schedule names; never for a schedule that names
// none (no weekday chosen, a day of the month outside 1-31, an unknown kind).
ULONGLONG NextRescanTime(const BgScanInfo& bg, ULONGLONG now);

}  // namespace updater
