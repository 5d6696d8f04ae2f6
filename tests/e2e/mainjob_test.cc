// The main job as scripts/run.sh brings it up, with nothing faked: this build installed
// into a root by scripts/install.sh, the services registered by scripts/services.sh, the
// demo files and the swaks lines printed by scripts/welcome.sh, and the supervisor
// `tvgsc run-all` running all four services: the service, rspamd from the root's
// launcher, the SMTP host with the spam filter sink (rspamd behind it) and the store
// host scanning the demo Maildir with libclamav behind the service's scanner. The only
// changes to what a user gets are the ports (the SMTP host takes any free one through
// the registry, rspamd one picked here), so the test runs beside a system MTA or
// another copy of itself, and the virus-found notice mailed to a capture server.
//
// The three printed swaks lines are run as printed: the clean message lands in new/
// unchanged but for the trace header, the EICAR attachment is replaced by the notice
// text with a backup record and a notification mail, GTUBE lands in .Junk/; each is a
// row of the statistics. Then the service is killed with SIGKILL: mail sent while it
// is gone is refused for now (4xx) or, once something started it again, checked as
// ever, but never delivered unchecked; after the restart both roads handle the next
// message. Ctrl-C leaves no process, no listening port and no shared memory.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "backup/backupvault.h"
#include "installed_root.h"
#include "message.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/svc.h"
#include "platform/text.h"
#include "road_checks.h"
#include "root_modes.h"
#include "rspamd_daemon.h"
#include "run_command.h"
#include "sections/noticecfg.h"
#include "smtp_capture.h"
#include "tvgstat/istatmgr.h"
#include "tvgstat/tvgstat_rpc.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

constexpr char kEicarMark[] = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE";
constexpr char kAdmin[] = "admin@tvg.test";

std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The first stored message of `folder` that `files` did not hold, or "".
std::string NewOne(const std::string& folder, const std::vector<std::string>& before) {
    for (const auto& f : Files(folder))
        if (std::find(before.begin(), before.end(), f) == before.end()) return f;
    return "";
}

// The message stored as `path` now: a rewrite keeps the unique part of its Maildir name
// and gives it the new size (",S=").
std::string Current(const std::string& path) {
    const std::string unique = path.substr(0, path.find(",S="));
    for (const auto& f : Files(path.substr(0, path.rfind('/'))))
        if (f.substr(0, f.find(",S=")) == unique) return f;
    return path;
}

// Live children of this process other than the capture server: with this process a
// subreaper, whatever the supervisor leaves behind lands here.
std::string ChildrenLeft() {
    std::string out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    const std::string me = std::to_string(::getpid());
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::string stat = Slurp(std::string("/proc/") + e->d_name + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state, ppid;
        fields >> state >> ppid;
        if (ppid != me || state == "Z") continue;
        std::string cmdline = Slurp(std::string("/proc/") + e->d_name + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find("capture_smtp.py") != std::string::npos) continue;
        out += std::string(e->d_name) + " " + cmdline + "\n";
    }
    ::closedir(d);
    return out;
}

bool Listening(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return up;
}

using Row = StatRow;

// What one swaks run showed: the answer to the data, the data lines it sent.
struct Sent {
    int code = -1;
    std::string transcript;
    std::string dataAnswer;  // "250 ...", "451 ..." or "" when the session broke before
    std::string data;        // the message as sent, lines ended by "\n"
};

Sent Swaks(const std::string& line) {
    Sent s;
    FILE* p = ::popen(("exec " + line + " 2>&1").c_str(), "r");
    if (!p) return s;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) s.transcript.append(buf, n);
    int status = ::pclose(p);
    s.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream in(s.transcript);
    bool inData = false, afterDot = false;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (afterDot) {
            // The answer to the data: "<-  250 ..." or "<** 451 ...".
            if (l.size() > 4 && (l.rfind("<-  ", 0) == 0 || l.rfind("<** ", 0) == 0)) {
                s.dataAnswer = l.substr(4);
                afterDot = false;
            }
            continue;
        }
        if (l.rfind("<-  354", 0) == 0) {
            inData = true;
        } else if (inData && l.rfind(" -> ", 0) == 0) {
            std::string text = l.substr(4);
            if (text == ".") {
                inData = false;
                afterDot = true;
            } else {
                s.data += (text.rfind("..", 0) == 0 ? text.substr(1) : text) + "\n";
            }
        } else if (inData && l == " -> ") {
            s.data += "\n";
        }
    }
    return s;
}

class MainJob : public InstalledRoot {
protected:
    void SetUp() override {
        // Whatever the supervisor leaves behind becomes this process's child.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        rspamdPort = tvg_rspamd::FreePort();
        ASSERT_GT(rspamdPort, 0);
        // A root of this test's own (a short path: rspamd keeps sockets below it),
        // brought up by scripts/run.sh's steps.
        MakeRoot();
        Output installed = InstallAsRunCommand(TVG_SOURCE_DIR, bin, root, rspamdPort);
        ASSERT_EQ(installed.code, 0) << installed.text;
        printed = installed.text;
        // The installation, where each second name of a library stays that library.
        for (auto& e : fs::directory_iterator(bin))
            if (e.is_symlink() && e.path().extension() == ".so") {
                const std::string name = e.path().filename().string();
                const std::string target = fs::read_symlink(e.path()).filename().string();
                EXPECT_TRUE(fs::equivalent(prog + "/" + name, prog + "/" + target)) << name;
            }
        maildir = root + kDemoMaildir;
        ASSERT_TRUE(fs::is_directory(maildir + "/new")) << printed;
        ASSERT_TRUE(supervisor.Start(prog));
    }
    void TearDown() override {
        supervisor.Interrupt(180s);
        InstalledRoot::TearDown();
    }

    // The swaks lines the run command printed, continuation lines joined, each sent to
    // the port the SMTP host took.
    std::vector<std::string> SwaksLines(int smtpPort) {
        std::vector<std::string> lines;
        std::istringstream in(printed);
        std::string joined;
        for (std::string l; std::getline(in, l);) {
            if (joined.empty() && l.rfind("  swaks ", 0) != 0) continue;
            const bool more = !l.empty() && l.back() == '\\';
            joined += more ? l.substr(0, l.size() - 1) : l;
            if (!more) {
                lines.push_back(joined);
                joined.clear();
            }
        }
        for (auto& l : lines) {
            const std::string printedAddress = "--server 127.0.0.1:0 ";
            auto at = l.find(printedAddress);
            EXPECT_NE(at, std::string::npos) << l;
            if (at != std::string::npos)
                l.replace(at, printedAddress.size(),
                          "--server 127.0.0.1:" + std::to_string(smtpPort) + " ");
            // A loaded machine answers the first message slowly; swaks gives up after 30 s.
            l += " --timeout 600";
        }
        return lines;
    }

    std::vector<Row> ScanRows() {
        return StatRows(database,
                        "SELECT recipients, senderaddr, virusname, verdict, issaved FROM scanstat"
                        " ORDER BY id",
                        5);
    }
    std::vector<Row> SpamRows() {
        return StatRows(database,
                        "SELECT recipients, senderaddr, sclrate, appliedaction, issaved FROM"
                        " asscanstat ORDER BY id",
                        5);
    }
    LONG BackupCount() {
        ComPtr<IWatchdog> w = Watchdog();
        ComPtr<IUnknown> unk;
        ComPtr<IVaultGetter> getter;
        ComPtr<IVaultRecordset> set;
        LONG n = -1;
        if (w && w->GetBackup(unk.put()) == S_OK && unk.As(&getter) == S_OK &&
            getter->GetRecordset(nullptr, 0, nullptr, set.put()) == S_OK)
            set->GetRecordCount(&n);
        return n;
    }
    std::string Logs() {
        std::string all;
        for (const char* name : {"qtvg4e", "tvgrspamd", "tvgsmtphost", "tvgstorehost"})
            all += std::string("---- ") + name + "\n" + Slurp(root + "/svc/" + name + ".out");
        return all;
    }

    int rspamdPort = 0;
    std::string printed, maildir, database;
    Supervisor supervisor;
};

TEST_F(MainJob, TheRunCommandsSystemHandlesTheThreeMessagesOutlivesAKilledServiceAndStops) {
    if (!smtptest::CaptureAvailable()) GTEST_SKIP() << "python3-aiosmtpd not installed";
    ASSERT_TRUE(fs::exists("/usr/bin/swaks")) << "swaks not installed";
    smtptest::CaptureServer capture;
    ASSERT_NO_FATAL_FAILURE(RelayNoticesTo(capture.port()));

    // Up: the four services, rspamd answering, the hosts at work.
    const DWORD service = WaitRunning(u"QTVG4E");
    ASSERT_NE(service, 0u) << Logs();
    for (const char16_t* name : {u"TVGRspamd", u"TVGSmtpHost", u"TVGStoreHost"})
        ASSERT_NE(WaitRunning(name), 0u) << platform::ToUtf8(name) << "\n" << Logs();
    ASSERT_TRUE(Until([&] { return tvg_rspamd::Pong(rspamdPort); })) << Logs();
    const int smtpPort = SmtpHostPort(root + "/svc/tvgsmtphost.out", 240s);
    ASSERT_NE(smtpPort, 0) << Logs();
    ASSERT_TRUE(WaitForText(root + "/svc/tvgstorehost.out", "watching 1 store(s)")) << Logs();

    {
        ComPtr<ICfgMgr> cfg = Config();
        ASSERT_TRUE(cfg);
        MailVirusFoundNoticeTo(cfg.get(), u"admin@tvg.test",
                               u"%VIRUS_NAME% в %OBJECT_NAME% от %FROM%: %SUBJECT%");
        if (HasFatalFailure()) return;
        database = StatDatabase(Watchdog().get());
        ASSERT_NE(database, "");
    }

    const std::vector<std::string> lines = SwaksLines(smtpPort);
    ASSERT_EQ(lines.size(), 3u) << printed;
    const std::string inbox = maildir + "/new", junk = maildir + "/.Junk/new";
    const Row clean = {"demo@example.test", "sender@example.test", "0", "0", "0"};

    // 1. The clean message: stored as sent below the SMTP host's trace header, scanned
    // by the store host and left alone.
    Sent first = Swaks(lines[0]);
    ASSERT_EQ(first.dataAnswer.substr(0, 4), "250 ") << first.transcript << Logs();
    EXPECT_EQ(first.code, 0);
    // Published into new/ once the store host has scanned it.
    ASSERT_TRUE(Until([&] { return Files(inbox).size() == 1; })) << Logs();
    const std::string cleanPath = Files(inbox)[0];
    ASSERT_TRUE(Until([&] { return SpamRows().size() == 1 && !ScanRows().empty(); })) << Logs();
    EXPECT_EQ(SpamRows()[0], clean);
    for (const Row& r : ScanRows())
        EXPECT_EQ(r, (Row{"demo@example.test", "sender@example.test", "Unknown", "1", "0"}));
    const std::string stored = Slurp(cleanPath);
    ASSERT_EQ(stored.rfind("Received: from ", 0), 0u) << stored;
    // The trace header is one header, folded over lines that start with white space.
    std::size_t body = stored.find('\n');
    while (body != std::string::npos && body + 1 < stored.size() &&
           (stored[body + 1] == ' ' || stored[body + 1] == '\t'))
        body = stored.find('\n', body + 1);
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(stored.substr(body + 1), first.data);
    EXPECT_NE(first.data.find("Subject: hello\n"), std::string::npos) << first.data;
    EXPECT_EQ(Files(cleanPath.substr(0, cleanPath.rfind('/'))).size(), 1u);

    // 2. EICAR attached: delivered (the SMTP road checks for spam), then the store host
    // replaces the attachment by the notice text; the original is backed up, the
    // administrator told, and the detection counted.
    const std::size_t scannedBefore = ScanRows().size();
    std::vector<std::string> inboxBefore = Files(inbox);
    Sent second = Swaks(lines[1]);
    ASSERT_EQ(second.dataAnswer.substr(0, 4), "250 ") << second.transcript << Logs();
    ASSERT_TRUE(Until([&] { return NewOne(inbox, inboxBefore) != ""; })) << Logs();
    const std::string eicarPath = NewOne(inbox, inboxBefore);
    ASSERT_TRUE(Until([&] {
        return Slurp(Current(eicarPath)).find(kNoticeMark) != std::string::npos;
    })) << Slurp(Current(eicarPath))
        << Logs();
    const std::string cured = Slurp(Current(eicarPath));
    EXPECT_EQ(cured.find(kEicarMark), std::string::npos);
    EXPECT_EQ(cured.find("WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJE"),
              std::string::npos);
    // The default configuration's notice text, as the installer writes it, in the
    // system's code page.
    bool noticed = false;
    auto parsed = storehost::MailMessage::Parse(cured);
    for (const auto& item : parsed->items())
        noticed |= item.content.find(platform::ToCodePage(u"Обнаружен вредоносный объект "
                                                          u"EICAR-Test-File. Файл (eicar.com) "
                                                          u"удален приложением TVG4Exchange",
                                                          1251)
                                         .text) != std::string::npos;
    EXPECT_TRUE(noticed) << cured;
    EXPECT_EQ(Files(inbox).size(), 2u);
    EXPECT_NE(cured.find("Subject: EICAR test attachment\n"), std::string::npos);
    ASSERT_TRUE(Until([&] { return BackupCount() >= 1; })) << Logs();
    EXPECT_EQ(BackupCount(), 1);
    auto mail = capture.WaitFor(1, 240s);
    ASSERT_EQ(mail.size(), 1u) << Logs();
    EXPECT_EQ(mail[0].All("rcpt"), std::vector<std::string>{kAdmin});
    EXPECT_EQ(mail[0].Get("subject"),
              "EICAR-Test-File в eicar.com от sender@example.test: EICAR test attachment");
    const Row detection = {"demo@example.test", "sender@example.test", "EICAR-Test-File", "3", "1"};
    ASSERT_TRUE(Until([&] {
        auto rows = ScanRows();
        return std::count(rows.begin() + std::ptrdiff_t(scannedBefore), rows.end(), detection) == 1;
    })) << Logs();
    ASSERT_TRUE(Until([&] { return SpamRows().size() == 2; })) << Logs();
    EXPECT_EQ(SpamRows()[1], clean);

    // 3. GTUBE: classed spam and, by the default rule, stored in the junk folder.
    Sent third = Swaks(lines[2]);
    ASSERT_EQ(third.dataAnswer.substr(0, 4), "250 ") << third.transcript << Logs();
    ASSERT_TRUE(Until([&] { return Files(junk).size() == 1; })) << Logs();
    EXPECT_NE(Slurp(Files(junk)[0]).find("GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL"), std::string::npos);
    EXPECT_EQ(Files(inbox).size(), 2u);
    ASSERT_TRUE(Until([&] { return SpamRows().size() == 3; })) << Logs();
    EXPECT_EQ(SpamRows()[2], (Row{"demo@example.test", "sender@example.test", "9", "3", "0"}));

    // The service killed. Mail sent now finds it gone: refused for now, or checked by a
    // service that was started again meanwhile (the SMTP host's own activation may come
    // before the supervisor's restart) - never stored unchecked.
    if (comInitialized) {
        platform::rpc::Shutdown();
        CoUninitialize();
        comInitialized = false;
    }
    ASSERT_EQ(::kill(pid_t(service), SIGKILL), 0);
    const std::size_t inboxCount = Files(inbox).size();
    Sent meanwhile = Swaks(lines[2]);
    ASSERT_FALSE(meanwhile.dataAnswer.empty()) << meanwhile.transcript;
    const char answer = meanwhile.dataAnswer[0];
    EXPECT_TRUE(answer == '4' || answer == '2') << meanwhile.transcript;
    EXPECT_EQ(Files(inbox).size(), inboxCount) << "GTUBE stored in the inbox: unchecked";
    // Taken, it waits in unscanned/ until the store host reaches a service again.
    const std::string junkWaiting = maildir + "/.Junk/unscanned";
    EXPECT_EQ(Files(junk).size() + Files(junkWaiting).size(), answer == '2' ? 2u : 1u)
        << meanwhile.transcript;
    EXPECT_EQ(Files(maildir + "/unscanned").size(), 0u);
    std::printf("mail sent right after the kill: %s\n", meanwhile.dataAnswer.c_str());

    const DWORD restarted = WaitRunning(u"QTVG4E", service);
    ASSERT_NE(restarted, 0u) << Logs();
    auto crashes = ServiceCrashes(u"QTVG4E");
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].eventId, 7031u);
    ASSERT_GE(crashes[0].strings.size(), 2u);
    EXPECT_EQ(platform::ToUtf8(crashes[0].strings[1]).rfind("signal 9", 0), 0u);

    // The next message goes both roads again: the SMTP road takes and counts it (a
    // client tries again after a temporary failure, as mail servers do), the store road
    // cures it once its reconnect guard lets it reach the new service.
    const std::size_t spamRows = SpamRows().size();
    inboxBefore = Files(inbox);
    Sent next;
    ASSERT_TRUE(Until([&] {
        next = Swaks(lines[1]);
        if (next.dataAnswer.rfind("250 ", 0) == 0) return true;
        EXPECT_EQ(next.dataAnswer.substr(0, 1), "4") << next.transcript;
        EXPECT_EQ(Files(inbox).size(), inboxBefore.size());
        return false;
    })) << next.transcript
        << Logs();
    ASSERT_TRUE(Until([&] { return NewOne(inbox, inboxBefore) != ""; })) << Logs();
    const std::string again = NewOne(inbox, inboxBefore);
    ASSERT_NE(again, "");
    ASSERT_TRUE(Until([&] { return Slurp(Current(again)).find(kNoticeMark) != std::string::npos; }))
        << Slurp(Current(again)) << Logs();
    EXPECT_EQ(Slurp(Current(again)).find(kEicarMark), std::string::npos);
    ASSERT_TRUE(Until([&] { return SpamRows().size() > spamRows; })) << Logs();
    EXPECT_EQ(SpamRows().back(), clean);
    ASSERT_TRUE(Until([&] {
        auto rows = ScanRows();
        return std::count(rows.begin(), rows.end(), detection) == 2;
    })) << Logs();
    EXPECT_EQ(platform::svc::ServiceProcessId(u"QTVG4E"), restarted);

    // Ctrl-C: everything stops, the hosts before the service.
    const int code = supervisor.Interrupt(180s);
    ASSERT_NE(code, -1) << Logs();
    EXPECT_EQ(code, 0);
    for (const char16_t* name : {u"QTVG4E", u"TVGRspamd", u"TVGSmtpHost", u"TVGStoreHost"})
        EXPECT_EQ(platform::svc::ServiceProcessId(name), 0u) << platform::ToUtf8(name);
    EXPECT_EQ(ProcessListing(prog), "");
    EXPECT_EQ(ChildrenLeft(), "");
    EXPECT_FALSE(Listening(smtpPort));
    EXPECT_FALSE(Listening(rspamdPort));
    EXPECT_EQ(SharedMemoryLeft(), "");
    // Nothing the run made is open to other users. The demo mailbox is the SMTP
    // host's delivery to lay out; the update download program runs as the update's
    // run-as account, which must be able to execute it (it holds no data).
    const OpenItems open =
        OpenToOthers(root, {kDemoMaildir, "/c/Program Files/TVG4Exchange/tvgupdfetch"});
    EXPECT_EQ(open.unexpected, "");
    if (!open.known.empty())
        std::printf("open to others, the mail host's:\n%s", open.known.c_str());
    const std::string supervised = Logs();
    EXPECT_EQ(supervised.find("AddressSanitizer"), std::string::npos) << supervised;
}

}  // namespace
