// The report tasks: the three schedule classes (daily as an interval, weekly on
// chosen weekdays, monthly on a day of the month, each at a time of day), the
// action that starts a report through the report manager, and the step that makes
// a report's generator and registers its task with the task manager.
//
// All times are local FILETIME ticks read from GetLocalTime, compared as numbers.
//
// Thread-safety: schedules and actions are free-threaded (each has its own lock);
// the task manager calls them from its threads.
#pragma once

#include "config/cfgmgr.h"
#include "outsidecfg/outsidecfg.h"
#include "reports/reporter.h"
#include "reports/reportmgr.h"
#include "tasks/tasker.h"

namespace reports {

// What a schedule answers when no run is due (6091-01-02 00:00).
inline constexpr ULONGLONG kNeverRunTime = 0x13A9DE76E4270000ull;
inline constexpr ULONGLONG kOneDay = 864'000'000'000ull;

// A deep copy of one report task (its five strings owned).
class ReportDescrCopy {
public:
    ReportDescrCopy() = default;
    explicit ReportDescrCopy(const ReportDescr& d) { Assign(d); }
    ReportDescrCopy(const ReportDescrCopy& o) { Assign(o.m_d); }
    ReportDescrCopy& operator=(const ReportDescrCopy& o) {
        if (this != &o) {
            Free();
            Assign(o.m_d);
        }
        return *this;
    }
    ~ReportDescrCopy() { Free(); }
    const ReportDescr& Get() const { return m_d; }

private:
    void Assign(const ReportDescr& d);
    void Free();
    ReportDescr m_d{};
};

enum class ScheduleKind { kInterval, kWeekly, kMonthly };
HRESULT CreateSchedule(ScheduleKind kind, ITaskSchedule** out);

HRESULT CreateReportAction(IReportMgr* manager, const ReportDescr& d, ITaskAction** out);

// Makes the report's generator (given the configuration manager) and registers its
// task; the generator on success. Any failure leaves nothing behind.
HRESULT CreateReportTask(const ReportDescr& d, IUnknown* cfgMgr, ITasker* tasker,
                         IReportMgr* manager, IReporter** generator);

}  // namespace reports
