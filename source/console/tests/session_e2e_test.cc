// The configuration session against the real service on an installed machine root:
// the console's connection to the local server, one sheet's session that edits four
// sections of components that re-read them on request, one OK that stores them all
// and has the service reload each component, and a second sheet that reads the new
// values back.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "boxtext.h"
#include "console/consoleres.h"
#include "console/errortext.h"
#include "console/mutualpoint.h"
#include "console/serverconn.h"
#include "installed_root.h"
#include "outsidecfg/scanmgrcfg.h"
#include "outsidecfg/statmgrcfg.h"
#include "outsidecfg/updatercfg.h"
#include "outsidecfg/vaultcfg.h"
#include "platform/text.h"
#include "platform/ui/model.h"
#include "remoteroad.h"
#include "sections/spamcfg.h"
#include "sections/tracecfg.h"

namespace {

using namespace console;
using platform::ComPtr;

class OnePage : public CPageSink {
public:
    BOOL Apply() override {
        if (apply) apply();
        return TRUE;
    }
    BOOL Validate() override { return TRUE; }
    HWND GetPageWindow() override { return nullptr; }
    std::function<void()> apply;
};

class SessionOnInstalledRoot : public e2e::InstalledRoot {
protected:
    void SetUp() override {
        e2e::InstalledRoot::SetUp();
        if (HasFatalFailure()) return;
        platform::ui::SetModalHook([this](HWND box) {
            const std::u16string all = consoletest::BoxText(box);
            boxes.push_back(all);
            for (int id : {IDOK, IDNO})
                if (HWND b = GetDlgItem(box, id)) platform::ui::Click(b);
        });
        if (!startService) return;
        ASSERT_TRUE(Watchdog());  // the process's runtime, as the console's is
        connection.SetServerName(nullptr);
        bool retry = false;
        ASSERT_EQ(connection.Connect(&retry), S_OK);
    }
    void TearDown() override {
        connection.Disconnect();
        platform::ui::SetModalHook(nullptr);
        e2e::InstalledRoot::TearDown();
    }
    std::string ConfigurationFile() {
        std::ifstream in(prog + "/zimtvgesrv.conf", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void EditFourSections();

    CServerConnection connection;
    std::vector<std::u16string> boxes;
};

// One sheet edits four sections of components that re-read them on request; one OK
// stores them all, the service reloads each component, and a second sheet reads the
// new values.
void SessionOnInstalledRoot::EditFourSections() {
    OnePage page;
    {
        auto session = CMutualPointHolder::Attach(new CTVGPSMutualPoint(0, &connection));
        session->RegisterPage(&page);
        page.apply = [&] {
            auto trace = session->GetSectionAs<ITraceCfg>(IID_ITraceCfg);
            INT count = 0, life = 0;
            ASSERT_EQ(trace->getLogFileSettings(&count, &life), S_OK);
            ASSERT_EQ(trace->setLogFileSettings(count + 2, 4321), S_OK);
            ASSERT_EQ(session->GetSectionAs<IVaultCfg>(IID_IVaultCfg)->setWorkingThreadCount(3),
                      S_OK);
            ASSERT_EQ(session->GetSectionAs<IStatMgrCfg>(IID_IStatMgrCfg)->setStoragePeriod(41),
                      S_OK);
            auto updater = session->GetSectionAs<IUpdaterCfg>(IID_IUpdaterCfg);
            DWORD automatic = 0;
            ASSERT_EQ(updater->getAutomaticUpdates(&automatic), S_OK);
            ASSERT_EQ(updater->setAutomaticUpdates(automatic ? 0 : 1), S_OK);
        };
        const std::string before = ConfigurationFile();
        EXPECT_TRUE(session->ApplyPages(&page, true));
        for (const auto& text : boxes) ADD_FAILURE() << platform::ToUtf8(text);
        const CommitOutcome& outcome = session->LastCommit();
        EXPECT_TRUE(outcome.complete);
        ASSERT_EQ(outcome.sections.size(), 4u);
        for (const SectionCommit& s : outcome.sections) {
            EXPECT_TRUE(s.stored) << platform::ToUtf8(SectionDisplayName(s.iid));
            EXPECT_TRUE(s.reloaded) << platform::ToUtf8(SectionDisplayName(s.iid));
        }
        // The service keeps the file: the new values reach it.
        EXPECT_TRUE(e2e::Until(
            [&] {
                return ConfigurationFile().find("<FileLifeSpanInMinutes>4321<") !=
                       std::string::npos;
            },
            std::chrono::seconds(30)))
            << "the Logger section was not written";
        EXPECT_TRUE(ConfigurationFile() != before);
    }
    // A second sheet reads what the first stored.
    auto second = CMutualPointHolder::Attach(new CTVGPSMutualPoint(0, &connection));
    INT count = 0, life = 0;
    ASSERT_EQ(second->GetSectionAs<ITraceCfg>(IID_ITraceCfg)->getLogFileSettings(&count, &life),
              S_OK);
    EXPECT_EQ(life, 4321);
    DWORD period = 0;
    ASSERT_EQ(second->GetSectionAs<IStatMgrCfg>(IID_IStatMgrCfg)->getStoragePeriod(&period), S_OK);
    EXPECT_EQ(period, 41u);
}

TEST_F(SessionOnInstalledRoot, OneOkStoresEverySectionAndTheServiceReloadsItsComponents) {
    EditFourSections();
}

// The same over the remote road: the sections are the service's own objects behind the
// connection, not copies.
class SessionOnRemoteRoad : public SessionOnInstalledRoot {
protected:
    SessionOnRemoteRoad() { startService = false; }
};

TEST_F(SessionOnRemoteRoad, OneOkStoresEverySectionAndTheServiceReloadsItsComponents) {
    if (!consoletest::RemoteRoad::OpensslAvailable()) GTEST_SKIP() << "no openssl tool";
    consoletest::RemoteRoad road(root, prog);
    const auto server = road.Certificate("server", {"MAILHOST"});
    const auto console = road.Certificate("console", {"console"});
    road.Listen(server, console.first);
    road.Entry("MAILHOST", server.first, console);
    if (HasFailure()) return;
    ASSERT_EQ(Run(prog + "/tvgsc", {"start", "QTVG4E"}), 0);
    ASSERT_TRUE(Watchdog());
    ASSERT_TRUE(road.Listening(std::chrono::seconds(60)));
    connection.SetServerName(u"MAILHOST");
    bool retry = false;
    ASSERT_EQ(connection.Connect(&retry), S_OK) << platform::ToUtf8(boxes.empty() ? u"" : boxes[0]);
    EXPECT_FALSE(connection.IsLocalHost());
    EditFourSections();
}

// The scanner manager's and the anti-spam addresses' sections go to the scanner
// administration component in the service, which passes them on to the registered
// scanner managers.
TEST_F(SessionOnInstalledRoot, TheScannerSectionsAreStoredAndTheScannerAdministrationReloads) {
    OnePage page;
    auto session = CMutualPointHolder::Attach(new CTVGPSMutualPoint(0, &connection));
    session->RegisterPage(&page);
    page.apply = [&] {
        ASSERT_EQ(session->GetSectionAs<IScanMgrCfg>(IID_IScanMgrCfg)->setTaskQueue(777), S_OK);
        platform::Bstr address(u"127.0.0.9");
        ASSERT_EQ(session->GetSectionAs<ISpamNetCfg>(IID_ISpamNetCfg)->setASIP(address.get()),
                  S_OK);
    };
    EXPECT_TRUE(session->ApplyPages(&page, true));
    for (const auto& text : boxes) ADD_FAILURE() << platform::ToUtf8(text);
    const CommitOutcome& outcome = session->LastCommit();
    EXPECT_TRUE(outcome.complete);
    ASSERT_EQ(outcome.sections.size(), 2u);
    for (const SectionCommit& s : outcome.sections) {
        EXPECT_TRUE(s.stored) << platform::ToUtf8(SectionDisplayName(s.iid));
        EXPECT_TRUE(s.reloaded) << platform::ToUtf8(SectionDisplayName(s.iid));
    }
    auto second = CMutualPointHolder::Attach(new CTVGPSMutualPoint(0, &connection));
    DWORD queue = 0;
    ASSERT_EQ(second->GetSectionAs<IScanMgrCfg>(IID_IScanMgrCfg)->getTaskQueue(&queue), S_OK);
    EXPECT_EQ(queue, 777u);
}

TEST_F(SessionOnInstalledRoot, AServiceThatStopsMidSheetLeavesTheSheetOpenAndSaysSo) {
    OnePage page;
    auto session = CMutualPointHolder::Attach(new CTVGPSMutualPoint(0, &connection));
    session->RegisterPage(&page);
    auto trace = session->GetSectionAs<ITraceCfg>(IID_ITraceCfg);
    ASSERT_EQ(trace->setLogFileSettings(9, 999), S_OK);
    // Stopped for good: nothing the test still holds may start it again.
    StopAndDisableService();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(session->ApplyPages(&page, true));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind(LoadConsoleString(IDS_OPERATION_FAILED), 0), 0u);
    EXPECT_NE(boxes[0].find(u"Logger"), std::u16string::npos) << platform::ToUtf8(boxes[0]);
    EXPECT_FALSE(session->LastCommit().complete);
    ASSERT_EQ(session->LastCommit().sections.size(), 1u);
    EXPECT_FALSE(session->LastCommit().sections[0].stored);
    EXPECT_EQ(ConfigurationFile().find("<FileLifeSpanInMinutes>999<"), std::string::npos);
}

}  // namespace
