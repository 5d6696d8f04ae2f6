// The service program and a client in two processes: the service is installed into
// the test's machine root, registered as the service of its class and started by the
// supervisor; this test process is its client. It creates Watchdog, reads and commits
// the logger section and gets the change back on its own sink, forwards events
// through its own log client into the service's log file, and sees a killed service
// as a disconnect followed by a fresh activation that starts it again.
//
// Until the service's own code includes the cross-process tables, the tests preload
// a small library that registers them into the service program (e2e_rpc_tables).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "change_recorder.h"
#include "config/cfgmgr_rpc.h"
#include "log/log.h"
#include "logging/logiface_rpc.h"
#include "logging/logsinks.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/rpc.h"
#include "platform/svc.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "processes.h"
#include "sections/sections_rpc.h"
#include "service/svcrpc.h"
#include "testing/temp_root.h"
#include "tvgstat/tvgstat_rpc.h"

namespace {

namespace fs = std::filesystem;
using platform::ComPtr;

using platform::Bstr;

using Sink = e2e::ChangeRecorder;

class ServiceClient : public ::testing::Test {
protected:
    void SetUp() override {
        bin = platform::testing::BinDir();
        // A machine root of this test's own, so that the tests of one run share no
        // installation, service, registry or event log; its name is short, as the
        // socket paths below it have a small limit.
        static int tests = 0;
        root = platform::testing::TestRoot() + "/" + std::to_string(++tests);
        fs::create_directories(root);
        setenv("TVG_ROOT", root.c_str(), 1);
        folder = root + "/c/Program Files/TVG4Exchange";
        fs::create_directories(folder);
        // The program looks for its configuration in its own folder: a copy there,
        // with the libraries beside it as links into the build.
        fs::copy_file(bin + "/zimtvgesrv", folder + "/zimtvgesrv");
        for (auto& e : fs::directory_iterator(bin))
            if (e.path().extension() == ".so")
                fs::create_symlink(e.path(), folder + "/" + e.path().filename().string());
        fs::copy_file(TVG_DEFAULT_CONF, folder + "/zimtvgesrv.conf");
        // The service outlives this test's view of it; its exit is not this test's
        // subject, so its leak report is off.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        for (const char* lib : {"Config", "OutsideSections", "TraceCfg", "Updater", "ScanKeeper",
                                "tvgstat", "NoticeCfg", "Notifier", "Tasker", "tvgreps"})
            ASSERT_EQ(Run(bin + "/tvgregsvr", {"-s", bin + "/lib" + lib + ".so"}), 0) << lib;
        ASSERT_EQ(Run(folder + "/zimtvgesrv", {"-Service"}), 0);
        ASSERT_EQ(Run(bin + "/tvgsc", {"start", "QTVG4E"}), 0);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        // Only a guard against a hang: every wait below ends on an event.
        platform::rpc::SetCallTimeout(60000);
        // A service killed by the test starts again on a loaded machine more slowly than
        // users ever see it; only a guard against a hang.
        platform::rpc::SetServerStartTimeout(120000);
    }
    void TearDown() override {
        platform::rpc::Shutdown();
        CoUninitialize();
        if (platform::svc::ServiceProcessId(u"QTVG4E")) Run(bin + "/tvgsc", {"stop", "QTVG4E"});
    }
    static int Run(const std::string& program, const std::vector<std::string>& args) {
        return e2e::RunProgram(program, args);
    }
    ComPtr<IWatchdog> Activate() {
        ComPtr<IWatchdog> w;
        EXPECT_EQ(CoCreateInstance(CLSID_Watchdog, nullptr, CLSCTX_LOCAL_SERVER, IID_IWatchdog,
                                   w.put_void()),
                  S_OK);
        return w;
    }
    ComPtr<ICfgMgr> ConfigOf(IWatchdog* w) {
        ComPtr<IUnknown> unk;
        EXPECT_EQ(w->GetConfig(unk.put()), S_OK);
        ComPtr<ICfgMgr> mgr;
        if (unk) {
            EXPECT_EQ(unk.As(&mgr), S_OK);
        }
        return mgr;
    }
    template <class I>
    ComPtr<I> Request(ICfgMgr* mgr, const GUID& subset, bool forWrite) {
        ComPtr<IUnknown> obj;
        EXPECT_EQ(mgr->RequestObject(Bstr(u"local").get(), subset, forWrite, obj.put(), nullptr),
                  S_OK);
        ComPtr<I> typed;
        if (obj) {
            EXPECT_EQ(obj.As(&typed), S_OK);
        }
        return typed;
    }
    // Whether a log file of the service comes to hold the text (the service writes its
    // lines, in UTF-16, on its own thread) within a minute.
    bool ServiceLogHolds(const std::u16string& text) {
        const std::string needle(reinterpret_cast<const char*>(text.data()), text.size() * 2);
        for (int i = 0; i < 600; ++i) {
            std::error_code ec;
            for (auto& e : fs::directory_iterator(folder + "/logs", ec)) {
                if (e.path().filename().string().rfind("zimtvgesrv", 0) != 0) continue;
                std::ifstream in(e.path(), std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
                if (bytes.find(needle) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::string bin, root, folder;
};

TEST_F(ServiceClient, ReadsAndCommitsASectionAndTheServiceCallsItsSinkBack) {
    auto w = Activate();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->NoOp(0), S_OK);
    ComPtr<IProdVersion> version;
    ASSERT_EQ(w.As(&version), S_OK);
    DWORD level = 0;
    ASSERT_EQ(version->GetLevel(&level), S_OK);
    EXPECT_EQ(level, 2u);

    auto mgr = ConfigOf(w.get());
    ASSERT_TRUE(mgr);
    ComPtr<Sink> sink;
    ASSERT_EQ(Sink::CreateObject(sink.put()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(mgr->RegNotification(Bstr(u"local").get(), IID_ITraceCfg,
                                   static_cast<ICfgChangeSink*>(sink.get()), &cookie),
              S_OK);

    // The logger section of the default configuration, as a reader sees it.
    auto read = Request<ITraceCfg>(mgr.get(), IID_ITraceCfg, false);
    ASSERT_TRUE(read);
    // It crosses by value when the section class offers that (the section base).
    ComPtr<ITraceCfg> probe;
    ASSERT_EQ(CoCreateInstance(CLSID_TraceCfg, nullptr, CLSCTX_INPROC_SERVER, IID_ITraceCfg,
                               probe.put_void()),
              S_OK);
    ComPtr<IMarshalByValue> byValue;
    const bool crossesByValue = SUCCEEDED(probe.As(&byValue));
    byValue.reset();
    EXPECT_EQ(SUCCEEDED(read.As(&byValue)), crossesByValue);
    Bstr path;
    ASSERT_EQ(read->getLogPath(path.put()), S_OK);
    // As the installation writes it: below the install folder, thirty days.
    EXPECT_EQ(path.str(), u"C:\\Program Files\\TVG4Exchange\\logs");
    INT count = 0, life = 0;
    ASSERT_EQ(read->getLogFileSettings(&count, &life), S_OK);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(life, 43200);
    UINT n = 0;
    FilteringRule* rules = nullptr;
    ASSERT_EQ(read->getLogFilterSettings(&n, &rules), S_OK);
    EXPECT_EQ(n, 8u);
    CoTaskMemFree(rules);

    // Edited through a reference and committed; the service's change thread calls
    // the sink in this process.
    auto edit = Request<ITraceCfg>(mgr.get(), IID_ITraceCfg, true);
    ASSERT_TRUE(edit);
    ASSERT_EQ(edit->setLogFileSettings(6, 10080), S_OK);
    ComPtr<IUnknown> unk;
    ASSERT_EQ(edit.As(&unk), S_OK);
    FILETIME stamp{};
    ASSERT_EQ(mgr->CommitObject(Bstr(u"local").get(), unk.get(), &stamp), S_OK);
    ASSERT_TRUE(sink->WaitFor(1));
    {
        std::lock_guard lock(sink->mu);
        EXPECT_EQ(sink->calls[0].ns, u"local");
        EXPECT_EQ(sink->calls[0].subset, IID_ITraceCfg);
        EXPECT_EQ(sink->calls[0].time, ULONGLONG(stamp.dwHighDateTime) << 32 | stamp.dwLowDateTime);
    }
    EXPECT_EQ(mgr->UnregNotification(cookie), S_OK);

    auto again = Request<ITraceCfg>(mgr.get(), IID_ITraceCfg, false);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->getLogFileSettings(&count, &life), S_OK);
    EXPECT_EQ(count, 6);
    ASSERT_EQ(again.As(&unk), S_OK);
    EXPECT_EQ(mgr->CommitObject(Bstr(u"local").get(), unk.get(), nullptr), cfgerr::kReadOnlyCommit);
}

// An error event of a category the default rules admit everywhere.
constexpr DWORD kForwardedEvent = 0xCC800001;

// The log client's forwarding sink, as a mail plug-in's log client sets it up, aimed
// at the service's log object reached through Watchdog.
TEST_F(ServiceClient, ItsLogClientForwardsEventsIntoTheServiceLogFile) {
    auto w = Activate();
    ASSERT_TRUE(w);
    ComPtr<IUnknown> log;
    ASSERT_EQ(w->GetServiceLog(log.put()), S_OK);
    ComPtr<ILogEventReport> report;
    ASSERT_EQ(log.As(&report), S_OK);
    ASSERT_TRUE(Log::AddSink(new logclient::CForwardingSink(report.get())));
    FilteringRule rules[] = {{200, 200, -1, 4}};
    ASSERT_EQ(Log::SetFilteringRules(rules, 1), S_OK);
    ASSERT_EQ(Log::Start(), S_OK);
    ASSERT_FALSE(Log::FilterEvent(kForwardedEvent));

    std::u16string marker =
        u"e2e-forwarded-" + platform::ToUtf16(std::to_string(GetCurrentProcessId()));
    auto* args = new (Log::AllocateMemory(sizeof(Log::EventArgs))) Log::EventArgs();
    args->dwCount = 1;
    args->args[0].SetOwnedString(marker.c_str());
    Log::DoReportEvent(kForwardedEvent, platform::TicksToFileTime(platform::NowTicks()), args,
                       {nullptr, 0, nullptr});

    // The service writes its log lines on its own thread: wait for the line.
    EXPECT_TRUE(ServiceLogHolds(marker)) << "no service log file holds the event";
    EXPECT_EQ(Log::Stop(), S_OK);
}

// logpost as a mail plug-in loads it: by name, started through its export. It reaches
// the service's log object through the Watchdog's proxy (IWatchdog::GetServiceLog),
// so an event reported in this process lands in the service's log file.
TEST_F(ServiceClient, LogPostLoadedByAPlugInForwardsThroughTheWatchdogProxy) {
    // The service runs before logpost starts, as when a mail host starts its plug-ins.
    ASSERT_TRUE(Activate());
    HMODULE logpost = LoadLibraryW(u"LogPost.dll");
    ASSERT_NE(logpost, nullptr);
    auto start = reinterpret_cast<HRESULT (*)()>(GetProcAddress(logpost, "LogPostStart"));
    auto stop = reinterpret_cast<HRESULT (*)()>(GetProcAddress(logpost, "LogPostStop"));
    ASSERT_TRUE(start && stop);
    ASSERT_EQ(start(), S_OK);
    // An error of a category without a rule passes the default rules.
    bool admitted = false;
    for (int i = 0; i < 300 && !admitted; ++i) {
        admitted = !Log::FilterEvent(kForwardedEvent);
        if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(admitted);

    std::u16string marker =
        u"e2e-logpost-" + platform::ToUtf16(std::to_string(GetCurrentProcessId()));
    auto* args = new (Log::AllocateMemory(sizeof(Log::EventArgs))) Log::EventArgs();
    args->dwCount = 1;
    args->args[0].SetOwnedString(marker.c_str());
    Log::DoReportEvent(kForwardedEvent, platform::TicksToFileTime(platform::NowTicks()), args,
                       {nullptr, 0, nullptr});

    EXPECT_TRUE(ServiceLogHolds(marker)) << "no service log file holds logpost's event";
    EXPECT_EQ(stop(), S_OK);
}

TEST_F(ServiceClient, AKilledServiceDisconnectsAndANewActivationStartsItAgain) {
    auto w = Activate();
    ASSERT_TRUE(w);
    ASSERT_EQ(w->NoOp(0), S_OK);
    DWORD first = platform::svc::ServiceProcessId(u"QTVG4E");
    ASSERT_NE(first, 0u);
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, first);
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(TerminateProcess(process, 9));
    WaitForSingleObject(process, 60000);
    CloseHandle(process);

    // The connection's loss, not the call time-out, ends the call.
    EXPECT_EQ(w->NoOp(0), RPC_E_DISCONNECTED);
    w.reset();

    // Nothing listens now: the activation has the supervisor start the service.
    auto again = Activate();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->NoOp(0), S_OK);
    DWORD second = platform::svc::ServiceProcessId(u"QTVG4E");
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
}

// The console's roads to the report manager (through the report facade) and to the
// statistics component, with the real task manager, report manager and statistics
// component running in the service. The default configuration holds the two report
// tasks; no generator library is installed, so they have no generator and none is
// listed.
TEST_F(ServiceClient, ReportListAndStatisticsAnswerTheConsole) {
    auto w = Activate();
    ASSERT_TRUE(w);
    auto mgr = ConfigOf(w.get());
    ASSERT_TRUE(mgr);
    auto reportCfg = Request<IReportCfg>(mgr.get(), IID_IReportCfg, false);
    ASSERT_TRUE(reportCfg);
    ULONG n = 0;
    ReportDescr* tasks = nullptr;
    ASSERT_EQ(reportCfg->GetReports(&n, &tasks), S_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(tasks[0].id, platform::MakeGuid("965ac780-dddd-4121-a136-476cbb0ea3ce"));
    EXPECT_EQ(std::u16string(tasks[0].Name), u"Отчет об антивирусной проверке");
    EXPECT_EQ(tasks[1].Type, 2u);
    EXPECT_EQ(tasks[1].ReportFreq, 3u);
    EXPECT_EQ(tasks[1].RecentCount, 30u);
    EXPECT_EQ(platform::FileTimeToTicks(tasks[1].runTime),
              (12 * 3600 + 15 * 60) * platform::kTicksPerSecond);
    FreeReportDescrs(tasks, n);
    auto statCfg = Request<IStatMgrCfg>(mgr.get(), IID_IStatMgrCfg, false);
    ASSERT_TRUE(statCfg);
    Bstr path;
    ASSERT_EQ(statCfg->getPath2Db(path.put()), S_OK);
    EXPECT_EQ(path.str(), u"C:\\Program Files\\TVG4Exchange\\ztrstat.dat");
    DWORD unit = 0;
    ASSERT_EQ(statCfg->getStoragePeriod(&unit), S_OK);
    EXPECT_EQ(unit, 2u);

    ComPtr<IUnknown> unk;
    ASSERT_EQ(w->GetReportFacade(unk.put()), S_OK);
    ComPtr<IReportFacade> reports;
    ASSERT_EQ(unk.As(&reports), S_OK);
    DWORD count = 7;
    ReportStatusEntry* list = nullptr;
    ASSERT_EQ(reports->EnumReports(&count, &list), S_OK);
    EXPECT_EQ(count, 0u);
    CoTaskMemFree(list);
    EXPECT_EQ(reports->StartReport(platform::MakeGuid("965ac780-dddd-4121-a136-476cbb0ea3ce")),
              HRESULT(0x80040001u));
    EXPECT_EQ(reports->ReloadSettings(), S_OK);

    ASSERT_EQ(w->GetStatMgr(unk.put()), S_OK);
    ComPtr<IStatMgr> stat;
    ASSERT_EQ(unk.As(&stat), S_OK);
    EXPECT_EQ(stat->ReloadSettings(), S_OK);
    EXPECT_EQ(stat->DeleteStatistics(), S_OK);
}

}  // namespace
