// The updater's road below the service: sets made by tvgmkupdate and signed with the
// build's key, downloaded by the real tvgupdfetch from servers the test starts on
// loopback (HTTP, FTP in both modes, through a proxy), checked and published into a
// bases folder; tampered sets refused whole with the old bases untouched; the run-as
// account's password check and switch; the schedules.
#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/wintime.h"
#include "runas.h"
#include "schedule.h"
#include "testing/temp_root.h"
#include "updater_fixture.h"
#include "updateset.h"

namespace {

namespace fs = std::filesystem;
using namespace updater;
using namespace updater_test;

const std::string kServers = TVG_UPDATER_SERVERS;

std::string Bin() {
    return platform::testing::BinDir();
}

class UpdateSets : public ::testing::Test {
protected:
    void SetUp() override {
        base = platform::testing::TestRoot() + "/upd-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        source = base + "/source";
        bases = base + "/bases";
        download = base + "/download";
        fs::create_directories(download);
        // The bases in use: the build's own set.
        fs::copy(Bin() + "/bases", bases, fs::copy_options::recursive);
        oldMaster = Slurp(bases + "/master.xml");
        ASSERT_FALSE(oldMaster.empty());
    }
    void TearDown() override { fs::remove_all(base); }

    // A new anti-virus set: the EICAR signatures the build ships and one of a test text.
    void MakeNewSet(const std::string& date = "19122026 1200") {
        ASSERT_TRUE(MakeSet(Bin(), "av", source,
                            {{"zimss.hdb", Slurp(Bin() + "/bases/zimss.hdb")},
                             {"zimss.ndb", Slurp(Bin() + "/bases/zimss.ndb")},
                             {"update.hdb", HashSignature(TestPayload("one"), "TVG-Update-Test")}},
                            date));
    }
    // The download program as the updater runs it, in the service's own account.
    RunResult Fetch(const std::string& kind, const std::string& src,
                    std::vector<std::string> extra = {}, const std::string& input = {}) {
        std::vector<std::string> args = {"--kind", kind,     "--source",  src,
                                         "--dest", download, "--timeout", "5"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunAs(Account{}, Bin() + "/tvgupdfetch", args, input, 120);
    }
    // Stages and publishes what the download holds; the reason when refused.
    std::string Install(SetKind kind = SetKind::AntiVirus) {
        std::string staging, why;
        SetInfo info;
        if (!StageSet(kind, download, bases, &staging, &info, &why)) return why;
        records = info.records;
        date = info.date;
        if (!PublishSet(staging, bases, &why)) return why;
        return "";
    }

    std::string base, source, bases, download, oldMaster;
    DWORD records = 0;
    FILETIME date{};
};

TEST_F(UpdateSets, TheListRefusesNamesThatLeaveTheFolderOrAreNoSignatureFile) {
    const std::string digest(64, 'a');
    struct Case {
        SetKind kind;
        std::string name;
        bool usable;
    };
    const Case cases[] = {
        {SetKind::AntiVirus, "zimss.hdb", true},
        {SetKind::AntiVirus, "daily-2.ndb", true},
        {SetKind::AntiVirus, "../zimss.hdb", false},
        {SetKind::AntiVirus, "/etc/zimss.hdb", false},
        {SetKind::AntiVirus, "sub/zimss.hdb", false},
        {SetKind::AntiVirus, "..\\zimss.hdb", false},
        {SetKind::AntiVirus, ".hidden.hdb", false},
        {SetKind::AntiVirus, "rules.lua", false},
        {SetKind::AntiVirus, "words.map", false},
        {SetKind::AntiVirus, "master.xml", false},
        {SetKind::AntiVirus, "zimset.xml", false},
        {SetKind::ContentFiltering, "tvg_obscene.map", true},
        {SetKind::ContentFiltering, "rspamd.local.lua", false},
        {SetKind::ContentFiltering, "zimss.hdb", false},
    };
    for (const Case& c : cases) {
        std::string payload = "<UpdateFiles UpdateDate=\"19122026 1200\"><File Name=\"" + c.name +
                              "\" SHA256=\"" + digest + "\"/></UpdateFiles>";
        SetInfo info;
        std::string why;
        EXPECT_EQ(ParseMasterList(c.kind, payload, &info, &why), c.usable) << c.name;
        EXPECT_EQ(UsableSetFileName(c.kind, c.name), c.usable) << c.name;
        // The download's unchecked read keeps to the same names.
        EXPECT_EQ(ListedNames(c.kind, payload).size(), c.usable ? 1u : 0u) << c.name;
    }
    // Lists that are not lists: nothing named, the same name twice, a bad digest or date.
    for (const std::string& payload : std::vector<std::string>{
             "<UpdateFiles UpdateDate=\"19122026 1200\"/>",
             "<UpdateFiles UpdateDate=\"19122026 1200\"><File Name=\"a.hdb\" SHA256=\"" + digest +
                 "\"/><File Name=\"a.hdb\" SHA256=\"" + digest + "\"/></UpdateFiles>",
             "<UpdateFiles UpdateDate=\"19122026 1200\"><File Name=\"a.hdb\" SHA256=\"xyz\"/>"
             "</UpdateFiles>",
             "<UpdateFiles UpdateDate=\"19132026 1200\"><File Name=\"a.hdb\" SHA256=\"" + digest +
                 "\"/></UpdateFiles>",
             "<Other/>"}) {
        SetInfo info;
        std::string why;
        EXPECT_FALSE(ParseMasterList(SetKind::AntiVirus, payload, &info, &why)) << payload;
        EXPECT_FALSE(why.empty());
    }
}

TEST_F(UpdateSets, ASetFetchedOverHttpIsCheckedAndTakesThePlaceOfTheBasesInOneStep) {
    MakeNewSet();
    LoopbackServer http;
    ASSERT_GT(http.Start(kServers, {"http", source, base + "/http.log"}), 0);
    RunResult r = Fetch("av", "http://127.0.0.1:" + std::to_string(http.port()));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_EQ(Install(), "");
    EXPECT_EQ(Slurp(bases + "/master.xml"), Slurp(source + "/av/master.xml"));
    EXPECT_EQ(Slurp(bases + "/update.hdb"), Slurp(source + "/av/update.hdb"));
    // The count of the set's zimset.xml: two EICAR signatures and the new one.
    EXPECT_EQ(records, 3u);
    SYSTEMTIME st{};
    FileTimeToSystemTime(&date, &st);
    EXPECT_EQ(st.wYear, 2026);
    EXPECT_EQ(st.wMonth, 12);
    EXPECT_EQ(st.wDay, 19);
    // The set that was in use is kept one generation back; no staging folder is left.
    EXPECT_EQ(Slurp(bases + ".previous/master.xml"), oldMaster);
    for (const auto& e : fs::directory_iterator(base))
        EXPECT_EQ(e.path().filename().string().find(".bases.new-"), std::string::npos);
    EXPECT_NE(Slurp(base + "/http.log").find("GET /av/update.hdb"), std::string::npos);
}

// Whatever is wrong with a set, nothing of it reaches the bases folder.
TEST_F(UpdateSets, ASetThatFailsACheckIsRefusedWholeAndTheOldBasesStay) {
    struct Case {
        const char* what;
        void (*spoil)(const std::string& av);
        const char* reason;
    };
    const Case cases[] = {
        {"a file changed after signing",
         [](const std::string& av) { Spit(av + "/update.hdb", "0000:1:Changed\n"); },
         "контрольная сумма файла update.hdb"},
        {"the list changed after signing",
         [](const std::string& av) {
             std::string m = Slurp(av + "/master.xml");
             m.replace(m.find("1200"), 4, "1300");
             Spit(av + "/master.xml", m);
         },
         "подпись master.xml"},
        {"the count changed after signing",
         [](const std::string& av) {
             std::string z = Slurp(av + "/zimset.xml");
             z.replace(z.find("Value=\"3\""), 9, "Value=\"9\"");
             Spit(av + "/zimset.xml", z);
         },
         "подпись zimset.xml"},
        {"a listed file missing", [](const std::string& av) { fs::remove(av + "/zimss.ndb"); },
         "zimss.ndb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(download);
        fs::create_directories(download);
        MakeNewSet();
        c.spoil(source + "/av");
        // The folder source: the same download, no server in between.
        RunResult r = Fetch("av", source);
        std::string why = r.exitCode == 0 ? Install() : r.output;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(Slurp(bases + "/master.xml"), oldMaster);
        EXPECT_FALSE(fs::exists(bases + "/update.hdb"));
        EXPECT_FALSE(fs::exists(bases + ".previous"));
    }
    // A link in the download folder is never followed, whatever it points at.
    fs::remove_all(download);
    fs::create_directories(download);
    MakeNewSet();
    ASSERT_EQ(Fetch("av", source).exitCode, 0);
    fs::remove(download + "/zimss.hdb");
    fs::create_symlink(source + "/av/zimss.hdb", download + "/zimss.hdb");
    EXPECT_NE(Install().find("zimss.hdb"), std::string::npos);
    EXPECT_EQ(Slurp(bases + "/master.xml"), oldMaster);
}

TEST_F(UpdateSets, FtpDownloadsInPassiveOrActiveModeAsTheSettingSays) {
    MakeNewSet();
    LoopbackServer ftp;
    const std::string log = base + "/ftp.log";
    ASSERT_GT(ftp.Start(kServers, {"ftp", source, log}), 0);
    const std::string url = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/";
    RunResult r = Fetch("av", url);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string passive = Slurp(log);
    EXPECT_TRUE(passive.find("EPSV") != std::string::npos ||
                passive.find("PASV") != std::string::npos)
        << passive;
    EXPECT_EQ(passive.find("PORT"), std::string::npos) << passive;
    EXPECT_EQ(Install(), "");

    fs::remove_all(download);
    fs::create_directories(download);
    fs::remove(log);
    r = Fetch("av", url, {"--active-ftp"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string active = Slurp(log);
    EXPECT_TRUE(active.find("EPRT") != std::string::npos ||
                active.find("PORT") != std::string::npos)
        << active;
    EXPECT_EQ(active.find("PASV"), std::string::npos) << active;
}

TEST_F(UpdateSets, TheProxyOfTheSettingIsUsedWithItsAccount) {
    MakeNewSet();
    LoopbackServer http, proxy;
    ASSERT_GT(http.Start(kServers, {"http", source, base + "/http.log"}), 0);
    ASSERT_GT(proxy.Start(kServers, {"proxy", base + "/proxy.log", "agent", "s3cret"}), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(http.port());
    const std::vector<std::string> viaProxy = {
        "--proxy", "127.0.0.1:" + std::to_string(proxy.port()), "--proxy-auth"};
    RunResult r = Fetch("av", url, viaProxy, "agent\ns3cret\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(Slurp(base + "/proxy.log").find("PROXIED " + url + "/av/update.hdb"),
              std::string::npos);
    EXPECT_EQ(Install(), "");

    // A wrong password gets no further than the proxy.
    fs::remove_all(download);
    fs::create_directories(download);
    r = Fetch("av", url, viaProxy, "agent\nwrong\n");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(Slurp(base + "/proxy.log").find("REFUSED"), std::string::npos);
}

TEST_F(UpdateSets, ASourceThatNeverAnswersEndsTheDownloadAfterTheTimeOut) {
    LoopbackServer stall;
    ASSERT_GT(stall.Start(kServers, {"stall", base + "/stall.log"}), 0);
    auto start = std::chrono::steady_clock::now();
    RunResult r = Fetch("av", "http://127.0.0.1:" + std::to_string(stall.port()));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(r.exitCode, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.output.find("истекло время"), std::string::npos) << r.output;
    EXPECT_GE(took, std::chrono::seconds(4));
    EXPECT_LT(took, std::chrono::seconds(30));
    // Other schemes are no source at all: nothing is even tried.
    fs::remove_all(download);
    fs::create_directories(download);
    r = Fetch("av", "scp://127.0.0.1/bases");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(fs::is_empty(download));
}

// HTTPS verifies the server: a certificate no authority of the system signed ends the
// download before anything is read.
TEST_F(UpdateSets, AnHttpsSourceWhoseCertificateDoesNotVerifyIsRefused) {
    MakeNewSet();
    const std::string cert = base + "/cert.pem", key = base + "/key.pem";
    ASSERT_EQ(RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                          "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1", "-days", "1",
                          "-addext", "subjectAltName=IP:127.0.0.1"}),
              0);
    LoopbackServer https;
    ASSERT_GT(https.Start(kServers, {"https", source, base + "/https.log", cert, key}), 0);
    RunResult r = Fetch("av", "https://127.0.0.1:" + std::to_string(https.port()));
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("master.xml"), std::string::npos) << r.output;
    EXPECT_EQ(Slurp(base + "/https.log"), "");
    EXPECT_FALSE(fs::exists(download + "/zimset.xml"));
}

TEST_F(UpdateSets, AContentFilteringSetCarriesMapsOnly) {
    ASSERT_TRUE(MakeSet(Bin(), "as", source, {{"tvg_obscene.map", "testword\n"}}, "19122026 1200"));
    ASSERT_EQ(Fetch("as", source).exitCode, 0);
    EXPECT_EQ(Install(SetKind::ContentFiltering), "");
    EXPECT_EQ(Slurp(bases + "/tvg_obscene.map"), "testword\n");
    EXPECT_FALSE(fs::exists(bases + "/zimset.xml"));
}

// The run-as account: a password is checked against the shadow file before anything
// runs as the user, and the download then really runs as that user.
TEST(RunAsAccount, APasswordMustMatchTheShadowEntryAndTheProgramRunsAsTheUser) {
    crypt_data data{};
    const char* hash = crypt_r("right", "$6$tvgsalt$", &data);
    ASSERT_NE(hash, nullptr);
    const std::string shadow = platform::testing::TestRoot() + "/shadow";
    Spit(shadow, std::string("nobody:") + hash + ":19000:0:99999:7:::\nlocked:!" + hash +
                     ":19000::::::\nnopass::19000::::::\n");
    EXPECT_TRUE(CheckLocalPassword("nobody", "right", shadow));
    EXPECT_FALSE(CheckLocalPassword("nobody", "wrong", shadow));
    EXPECT_FALSE(CheckLocalPassword("nobody", "", shadow));
    EXPECT_FALSE(CheckLocalPassword("locked", "right", shadow));
    EXPECT_FALSE(CheckLocalPassword("nopass", "", shadow));
    EXPECT_FALSE(CheckLocalPassword("absent", "right", shadow));

    // The program gets none of this process's descriptors.
    int held = ::open("/dev/null", O_RDONLY);  // inherited unless closed
    ASSERT_GE(held, 3);
    RunResult own = RunAs(
        Account{}, "/bin/sh",
        {"-c", "[ -e /proc/self/fd/" + std::to_string(held) + " ] && echo open || echo closed"}, "",
        20);
    ::close(held);
    EXPECT_EQ(own.output, "closed\n");

    Account account;
    std::string why;
    EXPECT_FALSE(ResolveAccount(1, "nobody", "", "wrong", shadow, &account, &why));
    EXPECT_NE(why.find("пароль"), std::string::npos);
    EXPECT_FALSE(ResolveAccount(1, "nobody", "OTHERDOMAIN", "right", shadow, &account, &why));
    EXPECT_FALSE(ResolveAccount(1, "no-such-user-here", "", "right", shadow, &account, &why));
    ASSERT_TRUE(ResolveAccount(0, "", "", "", shadow, &account, &why));
    EXPECT_TRUE(account.system);
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    ASSERT_TRUE(ResolveAccount(1, "nobody", ".", "right", shadow, &account, &why)) << why;
    EXPECT_FALSE(account.system);
    RunResult r = RunAs(account, "/usr/bin/id", {"-u"}, "", 20);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, std::to_string(account.uid) + "\n");
    EXPECT_NE(account.uid, 0u);

    // The download program itself, as that user: it reads what the user may read and
    // writes into the folder made for it; the service then checks what it wrote.
    const std::string base = platform::testing::TestRoot() + "/runas";
    ASSERT_EQ(::chmod(platform::testing::TestRoot().c_str(), 0711), 0);
    ASSERT_TRUE(MakeSet(Bin(), "av", base + "/source",
                        {{"update.hdb", HashSignature(TestPayload("runas"), "TVG-Update-Test")}},
                        "19122026 1200"));
    for (const auto& e : fs::recursive_directory_iterator(base))
        fs::permissions(e.path(), fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
    fs::permissions(base, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    // The download folder lies where the user has no way to: it is handed over open.
    const std::string dest = platform::testing::TestRoot() + "/private/download";
    fs::create_directories(dest);
    ::chmod((platform::testing::TestRoot() + "/private").c_str(), 0700);
    ASSERT_EQ(::chown(dest.c_str(), account.uid, account.gid), 0);
    ::chmod(dest.c_str(), 0700);
    auto fetchAsUser = [&] {
        int dir = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        RunResult res = RunAs(
            account, Bin() + "/tvgupdfetch",
            {"--kind", "av", "--source", base + "/source", "--dest-fd", "3", "--timeout", "5"}, "",
            60, dir);
        ::close(dir);
        return res;
    };
    r = fetchAsUser();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    struct stat st {};
    ASSERT_EQ(::stat((dest + "/update.hdb").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account.uid);
    std::string staging;
    SetInfo info;
    ASSERT_TRUE(StageSet(SetKind::AntiVirus, dest, base + "/bases", &staging, &info, &why)) << why;
    EXPECT_TRUE(PublishSet(staging, base + "/bases", &why)) << why;
    EXPECT_EQ(Slurp(base + "/bases/update.hdb"), Slurp(base + "/source/av/update.hdb"));
    // A folder the user may not read is not read for it.
    ::chmod((base + "/source/av/update.hdb").c_str(), 0600);
    fs::remove_all(dest);
    fs::create_directories(dest);
    ASSERT_EQ(::chown(dest.c_str(), account.uid, account.gid), 0);
    r = fetchAsUser();
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("update.hdb"), std::string::npos) << r.output;
    fs::remove_all(base);
    fs::remove_all(platform::testing::TestRoot() + "/private");
}

// A service that stops kills the download under way instead of waiting it out.
TEST(RunAsAccount, ACancelledRunEndsItsProgramAtOnce) {
    std::atomic<bool> cancel{false};
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
    });
    RunResult r = RunAs(Account{}, "/bin/sh", {"-c", "exec sleep 600"}, "", 900, -1, &cancel);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 128 + SIGKILL);
}

TEST(UpdateSchedules, NextRunsFollowThePeriodAndTheRescanSchedule) {
    EXPECT_EQ(NextUpdateTime({true, 60}, 1000), 1000 + 60 * kTicksPerMinute);
    EXPECT_EQ(NextUpdateTime({false, 60}, 1000), kNever);
    EXPECT_EQ(NextUpdateTime({true, 0}, 1000), kNever);

    // Thursday 17 December 2026, 10:00 local.
    SYSTEMTIME st{2026, 12, 4, 17, 10, 0, 0, 0};
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    const ULONGLONG now = platform::FileTimeToTicks(ft);
    const ULONGLONG day = now - now % kTicksPerDay;
    auto at = [](ULONGLONG ticks) { return FILETIME{DWORD(ticks), DWORD(ticks >> 32)}; };
    struct Case {
        DWORD freq, mask, monthDay;
        ULONGLONG timeOfDay;
        ULONGLONG expected;
    };
    const ULONGLONG nine = 9 * 60 * kTicksPerMinute, eleven = 11 * 60 * kTicksPerMinute;
    const Case cases[] = {
        {1, 0, 0, eleven, day + eleven},                       // daily, later today
        {1, 0, 0, nine, day + kTicksPerDay + nine},            // daily, passed today
        {2, 1u << 6, 0, nine, day + 2 * kTicksPerDay + nine},  // Saturdays
        {2, 1u << 4, 0, nine, day + 7 * kTicksPerDay + nine},  // Thursdays, passed today
        {2, 0, 0, nine, kNever},                               // no weekday chosen
        {3, 0, 20, nine, day + 3 * kTicksPerDay + nine},       // the 20th
        {3, 0, 32, nine, kNever},                              // no such day
        {7, 0, 0, nine, kNever},                               // no such schedule
    };
    for (const Case& c : cases) {
        BgScanInfo bg{1, 2, c.freq, c.mask, c.monthDay, at(c.timeOfDay), 0, 0};
        EXPECT_EQ(NextRescanTime(bg, now), c.expected) << c.freq << " " << c.mask;
    }
}

}  // namespace
