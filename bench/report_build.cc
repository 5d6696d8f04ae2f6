// The report generators: the time to build the anti-spam and the anti-virus report
// (published, every step from Start to the last Run) over one day of 10,000 and of
// 1,000,000 statistics records, with the real statistics component and its database.
// The counters give each step's share (milliseconds per report), which tells where
// the time goes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_setup.h"
#include "config/cfgmgr.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "reporter.h"
#include "tvgstat/istatmgr.h"

namespace {

using platform::ComPtr;
namespace fs = std::filesystem;

// Made during static initialization, so the root exists before any benchmark body runs or the
// statistics component is loaded.
const std::string g_root = bench::MakeTempRoot("tvg-bench-reports");

// No sections: every component takes its built-in settings (a report's lists limited
// to 1000 rows).
class NoSections final : public platform::ComObject<NoSections, ICfgMgr> {
public:
    HRESULT RequestObject(BSTR, REFIID, BOOL, IUnknown**, FILETIME*) override { return E_FAIL; }
    HRESULT FillObject(BSTR, REFIID, BOOL, IUnknown*) override { return E_NOTIMPL; }
    HRESULT CommitObject(BSTR, IUnknown*, FILETIME*) override { return E_NOTIMPL; }
    HRESULT CopyObject(REFIID, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT RegNotification(BSTR, REFIID, IUnknown*, DWORD*) override { return E_NOTIMPL; }
    HRESULT UnregNotification(DWORD) override { return E_NOTIMPL; }
};

struct Statistics {
    ComPtr<IStatMgr> manager;
    ComPtr<ICfgMgr> cfg;
    std::string path;
    // Records per table now in the database; -1 matches no requested size, so the next Fill writes
    // them anew.
    long rows = -1;
    bool ok = false;
};

// Sets the component up once, on the first call, and shares it among all runs. A failed step
// returns early with ok still false, and since the static is not built again, every later Fill
// fails too.
Statistics& Stats() {
    static Statistics s = [] {
        Statistics s;
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Registration has to come before CoCreateInstance, which finds the class through it.
        if (!bench::RegisterServer(bench::BinDir() + "/libtvgstat.so")) return s;
        NoSections* n = nullptr;
        NoSections::CreateObject(&n);
        s.cfg = ComPtr<ICfgMgr>(n, false);
        if (FAILED(CoCreateInstance(CLSID_StatMgr, nullptr, CLSCTX_INPROC_SERVER, IID_IStatMgr,
                                    s.manager.put_void())) ||
            FAILED(s.manager->Init(s.cfg.get(), s.cfg.get())))
            return s;
        BSTR p = nullptr;
        s.manager->GetDatabasePath(&p);
        // Fill opens the database directly with SQLite, which needs the host's path rather than
        // the Windows one the manager returns.
        s.path = platform::ToHostPath(std::u16string_view(p, SysStringLen(p)));
        SysFreeString(p);
        s.ok = true;
        return s;
    }();
    return s;
}

// Turns a second of the day, 0 to 86399, into an OLE date on 10 March 2026, the day BuildReport
// asks for: 45296 becomes 12:34:56.
DATE Ole(int second) {
    SYSTEMTIME st{};
    st.wYear = 2026;
    st.wMonth = 3;
    st.wDay = 10;
    st.wHour = WORD(second / 3600);
    st.wMinute = WORD(second / 60 % 60);
    st.wSecond = WORD(second % 60);
    DATE d = 0;
    SystemTimeToVariantTime(&st, &d);
    return d;
}

// One day of `n` records in each table: records spread evenly over the day, 20,000
// senders (a few of them busy), half the messages clean, one object in fifty infected.
bool Fill(long n) {
    Statistics& s = Stats();
    if (!s.ok) return false;
    // The benchmark library may call a benchmark function several times while it settles the
    // iteration count; the same size is then not written again.
    if (s.rows == n) return true;
    s.manager->DeleteStatistics();
    sqlite3* db = nullptr;
    if (sqlite3_open(s.path.c_str(), &db) != SQLITE_OK) return false;
    sqlite3_busy_timeout(db, 10000);
    // One transaction for all rows: without it each INSERT would commit by itself, which would
    // take far longer for a million records.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* spam = nullptr;
    sqlite3_stmt* scan = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO asscanstat(timestamper, senderaddr, sclrate, appliedaction,"
                       " issaved, msgsize) VALUES(?1,?2,?3,?4,?5,2048)",
                       -1, &spam, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO scanstat(timestamper, senderaddr, virusname, verdict, issaved,"
                       " objsize) VALUES(?1,?2,?3,?4,0,4096)",
                       -1, &scan, nullptr);
    const int categories[] = {0, 0, 0, 0, 0, 9, 9, 5, 3, 1};
    const int verdicts[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 4};
    char sender[64], virus[64];
    for (long i = 0; i < n; ++i) {
        // Multiplying before dividing keeps the spread even: with 10,000 records the last, i =
        // 9999, falls on second 86391. The product passes 32 bits at a million records, so i must
        // stay a 64-bit long.
        const DATE at = Ole(int(i * 86400 / n));
        // 7919 shares no factor with 20000, so any 20,000 consecutive records give each number
        // once, in scattered order.
        const long who = (i * 7919) % 20000;
        std::snprintf(sender, sizeof sender, "sender%ld@host%ld.test", who % 97 == 0 ? 1 : who,
                      who % 50);
        sqlite3_reset(spam);
        sqlite3_bind_double(spam, 1, at);
        // SQLITE_STATIC makes SQLite use the buffer without copying it, so sender must stay
        // unchanged until both inserts of this record have been stepped.
        sqlite3_bind_text(spam, 2, sender, -1, SQLITE_STATIC);
        sqlite3_bind_int(spam, 3, categories[i % 10]);
        sqlite3_bind_int(spam, 4, int(i % 4));
        sqlite3_bind_int(spam, 5, i % 3 == 0);
        sqlite3_step(spam);
        sqlite3_reset(scan);
        sqlite3_bind_double(scan, 1, at);
        sqlite3_bind_text(scan, 2, sender, -1, SQLITE_STATIC);
        const bool infected = i % 50 == 0;
        std::snprintf(virus, sizeof virus, "Virus.%ld", (i / 50) % 300);
        // Bindings survive sqlite3_reset, so a clean record has to bind null explicitly or it
        // would carry the virus name of the last infected one.
        if (infected)
            sqlite3_bind_text(scan, 3, virus, -1, SQLITE_STATIC);
        else
            sqlite3_bind_null(scan, 3);
        // A multiple of 50 is also a multiple of 10, so verdict 3 replaces a 1 and never the 4: of
        // 100 records 2 get 3, 10 get 4 and 88 get 1.
        sqlite3_bind_int(scan, 4, infected ? 3 : verdicts[i % 10]);
        sqlite3_step(scan);
    }
    sqlite3_finalize(spam);
    sqlite3_finalize(scan);
    const bool done = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    s.rows = done ? n : -1;
    return done;
}

// Counter names by position: entry i labels the time of the i-th Run call, so the order must
// follow the reporter's own steps.
const std::vector<std::string> kAsSteps = {
    "AsPrepared", "AsSetFrame", "AsTopFrame",    "AsLeftFrame", "AsReport01",
    "AsReport02", "AsReport03", "AsReport04",    "AsReport05",  "AsReport06",
    "AsReport07", "AsReport08", "AsHTMLBuilder", "AsMailSender"};
const std::vector<std::string> kAvSteps = {
    "AvPrepared", "AvSetFrame",    "AvTopFrame",  "AvLeftFrame", "AvReport5",
    "AvReport6",  "AvReport7",     "AvReport8",   "AvReport9",   "AvReport10",
    "AvReport11", "AvHTMLBuilder", "AvMailSender"};

// Creates, connects and runs one reporter per iteration. Filling the database happens before the
// timed loop; creating and connecting the reporter falls inside it but in no counter, so the
// counters add up to less than the iteration time.
void BuildReport(benchmark::State& state, HRESULT (*create)(IReporter**),
                 const std::vector<std::string>& steps) {
    const long n = long(state.range(0));
    if (!Fill(n)) return state.SkipWithError("statistics could not be prepared");
    Statistics& s = Stats();
    ComPtr<IStatConnectionSource> source;
    s.manager.As(&source);
    std::vector<double> stepMs(steps.size(), 0.0);
    double startMs = 0;
    int reports = 0;
    for (auto _ : state) {
        ComPtr<IReporter> r;
        create(r.put());
        ComPtr<IReporterInfo> info;
        r.As(&info);
        info->SetConfig(s.cfg.get());
        if (FAILED(source->ConnectReporter(r.get()))) return state.SkipWithError("no connection");
        BSTR dir = SysAllocString(u"C:\\bench\\reports");
        BSTR name = SysAllocString((u"Run" + platform::ToUtf16(std::to_string(reports))).c_str());
        ReportStartSettings o{};
        o.ReportPeriod = 2;
        SYSTEMTIME day{};
        day.wYear = 2026;
        day.wMonth = 3;
        day.wDay = 10;
        SystemTimeToFileTime(&day, &o.From);
        o.To = o.From;
        o.Publish = 1;
        o.PublishDir = dir;
        o.Name = name;
        auto t0 = std::chrono::steady_clock::now();
        HRESULT hr = r->Start(o);
        startMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                       .count();
        // Freed before the result is checked, so the early return on failure leaks neither string.
        SysFreeString(dir);
        SysFreeString(name);
        if (FAILED(hr)) return state.SkipWithError("Start failed");
        // S_FALSE means another step remains, S_OK that the report is complete, and a failure code
        // also ends the loop. A step beyond the end of the name list still runs but is not timed.
        for (std::size_t step = 0;; ++step) {
            t0 = std::chrono::steady_clock::now();
            hr = r->Run();
            if (step < stepMs.size())
                stepMs[step] +=
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
            if (hr != S_FALSE) break;
        }
        if (hr != S_OK) return state.SkipWithError("the run failed");
        ++reports;
        // Removing the published files, which lie under the machine root's image of C:, is kept
        // out of the measured time.
        state.PauseTiming();
        fs::remove_all(g_root + "/c/bench/reports");
        state.ResumeTiming();
    }
    // Milliseconds per report in each step.
    state.counters["Start"] = startMs / reports;
    for (std::size_t i = 0; i < steps.size(); ++i) state.counters[steps[i]] = stepMs[i] / reports;
    state.counters["rows"] = double(n);
}

void BM_AntiSpamReport(benchmark::State& state) {
    BuildReport(state, &reporters::CreateExchAsReporter, kAsSteps);
}
void BM_AntiVirusReport(benchmark::State& state) {
    BuildReport(state, &reporters::CreateExchAvReporter, kAvSteps);
}

// Real time makes the reported figure wall-clock, like the steady_clock readings behind the step
// counters, so the two can be compared.
BENCHMARK(BM_AntiSpamReport)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AntiVirusReport)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
