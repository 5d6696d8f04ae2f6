// The update road with nothing faked: the real service of an installed root, its
// updater asked through the updater facade as the console's "Update now" asks it, a
// loopback HTTP server of the test's own as the update source holding sets made by
// tvgmkupdate, and the store host with the plug-in in front of the service, scanning
// mail with its own engine hosts all along. A new set arrives while mail is scanned
// (none of it fails), the status sections tell its date, count and result, the running
// engine hosts find the new set's signature, a background rescan finds it in a
// message delivered before the update, and a tampered set is refused with the old
// bases still working. The protection level committed as the console commits it
// decides whether a potentially dangerous program of the set is found.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "enginehost/engineapi.h"
#include "installed_root.h"
#include "message.h"
#include "outsidecfg/scanmgrcfg.h"
#include "outsidecfg/updatercfg.h"
#include "outsidecfg/updaterstatuscfg.h"
#include "platform/eventlog.h"
#include "platform/wintime.h"
#include "road_checks.h"
#include "rspamd_daemon.h"
#include "scankeeper/iscankeeper.h"
#include "scankeeper/scankeeper_rpc.h"
#include "sections/sections_rpc.h"
#include "sections/updstatcfg.h"
#include "tests/testsamples.h"
#include "updater_fixture.h"

namespace {

using namespace e2e;
using platform::Bstr;

class UpdateRoad : public InstalledRoot {
protected:
    void SetUp() override {
        InstalledRoot::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(RegisterStorePlugin());
        maildir = root + "/mail/user";
        for (const char* sub : {"/tmp", "/new", "/cur"}) fs::create_directories(maildir + sub);
        source = root + "/mirror";
        fs::create_directories(source);
        ASSERT_GT(http.Start(TVG_UPDATER_SERVERS, {"http", source, root + "/http.log"}), 0);
        cfg = Config();
        ASSERT_TRUE(cfg);
        const std::u16string url =
            platform::ToUtf16("http://127.0.0.1:" + std::to_string(http.port()) + "/");
        ASSERT_EQ(EditSection<IUpdaterCfg>(cfg.get(), IID_IUpdaterCfg,
                                           [&](IUpdaterCfg* u) {
                                               Bstr path(url);
                                               EXPECT_EQ(u->setUpdateSource(1), S_OK);
                                               EXPECT_EQ(u->setLANPath(path.get()), S_OK);
                                               BgScanInfo bg{};
                                               EXPECT_EQ(u->getBgScanInfo(&bg), S_OK);
                                               bg.Enabled = 1;
                                               bg.Type = 2;
                                               bg.Freq = 3;
                                               bg.MonthlyDay = 32;  // never by schedule
                                               EXPECT_EQ(u->setBgScanInfo(bg), S_OK);
                                           }),
                  S_OK);
        ComPtr<IUnknown> unk;
        ASSERT_EQ(Watchdog()->GetUpdaterFacade(unk.put()), S_OK);
        ASSERT_EQ(unk.As(&facade), S_OK);
        ASSERT_EQ(facade->RunUpdater(), S_OK);
    }
    void TearDown() override {
        if (host) {
            ::kill(pid_t(hostPid), SIGTERM);
            EXPECT_EQ(WaitForSingleObject(host, 60000), WAIT_OBJECT_0);
            CloseHandle(host);
        }
        http.Stop();
        facade.reset();
        cfg.reset();
        InstalledRoot::TearDown();
    }
    void StartHost() {
        DWORD pid = 0;
        host =
            platform::SpawnProcess(prog + "/tvgstorehost",
                                   {"--store", "First Storage Group=" + maildir, "--threads", "2",
                                    "--retry-seconds", "1", "--retries", "3", "--scan-existing"},
                                   &pid);
        ASSERT_NE(host, nullptr);
        hostPid = pid;
    }
    std::string Deliver(const std::string& name, const std::string& attachment) {
        std::string path =
            DeliverToMaildir(maildir, name, zimss_test::MimeMessage("file.bin", attachment));
        EXPECT_NE(path, "") << name;
        return path;
    }
    static bool Cured(const std::string& path, std::chrono::seconds bound) {
        return WaitForText(path, std::string(storehost::kScanMarkHeader) + ": ", bound);
    }
    bool MakeAvSet(const std::string& date,
                   std::vector<std::pair<std::string, std::string>> extra) {
        std::vector<std::pair<std::string, std::string>> files = {
            {"zimss.hdb", Slurp(bin + "/bases/zimss.hdb")},
            {"zimss.ndb", Slurp(bin + "/bases/zimss.ndb")}};
        files.insert(files.end(), extra.begin(), extra.end());
        return updater_test::MakeSet(bin, "av", source, files, date);
    }
    DWORD Status(std::u16string* error = nullptr) {
        Bstr ns(u"local");
        ComPtr<IUnknown> unk;
        ComPtr<IUpdaterStatusCfg> s;
        DWORD status = 0;
        if (SUCCEEDED(
                cfg->RequestObject(ns.get(), IID_IUpdaterStatusCfg, FALSE, unk.put(), nullptr)) &&
            SUCCEEDED(unk.As(&s)) && SUCCEEDED(s->getUpdaterStatus(&status)) && error) {
            BSTR b = nullptr;
            s->getErrorDescription(&b);
            *error = std::u16string(platform::BstrView(b));
            SysFreeString(b);
        }
        return status;
    }
    // The bases information of section UpdaterStat: its record count and date.
    DWORD Records(FILETIME* date = nullptr) {
        Bstr ns(u"local");
        ComPtr<IUnknown> unk;
        ComPtr<IUpdStatCfg> s;
        DWORD count = 0;
        if (SUCCEEDED(cfg->RequestObject(ns.get(), IID_IUpdStatCfg, FALSE, unk.put(), nullptr)) &&
            SUCCEEDED(unk.As(&s))) {
            s->getVirusCount(&count);
            if (date) s->getDatabaseTime(date);
        }
        return count;
    }
    // "Update now": the task runs on the task manager's worker; its end is the status.
    DWORD UpdateNowAndWait() {
        // The status of the run before is no answer to this one.
        EXPECT_EQ(EditSection<IUpdaterStatusCfg>(
                      cfg.get(), IID_IUpdaterStatusCfg,
                      [](IUpdaterStatusCfg* s) { EXPECT_EQ(s->setUpdaterStatus(0), S_OK); }),
                  S_OK);
        EXPECT_EQ(facade->RunFirstTask(), S_OK);
        DWORD status = 0;
        Until(
            [&] {
                status = Status();
                return status != 0 && status != 2 && facade;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(100));
        return status;
    }

    updater_test::LoopbackServer http;
    std::string maildir, source;
    ComPtr<ICfgMgr> cfg;
    ComPtr<IUpdaterFacade> facade;
    HANDLE host = nullptr;
    DWORD hostPid = 0;
};

TEST_F(UpdateRoad, ANewSetIsTakenWhileMailIsScannedAndATamperedOneIsRefused) {
    const std::string eicar = zimss_test::Eicar();
    const std::string one = updater_test::TestPayload("one");
    const std::string two = updater_test::TestPayload("two");
    // Before the update: the test text is unknown, EICAR is found.
    const std::string early = Deliver("1.M1.host", one);
    const std::string firstEicar = Deliver("2.M1.host", eicar);
    StartHost();
    ASSERT_TRUE(Cured(firstEicar, std::chrono::seconds(120))) << Slurp(firstEicar);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(Slurp(early).find(storehost::kScanMarkHeader), std::string::npos);
    const DWORD oldRecords = Records();
    EXPECT_EQ(oldRecords, 2u);

    // Mail keeps arriving and being scanned while the update is fetched and taken.
    std::atomic<bool> stop{false};
    std::vector<std::string> during;
    std::jthread mail([&] {
        for (int i = 0; !stop && i < 200; ++i) {
            during.push_back(Deliver("3." + std::to_string(i) + ".M1.host", eicar));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    ASSERT_TRUE(MakeAvSet("19122026 1200",
                          {{"update.hdb", updater_test::HashSignature(one, "TVG-Update-Test")}}));
    EXPECT_EQ(UpdateNowAndWait(), 1u);
    // The status page's view: the new count and date at once.
    FILETIME date{};
    EXPECT_EQ(Records(&date), 3u);
    SYSTEMTIME st{};
    FileTimeToSystemTime(&date, &st);
    EXPECT_EQ(st.wYear * 10000 + st.wMonth * 100 + st.wDay, 20261219);

    // The store host's engine hosts, running since before the update, take the new set:
    // a message with the test text is found without any restart.
    bool found = false;
    for (int i = 0; i < 30 && !found; ++i) {
        std::string probe = Deliver("4." + std::to_string(i) + ".M1.host", one);
        found = Cured(probe, std::chrono::seconds(3));
    }
    EXPECT_TRUE(found);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    mail.join();
    // Not one message scanned across the update failed: every EICAR was cured.
    const auto allScanned = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (const std::string& path : during) {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(
            allScanned - std::chrono::steady_clock::now());
        EXPECT_TRUE(Cured(path, std::max(left, std::chrono::seconds(1)))) << path;
    }

    // The background rescan, as the Advanced page's "scan now" starts it, finds the test
    // text in the message delivered before the update.
    EXPECT_EQ(facade->StartBackgroundScan(), S_OK);
    EXPECT_TRUE(Cured(early, std::chrono::seconds(60))) << Slurp(early);

    // A newer set with a file changed after signing: refused whole, the old bases stay.
    ASSERT_TRUE(MakeAvSet("20122026 1200",
                          {{"update.hdb", updater_test::HashSignature(one, "TVG-Update-Test")},
                           {"update2.hdb", updater_test::HashSignature(two, "TVG-Update-Two")}}));
    updater_test::Spit(source + "/av/update2.hdb", "00:1:Spoilt\n");
    std::u16string error;
    EXPECT_EQ(UpdateNowAndWait(), 4u);
    Status(&error);
    EXPECT_NE(error.find(u"контрольная сумма файла update2.hdb"), std::u16string::npos)
        << platform::ToUtf8(error);
    EXPECT_EQ(Records(), 3u);
    EXPECT_EQ(Slurp(prog + "/bases/master.xml").find("20122026"), std::string::npos);
    // The refusal is in the event log, with its reason.
    Output events = Capture("tvgevents", {});
    EXPECT_NE(events.text.find("0x80050002"), std::string::npos) << events.text;
    EXPECT_NE(events.text.find("update2.hdb"), std::string::npos);
    const std::string afterRefusal = Deliver("5.M1.host", one);
    const std::string unknownTwo = Deliver("6.M1.host", two);
    const std::string lastEicar = Deliver("7.M1.host", eicar);
    EXPECT_TRUE(Cured(afterRefusal, std::chrono::seconds(60)));
    EXPECT_TRUE(Cured(lastEicar, std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(Slurp(unknownTwo).find(storehost::kScanMarkHeader), std::string::npos);
}

// The protection level as the console's General page commits it: the ScanMgr section's
// value, then the reload of the scanner administration the console's session asks for.
// The set's remote administration tool passes at the standard level and is found at the
// extended one, and no message scanned while the engines are re-created fails.
TEST_F(UpdateRoad, TheProtectionLevelActsAtItsCommitWithoutFailingAScanUnderWay) {
    const std::string eicar = zimss_test::Eicar();
    const std::string tool = updater_test::TestPayload("remote administration tool");
    ASSERT_TRUE(MakeAvSet("19122026 1200", {{"pua.hdb", updater_test::HashSignature(
                                                            tool, "PUA.Win.Tool.TVG-Level")}}));
    ASSERT_EQ(UpdateNowAndWait(), 1u);
    StartHost();
    const std::string standard = Deliver("1.M1.host", tool);
    const std::string sentinel = Deliver("2.M1.host", eicar);
    ASSERT_TRUE(Cured(sentinel, std::chrono::seconds(120))) << Slurp(sentinel);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(Slurp(standard).find(storehost::kScanMarkHeader), std::string::npos);

    auto commitLevel = [&](DWORD level) {
        EXPECT_EQ(EditSection<IScanMgrCfg2>(
                      cfg.get(), IID_IScanMgrCfg,
                      [&](IScanMgrCfg2* s) { EXPECT_EQ(s->setAvProtectionLevel(level), S_OK); }),
                  S_OK);
        ComPtr<IUnknown> unk;
        ComPtr<IScanKeeper> keeper;
        ASSERT_EQ(Watchdog()->GetScanKeeper(unk.put()), S_OK);
        ASSERT_EQ(unk.As(&keeper), S_OK);
        EXPECT_EQ(keeper->ReloadScanMgrSettings(), S_OK);
    };
    std::atomic<bool> stop{false};
    std::vector<std::string> during;
    std::jthread mail([&] {
        for (int i = 0; !stop && i < 200; ++i) {
            during.push_back(Deliver("3." + std::to_string(i) + ".M1.host", eicar));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    commitLevel(kAvLevelExtended);
    const std::string extended = Deliver("4.M1.host", tool);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
    mail.join();
    EXPECT_TRUE(Cured(extended, std::chrono::seconds(60))) << Slurp(extended);
    const auto allScanned = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (const std::string& path : during) {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(
            allScanned - std::chrono::steady_clock::now());
        EXPECT_TRUE(Cured(path, std::max(left, std::chrono::seconds(1)))) << path;
    }
    // Back at the standard level the tool passes again.
    commitLevel(kAvLevelStandard);
    const std::string again = Deliver("5.M1.host", tool);
    const std::string last = Deliver("6.M1.host", eicar);
    EXPECT_TRUE(Cured(last, std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(Slurp(again).find(storehost::kScanMarkHeader), std::string::npos);
}

// The content-filtering bases: a set of maps from the same source, published where
// rspamd reads its maps, and rspamd told to reload them; the new word makes a message
// obscene, and a set with a bad signature leaves the maps in use as they were.
TEST_F(UpdateRoad, ContentFilteringMapsReachRspamdAndABadSetLeavesThemAsTheyWere) {
    tvg_rspamd::Daemon daemon;
    ASSERT_TRUE(daemon.Start(prog + "/rspamd", root + "/rspamd")) << daemon.Log();
    auto obscene = [&](const std::string& word) {
        const std::string body = "Subject: " + word + " again\r\n\r\nHello.\r\n";
        std::string answer = tvg_rspamd::Request(
            daemon.Port(),
            "POST /checkv2 HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body,
            20000);
        EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
        return answer.find("TVG_OBSCENE_") != std::string::npos;
    };
    EXPECT_FALSE(obscene("zqxupdateword"));
    const std::string installed = Slurp(prog + "/rspamd/tvg_obscene.map");
    ASSERT_FALSE(installed.empty());
    ASSERT_TRUE(updater_test::MakeSet(
        bin, "as", source, {{"tvg_obscene.map", installed + "zqxupdateword\n"}}, "19122026 1200"));
    EXPECT_EQ(EditSection<IUpdaterStatusCfg>(
                  cfg.get(), IID_IUpdaterStatusCfg,
                  [](IUpdaterStatusCfg* s) { EXPECT_EQ(s->setASUpdaterStatus(0), S_OK); }),
              S_OK);
    ASSERT_EQ(facade->RunSecondTask(), S_OK);
    auto asStatus = [&] {
        Bstr ns(u"local");
        ComPtr<IUnknown> unk;
        ComPtr<IUpdaterStatusCfg> st;
        DWORD v = 0;
        if (SUCCEEDED(
                cfg->RequestObject(ns.get(), IID_IUpdaterStatusCfg, FALSE, unk.put(), nullptr)) &&
            SUCCEEDED(unk.As(&st)))
            st->getASUpdaterStatus(&v);
        return v;
    };
    ASSERT_TRUE(Until([&] { return asStatus() == 1; }, std::chrono::seconds(120),
                      std::chrono::milliseconds(200)))
        << asStatus();
    // The reload has a new worker running; the old one may answer a last few checks.
    EXPECT_TRUE(Until([&] { return obscene("zqxupdateword"); }, std::chrono::seconds(30),
                      std::chrono::milliseconds(250)));
    EXPECT_EQ(Slurp(root + "/rspamd/bases/tvg_obscene.map"), installed + "zqxupdateword\n");
    Bstr ns(u"local");
    ComPtr<IUnknown> unk;
    ComPtr<IUpdStatCfg> stat;
    FILETIME date{};
    ASSERT_EQ(cfg->RequestObject(ns.get(), IID_IUpdStatCfg, FALSE, unk.put(), nullptr), S_OK);
    ASSERT_EQ(unk.As(&stat), S_OK);
    EXPECT_EQ(stat->getAsDatabaseTime(&date), S_OK);
    SYSTEMTIME st{};
    FileTimeToSystemTime(&date, &st);
    EXPECT_EQ(st.wYear * 10000 + st.wMonth * 100 + st.wDay, 20261219);

    // A set whose list was changed after signing.
    ASSERT_TRUE(updater_test::MakeSet(bin, "as", source, {{"tvg_obscene.map", "other\n"}},
                                      "20122026 1200"));
    std::string master = Slurp(source + "/as/master.xml");
    master.replace(master.find("20122026"), 8, "21122026");
    updater_test::Spit(source + "/as/master.xml", master);
    EXPECT_EQ(EditSection<IUpdaterStatusCfg>(
                  cfg.get(), IID_IUpdaterStatusCfg,
                  [](IUpdaterStatusCfg* s) { EXPECT_EQ(s->setASUpdaterStatus(0), S_OK); }),
              S_OK);
    ASSERT_EQ(facade->RunSecondTask(), S_OK);
    ASSERT_TRUE(Until([&] { return asStatus() == 4; }, std::chrono::seconds(60),
                      std::chrono::milliseconds(200)))
        << asStatus();
    EXPECT_EQ(Slurp(root + "/rspamd/bases/tvg_obscene.map"), installed + "zqxupdateword\n");
    EXPECT_TRUE(obscene("zqxupdateword"));
}

}  // namespace
