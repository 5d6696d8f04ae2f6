// The report manager with the real task manager on a simulated clock, fake report
// generators and a fake statistics component: the report list, starting reports on
// the pool, the status list, the schedules over weeks and months, and Term.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "config/cfgmgr.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "reportevents.h"
#include "reportmgrimpl.h"
#include "reporttasks.h"
#include "reportthread.h"
#include "tasks/simclock.h"
#include "tvgstat/istatmgr.h"

namespace {

using platform::ComPtr;
using namespace std::chrono_literals;

// Fills a local wall-clock time. The seconds and wDayOfWeek stay zero; SystemTimeToFileTime
// ignores the weekday, so Ticks can take the result as it is.
SYSTEMTIME Local(int y, int mo, int d, int h, int mi = 0) {
    SYSTEMTIME st{};
    st.wYear = WORD(y);
    st.wMonth = WORD(mo);
    st.wDay = WORD(d);
    st.wHour = WORD(h);
    st.wMinute = WORD(mi);
    return st;
}

// Converts the fields to ticks without a time zone step, so a local time gives local ticks, the
// same scale on which the schedules answer and compare.
ULONGLONG Ticks(const SYSTEMTIME& st) {
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return platform::FileTimeToTicks(ft);
}

// Ticks since midnight rather than a date: 6:30 is 6 * 3600 + 30 * 60 = 23,400 seconds, multiplied
// by the ticks per second.
FILETIME TimeOfDay(int h, int mi = 0) {
    return platform::TicksToFileTime(ULONGLONG(h * 3600 + mi * 60) * platform::kTicksPerSecond);
}

// Ids differ in Data1 alone, so GUID order is the order of n. The tests of listing and reloading
// rely on that.
GUID IdN(int n) {
    GUID g{};
    g.Data1 = DWORD(n);
    return g;
}

// Central Europe: summer time starts on the last Sunday of March.
class ZoneGuard {
public:
    // Saves the process's TZ and sets a fixed zone, so that the expected dates do not depend on
    // the machine. The old value is copied because setenv may invalidate the pointer that getenv
    // returned.
    ZoneGuard() {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (old) m_old = old;
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        // The C library keeps its zone data until tzset reads TZ again, so both the change and the
        // restoration end with this call.
        tzset();
    }
    ~ZoneGuard() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ from an empty one, which would leave the same m_old. The destructor unsets
    // the variable in the first case and writes it back in the second.
    bool m_had = false;
    std::string m_old;
};

// ---- fakes ------------------------------------------------------------------------

struct GeneratorLog {
    // Guards starts and names, which Start fills. The counters are atomic because pool threads
    // raise them while a test polls them.
    std::mutex mu;
    std::vector<SYSTEMTIME> starts;  // local time of each Start
    std::vector<std::u16string> names;
    std::atomic<int> runs{0}, finished{0}, cancels{0}, inits{0}, made{0};
    // This field, steps and startAnswer have no lock: a test sets them before the start that is to
    // use them.
    HANDLE hold = nullptr;  // Run waits for it when set
    int steps = 1;          // Run answers S_FALSE steps-1 times
    HRESULT startAnswer = S_OK;
};
// The class factory passes no arguments to a generator, so generators reach the running test's log
// through this pointer. It must be set before the first one is made, as the constructor already
// counts there.
GeneratorLog* g_log = nullptr;

// A scripted generator: Start loads the number of steps, Run uses up one per call, and what
// happens is counted in g_log.
class FakeGenerator : public platform::ComObject<FakeGenerator, IReporter, IReporterInfo> {
public:
    FakeGenerator() { g_log->made++; }
    // Called by Stat::ConnectReporter, which passes itself, so inits counts the generators that
    // the statistics component prepared.
    HRESULT Init(IUnknown* c) override {
        if (!c) return E_INVALIDARG;
        g_log->inits++;
        return S_OK;
    }
    HRESULT Start(ReportStartSettings s) override {
        // A scripted failure returns before anything is recorded, so starts holds successful
        // starts and the status stays as it was.
        if (FAILED(g_log->startAnswer)) return g_log->startAnswer;
        SYSTEMTIME now;
        // Reads the simulated local time, which is how the schedule tests learn on which day and
        // at what hour a report was started.
        GetLocalTime(&now);
        {
            std::lock_guard lock(g_log->mu);
            g_log->starts.push_back(now);
            g_log->names.emplace_back(s.Name ? s.Name : u"");
        }
        m_status = kReporterRunning;
        // Reloaded on each start, so one generator can serve a whole series of scheduled runs.
        m_left = g_log->steps;
        return S_OK;
    }
    // One step of the report. With steps = 4, m_left goes 3, 2, 1 and answers S_FALSE each time,
    // then reaches 0 and answers S_OK: four calls in all. The pool thread repeats the call while
    // it gets S_FALSE.
    HRESULT Run() override {
        g_log->runs++;
        if (g_log->hold) WaitForSingleObject(g_log->hold, INFINITE);
        if (--m_left > 0) return S_FALSE;
        // The status turns idle before finished rises, so a test that has seen the count can
        // expect an idle report and start it again.
        m_status = kReporterIdle;
        g_log->finished++;
        return S_OK;
    }
    // Counts the call and resets the status, but does not wake a Run that is waiting on hold; a
    // test has to set that event itself.
    HRESULT Cancel() override {
        g_log->cancels++;
        m_status = kReporterIdle;
        return S_OK;
    }
    HRESULT GetStatus(LONG* s) override {
        *s = m_status;
        return S_OK;
    }
    HRESULT GetClsid(CLSID*) override { return E_NOTIMPL; }
    HRESULT SetConfig(IUnknown* c) override { return c ? S_OK : E_INVALIDARG; }
    HRESULT ReloadSettings(LONG) override { return S_OK; }

private:
    std::atomic<LONG> m_status{kReporterIdle};
    int m_left = 0;
};

// The reports section of the configuration. It reads the list through a pointer into Cfg, so a
// change to cfg->reports shows at the next GetReports, and the Cfg must outlive the section.
class ReportSection : public platform::ComObject<ReportSection, IReportCfg> {
public:
    explicit ReportSection(std::vector<ReportDescr>* list) : m_list(list) {}
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    // Allocates one entry more than needed, so that an empty list still gives a real block. The
    // array and the names in it are fresh allocations that pass to the caller.
    HRESULT GetReports(ULONG* count, ReportDescr** reports) override {
        *count = ULONG(m_list->size());
        *reports = static_cast<ReportDescr*>(CoTaskMemAlloc(sizeof(ReportDescr) * (*count + 1)));
        // The plain copy brings along the pointer to Descr's literal, which must not be freed as a
        // BSTR. The name is therefore replaced by an allocated copy, and the other four strings
        // are set to null.
        for (ULONG i = 0; i < *count; ++i) {
            (*reports)[i] = (*m_list)[i];
            (*reports)[i].Name = SysAllocString((*m_list)[i].Name);
            (*reports)[i].Desc = (*reports)[i].PublishDir = (*reports)[i].bsTo =
                (*reports)[i].bsCC = nullptr;
        }
        return S_OK;
    }
    HRESULT AddReport(ReportDescr*) override { return E_NOTIMPL; }
    HRESULT RemoveReport(GUID) override { return E_NOTIMPL; }
    HRESULT GetDefaultReportFolder(BSTR*) override { return E_NOTIMPL; }
    HRESULT SetDefaultReportFolder(BSTR) override { return E_NOTIMPL; }

private:
    std::vector<ReportDescr>* m_list;
};

class Cfg : public platform::ComObject<Cfg, ICfgMgr> {
public:
    // Answers for the reports section alone and fails for another subset. A new section is made
    // per request, and the reference from CreateObject passes to the caller, so there is no
    // Release here.
    HRESULT RequestObject(BSTR, REFIID subset, BOOL, IUnknown** section, FILETIME*) override {
        if (subset != IID_IReportCfg) return E_FAIL;
        ReportSection* s = nullptr;
        ReportSection::CreateObject(&s, &reports);
        *section = static_cast<IReportCfg*>(s);
        return S_OK;
    }
    HRESULT FillObject(BSTR, REFIID, BOOL, IUnknown*) override { return E_NOTIMPL; }
    HRESULT CommitObject(BSTR, IUnknown*, FILETIME*) override { return E_NOTIMPL; }
    HRESULT CopyObject(REFIID, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT RegNotification(BSTR, REFIID, IUnknown*, DWORD*) override { return E_NOTIMPL; }
    HRESULT UnregNotification(DWORD) override { return E_NOTIMPL; }
    std::vector<ReportDescr> reports;
};

// Plays the statistics component that prepares a generator before it starts. Setting answer to a
// failure makes the preparation fail without touching the generator.
class Stat : public platform::ComObject<Stat, IStatConnectionSource> {
public:
    HRESULT ConnectReporter(IUnknown* generator) override {
        if (FAILED(answer)) return answer;
        ComPtr<IReporter> r;
        // The generator arrives as a plain IUnknown, so it has to prove that it is an IReporter
        // before Init can be called on it.
        if (FAILED(ComPtr<IUnknown>(generator).As(&r))) return E_NOINTERFACE;
        return r->Init(this);
    }
    HRESULT answer = S_OK;
};

// Records what the manager asks of the task manager and passes it on.
class RecordingTasker : public platform::ComObject<RecordingTasker, ITasker> {
public:
    explicit RecordingTasker(ITasker* real) : m_real(real) {}
    HRESULT Start() override { return m_real->Start(); }
    HRESULT Stop() override { return m_real->Stop(); }
    HRESULT CreateTask(ITaskItem** t) override { return m_real->CreateTask(t); }
    // The id is noted before the real task manager answers, so added lists what was asked for,
    // whether or not it succeeded. The lock stays held over the call, which keeps the notes in the
    // order of the real calls.
    HRESULT AddTask(ITaskItem* t) override {
        GUID id{};
        t->GetId(&id);
        std::lock_guard lock(mu);
        added.push_back(id);
        return m_real->AddTask(t);
    }
    // Takes the same lock as AddTask. A test that holds mu to read the lists must not call into
    // the manager meanwhile, because the mutex is not recursive and a removal on that thread would
    // block.
    HRESULT RemoveTask(GUID id) override {
        std::lock_guard lock(mu);
        removed.push_back(id);
        return m_real->RemoveTask(id);
    }
    HRESULT RunTaskNow(GUID id) override { return m_real->RunTaskNow(id); }
    HRESULT UpdateTask(GUID id, ITaskItem* t) override { return m_real->UpdateTask(id, t); }
    std::mutex mu;
    std::vector<GUID> added, removed;

private:
    ComPtr<ITasker> m_real;
};

// One factory serves both registered generator classes, since the fake behaves alike for either
// kind.
class GeneratorFactory : public platform::ComObject<GeneratorFactory, IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        FakeGenerator* g = nullptr;
        HRESULT hr = FakeGenerator::CreateObject(&g);
        if (FAILED(hr)) return hr;
        hr = g->QueryInterface(riid, ppv);
        // QueryInterface took its own reference for the caller, so the one from creation is
        // dropped here. If the interface was refused, this destroys the object.
        g->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// In these tests freq 1 is daily, 2 weekly and 3 monthly. The mask matters to weekly reports, with
// Sunday as bit 0, and the day to monthly ones.
ReportDescr Descr(int n, DWORD type, DWORD freq, FILETIME runTime, DWORD mask = 0, DWORD day = 1,
                  DWORD enabled = 1) {
    ReportDescr d{};
    d.id = IdN(n);
    // A literal has no BSTR length prefix and must not be written or freed. It serves as a source
    // that ReportSection copies by its terminating zero.
    d.Name = const_cast<BSTR>(u"report");
    d.Enabled = enabled;
    d.Type = type;
    d.ReportFreq = freq;
    d.SpecifiedDayMask = mask;
    d.MonthlyDay = day;
    d.runTime = runTime;
    return d;
}

// Runs the real manager against the real task manager on a simulated clock. SetUp builds the
// surroundings but does not call Init, so that a test can first fill cfg->reports and set the
// clock.
class ReportMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log = &log;
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        GeneratorFactory* f = nullptr;
        GeneratorFactory::CreateObject(&f);
        // False adopts the reference that creation returned; taking another one would leak the
        // object. The pointers below are wrapped in the same way.
        factory = ComPtr<GeneratorFactory>(f, false);
        // Two generator classes are registered. A report whose kind needs a third cannot get a
        // generator, which the listing test uses.
        for (const CLSID* c : {&CLSID_ExchAvReporter, &CLSID_ExchAsReporter}) {
            DWORD cookie = 0;
            ASSERT_EQ(CoRegisterClassObject(*c, factory.get(), CLSCTX_INPROC_SERVER,
                                            REGCLS_MULTIPLEUSE, &cookie),
                      S_OK);
            cookies.push_back(cookie);
        }
        Cfg* c = nullptr;
        Cfg::CreateObject(&c);
        cfg = ComPtr<Cfg>(c, false);
        Stat* s = nullptr;
        Stat::CreateObject(&s);
        stat = ComPtr<Stat>(s, false);
        ITasker* t = nullptr;
        ASSERT_EQ(tasks::CreateTasker(&clock, &t), S_OK);
        realTasker = ComPtr<ITasker>(t, false);
        ASSERT_EQ(realTasker->Start(), S_OK);
        RecordingTasker* r = nullptr;
        RecordingTasker::CreateObject(&r, realTasker.get());
        // The manager is given this wrapper, while the fixture starts and stops the real task
        // manager behind it.
        tasker = ComPtr<RecordingTasker>(r, false);
        IReportMgr* m = nullptr;
        ASSERT_EQ(reports::CreateReportMgr(&m), S_OK);
        mgr = ComPtr<IReportMgr>(m, false);
    }
    void TearDown() override {
        // Must come before Term, which waits for the queued runs: a run still held by the event
        // would keep it from returning.
        if (log.hold) SetEvent(log.hold);
        // The result is not checked, because a test may have ended the manager itself or never
        // initialised it, and Term then answers E_UNEXPECTED.
        mgr->Term();
        realTasker->Stop();
        for (DWORD c : cookies) CoRevokeClassObject(c);
        // Closed after Term has joined the pool threads, so none of them can still be waiting on
        // the handle.
        if (log.hold) CloseHandle(log.hold);
        g_log = nullptr;
    }
    HRESULT Init() {
        return mgr->Init(static_cast<ICfgMgr*>(cfg.get()), static_cast<ITasker*>(tasker.get()),
                         static_cast<IStatConnectionSource*>(stat.get()));
    }
    std::vector<ReportStatusEntry> Enum() {
        DWORD n = 0;
        ReportStatusEntry* a = nullptr;
        EXPECT_EQ(mgr->EnumReports(&n, &a), S_OK);
        EXPECT_NE(a, nullptr);
        std::vector<ReportStatusEntry> out(a, a + n);
        CoTaskMemFree(a);
        return out;
    }
    // Polls in real time, not on the simulated clock: up to 5000 pauses of a millisecond, so at
    // least five seconds before it gives up, with one last look at the end.
    static bool WaitFor(const std::function<bool()>& f) {
        for (int i = 0; i < 5000; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return f();
    }
    // Runs the schedule: `count` times, advance to the next due time and wait until
    // the report it started has finished.
    void RunScheduled(int count) {
        for (int i = 0; i < count; ++i) {
            // Waits until the task manager has a next due time. Advancing the clock sooner could
            // miss a task that is just being queued again.
            auto due = clock.WaitNextDue(5s);
            // A failed assertion leaves this helper but not the test that called it, which is why
            // the callers check the number of starts afterwards.
            ASSERT_TRUE(due) << i;
            // Read before the clock moves. A fast run could otherwise finish before the count was
            // taken, and the wait below would look for a run that does not come.
            const int before = log.finished;
            clock.AdvanceTo(*due);
            ASSERT_TRUE(WaitFor([&] { return log.finished > before; })) << i;
        }
    }

    // Declared first, so the zone is set before the clock is built and restored after the other
    // members are gone.
    ZoneGuard zone;
    tasks::testing::SimClock clock{Local(2027, 3, 10, 12)};
    GeneratorLog log;
    ComPtr<GeneratorFactory> factory;
    std::vector<DWORD> cookies;
    ComPtr<Cfg> cfg;
    ComPtr<Stat> stat;
    ComPtr<ITasker> realTasker;
    ComPtr<RecordingTasker> tasker;
    // Declared last and so released first, while the task manager, configuration, statistics
    // component and log still exist.
    ComPtr<IReportMgr> mgr;
};

TEST_F(ReportMgrTest, InitAndTermFollowTheState) {
    EXPECT_EQ(mgr->Init(nullptr, tasker.get(), stat.get()), E_INVALIDARG);
    EXPECT_EQ(mgr->Term(), E_UNEXPECTED);
    EXPECT_EQ(mgr->ReloadSettings(), E_UNEXPECTED);
    EXPECT_EQ(mgr->StartReport(IdN(1)), E_UNEXPECTED);
    DWORD n = 0;
    ReportStatusEntry* a = nullptr;
    EXPECT_EQ(mgr->EnumReports(&n, &a), E_UNEXPECTED);
    // The manager is not initialised here either, yet the answer differs from the line above: a
    // null argument is noticed before the state.
    EXPECT_EQ(mgr->EnumReports(nullptr, &a), E_INVALIDARG);
    // A configuration manager that is none.
    EXPECT_EQ(mgr->Init(static_cast<IStatConnectionSource*>(stat.get()), tasker.get(), stat.get()),
              E_FAIL);
    // The failed attempts above must have left the manager uninitialised, or this Init would
    // answer E_UNEXPECTED.
    ASSERT_EQ(Init(), S_OK);
    EXPECT_EQ(Init(), E_UNEXPECTED);
    // No reports: an empty but allocated list.
    EXPECT_TRUE(Enum().empty());
    ASSERT_EQ(mgr->Term(), S_OK);
    // Term brings the manager back to its first state, so it can be initialised again.
    EXPECT_EQ(Init(), S_OK);
}

TEST_F(ReportMgrTest, OnlyEnabledReportsOfKnownKindsAreListed) {
    // Reports 5 and 2 are valid. Report 3 is disabled, 4 has an unknown kind, 6 has frequency 0,
    // which names no schedule, and 1 is of kind 3.
    cfg->reports = {Descr(5, 1, 3, TimeOfDay(12)),          Descr(2, 2, 2, TimeOfDay(12), 2),
                    Descr(3, 1, 1, TimeOfDay(12), 0, 1, 0), Descr(4, 4, 1, TimeOfDay(12)),
                    Descr(6, 1, 0, TimeOfDay(12)),          Descr(1, 3, 1, TimeOfDay(12))};
    ASSERT_EQ(Init(), S_OK);
    // Kind 3 has no generator here (its class is not registered), so it is left out.
    auto list = Enum();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, IdN(2));  // GUID order
    EXPECT_EQ(list[1].id, IdN(5));
    EXPECT_EQ(list[0].status, 1u);
    // A report that was left out is unknown to StartReport as well, whether it was disabled or of
    // an unknown kind.
    EXPECT_EQ(mgr->StartReport(IdN(3)), REPORTMGR_E_UNKNOWN_REPORT);
    EXPECT_EQ(mgr->StartReport(IdN(4)), REPORTMGR_E_UNKNOWN_REPORT);
}

TEST_F(ReportMgrTest, StartReportRunsOnThePoolAndRefusesABusyReport) {
    std::vector<std::pair<DWORD, std::vector<std::u16string>>> events;
    std::mutex evMu;
    // Run events come from the pool threads and the busy event from the calling thread, so the
    // list needs a lock.
    reports::EventObserver observer = [&](DWORD id, const std::vector<std::u16string>& a) {
        std::lock_guard lock(evMu);
        events.emplace_back(id, a);
    };
    reports::SetEventObserverForTesting(&observer);
    cfg->reports = {Descr(1, 1, 3, TimeOfDay(12)), Descr(2, 2, 3, TimeOfDay(12))};
    ASSERT_EQ(Init(), S_OK);
    // A manual-reset event stays signalled once set, so a single SetEvent frees both pool threads
    // and their later steps.
    log.hold = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    log.steps = 4;
    ASSERT_EQ(mgr->StartReport(IdN(1)), S_OK);
    EXPECT_EQ(log.inits, 1);  // the statistics component prepared it
    // Once a step has been counted, a pool thread is inside Run and stays there until the event is
    // set, so the busy answer below does not depend on timing.
    ASSERT_TRUE(WaitFor([&] { return log.runs >= 1; }));
    EXPECT_EQ(mgr->StartReport(IdN(1)), REPORTMGR_E_BUSY);
    auto list = Enum();
    EXPECT_EQ(list[0].status, DWORD(kReporterRunning));
    EXPECT_EQ(list[1].status, DWORD(kReporterIdle));
    // A second report runs beside the first.
    ASSERT_EQ(mgr->StartReport(IdN(2)), S_OK);
    // The first run is still held in its first step, so a second call to Run can come from the
    // other pool thread alone.
    ASSERT_TRUE(WaitFor([&] { return log.runs >= 2; }));
    SetEvent(log.hold);
    ASSERT_TRUE(WaitFor([&] { return log.finished == 2; }));
    EXPECT_EQ(log.runs, 8);  // three "more to do" and the last, each
    // The pool reports a run as done after Run has returned, which is later than the rise of
    // finished, so the events need a wait of their own.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(evMu);
        int done = 0;
        for (auto& e : events) done += e.first == reports::ev::kRunDone;
        return done == 2;
    }));
    list = Enum();
    EXPECT_EQ(list[0].status, DWORD(kReporterIdle));

    // A generator the statistics component cannot prepare is not started.
    stat->answer = E_ACCESSDENIED;
    // The failure of the statistics component comes back unchanged, as does the generator's own
    // failure to start below.
    EXPECT_EQ(mgr->StartReport(IdN(1)), E_ACCESSDENIED);
    stat->answer = S_OK;
    log.startAnswer = E_OUTOFMEMORY;
    EXPECT_EQ(mgr->StartReport(IdN(1)), E_OUTOFMEMORY);
    // The observer refers to locals of this test, so it is taken out before they go away.
    reports::SetEventObserverForTesting(nullptr);
    std::lock_guard lock(evMu);
    bool busyReported = false;
    for (auto& e : events)
        busyReported |= e.first == reports::ev::kStartBusy && e.second.size() == 1 &&
                        e.second[0] == reports::GuidText(IdN(1));
    EXPECT_TRUE(busyReported);
}

TEST_F(ReportMgrTest, TermEndsThePoolAfterTheQueuedRuns) {
    cfg->reports = {Descr(1, 1, 3, TimeOfDay(12)), Descr(2, 2, 3, TimeOfDay(12)),
                    Descr(3, 1, 3, TimeOfDay(12))};
    ASSERT_EQ(Init(), S_OK);
    log.hold = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Three starts succeed although the pool has two threads: StartReport queues the run and does
    // not wait for a free thread.
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(mgr->StartReport(IdN(i)), S_OK);
    ASSERT_TRUE(WaitFor([&] { return log.runs >= 2; }));
    EXPECT_EQ(log.runs, 2);  // the third waits for a free thread
    // Term blocks this thread until the runs are over, so another thread has to set the event. The
    // pause gives Term time to be waiting by then.
    std::jthread release([&] {
        std::this_thread::sleep_for(30ms);
        SetEvent(log.hold);
    });
    ASSERT_EQ(mgr->Term(), S_OK);
    release.join();
    // The third run was queued ahead of the end packets, so it is carried out before a thread
    // ends.
    EXPECT_EQ(log.finished, 3);
    // Every task went and every generator was cancelled.
    std::lock_guard lock(tasker->mu);
    EXPECT_EQ(tasker->removed.size(), 3u);
    EXPECT_EQ(log.cancels, 3);
}

TEST_F(ReportMgrTest, ReloadReplacesEveryTaskAndGenerator) {
    cfg->reports = {Descr(1, 1, 3, TimeOfDay(12)), Descr(2, 2, 3, TimeOfDay(12))};
    ASSERT_EQ(Init(), S_OK);
    EXPECT_EQ(log.made, 2);
    cfg->reports = {Descr(2, 2, 3, TimeOfDay(12)), Descr(7, 1, 2, TimeOfDay(9), 2)};
    ASSERT_EQ(mgr->ReloadSettings(), S_OK);
    EXPECT_EQ(log.cancels, 2);
    EXPECT_EQ(log.made, 4);  // an unchanged report gets a new generator too
    std::lock_guard lock(tasker->mu);
    // Both old tasks are removed, even that of report 2, which is in the new list too. Its id
    // therefore appears twice in added, once from Init and once from the reload.
    EXPECT_EQ(tasker->removed, (std::vector<GUID>{IdN(1), IdN(2)}));
    EXPECT_EQ(tasker->added, (std::vector<GUID>{IdN(1), IdN(2), IdN(2), IdN(7)}));
}

TEST_F(ReportMgrTest, WeeklyReportRunsEveryMondayAtNineAcrossSummerTime) {
    // Monday is bit 1; summer time begins on Sunday 28 March 2027.
    cfg->reports = {Descr(1, 1, 2, TimeOfDay(9), 1u << 1)};
    ASSERT_EQ(Init(), S_OK);
    // The clock stands at Wednesday 10 March, noon, so the first run falls on Monday 15 March and
    // the eighth on 3 May.
    RunScheduled(8);
    std::lock_guard lock(log.mu);
    ASSERT_EQ(log.starts.size(), 8u);
    const int days[8][2] = {{3, 15}, {3, 22}, {3, 29}, {4, 5}, {4, 12}, {4, 19}, {4, 26}, {5, 3}};
    for (int i = 0; i < 8; ++i) {
        const SYSTEMTIME& st = log.starts[std::size_t(i)];
        EXPECT_EQ(st.wMonth, days[i][0]) << i;
        EXPECT_EQ(st.wDay, days[i][1]) << i;
        EXPECT_EQ(st.wDayOfWeek, 1) << i;
        // From 29 March on, nine o'clock is an hour earlier in UTC than before. The local hour
        // stays 9 because the schedule reckons in local ticks.
        EXPECT_EQ(st.wHour, 9) << i;
        EXPECT_EQ(st.wMinute, 0) << i;
        EXPECT_EQ(st.wSecond, 0) << i;
    }
}

TEST_F(ReportMgrTest, MonthlyReportOnThe31stRunsOnEachMonthsLastDay) {
    // Set before Init, so that the first run is planned from 15 January and not from the fixture's
    // date in March.
    clock.SetLocal(Local(2027, 1, 15, 12));
    cfg->reports = {Descr(1, 2, 3, TimeOfDay(6, 30), 0, 31)};
    ASSERT_EQ(Init(), S_OK);
    RunScheduled(6);
    std::lock_guard lock(log.mu);
    // The day is cut to the month's length afresh each time: after 28 February the report returns
    // to 31 March, and does not stay on the 28th.
    const int days[6][2] = {{1, 31}, {2, 28}, {3, 31}, {4, 30}, {5, 31}, {6, 30}};
    ASSERT_EQ(log.starts.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        const SYSTEMTIME& st = log.starts[std::size_t(i)];
        EXPECT_EQ(st.wMonth, days[i][0]) << i;
        EXPECT_EQ(st.wDay, days[i][1]) << i;
        EXPECT_EQ(st.wHour, 6) << i;
        EXPECT_EQ(st.wMinute, 30) << i;
    }
}

TEST_F(ReportMgrTest, DailyReportRunsAtItsTimeFromTheNextOccasion) {
    // One minute before the report's time, so the first occasion is still today: the runs fall on
    // the 10th, 11th and 12th.
    clock.SetLocal(Local(2027, 3, 10, 7, 59));
    cfg->reports = {Descr(1, 1, 1, TimeOfDay(8))};
    ASSERT_EQ(Init(), S_OK);
    RunScheduled(3);
    std::lock_guard lock(log.mu);
    ASSERT_EQ(log.starts.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(log.starts[std::size_t(i)].wDay, 10 + i);
        EXPECT_EQ(log.starts[std::size_t(i)].wHour, 8);
    }
}

// ---- the schedule objects alone ----------------------------------------------------

ULONGLONG Next(ITaskSchedule* s) {
    FILETIME ft{};
    // Asking is not a plain read. An interval schedule can answer differently the second time at
    // the same clock time, so tests keep the result when they need it twice.
    EXPECT_EQ(s->GetNextRunTime(&ft), S_OK);
    return platform::FileTimeToTicks(ft);
}

// The meaning of rule and time depends on the kind. An interval takes seconds and the full date of
// its first run; a weekly schedule takes a day mask, a monthly one a day number, both with a time
// of day.
ComPtr<ITaskSchedule> Schedule(reports::ScheduleKind kind, DWORD rule, FILETIME time) {
    ComPtr<ITaskSchedule> s;
    EXPECT_EQ(reports::CreateSchedule(kind, s.put()), S_OK);
    s->SetRule(rule);
    s->SetTime(time);
    return s;
}

TEST(ReportSchedules, WeeklyRules) {
    ZoneGuard zone;
    // Friday 12 March 2027, 20:00.
    tasks::testing::SimClock clock(Local(2027, 3, 12, 20));
    using K = reports::ScheduleKind;
    // With no weekday chosen there is no day to find, and the answer is the far-off time that
    // stands for no run.
    EXPECT_EQ(Next(Schedule(K::kWeekly, 0, TimeOfDay(9)).get()), reports::kNeverRunTime);
    // Monday and Friday, after Friday's time: next Monday.
    EXPECT_EQ(Next(Schedule(K::kWeekly, (1u << 1) | (1u << 5), TimeOfDay(9)).get()),
              Ticks(Local(2027, 3, 15, 9)));
    // Only today: today before the time, in seven days after it.
    EXPECT_EQ(Next(Schedule(K::kWeekly, 1u << 5, TimeOfDay(21)).get()),
              Ticks(Local(2027, 3, 12, 21)));
    // Today's weekday matches but 9:00 has passed at 20:00, so the search has to reach the same
    // weekday a week on, 19 March.
    EXPECT_EQ(Next(Schedule(K::kWeekly, 1u << 5, TimeOfDay(9)).get()),
              Ticks(Local(2027, 3, 19, 9)));
    // After start + span: never.
    auto spanned = Schedule(K::kWeekly, 1u << 1, TimeOfDay(9));
    // A span of one hour. The next Monday is 15 March, days after the span has ended, so no run is
    // left.
    spanned->SetDuration(platform::TicksToFileTime(3600 * platform::kTicksPerSecond));
    clock.SetLocal(Local(2027, 3, 12, 22));
    EXPECT_EQ(Next(spanned.get()), reports::kNeverRunTime);
}

TEST(ReportSchedules, MonthlyRules) {
    ZoneGuard zone;
    tasks::testing::SimClock clock(Local(2027, 3, 10, 12));
    using K = reports::ScheduleKind;
    // The rows cover a day ahead, today before and after the time, a day already past, short
    // months, a leap February and the turn of the year. Days 0 and 40 are no days of a month and
    // count as day 1, so 40 is not cut to the month's end.
    struct Case {
        SYSTEMTIME now;
        DWORD day;
        SYSTEMTIME want;
    } cases[] = {
        {Local(2027, 3, 10, 12), 15, Local(2027, 3, 15, 9)},
        {Local(2027, 3, 15, 8), 15, Local(2027, 3, 15, 9)},
        {Local(2027, 3, 15, 10), 15, Local(2027, 4, 15, 9)},
        {Local(2027, 3, 20, 12), 15, Local(2027, 4, 15, 9)},
        {Local(2027, 4, 10, 12), 31, Local(2027, 4, 30, 9)},
        {Local(2027, 1, 31, 10), 31, Local(2027, 2, 28, 9)},
        {Local(2028, 1, 30, 10), 30, Local(2028, 2, 29, 9)},
        {Local(2027, 12, 31, 10), 31, Local(2028, 1, 31, 9)},
        {Local(2027, 3, 10, 12), 0, Local(2027, 4, 1, 9)},
        {Local(2027, 3, 10, 12), 40, Local(2027, 4, 1, 9)},
    };
    for (const auto& c : cases) {
        clock.SetLocal(c.now);
        EXPECT_EQ(Next(Schedule(K::kMonthly, c.day, TimeOfDay(9)).get()), Ticks(c.want))
            << c.now.wMonth << "/" << c.now.wDay << " day " << c.day;
    }
    // Asked again at the run time itself: the next month, never the same run twice.
    clock.SetLocal(Local(2027, 3, 15, 8));
    auto s = Schedule(K::kMonthly, 15, TimeOfDay(9));
    EXPECT_EQ(Next(s.get()), Ticks(Local(2027, 3, 15, 9)));
    clock.SetLocal(Local(2027, 3, 15, 9));
    // At exactly 9:00 the run counts as past. An answer equal to the present time would let the
    // task manager start the same run again.
    EXPECT_EQ(Next(s.get()), Ticks(Local(2027, 4, 15, 9)));
}

TEST(ReportSchedules, IntervalsDoNotDrift) {
    ZoneGuard zone;
    tasks::testing::SimClock clock(Local(2027, 3, 10, 12));
    const ULONGLONG start = Ticks(Local(2027, 3, 10, 13));
    const ULONGLONG hour = 3600 * platform::kTicksPerSecond;
    auto s = Schedule(reports::ScheduleKind::kInterval, 3600, platform::TicksToFileTime(start));
    EXPECT_EQ(Next(s.get()), start);  // before the first run
    // Three and a half hours after the first run, three intervals have passed, so the fourth is
    // next: 13:00 + 4 hours = 17:00.
    clock.SetLocal(Local(2027, 3, 10, 16, 30));
    EXPECT_EQ(Next(s.get()), start + 4 * hour);
    // Asked again before that run (a run-now re-queues the task): that run a second
    // per elapsed interval later, never a whole interval later.
    EXPECT_EQ(Next(s.get()), start + 4 * (hour + platform::kTicksPerSecond));
    // Exactly 48 hours after the first run, and a run due at this moment counts as past, so the
    // 49th interval follows. The seconds added to the earlier answer have not carried over.
    clock.SetLocal(Local(2027, 3, 12, 13));
    EXPECT_EQ(Next(s.get()), start + 49 * hour);
    // A rule with all bits set means no further interval, so the schedule answers that no run is
    // due.
    s->SetRule(DWORD(-1));
    EXPECT_EQ(Next(s.get()), reports::kNeverRunTime);
}

// A daily report run now keeps its next day: asked again after the run-now, the
// schedule still answers tomorrow (a second late), not the day after.
TEST(ReportSchedules, ADailyRunNowKeepsTheNextDay) {
    ZoneGuard zone;
    tasks::testing::SimClock clock(Local(2027, 3, 10, 7, 59));
    const DWORD day = 86400;
    struct Case {
        SYSTEMTIME first;  // the daily schedule's first run
        SYSTEMTIME asked;  // when the run-now asks again
        SYSTEMTIME want;   // the next run as planned
        // One second for each interval counted up to the planned run: 21 March is 11 days after 10
        // March, hence 11. Before the first run no interval has passed, hence 0.
        int lateSeconds;   // how late the run-now's answer is
    } cases[] = {
        // Created before 08:00: today at 08:00, run now at 07:59.
        {Local(2027, 3, 10, 8), Local(2027, 3, 10, 7, 59), Local(2027, 3, 10, 8), 0},
        // Ran at 08:00 today, run now at noon: tomorrow's run stays tomorrow.
        {Local(2027, 3, 10, 8), Local(2027, 3, 10, 12), Local(2027, 3, 11, 8), 1},
        // Ten days into the schedule.
        {Local(2027, 3, 10, 8), Local(2027, 3, 20, 12), Local(2027, 3, 21, 8), 11},
    };
    for (const auto& c : cases) {
        // Each schedule is made at 7:59 on the first day, before the clock moves on to the time
        // when it is asked.
        clock.SetLocal(Local(2027, 3, 10, 7, 59));
        auto s = Schedule(reports::ScheduleKind::kInterval, day,
                          platform::TicksToFileTime(Ticks(c.first)));
        clock.SetLocal(c.asked);
        // The first call stands for the regular planning of the next run, the second for the one
        // that follows a run-now at the same clock time.
        const ULONGLONG planned = Next(s.get());
        const ULONGLONG again = Next(s.get());
        EXPECT_EQ(planned, Ticks(c.want)) << c.asked.wDay;
        EXPECT_EQ(again, Ticks(c.want) + ULONGLONG(c.lateSeconds) * platform::kTicksPerSecond)
            << c.asked.wDay;
    }
}

// Stands in for the report manager behind an action: it counts the starts and gives the answer the
// test has set.
class Manager : public platform::ComObject<Manager, IReportMgr> {
public:
    HRESULT Init(IUnknown*, IUnknown*, IUnknown*) override { return S_OK; }
    HRESULT Term() override { return S_OK; }
    HRESULT ReloadSettings() override { return S_OK; }
    HRESULT StartReport(GUID) override {
        ++starts;
        return answer;
    }
    HRESULT EnumReports(DWORD*, ReportStatusEntry**) override { return E_NOTIMPL; }
    int starts = 0;
    HRESULT answer = S_OK;
};

TEST(ReportAction, RunsAsOftenAsItsCountAllows) {
    Manager* m = nullptr;
    Manager::CreateObject(&m);
    ComPtr<Manager> manager(m, false);
    ComPtr<ITaskAction> action;
    ASSERT_EQ(
        reports::CreateReportAction(manager.get(), Descr(1, 1, 1, TimeOfDay(1)), action.put()),
        S_OK);
    ASSERT_EQ(action->SetRunCount(0), S_OK);
    // With no runs left the action answers S_FALSE and does not reach the manager, as the
    // unchanged count below shows.
    EXPECT_EQ(action->Execute(), S_FALSE);
    EXPECT_EQ(manager->starts, 0);
    ASSERT_EQ(action->SetRunCount(2), S_OK);
    manager->answer = REPORTMGR_E_BUSY;  // a refused start still counts as a run
    EXPECT_EQ(action->Execute(), S_OK);
    EXPECT_EQ(action->Execute(), S_OK);
    EXPECT_EQ(action->Execute(), S_FALSE);
    // Starts at a value other than the expected one, so the 0 below shows that GetRunCount wrote
    // it.
    LONG left = 5;
    ASSERT_EQ(action->GetRunCount(&left), S_OK);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(manager->starts, 2);
    EXPECT_EQ(action->GetRunCount(nullptr), E_INVALIDARG);
}

TEST(ReportPool, RunsQueuedWorkBeforeItStopsAndRefusesLaterWork) {
    reports::CReportThreadPool pool;
    EXPECT_EQ(pool.Stop(), E_UNEXPECTED);
    ASSERT_EQ(pool.Start(), S_OK);
    EXPECT_EQ(pool.Start(), E_UNEXPECTED);
    GeneratorLog local;
    // This test has no fixture, so it sets the log itself, before the first generator is made.
    g_log = &local;
    local.steps = 3;
    std::vector<ComPtr<FakeGenerator>> gens;
    for (int i = 0; i < 5; ++i) {
        FakeGenerator* g = nullptr;
        FakeGenerator::CreateObject(&g);
        gens.emplace_back(g, false);
        ReportStartSettings s{};
        // The pool does not call Start. Without this call the generator would have no steps loaded
        // and would end at its first Run.
        g->Start(s);
        ASSERT_EQ(pool.Queue(g), S_OK);
    }
    // Returns once both threads have ended. The five runs lie ahead of the end packets in the
    // queue, so the counts below need no waiting.
    ASSERT_EQ(pool.Stop(), S_OK);
    EXPECT_EQ(local.finished, 5);
    // Five generators of three steps: two S_FALSE answers and a final S_OK from each.
    EXPECT_EQ(local.runs, 15);
    EXPECT_EQ(pool.Queue(gens[0].get()), E_UNEXPECTED);
    // A stopped pool starts again.
    ASSERT_EQ(pool.Start(), S_OK);
    ASSERT_EQ(pool.Stop(), S_OK);
    g_log = nullptr;
}

}  // namespace
