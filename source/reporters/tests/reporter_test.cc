// The generator objects: their interfaces' refusals, the report period and folder
// rules, the status through a run, the settings cache, the log events of the steps
// and the traffic generator.
#include <gtest/gtest.h>

#include "common/calendartime.h"
#include "fixture.h"

namespace {

using namespace reporttest;

// Each test gets its own configuration, statistics database and clock, and Make ties them to a new
// generator. com is declared first, so it is constructed before the other members and destroyed
// after them, when the interface pointers below have been released.
class ReporterObject : public ::testing::Test {
protected:
    void SetUp() override {
        // Folders of an earlier test must go: several tests expect ReportFolders() to return
        // exactly one, and a run fails when its own folder already exists.
        fs::remove_all(Host(u"C:\\Reports"));
        FakeCfg* c = nullptr;
        ASSERT_EQ(FakeCfg::CreateObject(&c), S_OK);
        cfg = ComPtr<FakeCfg>(c, false);
    }

    // Creates a generator through the given factory. With bind it goes on to what Start needs, the
    // configuration first and then the connection; without it the object stays bare for the tests
    // of refusals. The checks are EXPECT and not ASSERT, because ASSERT can only be used in a
    // function that returns void.
    ComPtr<IReporter> Make(HRESULT (*create)(IReporter**), bool bind = true) {
        ComPtr<IReporter> r;
        EXPECT_EQ(create(r.put()), S_OK);
        if (bind) {
            ComPtr<IReporterInfo> info;
            EXPECT_EQ(r.As(&info), S_OK);
            EXPECT_EQ(info->SetConfig(static_cast<ICfgMgr*>(cfg.get())), S_OK);
            EXPECT_EQ(db->Connect(r.get()), S_OK);
        }
        return r;
    }
    // The folders the run made below C:\Reports.
    std::vector<fs::path> ReportFolders() { return Folders(Host(u"C:\\Reports")); }

    ComInit com;
    ComPtr<FakeCfg> cfg;
    std::unique_ptr<StatDb> db = std::make_unique<StatDb>();
    TestClock clock;
};

// The bounds lie inside the day, 9:30 to 17:00, and not on its edges. The generator widens them to
// the whole day, which ExplicitPeriodCoversWholeDays relies on.
StartOptions OneDay(int y, int m, int d) {
    StartOptions o;
    o.from = FileTime(Local(y, m, d, 9, 30));
    o.to = FileTime(Local(y, m, d, 17, 0));
    return o;
}

TEST_F(ReporterObject, StartNeedsConfigurationAndConnection) {
    for (auto create : {&reporters::CreateExchAvReporter, &reporters::CreateExchAsReporter}) {
        ComPtr<IReporter> r = Make(create, false);
        EXPECT_EQ(Start(r.get(), OneDay(2026, 3, 10)), E_FAIL);
        ComPtr<IReporterInfo> info;
        ASSERT_EQ(r.As(&info), S_OK);
        // SetConfig tells two bad arguments apart: a null pointer is an invalid argument, while a
        // live object that is not a configuration is refused for its missing interface.
        EXPECT_EQ(info->SetConfig(nullptr), E_INVALIDARG);
        EXPECT_EQ(info->SetConfig(db->manager.get()), E_NOINTERFACE);
        EXPECT_EQ(info->SetConfig(static_cast<ICfgMgr*>(cfg.get())), S_OK);
        EXPECT_EQ(Start(r.get(), OneDay(2026, 3, 10)), E_FAIL);  // no connection yet
        // Init is refused for null and for an object that is no connection. Neither attempt leaves
        // anything behind that Start would accept, so the Start after them still fails.
        EXPECT_EQ(r->Init(nullptr), E_INVALIDARG);
        EXPECT_EQ(r->Init(static_cast<ICfgMgr*>(cfg.get())), E_INVALIDARG);
        EXPECT_EQ(Start(r.get(), OneDay(2026, 3, 10)), E_FAIL);
        EXPECT_EQ(db->Connect(r.get()), S_OK);
        EXPECT_EQ(r->Cancel(), E_FAIL);  // never started
        EXPECT_EQ(Start(r.get(), OneDay(2026, 3, 10)), S_OK);
        // A started run can be cancelled before its first Run, in contrast to the Cancel above,
        // which had nothing to stop.
        EXPECT_EQ(r->Cancel(), S_OK);
        CLSID clsid{};
        EXPECT_EQ(info->GetClsid(&clsid), S_OK);
        EXPECT_EQ(clsid, create == &reporters::CreateExchAvReporter ? CLSID_ExchAvReporter
                                                                    : CLSID_ExchAsReporter);
    }
}

TEST_F(ReporterObject, StatusThroughARunAndRefusalsWhileBusy) {
    clock.SetLocal(Local(2026, 3, 11, 8, 0));
    ComPtr<IReporter> r = Make(&reporters::CreateExchAsReporter);
    LONG status = 0;
    EXPECT_EQ(r->GetStatus(&status), S_OK);
    EXPECT_EQ(status, kReporterIdle);
    EXPECT_EQ(r->Run(), E_FAIL);  // nothing started: the idle step fails
    ASSERT_EQ(Start(r.get(), OneDay(2026, 3, 10)), S_OK);
    r->GetStatus(&status);
    EXPECT_EQ(status, kReporterRunning);
    // While a run is under way the object refuses a second Start, a new connection and a new
    // configuration, so its sources cannot change between two steps.
    EXPECT_EQ(Start(r.get(), OneDay(2026, 3, 10)), E_FAIL);
    EXPECT_EQ(db->Connect(r.get()), E_FAIL);
    ComPtr<IReporterInfo> info;
    ASSERT_EQ(r.As(&info), S_OK);
    EXPECT_EQ(info->SetConfig(static_cast<ICfgMgr*>(cfg.get())), E_FAIL);

    // S_FALSE means that steps remain and Run must be called again; S_OK ends the run and brings
    // the status back to idle.
    EXPECT_EQ(r->Run(), S_FALSE);
    r->GetStatus(&status);
    EXPECT_EQ(status, kReporterRunning);
    RunResult run = RunToEnd(r.get());
    EXPECT_EQ(run.last, S_OK);
    EXPECT_EQ(run.calls, 13);  // fourteen in all with the first
    r->GetStatus(&status);
    EXPECT_EQ(status, kReporterIdle);
}

TEST_F(ReporterObject, RelativePeriods) {
    struct Case {
        DWORD type, count;
        SYSTEMTIME now, start;
    };
    // The rows show the units: 1 counts hours, 2 days, 3 weeks, 4 months and 5 years. 25 hours
    // before 14:00 on 10 March is 13:00 on 9 March. Months and years keep the day where it exists
    // and otherwise take the last day of the month: 31 March less a month gives 28 February, and
    // 29 February 2028 less a year gives 28 February 2027.
    const Case cases[] = {
        {3, 2, Local(2026, 3, 10, 14, 0), Local(2026, 2, 24, 14, 0)},  // two weeks
        {1, 25, Local(2026, 3, 10, 14, 0), Local(2026, 3, 9, 13, 0)},
        {2, 30, Local(2026, 3, 10, 14, 0), Local(2026, 2, 8, 14, 0)},
        {4, 1, Local(2026, 3, 31, 14, 0), Local(2026, 2, 28, 14, 0)},
        {5, 1, Local(2028, 2, 29, 14, 0), Local(2027, 2, 28, 14, 0)},
    };
    int n = 0;
    for (const auto& c : cases) {
        clock.SetLocal(c.now);
        ComPtr<IReporter> r = Make(&reporters::CreateExchAvReporter);
        StartOptions o;
        // A period of 1 makes Start count back from the clock by recentType and recentCount.
        o.period = 1;
        o.recentType = c.type;
        o.recentCount = c.count;
        // The first three cases share the same time, so without a name of its own the second would
        // meet the folder of the first and fail.
        o.name = u"Case" + platform::ToUtf16(std::to_string(++n));
        ASSERT_EQ(Start(r.get(), o), S_OK) << c.type;
        ASSERT_EQ(RunToEnd(r.get()).last, S_OK);
        // The header page shows the period as the run computed it.
        std::u16string stamp;
        // Form 2 is the stamp used in folder names; form 1, used further down, is the one printed
        // on the page.
        CSystemTime(c.now).FormatDateTime(&stamp, 2);
        const fs::path top =
            fs::path(Host(u"C:\\Reports\\" + o.name + u" " + stamp)) / "excavrtop.htm";
        const std::string page = ReadBytes(top);
        std::u16string from, to;
        CSystemTime(c.start).FormatDateTime(&from, 1);
        CSystemTime(c.now).FormatDateTime(&to, 1);
        EXPECT_NE(page.find("с " + platform::ToUtf8(from) + " по " + platform::ToUtf8(to)),
                  std::string::npos)
            << page;
    }
    // Clears the folders of the five cases, so that the run below leaves exactly one.
    fs::remove_all(Host(u"C:\\Reports"));
    // The period as it reaches the statistics: a record exactly at the start counts.
    clock.SetLocal(Local(2026, 3, 10, 14, 0));
    // Both ends of the period count: the record at the start and the one at the current moment
    // make the 2 looked for on the page. The record at 13:59:59 lies one second too early and
    // would make it 3.
    db->Add(ScanRow{Local(2026, 2, 24, 14, 0), 1, {}, {"a@x.test"}});
    db->Add(ScanRow{Local(2026, 2, 24, 13, 59, 59), 1, {}, {"b@x.test"}});
    db->Add(ScanRow{Local(2026, 3, 10, 14, 0), 1, {}, {"c@x.test"}});
    ComPtr<IReporter> r = Make(&reporters::CreateExchAvReporter);
    StartOptions o;
    o.period = 1;
    o.recentType = 3;
    o.recentCount = 2;
    ASSERT_EQ(Start(r.get(), o), S_OK);
    ASSERT_EQ(RunToEnd(r.get()).last, S_OK);
    auto folders = ReportFolders();
    ASSERT_EQ(folders.size(), 1u);
    std::string page = ReadBytes(folders[0] / "excavr007.htm");
    EXPECT_NE(page.find("<td>2</td>"), std::string::npos) << page;
}

TEST_F(ReporterObject, PeriodRefusals) {
    clock.SetLocal(Local(2026, 3, 10, 14, 0));
    struct Case {
        const char* what;
        StartOptions o;
    };
    std::vector<Case> cases;
    {
        StartOptions o;  // no period kind and both bounds zero
        o.period = 0;
        cases.push_back({"equal bounds", o});
    }
    {
        StartOptions o;
        o.period = 1;
        o.recentType = 2;
        o.recentCount = 0;
        cases.push_back({"no units", o});
    }
    {
        StartOptions o;
        o.period = 1;
        o.recentType = 7;
        o.recentCount = 3;
        cases.push_back({"unknown unit", o});
    }
    {
        // A day count whose minute factor would wrap in 32 bits is no period.
        StartOptions o;
        o.period = 1;
        o.recentType = 2;
        // 3,000,000 days of 1,440 minutes are 4,320,000,000 minutes, above the 32-bit limit of
        // 4,294,967,296. Wrapped, the product would be 25,032,704 minutes, which would pass for a
        // period of about 17,384 days.
        o.recentCount = 3'000'000;
        cases.push_back({"wrapping count", o});
    }
    {
        StartOptions o = OneDay(2026, 3, 10);
        o.publishDir = u"";
        cases.push_back({"empty publishing folder", o});
    }
    {
        StartOptions o = OneDay(2026, 3, 10);
        // Publishing is switched off so that only the mail settings can cause the refusal.
        o.publish = 0;
        o.sendByEmail = 1;
        cases.push_back({"mail without recipients", o});
    }
    for (const auto& c : cases) {
        ComPtr<IReporter> r = Make(&reporters::CreateExchAsReporter);
        EXPECT_EQ(Start(r.get(), c.o), E_INVALIDARG) << c.what;
        // A refused Start leaves the object idle, so the caller has nothing to cancel and may try
        // again with other settings.
        LONG status = 0;
        r->GetStatus(&status);
        EXPECT_EQ(status, kReporterIdle) << c.what;
    }
}

TEST_F(ReporterObject, ExplicitPeriodCoversWholeDays) {
    clock.SetLocal(Local(2026, 3, 11, 8, 0));
    // The records stand on both sides of the two midnights. Only the first and the last second of
    // 10 March belong to the day, which gives the 2 below.
    db->Add(ScanRow{Local(2026, 3, 10, 0, 0, 0), 1, {}, {"first@x.test"}});
    db->Add(ScanRow{Local(2026, 3, 10, 23, 59, 59), 1, {}, {"last@x.test"}});
    db->Add(ScanRow{Local(2026, 3, 11, 0, 0, 0), 1, {}, {"next@x.test"}});
    db->Add(ScanRow{Local(2026, 3, 9, 23, 59, 59), 1, {}, {"before@x.test"}});
    ComPtr<IReporter> r = Make(&reporters::CreateExchAvReporter);
    ASSERT_EQ(Start(r.get(), OneDay(2026, 3, 10)), S_OK);
    ASSERT_EQ(RunToEnd(r.get()).last, S_OK);
    auto folders = ReportFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_NE(ReadBytes(folders[0] / "excavr007.htm").find("<td>2</td>"), std::string::npos);
    // 86,399 seconds: the end's milliseconds are cut.
    EXPECT_NE(ReadBytes(folders[0] / "excavr008.htm").find("<td>0.0000231484</td>"),
              std::string::npos);
}

TEST_F(ReporterObject, PublishedFolderNamedByReportAndTime) {
    clock.SetLocal(Local(2026, 12, 14, 23, 50, 29));
    // The folder may be given with or without its closing backslash and leads to the same place.
    for (std::u16string dir : {u"D:\\Reports", u"D:\\Reports\\"}) {
        ComPtr<IReporter> r = Make(&reporters::CreateExchAvReporter);
        StartOptions o = OneDay(2026, 12, 14);
        o.publishDir = dir;
        ASSERT_EQ(Start(r.get(), o), S_OK);
        ASSERT_EQ(RunToEnd(r.get()).last, S_OK);
        const fs::path folder = Host(u"D:\\Reports\\Weekly 14.12.2026 23-50-29");
        EXPECT_TRUE(fs::exists(folder / "index.htm"));
        // The clock stands still, so the second pass makes a folder of the same name and would
        // fail if this one were left.
        fs::remove_all(folder);
    }
    // A name cannot lead the folder elsewhere.
    ComPtr<IReporter> r = Make(&reporters::CreateExchAvReporter);
    StartOptions o = OneDay(2026, 12, 14);
    o.publishDir = u"D:\\Reports";
    // Each backslash of the name becomes an underscore while the dots stay, so the whole name is a
    // single folder directly below the publishing folder.
    o.name = u"..\\..\\Windows\\x";
    ASSERT_EQ(Start(r.get(), o), S_OK);
    ASSERT_EQ(RunToEnd(r.get()).last, S_OK);
    EXPECT_TRUE(fs::exists(fs::path(Host(u"D:\\Reports\\.._.._Windows_x 14.12.2026 23-50-29")) /
                           "index.htm"));
}

TEST_F(ReporterObject, AnExistingReportFolderIsNotTakenOver) {
    clock.SetLocal(Local(2026, 12, 14, 23, 50, 29));
    const fs::path folder = Host(u"C:\\Reports\\Weekly 14.12.2026 23-50-29");
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "kept";
    EventLog events;
    ComPtr<IReporter> r = Make(&reporters::CreateExchAvReporter);
    // Start succeeds although the folder is there, because the folder is made only by the first
    // Run.
    ASSERT_EQ(Start(r.get(), OneDay(2026, 12, 14)), S_OK);
    // The pass never begins: the first Run fails and the run is over.
    EXPECT_EQ(r->Run(), E_FAIL);
    LONG status = 0;
    r->GetStatus(&status);
    EXPECT_EQ(status, kReporterIdle);
    // The file already in the folder is left alone and no page is added beside it.
    EXPECT_EQ(FileNames(folder), std::vector<std::string>{"notes.txt"});
    auto failed = events.Of(reporters::ev::kFolderFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0][0], u"C:\\Reports\\Weekly 14.12.2026 23-50-29\\");
}

TEST_F(ReporterObject, RelativePublishingFolderLiesBesideTheProgram) {
    clock.SetLocal(Local(2026, 12, 14, 10, 0, 0));
    // A relative publishing folder is resolved against the directory of the program and not
    // against the current directory.
    const fs::path folder =
        fs::path(platform::testing::BinDir()) / "reports" / "Weekly 14.12.2026 10-00-00";
    // SetUp clears only C:\Reports, and the fixed clock gives the same folder name each time, so a
    // leftover here would make the run fail.
    fs::remove_all(folder);  // left by a run that did not end
    ComPtr<IReporter> r = Make(&reporters::CreateExchAsReporter);
    StartOptions o = OneDay(2026, 12, 14);
    o.publishDir = u"reports";
    ASSERT_EQ(Start(r.get(), o), S_OK);
    ASSERT_EQ(RunToEnd(r.get()).last, S_OK);
    EXPECT_TRUE(fs::exists(folder / "index.htm"));
    fs::remove_all(folder.parent_path());
}

TEST_F(ReporterObject, StepsAreLoggedByName) {
    clock.SetLocal(Local(2026, 3, 11, 8, 0));
    EventLog events;
    ComPtr<IReporter> r = Make(&reporters::CreateExchAvReporter);
    ASSERT_EQ(Start(r.get(), OneDay(2026, 3, 10)), S_OK);
    ASSERT_EQ(RunToEnd(r.get()).last, S_OK);
    std::vector<std::u16string> names;
    // The first insert of the event is the name of the step; collecting it in order checks the
    // sequence as well as the set.
    for (auto& a : events.Of(reporters::ev::kStepRunning)) names.push_back(a[0]);
    const std::vector<std::u16string> expected = {
        u"AvPrepared", u"AvSetFrame",    u"AvTopFrame",  u"AvLeftFrame", u"AvReport5",
        u"AvReport6",  u"AvReport7",     u"AvReport8",   u"AvReport9",   u"AvReport10",
        u"AvReport11", u"AvHTMLBuilder", u"AvMailSender"};
    EXPECT_EQ(names, expected);
    // Each of the 13 steps that began must also have reported its end.
    EXPECT_EQ(events.Of(reporters::ev::kStepDone).size(), expected.size());
    EXPECT_TRUE(events.Of(reporters::ev::kStepFailed).empty());
}

TEST_F(ReporterObject, SettingsAreReadAtStartAndKeptWhenUnreadable) {
    clock.SetLocal(Local(2026, 3, 11, 8, 0));
    // Four names with one record each, against a limit of two lines set below.
    for (int i = 0; i < 4; ++i)
        db->Add(ScanRow{Local(2026, 3, 10, 9), 3, {"V" + std::to_string(i)}, {"s@x.test"}});
    ComPtr<IReporter> r = Make(&reporters::CreateExchAvReporter);
    cfg->values.maxLines = 2;
    ASSERT_EQ(Start(r.get(), OneDay(2026, 3, 10)), S_OK);
    ASSERT_EQ(RunToEnd(r.get()).last, S_OK);
    auto folders = ReportFolders();
    ASSERT_EQ(folders.size(), 1u);
    // Four names tied at one: the limited list keeps every row tied with the last.
    std::string page = ReadBytes(folders[0] / "excavr005.htm");
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(page.find("<td>V" + std::to_string(i) + "</td>"), std::string::npos);
    fs::remove_all(folders[0]);

    ComPtr<IReporterInfo> info;
    ASSERT_EQ(r.As(&info), S_OK);
    const int before = cfg->requests;
    EXPECT_EQ(info->ReloadSettings(0), S_OK);
    // One reload asks the configuration exactly twice.
    EXPECT_EQ(cfg->requests, before + 2);
    cfg->values.available = false;
    // A configuration that cannot be read does not fail the reload.
    EXPECT_EQ(info->ReloadSettings(0), S_OK);
}

TEST(ReporterTraffic, PlaceholderAnswers) {
    ComPtr<IReporter> r;
    ASSERT_EQ(reporters::CreateExchTrafficReporter(r.put()), S_OK);
    // Unlike the two other generators, this one takes a null connection, and it starts without a
    // configuration.
    EXPECT_EQ(r->Init(nullptr), S_OK);
    EXPECT_EQ(r->Start(ReportStartSettings{}), S_OK);
    EXPECT_EQ(r->Cancel(), S_OK);
    LONG status = 0;
    EXPECT_EQ(r->GetStatus(&status), S_OK);
    EXPECT_EQ(status, kReporterIdle);
    ComPtr<IReporterInfo> info;
    ASSERT_EQ(r.As(&info), S_OK);
    CLSID clsid{};
    EXPECT_EQ(info->GetClsid(&clsid), E_NOTIMPL);
    EXPECT_EQ(info->SetConfig(nullptr), E_INVALIDARG);
    // Any object that is not null is taken as the configuration, here the generator itself.
    EXPECT_EQ(info->SetConfig(r.get()), S_OK);
    EXPECT_EQ(info->ReloadSettings(0), E_INVALIDARG);
    // Only a nonzero argument is accepted here, while the anti-virus generator above reloads with
    // 0.
    EXPECT_EQ(info->ReloadSettings(1), S_OK);
    // A hundred further steps in the process, then the run is over at once.
    RunResult run = RunToEnd(r.get(), 1000);
    EXPECT_EQ(run.calls, 101);
    EXPECT_EQ(run.last, S_OK);
    // The step count belongs to the process and not to the object: a new generator is finished on
    // its first Run. So no earlier test in the same process may run a traffic generator, or the
    // 101 above changes.
    ComPtr<IReporter> second;
    ASSERT_EQ(reporters::CreateExchTrafficReporter(second.put()), S_OK);
    EXPECT_EQ(second->Run(), S_OK);
}

}  // namespace
