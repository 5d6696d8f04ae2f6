// The report road with nothing faked: the real service in an installed root, its
// report manager creating the generators of tvgexchr by class id, its statistics
// component giving them the database the test filled. A report started by its
// GUID through the service (as the console's "run now" does) is published below the
// program folder; a report the configuration sets to "mail only" reaches a loopback
// capture server as one HTML page.
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "installed_root.h"
#include "outsidecfg/reportcfg.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "reports/reporter.h"
#include "smtp_capture.h"

namespace {

using namespace e2e;

// The same ids pick the entry in the facade's status list, start the run and find the report's
// descriptor in the configuration, so they must equal the ids the service lists.
constexpr GUID kAntiVirusTask = platform::MakeGuid("965ac780-dddd-4121-a136-476cbb0ea3ce");
constexpr GUID kAntiSpamTask = platform::MakeGuid("1dd67263-dc80-456f-a8d0-c24e32731e1a");

// Each test fills the statistics database through its own SQLite connection, then starts a report
// through the facade and waits in WaitIdle before it looks at the result.
class ReportRoad : public InstalledRoot {
protected:
    void SetUp() override {
        InstalledRoot::SetUp();
        // A fatal assertion leaves only the function it stands in, so a failed base set-up has to
        // be checked here before the service is used.
        if (HasFatalFailure()) return;
        ComPtr<IWatchdog> w = Watchdog();
        ASSERT_TRUE(w);
        ComPtr<IUnknown> unk;
        ASSERT_EQ(w->GetReportFacade(unk.put()), S_OK);
        ASSERT_EQ(unk.As(&facade), S_OK);
        // The statistics component keeps its database in the program folder.
        const std::string path = prog + "/ztrstat.dat";
        // Waits up to 60 seconds (600 polls of 100 ms) for the service to create the file;
        // sqlite3_open would itself create a missing database, without the service's tables.
        for (int i = 0; i < 600 && !fs::exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // The service may be writing to the same file; a locked database is retried for up to 10
        // seconds before SQLITE_BUSY comes back.
        sqlite3_busy_timeout(db, 10000);
    }
    void TearDown() override {
        // The facade is released while the installed service is still there. This also runs after
        // a SetUp that stopped early, when db is null, which sqlite3_close accepts.
        facade.reset();
        sqlite3_close(db);
        InstalledRoot::TearDown();
    }

    // Records of an hour ago (local time, whole seconds), as the service keeps them.
    static double HourAgo() {
        SYSTEMTIME st{};
        FILETIME ft{};
        GetLocalTime(&st);
        st.wMilliseconds = 0;
        SystemTimeToFileTime(&st, &ft);
        // Subtracting in ticks carries over day and month borders: 00:30 on 1 May becomes 23:30 on
        // 30 April, which lowering the hour field would not give.
        ft = platform::TicksToFileTime(platform::FileTimeToTicks(ft) -
                                       3600 * platform::kTicksPerSecond);
        FileTimeToSystemTime(&ft, &st);
        DATE d = 0;
        SystemTimeToVariantTime(&st, &d);
        return d;
    }
    void Exec(const std::string& sql) {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
    }

    // Waits for the report's generator to be idle again (a guard, not a timing check).
    void WaitIdle(const GUID& id) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        for (;;) {
            DWORD count = 0;
            ReportStatusEntry* list = nullptr;
            ASSERT_EQ(facade->EnumReports(&count, &list), S_OK);
            // Zero stands for "not found", so the assertion below relies on a listed report having
            // a nonzero status.
            DWORD status = 0;
            for (DWORD i = 0; i < count; ++i)
                if (list[i].id == id) status = list[i].status;
            // Freed before the assertions, which return from the function when they fail.
            CoTaskMemFree(list);
            ASSERT_NE(status, 0u) << "the report is not listed";
            if (status == kReporterIdle) return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the report did not end";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    ComPtr<IReportFacade> facade;
    sqlite3* db = nullptr;
};

TEST_F(ReportRoad, StartedByIdIsPublishedBesideTheProgram) {
    // The DATE counts days, and to_string keeps six decimals, steps of about 0.09 seconds, so the
    // whole second survives in the SQL text.
    const std::string at = std::to_string(HourAgo());
    // Five records from four senders; the first sender is markup, so that the sender page shows
    // whether addresses are escaped.
    Exec(
        "INSERT INTO asscanstat(timestamper, senderaddr, sclrate, appliedaction, issaved)"
        " VALUES(" +
        at +
        ", '<script>x</script>@evil.test', 9, 3, 1),"
        " (" +
        at + ", 'a@x.test', 9, 3, 0), (" + at +
        ", 'a@x.test', 5, 3, 0),"
        " (" +
        at + ", 'b@x.test', 0, 0, 0), (" + at + ", 'c@x.test', 0, 0, 0)");
    ASSERT_EQ(facade->StartReport(kAntiSpamTask), S_OK);
    WaitIdle(kAntiSpamTask);

    std::vector<fs::path> folders;
    for (auto& e : fs::directory_iterator(prog + "/reports")) folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u);
    // Finding the text at position 0 makes this a prefix test; the rest of the folder name is not
    // checked.
    EXPECT_EQ(folders[0].filename().string().rfind("Отчет о проверке на спам ", 0), 0u)
        << folders[0];
    for (int i = 1; i <= 8; ++i)
        EXPECT_TRUE(fs::exists(folders[0] / ("excasr00" + std::to_string(i) + ".htm"))) << i;
    std::ifstream in(folders[0] / "excasr005.htm");
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(page.find("<td>5</td>"), std::string::npos) << page;
    std::ifstream senders(folders[0] / "excasr001.htm");
    const std::string list((std::istreambuf_iterator<char>(senders)),
                           std::istreambuf_iterator<char>());
    EXPECT_NE(list.find("&lt;script&gt;x&lt;/script&gt;@evil.test"), std::string::npos);
    EXPECT_EQ(list.find("<script"), std::string::npos);
}

TEST_F(ReportRoad, MailOnlyReachesTheRelayAsOnePage) {
    ASSERT_TRUE(smtptest::CaptureAvailable()) << "python3-aiosmtpd is needed";
    smtptest::CaptureServer server;
    const std::string relay = "HKLM\\Software\\QuorvantaLab\\TVG4Exchange\\MailRelay";
    ASSERT_EQ(Run(prog + "/tvgreg", {"set", relay, "Host", "sz", "127.0.0.1"}), 0);
    ASSERT_EQ(Run(prog + "/tvgreg", {"set", relay, "Port", "dword", std::to_string(server.port())}),
              0);
    const std::string at = std::to_string(HourAgo());
    // Four equal detections, which the mailed page must sum up as one row with the count 4.
    for (int i = 0; i < 4; ++i)
        Exec("INSERT INTO scanstat(timestamper, senderaddr, virusname, verdict) VALUES(" + at +
             ", 'v@x.test', 'EICAR-Test-File', 3)");

    // The anti-virus task set to "mail only", through the configuration as the console
    // sets it.
    ComPtr<ICfgMgr> cfg = Config();
    ASSERT_TRUE(cfg);
    BSTR ns = SysAllocString(u"local");
    ComPtr<IUnknown> unk;
    ASSERT_EQ(cfg->RequestObject(ns, IID_IReportCfg, TRUE, unk.put(), nullptr), S_OK);
    ComPtr<IReportCfg> section;
    ASSERT_EQ(unk.As(&section), S_OK);
    ULONG count = 0;
    ReportDescr* list = nullptr;
    ASSERT_EQ(section->GetReports(&count, &list), S_OK);
    ReportDescr* av = nullptr;
    // The pointer leads into the list, so the list must stay allocated until AddReport has taken
    // the edited entry.
    for (ULONG i = 0; i < count; ++i)
        if (list[i].id == kAntiVirusTask) av = &list[i];
    ASSERT_NE(av, nullptr);
    // The entry is replaced, not edited in place: the caller's descriptor outlives the removal and
    // carries the report's other settings into the one added back.
    ASSERT_EQ(section->RemoveReport(kAntiVirusTask), S_OK);
    av->Publish = 0;
    av->SendByEmail = 1;
    SysFreeString(av->bsTo);
    av->bsTo = SysAllocString(u"admin@tvg.test");
    ASSERT_EQ(section->AddReport(av), S_OK);
    FreeReportDescrs(list, count);
    ASSERT_EQ(cfg->CommitObject(ns, unk.get(), nullptr), S_OK);
    SysFreeString(ns);
    // Comes after the commit and before the start, so that the run goes by the new delivery
    // settings.
    ASSERT_EQ(facade->ReloadSettings(), S_OK);

    ASSERT_EQ(facade->StartReport(kAntiVirusTask), S_OK);
    WaitIdle(kAntiVirusTask);
    auto mails = server.WaitFor(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(
        mails[0].Get("subject").rfind(
            "Quorvanta Mailward для Microsoft Exchange Server 2003 anti-virus scan report (", 0),
        0u)
        << mails[0].Get("subject");
    EXPECT_EQ(mails[0].All("rcpt"), std::vector<std::string>{"admin@tvg.test"});
    const std::string attachment = mails[0].Get("attachment");
    // The capture gives the attachment as its file name, a bar and its content; the three bytes
    // after the bar are the UTF-8 byte order mark.
    EXPECT_EQ(attachment.rfind("index.htm|\xEF\xBB\xBF", 0), 0u);
    EXPECT_NE(attachment.find("<a href=\"#excavr011\">"), std::string::npos);
    EXPECT_NE(attachment.find("<td>EICAR-Test-File</td><td>4</td>"), std::string::npos);
    // With Publish at 0 not even the parent folder may appear, whereas the published report above
    // leaves its folder there.
    EXPECT_FALSE(fs::exists(prog + "/reports"));
}

}  // namespace
