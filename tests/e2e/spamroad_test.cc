// The whole road of one SMTP message with nothing faked: the SMTP host tvgsmtphost
// serving virtual server "1" of an installed root, the filter sink tvg4esmtp bound to
// it by its own registration, the sink's scanner manager loading SpamEngineBridge and
// the anti-spam libraries inside the host, rspamd started on a free loopback port, the
// real service with its backup, statistics and notifier, and a loopback capture server
// as the mail relay the notifier sends to. Every outcome is checked where a user would
// see it: the reply on the wire, the Maildir, the statistics table, the backup storage
// and the notification mail.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "installed_root.h"
#include "platform/text.h"
#include "road_checks.h"
#include "rspamd_daemon.h"
#include "smtp_capture.h"

namespace {

using namespace e2e;
using platform::Bstr;

constexpr char kGtube[] = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";
constexpr char kRejectReply[] = "550 5.7.1 Requested action not taken: message refused\r\n";

// A message as a mail client writes it, CR LF at every line end.
std::string Message(const std::string& subject, const std::string& id,
                    const std::string& extraHeaders, const std::string& body) {
    return "From: Alice <alice@example.com>\r\nTo: user@example.test\r\nSubject: " + subject +
           "\r\nDate: " + e2e::MailDateNow() + "\r\nMessage-ID: <" + id + ">\r\n" + extraHeaders +
           "\r\n" + body;
}

std::string WithLf(std::string s) {
    std::erase(s, '\r');
    return s;
}

// The host's trace field in front of a stored message, and what follows it.
void SplitTrace(const std::string& stored, std::string* trace, std::string* rest) {
    std::size_t end = 0;
    for (;;) {
        std::size_t nl = stored.find('\n', end);
        if (nl == std::string::npos) {
            end = stored.size();
            break;
        }
        end = nl + 1;
        if (end >= stored.size() || stored[end] != '\t') break;
    }
    *trace = stored.substr(0, end);
    *rest = stored.substr(end);
}

struct SpamRow {
    std::string recipients, sender;
    int category, size, action, saved;
    bool operator==(const SpamRow&) const = default;
};

std::ostream& operator<<(std::ostream& o, const SpamRow& r) {
    return o << "{" << r.recipients << ", " << r.sender << ", category " << r.category << ", size "
             << r.size << ", action " << r.action << ", saved " << r.saved << "}";
}

class SpamRoad : public InstalledRoot {
protected:
    static constexpr char kServer[] = "HKLM\\Software\\Microsoft\\SMTPSVC\\VirtualServers\\1";

    void SetUp() override {
        if (!smtptest::CaptureAvailable()) GTEST_SKIP() << "python3-aiosmtpd not installed";
        InstalledRoot::SetUp();
        if (HasFatalFailure()) return;
        Install(bin + "/tvgsmtphost", prog + "/tvgsmtphost");
        mail = root + "/mail";
        // The virtual server as the installation writes it, with this test's Maildir
        // and any free port; mail the filter sends to junk goes to .Junk at the level
        // the filter names (its junk boundary 4 + 1), with no value of the server's.
        for (const auto& [name, type, value] :
             std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"DisplayName", "sz", "Default SMTP Virtual Server"},
                 {"LocalDomains", "sz", "example.test"},
                 {"MaildirRoot", "sz", mail},
                 {"Port", "dword", "0"}})
            ASSERT_EQ(Run(prog + "/tvgreg", {"set", kServer, name, type, value}), 0) << name;
        fs::create_directories(mail + "/example.test/user");
        // The sink, the platform objects it uses, and its binding made by its own
        // registration entry.
        RegisterSmtpSink();
        if (HasFatalFailure()) return;

        capture = std::make_unique<smtptest::CaptureServer>();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(RelayNoticesTo(capture->port()));
        ASSERT_TRUE(daemon.Start(prog + "/rspamd", root + "/rspamd")) << daemon.Log();
        ASSERT_NO_FATAL_FAILURE(Configure());
        ASSERT_NO_FATAL_FAILURE(StartHost());
    }

    void TearDown() override {
        StopSmtpHost(hostPid, hostLog);
        daemon.Stop();
        InstalledRoot::TearDown();
        capture.reset();
    }

    // The daemon of this test in the scanner's setting; the spam-found notice mailed to
    // the administrator; the rules of the first case.
    void Configure() {
        ComPtr<ICfgMgr> cfg = Config();
        ASSERT_TRUE(cfg);
        Bstr setting(platform::ToUtf16("rspamd=" + daemon.Address() + "; reject=15; add_header=6"));
        auto daemonSetting = [&](IScanMgrCfg2* section) {
            ASSERT_EQ(section->setSpamFilterSetting(setting.get()), S_OK);
        };
        auto notice = [](INoticeCfg* section) {
            AddNotice(section, nttSpamFound, u"Spam", u"Spam: %SUBJECT%", u"%FROM% / %ACTION%",
                      u"admin@tvg.test");
        };
        ASSERT_EQ(EditSection<IScanMgrCfg2>(cfg.get(), IID_IScanMgrCfg, daemonSetting), S_OK);
        ASSERT_EQ(EditSection<INoticeCfg>(cfg.get(), IID_INoticeCfg, notice), S_OK);
        SetSpamRule(asatReject);
    }

    // The rules as the console writes them: one keep-a-copy choice for all four, the
    // spam rule as the case asks, formal mail passed with a mark in front of its subject.
    void SetSpamRule(ASActionTypeT spam) {
        ComPtr<ICfgMgr> cfg = Config();
        ASSERT_TRUE(cfg);
        HRESULT hr = EditSection<IASRulesCfg>(cfg.get(), IID_IASRulesCfg, [&](IASRulesCfg* rules) {
            DWORD enabled = 0;
            ASSERT_EQ(rules->getEnabled(&enabled), S_OK);
            EXPECT_EQ(enabled, 1u);  // the binding the registration made is switched on
            SetSpamRules(rules, spam, asatToJunk, asatToJunk, u"[AUTO] ");
        });
        // The same rules as before are no change.
        ASSERT_TRUE(hr == S_OK || hr == cfgerr::kUnchanged) << std::hex << hr;
    }

    void StartHost() {
        hostLog = root + "/tvgsmtphost.log";
        port = StartSmtpHost(hostLog, hostPid);
        ASSERT_NE(port, 0);
    }

    // One SMTP session with a plain socket client: the exact reply to the end of the
    // data, then "open" when the session answers QUIT or "closed" when the host ended it.
    std::string Send(const std::string& message, const std::string& sender = "alice@example.com") {
        const std::string file = root + "/outgoing.eml";
        std::ofstream(file, std::ios::binary) << message;
        std::string command =
            "/usr/bin/python3 -c '"
            "import socket, sys\n"
            "msg = open(sys.argv[2], \"rb\").read()\n"
            "s = socket.create_connection((\"127.0.0.1\", int(sys.argv[1])), "
            "timeout=300)\n"
            "f = s.makefile(\"rb\")\n"
            "def reply():\n"
            "    out = b\"\"\n"
            "    while True:\n"
            "        line = f.readline()\n"
            "        out += line\n"
            "        if len(line) < 4 or line[3:4] != b\"-\": return out\n"
            "def step(cmd, want):\n"
            "    s.sendall(cmd)\n"
            "    r = reply()\n"
            "    if not r.startswith(want):\n"
            "        print(\"unexpected\", repr(r), \"to\", repr(cmd)); "
            "sys.exit(1)\n"
            "if not reply().startswith(b\"220\"): sys.exit(1)\n"
            "step(b\"EHLO client.example\\r\\n\", b\"250\")\n"
            "step(b\"MAIL FROM:<\" + sys.argv[3].encode() + b\">\\r\\n\", b\"250\")\n"
            "step(b\"RCPT TO:<user@example.test>\\r\\n\", b\"250\")\n"
            "step(b\"DATA\\r\\n\", b\"354\")\n"
            "data = b\"\\r\\n\" + msg\n"
            "data = data.replace(b\"\\r\\n.\", b\"\\r\\n..\")[2:]\n"
            "s.sendall(data + b\".\\r\\n\")\n"
            "sys.stdout.write(reply().decode(\"latin-1\"))\n"
            "try:\n"
            "    s.sendall(b\"QUIT\\r\\n\")\n"
            "    print(\"open\" if reply() else \"closed\")\n"
            "except OSError:\n"
            "    print(\"closed\")\n"
            "' " +
            std::to_string(port) + " '" + file + "' '" + sender + "' 2>&1";
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        if (!p) return out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
        return out;
    }

    std::set<std::string> Files(const std::string& folder) {
        std::set<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(mail + "/example.test/user/" + folder, ec))
            out.insert(e.path().string());
        return out;
    }
    // The one message stored since `before` in the folder, or empty.
    std::string NewlyStored(const std::string& folder, const std::set<std::string>& before) {
        std::string found;
        int count = 0;
        for (const auto& f : Files(folder))
            if (!before.count(f)) {
                found = Slurp(f);
                ++count;
            }
        EXPECT_LE(count, 1) << folder;
        return found;
    }

    // The asscanstat rows, once at least `want` are there (a bounded wait).
    std::vector<SpamRow> SpamRows(std::size_t want) {
        const std::string database = StatDatabase(Watchdog().get());
        const std::vector<StatRow> rows = StatRowsWhen(
            database,
            "SELECT recipients, senderaddr, sclrate, msgsize, appliedaction, issaved FROM "
            "asscanstat ORDER BY id",
            6, [want](const std::vector<StatRow>& r) { return r.size() >= want; });
        std::vector<SpamRow> out;
        for (const auto& r : rows)
            out.push_back({r[0], r[1], std::atoi(r[2].c_str()), std::atoi(r[3].c_str()),
                           std::atoi(r[4].c_str()), std::atoi(r[5].c_str())});
        return out;
    }
    tvg_rspamd::Daemon daemon;
    std::unique_ptr<smtptest::CaptureServer> capture;
    std::string mail, hostLog;
    pid_t hostPid = -1;
    int port = 0;
};

TEST_F(SpamRoad, EachVerdictReachesTheWireTheMaildirTheBackupTheStatisticsAndTheAdministrator) {
    std::string text;
    for (int i = 0; text.size() < 5000; ++i)
        text += "Item " + std::to_string(i) + ": the spare parts arrive next week.\r\n";
    // A line the client must dot-stuff and a line with trailing blanks stay as written.
    text += ".hidden dot line\r\ntrailing blanks   \r\n";
    const std::string formalBody =
        "--b\r\nContent-Type: text/plain\r\n\r\n  I am away until Monday. \r\n\r\n--b--\r\n";

    enum class Where { Nowhere, Inbox, Junk };
    struct Case {
        const char* what;
        const char* sender;
        ASActionTypeT spamRule;
        std::string subject, message, reply;
        Where where;
        std::string storedSubjectLine;  // the subject line as stored
        int level;                      // the spam level in the trace field
        int category, action, saved;    // the statistics row
    };
    const std::string dropped = "gtube-delete@example.com";
    std::vector<Case> cases = {
        {"GTUBE, spam rejected", "alice@example.com", asatReject, "GTUBE reject",
         Message("GTUBE reject", "gtube-reject@example.com", "", std::string(kGtube) + "\r\n"),
         std::string(kRejectReply) + "open\n", Where::Nowhere, "", 0, 9, 1, 1},
        {"GTUBE, spam deleted", "alice@example.com", asatDelete, "GTUBE delete",
         Message("GTUBE delete", dropped, "", std::string(kGtube) + "\r\n"),
         "250 2.6.0 <" + dropped + "> Queued mail for delivery\r\nclosed\n", Where::Nowhere, "", 0,
         9, 2, 1},
        {"GTUBE, spam to junk", "alice@example.com", asatToJunk, "GTUBE junk",
         Message("GTUBE junk", "gtube-junk@example.com", "", std::string(kGtube) + "\r\n"), "250 ",
         Where::Junk, "Subject: GTUBE junk\n", 5, 9, 3, 0},
        {"an auto-reply, formal passed and marked", "alice@example.com", asatReject,
         "Out of office",
         Message("Out of office", "away@example.com",
                 "Auto-Submitted: auto-replied\r\nMIME-Version: 1.0\r\n"
                 "Content-Type: multipart/mixed; boundary=b\r\n",
                 formalBody),
         "250 ", Where::Inbox, "Subject: [AUTO] Out of office\n", 0, 1, 0, 0},
        {"5 KiB of ham", "alice@example.com", asatReject, "Delivery plan",
         Message("Delivery plan", "plan@example.com", "", text), "250 ", Where::Inbox,
         "Subject: Delivery plan\n", 0, 0, 0, 0},
        // The null reverse path of delivery reports, and no sender in the statistics.
        {"a delivery report, formal passed and marked", "", asatReject, "Undelivered Mail",
         Message("Undelivered Mail", "report@example.com", "",
                 "The message could not be delivered.\r\n"),
         "250 ", Where::Inbox, "Subject: [AUTO] Undelivered Mail\n", 0, 1, 0, 0},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(SetSpamRule(c.spamRule));
        auto inboxBefore = Files("unscanned"), junkBefore = Files(".Junk/unscanned");
        std::string answer = Send(c.message, c.sender);
        if (c.where == Where::Nowhere)
            EXPECT_EQ(answer, c.reply) << Slurp(hostLog);
        else
            EXPECT_EQ(answer.substr(0, 4), c.reply) << answer << Slurp(hostLog);
        std::string inbox = NewlyStored("unscanned", inboxBefore);
        std::string junk = NewlyStored(".Junk/unscanned", junkBefore);
        EXPECT_EQ(inbox.empty(), c.where != Where::Inbox);
        EXPECT_EQ(junk.empty(), c.where != Where::Junk);
        if (c.where == Where::Nowhere) continue;
        // Stored with the host's trace field in front, line ends LF, the subject as the
        // rule made it and every other byte as sent.
        std::string trace, stored;
        SplitTrace(c.where == Where::Inbox ? inbox : junk, &trace, &stored);
        EXPECT_EQ(trace.rfind("Received: from client.example ([127.0.0.1])\n\tby ", 0), 0u)
            << trace;
        EXPECT_NE(trace.find("\n\t(spam level " + std::to_string(c.level) + ");\n"),
                  std::string::npos)
            << trace;
        std::string expected = WithLf(c.message);
        std::string original = "Subject: " + c.subject + "\n";
        expected.replace(expected.find(original), original.size(), c.storedSubjectLine);
        EXPECT_EQ(stored, expected);
    }

    // One statistics row for every classified message, in order.
    std::vector<SpamRow> rows = SpamRows(cases.size());
    ASSERT_EQ(rows.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(rows[i], (SpamRow{"user@example.test", *c.sender ? c.sender : "Unknown",
                                    c.category, int(c.message.size()), c.action, c.saved}))
            << c.what;
    }

    // The rejected and the deleted message are in the backup storage as they came,
    // kept by the anti-spam filter as spam.
    ComPtr<IVaultRecordset> set = BackupRecords(Watchdog().get(), 2);
    ASSERT_TRUE(set);
    LONG count = 0;
    ASSERT_EQ(set->GetRecordCount(&count), S_OK);
    EXPECT_EQ(count, 2);
    std::set<std::string> backedUp;
    for (LONG r = 0; r < count; ++r) {
        ASSERT_EQ(set->MoveTo(r), S_OK);
        std::string subject = BackupField(set.get(), u"msg_subject");
        backedUp.insert(subject);
        const Case& c = subject == "GTUBE reject" ? cases[0] : cases[1];
        EXPECT_EQ(BackupContent(set.get()), WithLf(c.message)) << subject;
        EXPECT_EQ(BackupField(set.get(), u"reason"), "1");
        EXPECT_EQ(BackupField(set.get(), u"status"), "32");
        EXPECT_EQ(BackupField(set.get(), u"item_type"), "0");
        EXPECT_EQ(BackupField(set.get(), u"msg_from"), "alice@example.com");
        EXPECT_EQ(BackupField(set.get(), u"msg_to"), "user@example.test");
        EXPECT_EQ(BackupField(set.get(), u"source_file_name"), "");
    }
    EXPECT_EQ(backedUp, (std::set<std::string>{"GTUBE reject", "GTUBE delete"}));

    // The administrator hears of each spam message with what was done to it.
    auto mails = capture->WaitFor(3);
    ASSERT_EQ(mails.size(), 3u);
    const char* actions[] = {"Отклонить", "Удалить", "Поместить в папку Junk E-mail"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(mails[i].All("rcpt"), std::vector<std::string>{"admin@tvg.test"});
        EXPECT_EQ(mails[i].Get("subject"), "Spam: " + cases[i].subject);
        EXPECT_EQ(WithLf(mails[i].Get("body")),
                  std::string("alice@example.com / ") + actions[i] + "\n");
    }
    // Meanwhile no message was counted twice, and nothing else was backed up.
    EXPECT_EQ(SpamRows(cases.size()).size(), cases.size());
    set = BackupRecords(Watchdog().get(), 2);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->GetRecordCount(&count), S_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(capture->Messages().size(), 3u);
}

// rspamd gone: the check fails, so the message is refused for now (451: its sender
// tries again) and neither stored nor counted; the next message after rspamd is back
// on its port is classified again by the restarted engine.
TEST_F(SpamRoad, WithRspamdStoppedMailIsRefusedForNowUntilItIsBack) {
    const std::string gtube =
        Message("GTUBE unscanned", "gtube-down@example.com", "", std::string(kGtube) + "\r\n");
    daemon.Stop();
    const char* folders[] = {"unscanned", "new", ".Junk/unscanned", ".Junk/new"};
    std::vector<std::set<std::string>> before;
    for (const char* f : folders) before.push_back(Files(f));
    std::string answer = Send(gtube);
    EXPECT_EQ(answer.substr(0, 10), "451 4.3.0 ") << answer << Slurp(hostLog);
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(Files(folders[i]), before[i]);

    ASSERT_TRUE(daemon.Start(prog + "/rspamd", root + "/rspamd", daemon.Port())) << daemon.Log();
    const std::string again =
        Message("GTUBE again", "gtube-again@example.com", "", std::string(kGtube) + "\r\n");
    EXPECT_EQ(Send(again), std::string(kRejectReply) + "open\n") << Slurp(hostLog);
    std::vector<SpamRow> rows = SpamRows(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0],
              (SpamRow{"user@example.test", "alice@example.com", 9, int(again.size()), 1, 1}));
    // The refused message was neither counted nor backed up.
    EXPECT_EQ(SpamRows(1).size(), 1u);
}

}  // namespace
