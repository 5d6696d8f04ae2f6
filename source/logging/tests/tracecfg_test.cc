// The service's log object on the real configuration manager and logger section: the
// committed section decides the folder, the files and the rules, and a committed
// change is applied after Reload.
#include "sections/tracecfg.h"

#include <chrono>
#include <thread>

#include "logging/logclient_service.h"
#include "logging/logfile.h"
#include "logtext.h"
#include "platform/paths.h"
#include "platform/wintime.h"
#include "section_fixture.h"

namespace {

using namespace sectiontest;

using logtest::Utf16File;

// Commits logger settings through the configuration manager and checks what the service's log
// object makes of them. The fixture registers the components and starts the manager with the
// logger section before a test body runs. The test then commits a section, starts the log, commits
// a lower level and calls Reload, and waits until the filter shows the change.
class LoggerSectionTest : public SectionTest {
protected:
    void SetUp() override {
        SectionTest::SetUp();
        RegisterAll({"Config", "TraceCfg"});
        StartManager({{u"Logger", IID_ITraceCfg, CLSID_TraceCfg}});
    }
    void TearDown() override {
        // The log client is stopped before the base fixture is torn down, also when a failed
        // ASSERT has ended the test before its own Stop.
        Log::Stop();
        SectionTest::TearDown();
    }
    // A failed ASSERT here returns from this helper only; the calling test runs on with the
    // failure recorded.
    void CommitLogger(const char16_t* path, int count, int minutes, int level) {
        auto s = Request<ITraceCfg>(IID_ITraceCfg, true);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->setLogPath(Bstr(path).get()), S_OK);
        ASSERT_EQ(s->setLogFileSettings(count, minutes), S_OK);
        FilteringRule rule{0, 1, int(Log::kDestServiceLog), level};
        ASSERT_EQ(s->setLogFilterSettings(1, &rule), S_OK);
        ASSERT_EQ(Commit(s), S_OK);
    }
};

TEST_F(LoggerSectionTest, CommittedSectionDrivesTheServiceLog) {
    CommitLogger(u"C:\\Program Files\\ZTR\\logs", 3, 43200, 4);
    logclient::CServiceLog log;
    ASSERT_EQ(log.SetCfgMgr(mgr.get()), S_OK);
    ASSERT_EQ(log.Start(), S_OK);
    logclient::LogSettings s = log.Agent().LastSettings();
    EXPECT_EQ(s.logFolder, u"C:\\Program Files\\ZTR\\logs");
    EXPECT_EQ(s.fileCount, 3);
    // Minutes, as the section keeps them: 30 days.
    EXPECT_EQ(s.lifeSpan, 43200);
    // False means the event passes: 0x40100001 gets through at level 4 and is held back at level
    // 0, which the loop below waits for.
    EXPECT_FALSE(Log::FilterEvent(0x40100001));

    CommitLogger(u"C:\\Program Files\\ZTR\\logs", 3, 43200, 0);
    ASSERT_EQ(log.Reload(), S_OK);
    bool applied = false;
    for (int i = 0; i < 3000 && !applied; ++i) {  // a guard against a hang only
        applied = Log::FilterEvent(0x40100001);
        if (!applied) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(applied);
    FILETIME now = platform::TicksToFileTime(platform::NowTicks());
    log.ReportEvent(0xC0200001, now.dwLowDateTime, now.dwHighDateTime, nullptr, nullptr);
    ASSERT_EQ(log.Stop(), S_OK);
    std::u16string file = Utf16File(
        logclient::CLogFile::FileName(u"C:\\Program Files\\ZTR\\logs", u"zimtvgesrv",
                                      logclient::CLogFile::DateKeyOf(platform::NowTicks()), 0));
    EXPECT_NE(file.find(u"\t0xc0200001\t\r\n"), std::u16string::npos);
}

}  // namespace
