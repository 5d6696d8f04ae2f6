// Report schedules, the report action and the creation of a report's task (see
// reporttasks.h).
#include "reporttasks.h"

#include <mutex>

#include "common/calendartime.h"
#include "platform/comobj.h"
#include "platform/wintime.h"
#include "reportevents.h"

namespace reports {
namespace {

using platform::ComPtr;

// The local wall clock in 100-nanosecond ticks. The schedules below calculate in local time
// throughout, so a run set for 08:00 stays at 08:00 on the wall clock.
ULONGLONG LocalNow() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return platform::FileTimeToTicks(ft);
}

// Today's local midnight (the clock reading's milliseconds stay, as they always have).
SYSTEMTIME MidnightOf(SYSTEMTIME st) {
    st.wHour = st.wMinute = st.wSecond = 0;
    return st;
}

// SystemTimeToFileTime ignores wDayOfWeek, so the monthly schedule may change the day of a
// SYSTEMTIME without correcting its weekday before converting it here.
ULONGLONG Ticks(const SYSTEMTIME& st) {
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return platform::FileTimeToTicks(ft);
}

ULONGLONG LocalMidnight() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return Ticks(MidnightOf(st));
}

// Makes the time comparisons below signed: a tick value with its top bit set then sorts before
// every ordinary time instead of after it.
LONGLONG Signed(ULONGLONG v) {
    return static_cast<LONGLONG>(v);
}

// start + span, saturated: a span of NeverRunTime means "no end".
bool Expired(ULONGLONG start, ULONGLONG span, ULONGLONG now) {
    ULONGLONG end = 0;
    if (__builtin_add_overflow(start, span, &end)) return false;
    // Strictly later, so a schedule asked exactly at its end still gives a run.
    return Signed(now) > Signed(end);
}

// The state and setters the three schedules share; each derived class adds its rule and its way of
// finding the next run. The setters and GetNextRunTime hold m_mu, so a calculation never sees a
// half-changed setting.
template <class D>
class CScheduleBase : public platform::ComObject<D, ITaskSchedule> {
public:
    HRESULT SetTime(FILETIME t) override {
        std::lock_guard lock(m_mu);
        m_time = platform::FileTimeToTicks(t);
        return S_OK;
    }
    HRESULT SetDuration(FILETIME span) override {
        std::lock_guard lock(m_mu);
        m_span = platform::FileTimeToTicks(span);
        return S_OK;
    }

protected:
    std::mutex m_mu;
    // Creation time. The weekly and monthly schedules count their span from here, while the
    // interval schedule counts it from m_time.
    ULONGLONG m_start = LocalNow();
    ULONGLONG m_span = kNeverRunTime;
    ULONGLONG m_time = 0;  // interval: the first run; weekly/monthly: the time of day
    // The latest answer the interval schedule calculated from its step, 0 before the first one;
    // the other schedules leave it alone.
    ULONGLONG m_last = 0;
};

// Every `interval` seconds from the first run. The k-th run is at first + k *
// interval, so the times never drift however late the manager asks.
class CIntervalSchedule final : public CScheduleBase<CIntervalSchedule> {
    using CScheduleBase::m_last;
    using CScheduleBase::m_mu;
    using CScheduleBase::m_span;
    using CScheduleBase::m_start;
    using CScheduleBase::m_time;

public:
    // Without a SetTime the first run is the moment of creation, which has passed by the time
    // anyone asks, so the first answer is then one interval after it.
    CIntervalSchedule() { m_time = m_start; }
    HRESULT SetRule(DWORD rule) override {
        std::lock_guard lock(m_mu);
        // The rule is a number of seconds. Values above 0x7FFFFFFF turn negative here and count as
        // no interval in GetNextRunTime.
        m_interval = static_cast<LONG>(rule);
        return S_OK;
    }
    HRESULT GetNextRunTime(FILETIME* next) override {
        if (!next) return E_POINTER;
        std::lock_guard lock(m_mu);
        const ULONGLONG now = LocalNow();
        // The span counts from the first run.
        const ULONGLONG start = m_time;
        ULONGLONG answer;
        if (Expired(start, m_span, now)) {
            answer = kNeverRunTime;
        } else if (Signed(now) < Signed(start)) {
            answer = start;
        } else if (m_interval <= 0) {
            // Keeps a zero step out of the division below. A first run still in the future has
            // already been answered above, so such a schedule runs once.
            answer = kNeverRunTime;
        } else {
            const ULONGLONG step = ULONGLONG(m_interval) * platform::kTicksPerSecond;
            // Whole intervals since the first run; now is not before start here, so the
            // subtraction cannot wrap. With a first run at 10:00:00, 60 seconds and now 10:02:30,
            // k is 2 and the candidate 10:03:00. At exactly 10:02:00 it is 10:03:00 too, so the
            // candidate is always later than now.
            const ULONGLONG k = (now - start) / step;
            ULONGLONG candidate = start + step * (k + 1);
            // Asked again for a run it already answered (a run-now re-queues the
            // task): a second per elapsed interval later, not a whole interval, so a
            // daily report keeps the day of its next run.
            if (Signed(candidate) <= Signed(m_last))
                candidate = start + (step + platform::kTicksPerSecond) * (k + 1);
            // Remembering the answer is what reveals a repeated question. In the example above a
            // second request at 10:02:30 gets 10:00:00 plus 3 times 61 seconds, 10:03:03, and a
            // third one gets 10:03:03 again.
            m_last = candidate;
            answer = candidate;
        }
        *next = platform::TicksToFileTime(answer);
        return S_OK;
    }

private:
    LONG m_interval = 60;
};

// Days from `day` (0 Sunday .. 6 Saturday) to the next weekday in the mask, 1..7.
int DaysToNextWeekday(int day, DWORD mask) {
    if (day > 6) day = 6;
    // No day to find. The weekly schedule tests its mask before calling, because adding 0 days
    // would name today.
    if ((mask & 0x7F) == 0) return 0;
    // Starts at tomorrow and reaches the same weekday last. From Friday (5) with Monday and Friday
    // set (0x22) the answer is 3; with only Friday set (0x20) it is 7.
    for (int step = 1; step <= 7; ++step)
        if (mask & (1u << ((day + step) % 7))) return step;
    // Seven steps visit every weekday, so a mask with a valid bit has already returned.
    return 7;
}

// Runs at one time of day on each weekday of a mask, bit 0 for Sunday to bit 6 for Saturday. Until
// SetRule gives it a day it answers kNeverRunTime.
class CWeeklySchedule final : public CScheduleBase<CWeeklySchedule> {
    using CScheduleBase::m_mu;
    using CScheduleBase::m_span;
    using CScheduleBase::m_start;
    using CScheduleBase::m_time;

public:
    HRESULT SetRule(DWORD rule) override {
        std::lock_guard lock(m_mu);
        m_mask = rule & 0xFFFF;
        return S_OK;
    }
    HRESULT GetNextRunTime(FILETIME* next) override {
        if (!next) return E_POINTER;
        std::lock_guard lock(m_mu);
        ULONGLONG answer = kNeverRunTime;
        // One clock reading serves for now, midnight and the weekday, so they cannot fall on
        // different days when the call happens around midnight.
        SYSTEMTIME st;
        GetLocalTime(&st);
        const ULONGLONG now = Ticks(st);
        if ((m_mask & 0x7F) != 0 && !Expired(m_start, m_span, now)) {
            const ULONGLONG midnight = Ticks(MidnightOf(st));
            const ULONGLONG today = midnight + m_time;
            // Today counts only while its run time is still ahead. For Mondays at 08:00, a request
            // on Monday at 07:00 gets today, and one at 09:00 gets the Monday seven days later.
            if (Signed(now) < Signed(today) && (m_mask & (1u << st.wDayOfWeek)))
                answer = today;
            else
                answer = midnight + ULONGLONG(DaysToNextWeekday(st.wDayOfWeek, m_mask)) * kOneDay +
                         m_time;
        }
        *next = platform::TicksToFileTime(answer);
        return S_OK;
    }

private:
    DWORD m_mask = 0;
};

// On day D of every month; a month without day D runs on its last day.
class CMonthlySchedule final : public CScheduleBase<CMonthlySchedule> {
    using CScheduleBase::m_mu;
    using CScheduleBase::m_span;
    using CScheduleBase::m_start;
    using CScheduleBase::m_time;

public:
    HRESULT SetRule(DWORD rule) override {
        std::lock_guard lock(m_mu);
        DWORD day = rule & 0xFFFF;
        // A day outside 1 to 31 falls back to the first of the month.
        m_day = (day == 0 || day >= 32) ? 1 : WORD(day);
        return S_OK;
    }
    HRESULT GetNextRunTime(FILETIME* next) override {
        if (!next) return E_POINTER;
        std::lock_guard lock(m_mu);
        SYSTEMTIME now_st;
        GetLocalTime(&now_st);
        const ULONGLONG now = Ticks(now_st);
        ULONGLONG answer = kNeverRunTime;
        if (!Expired(m_start, m_span, now)) {
            CSystemTime st(MidnightOf(now_st));
            // The run day as it falls in the current month, already shortened if the month lacks
            // it.
            const WORD day = DayIn(st.Value());
            bool thisMonth = false;
            if (st.Value().wDay < day) {
                st.Value().wDay = day;
                thisMonth = true;
            } else if (st.Value().wDay == day) {
                // Strictly later than now: asked again at the run time itself (as the
                // task manager does right after the run), today's run is over.
                const ULONGLONG candidate = Ticks(st.Value()) + m_time;
                if (Signed(candidate) > Signed(now)) thisMonth = true;
            }
            if (!thisMonth) {
                // Day 1 first, so the month step never meets a day the month lacks.
                st.Value().wDay = 1;
                if (FAILED(st.AddMonths(1))) {
                    *next = platform::TicksToFileTime(kNeverRunTime);
                    return S_OK;
                }
                // Worked out again for the new month from the unchanged m_day: after the run of 31
                // January, day 31 becomes the last day of February, and the request after that one
                // gets 31 March.
                st.Value().wDay = DayIn(st.Value());
            }
            answer = Ticks(st.Value()) + m_time;
        }
        *next = platform::TicksToFileTime(answer);
        return S_OK;
    }

private:
    WORD DayIn(const SYSTEMTIME& st) const {
        // For m_day 31 this gives 30 in April and 28 or 29 in February.
        int last = platform::DaysInMonth(st.wYear, st.wMonth);
        return WORD(m_day <= last ? m_day : last);
    }
    WORD m_day = 1;
};

// Starts its report when the task fires.
class CReportAction final : public platform::ComObject<CReportAction, ITaskAction> {
public:
    CReportAction(IReportMgr* manager, const ReportDescr& d) : m_manager(manager), m_report(d) {}

    HRESULT Execute() override {
        // Held across StartReport, which takes the manager's lock, so SetRunCount and GetRunCount
        // on other threads wait until the start attempt is over.
        std::lock_guard lock(m_mu);
        if (m_executing) return E_UNEXPECTED;
        // The run count is used up: nothing is started or reported.
        if (m_count == 0) return S_FALSE;
        m_executing = true;
        const GUID id = m_report.Get().id;
        const std::u16string text = GuidText(id);
        Report(ev::kTaskFired, {text});
        HRESULT hr = m_manager ? m_manager->StartReport(id) : E_UNEXPECTED;
        if (FAILED(hr))
            Report(ev::kTaskStartFailed, {text, hr});
        else
            Report(ev::kTaskStarted, {text});
        // A count of -1 means no limit. Otherwise an attempt uses up one run even if the report
        // was refused, for example because it was busy.
        if (m_count != -1) --m_count;
        m_executing = false;
        // A failed start shows only in the event above; the caller of Execute is not told.
        return S_OK;
    }
    HRESULT SetRunCount(LONG n) override {
        std::lock_guard lock(m_mu);
        if (m_executing) return E_UNEXPECTED;
        m_count = n;
        return S_OK;
    }
    HRESULT GetRunCount(LONG* n) override {
        if (!n) return E_INVALIDARG;
        std::lock_guard lock(m_mu);
        *n = m_count;
        return S_OK;
    }

private:
    std::mutex m_mu;
    ComPtr<IReportMgr> m_manager;
    ReportDescrCopy m_report;
    LONG m_count = 1;
    bool m_executing = false;
};

// Copies by stored length, so embedded null characters survive, and a null string stays null.
BSTR Copy(BSTR s) {
    return s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
}

}  // namespace

// Strings held before are not freed here, so an object that already has a value needs Free first.
void ReportDescrCopy::Assign(const ReportDescr& d) {
    // Takes the plain fields, but also the caller's string pointers. Each of those must be
    // replaced by a copy below, or Free would release a string the caller owns; a new string field
    // belongs in both methods.
    m_d = d;
    m_d.Name = Copy(d.Name);
    m_d.Desc = Copy(d.Desc);
    m_d.PublishDir = Copy(d.PublishDir);
    m_d.bsTo = Copy(d.bsTo);
    m_d.bsCC = Copy(d.bsCC);
}

void ReportDescrCopy::Free() {
    for (BSTR s : {m_d.Name, m_d.Desc, m_d.PublishDir, m_d.bsTo, m_d.bsCC}) SysFreeString(s);
    // Clears the freed pointers, so a second Free finds only nulls, which SysFreeString ignores.
    m_d = ReportDescr{};
}

// A kind outside the three cases returns E_INVALIDARG and leaves the result null.
HRESULT CreateSchedule(ScheduleKind kind, ITaskSchedule** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    HRESULT hr = E_INVALIDARG;
    switch (kind) {
        case ScheduleKind::kInterval: {
            CIntervalSchedule* p = nullptr;
            hr = CIntervalSchedule::CreateObject(&p);
            *out = p;
            break;
        }
        case ScheduleKind::kWeekly: {
            CWeeklySchedule* p = nullptr;
            hr = CWeeklySchedule::CreateObject(&p);
            *out = p;
            break;
        }
        case ScheduleKind::kMonthly: {
            CMonthlySchedule* p = nullptr;
            hr = CMonthlySchedule::CreateObject(&p);
            *out = p;
            break;
        }
    }
    return hr;
}

HRESULT CreateReportAction(IReportMgr* manager, const ReportDescr& d, ITaskAction** out) {
    if (!out) return E_POINTER;
    CReportAction* p = nullptr;
    HRESULT hr = CReportAction::CreateObject(&p, manager, d);
    *out = p;
    return hr;
}

// Builds the generator, its schedule and its action, and adds the task last, so a failure on the
// way leaves nothing in the task manager. The generator reaches the caller only on success. The
// report manager calls this under its own lock and skips a report that fails here.
HRESULT CreateReportTask(const ReportDescr& d, IUnknown* cfgMgr, ITasker* tasker,
                         IReportMgr* manager, IReporter** generator) {
    if (!generator) return E_POINTER;
    *generator = nullptr;
    const CLSID* clsid = nullptr;
    switch (d.Type) {
        case 1:
            clsid = &CLSID_ExchAvReporter;
            break;
        case 2:
            clsid = &CLSID_ExchAsReporter;
            break;
        case 3:
            clsid = &CLSID_ExchTrafficReporter;
            break;
        default:
            return E_INVALIDARG;
    }
    ComPtr<IReporter> reporter;
    HRESULT hr = CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IReporter,
                                  reinterpret_cast<void**>(reporter.put()));
    if (FAILED(hr)) return hr;
    ComPtr<IReporterInfo> info;
    hr = reporter.As(&info);
    if (SUCCEEDED(hr)) hr = info->SetConfig(cfgMgr);
    if (FAILED(hr)) return hr;

    ComPtr<ITaskSchedule> schedule;
    switch (d.ReportFreq) {
        case 1: {
            hr = CreateSchedule(ScheduleKind::kInterval, schedule.put());
            if (FAILED(hr)) return hr;
            // One day in seconds.
            schedule->SetRule(86400);
            ULONGLONG first = LocalMidnight() + platform::FileTimeToTicks(d.runTime);
            // If today's time has passed or is just now, the first run is tomorrow: with a run
            // time of 08:00 and now 09:30, it is 08:00 the next day.
            if (Signed(first) <= Signed(LocalNow())) first += kOneDay;
            schedule->SetTime(platform::TicksToFileTime(first));
            break;
        }
        case 2:
            hr = CreateSchedule(ScheduleKind::kWeekly, schedule.put());
            if (FAILED(hr)) return hr;
            schedule->SetRule(d.SpecifiedDayMask & 0xFFFF);
            // Passed as a plain time of day, unlike the daily case: the weekly and monthly
            // schedules add it to a midnight themselves.
            schedule->SetTime(d.runTime);
            break;
        case 3:
            hr = CreateSchedule(ScheduleKind::kMonthly, schedule.put());
            if (FAILED(hr)) return hr;
            schedule->SetRule(d.MonthlyDay & 0xFFFF);
            schedule->SetTime(d.runTime);
            break;
        default:
            return E_INVALIDARG;
    }

    ComPtr<ITaskAction> action;
    hr = CreateReportAction(manager, d, action.put());
    if (FAILED(hr)) return hr;
    // Replaces the default of a single run with no limit. The task manager does not know the
    // action yet, so taking its lock under the manager's lock cannot collide with a running
    // Execute.
    action->SetRunCount(-1);

    ComPtr<ITaskItem> task;
    hr = tasker->CreateTask(task.put());
    if (SUCCEEDED(hr)) hr = task->SetHandlers(schedule.get(), action.get());
    // The report's id doubles as the task's id; the report manager later removes the task by it.
    if (SUCCEEDED(hr)) hr = task->SetId(d.id);
    if (SUCCEEDED(hr)) hr = task->SetName(d.Name);
    if (SUCCEEDED(hr)) hr = tasker->AddTask(task.get());
    if (FAILED(hr)) return hr;
    *generator = reporter.detach();
    return S_OK;
}

}  // namespace reports
