// The SMTP road of the run command's system, seen by a new user and an attacker, with
// nothing faked: this build installed by scripts/install.sh, the services registered by
// scripts/services.sh and run by `tvgsc run-all` (the service, rspamd from the root's
// launcher, the SMTP host with the spam filter sink, the store host). Only the ports
// differ from what a user gets.
//
//  - From the first second the SMTP host listens, every message is checked: the host
//    starts once rspamd answers a check, not once its process exists.
//  - An unknown mailbox is refused with 550 5.1.1 and no mailbox is made for it.
//  - The three forms of SMTP smuggling (\n.\n, \r\n.\n, \n.\r\n) give one message, never
//    a second one with the forged sender.
//  - 200 messages over 20 parallel sessions, a tenth GTUBE: with rspamd running, and with
//    rspamd stopped for 20 s in the middle. Every 250 is in the Maildir (GTUBE in .Junk),
//    everything else was answered 4xx and is nowhere in it; no statistics row says
//    "error" (category -1).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "installed_root.h"
#include "platform/svc.h"
#include "road_checks.h"
#include "rspamd_daemon.h"
#include "run_command.h"

namespace runcommand_smtp {

using namespace e2e;
using namespace std::chrono_literals;

constexpr char kGtube[] = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

// Everything a session said back, the client having sent `data` at once: read until
// the server closes.
std::string Converse(int port, const std::string& data) {
    return tvg_rspamd::Request(port, data, 60000);
}

// The reply codes in a session's answer, in order.
std::vector<std::string> Codes(const std::string& answer) {
    std::vector<std::string> out;
    std::istringstream in(answer);
    for (std::string l; std::getline(in, l);)
        if (l.size() >= 4 && l[3] == ' ') out.push_back(l.substr(0, 3));
    return out;
}

// Where each stored message of a mailbox lies, by its Message-ID: the file's path
// below the mailbox. Every file below it counts, in whatever folder.
std::multimap<std::string, std::string> Stored(const std::string& mailbox) {
    std::multimap<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(mailbox, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string text = Slurp(it->path().string());
        const std::string head = text.substr(0, text.find("\n\n"));
        const auto at = head.find("\nMessage-ID: <");
        if (at == std::string::npos) continue;
        const auto start = at + 14;
        out.emplace(head.substr(start, head.find('>', start) - start),
                    it->path().string().substr(mailbox.size() + 1));
    }
    return out;
}

// Whether a stored message lies where a mail reader sees it: new/ or cur/ of the
// mailbox (inbox) or of its .Junk folder.
bool Visible(const std::string& relative, bool* junk) {
    *junk = relative.rfind(".Junk/", 0) == 0;
    const std::string rest = *junk ? relative.substr(6) : relative;
    return rest.rfind("new/", 0) == 0 || rest.rfind("cur/", 0) == 0;
}

struct Sent {
    std::string id;
    bool gtube = false;
    int code = 0;
};

class RunCommandSmtp : public InstalledRoot {
protected:
    void SetUp() override {
        // Whatever the supervisor leaves behind becomes this process's child.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        rspamdPort = tvg_rspamd::FreePort();
        ASSERT_GT(rspamdPort, 0);
        MakeRoot();
        Output installed = InstallAsRunCommand(TVG_SOURCE_DIR, bin, root, rspamdPort);
        ASSERT_EQ(installed.code, 0) << installed.text;
        mailbox = root + kDemoMaildir;
        ASSERT_TRUE(supervisor.Start(prog));
        // The moment the SMTP host listens: polled often, so the first message goes out
        // within its first second.
        smtpPort = SmtpHostPort(root + "/svc/tvgsmtphost.out", 300s);
        ASSERT_NE(smtpPort, 0) << Logs();
        listening = std::chrono::steady_clock::now();
    }
    void TearDown() override {
        if (comInitialized) {
            platform::rpc::Shutdown();
            CoUninitialize();
            comInitialized = false;
        }
        supervisor.Interrupt(180s);
        InstalledRoot::TearDown();
    }

    std::string Logs() {
        std::string all;
        for (const char* name : {"qtvg4e", "tvgrspamd", "tvgsmtphost", "tvgstorehost"})
            all += std::string("---- ") + name + "\n" + Slurp(root + "/svc/" + name + ".out");
        return all;
    }
    // The SMTP host's first few log lines of messages it refused for now, and why.
    std::string Refusals() {
        std::istringstream in(Slurp(root + "/svc/tvgsmtphost.out"));
        std::string out;
        int n = 0;
        for (std::string l; std::getline(in, l) && n < 3;)
            if (l.find("not delivered") != std::string::npos) out += l + "\n", ++n;
        return out;
    }
    std::string Database() {
        if (database.empty()) database = StatDatabase(Watchdog().get());
        return database;
    }
    // The spam filter's statistics rows: sender and category.
    std::vector<StatRow> SpamRows() {
        return StatRows(Database(), "SELECT senderaddr, sclrate FROM asscanstat ORDER BY id", 2);
    }

    // `sessions` x `each` messages through smtp_load.py, `gap` seconds apart in each
    // session; `during` runs meanwhile on this thread.
    std::vector<Sent> Load(int sessions, int each, double gap,
                           const std::function<void()>& during = {}) {
        const std::string out = root + "/load.out";
        std::remove(out.c_str());
        DWORD pid = 0;
        HANDLE h = platform::SpawnProcess(
            "/usr/bin/python3",
            {std::string(TVG_SOURCE_DIR) + "/tests/e2e/smtp_load.py", std::to_string(smtpPort),
             std::to_string(sessions), std::to_string(each), std::to_string(gap), out},
            &pid);
        EXPECT_NE(h, nullptr);
        if (!h) return {};
        if (during) during();
        EXPECT_EQ(WaitForSingleObject(h, 600000), WAIT_OBJECT_0) << "smtp_load.py did not end";
        CloseHandle(h);
        std::vector<Sent> sent;
        std::istringstream in(Slurp(out));
        for (std::string l; std::getline(in, l);) {
            std::istringstream f(l);
            Sent s;
            int gtube = 0;
            if (f >> s.id >> gtube >> s.code) {
                s.gtube = gtube != 0;
                sent.push_back(s);
            }
        }
        return sent;
    }

    // Every 250 in the mailbox where a reader sees it, once, GTUBE in .Junk; every other
    // answer a 4xx and its message nowhere below the mailbox; no row of the statistics
    // with category -1, and one row per accepted message. `rowsBefore`: the rows of
    // earlier messages.
    void Reconcile(const std::vector<Sent>& sent, std::size_t rowsBefore, int* accepted,
                   int* refused) {
        ASSERT_EQ(sent.size(), 200u);
        *accepted = *refused = 0;
        for (const Sent& s : sent) {
            if (s.code == 250)
                ++*accepted;
            else
                ++*refused;
            EXPECT_TRUE(s.code == 250 || (s.code >= 400 && s.code < 500))
                << s.id << " answered " << s.code;
        }
        // Delivery is done at the 250; a scan of the store host may still be on the way.
        std::multimap<std::string, std::string> stored;
        ASSERT_TRUE(Until(
            [&] {
                stored = Stored(mailbox);
                bool junk;
                for (const Sent& s : sent) {
                    if (s.code != 250) continue;
                    // One copy where a reader sees it: a listing taken while the
                    // store host publishes may see the unscanned one beside it.
                    auto it = stored.find(s.id);
                    if (stored.count(s.id) != 1 || !Visible(it->second, &junk)) return false;
                }
                return true;
            },
            120s))
            << Logs();
        for (const Sent& s : sent) {
            const std::size_t copies = stored.count(s.id);
            if (s.code != 250) {
                EXPECT_EQ(copies, 0u) << s.id << " stored although answered " << s.code;
                continue;
            }
            ASSERT_EQ(copies, 1u) << s.id;
            bool junk = false;
            EXPECT_TRUE(Visible(stored.find(s.id)->second, &junk)) << stored.find(s.id)->second;
            EXPECT_EQ(junk, s.gtube) << s.id << " in " << stored.find(s.id)->second;
        }
        std::vector<StatRow> rows;
        ASSERT_TRUE(Until(
            [&] {
                rows = SpamRows();
                return rows.size() >= rowsBefore + std::size_t(*accepted);
            },
            120s))
            << rows.size() << " rows for " << *accepted << " accepted\n"
            << Logs();
        std::this_thread::sleep_for(2s);  // a row that should not be there is late, too
        rows = SpamRows();
        EXPECT_EQ(rows.size(), rowsBefore + std::size_t(*accepted));
        for (const StatRow& r : rows) EXPECT_NE(r[1], "-1") << "a row of category -1";
    }

    int rspamdPort = 0, smtpPort = 0;
    std::string mailbox, database;
    std::chrono::steady_clock::time_point listening;
    Supervisor supervisor;
};

TEST_F(RunCommandSmtp, FromItsFirstSecondTheHostChecksEveryMessageAndTakesNoneItShouldNot) {
    // GTUBE in the first second: checked, so it is in .Junk (the default rule for spam).
    const std::string head =
        "EHLO first.example\r\nMAIL FROM:<sender@example.test>\r\nRCPT TO:<demo@example.test>\r\n"
        "DATA\r\n";
    const std::string first = Converse(
        smtpPort, head + "Subject: first\r\nMessage-ID: <first-second@example.test>\r\n\r\n" +
                      kGtube + "\r\n.\r\nQUIT\r\n");
    const double after =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - listening).count();
    std::printf("first message sent %.2f s after the SMTP host listened: %s", after, first.c_str());
    EXPECT_EQ(Codes(first),
              (std::vector<std::string>{"220", "250", "250", "250", "354", "250", "221"}))
        << first << Logs();
    // Stored at the 250; published by the store host once its scan is done.
    std::multimap<std::string, std::string> stored;
    bool junk = false;
    EXPECT_TRUE(Until(
        [&] {
            stored = Stored(mailbox);
            // One copy: publication links the file into new/ before it unlinks the
            // unscanned one, so a listing in between sees both.
            auto it = stored.find("first-second@example.test");
            return stored.count("first-second@example.test") == 1 && Visible(it->second, &junk);
        },
        60s))
        << Logs();
    ASSERT_EQ(stored.count("first-second@example.test"), 1u) << Logs();
    EXPECT_TRUE(junk) << stored.find("first-second@example.test")->second;

    // An unknown mailbox: 550 5.1.1, and no mailbox made for it.
    const std::string unknown =
        Converse(smtpPort,
                 "EHLO x\r\nMAIL FROM:<sender@example.test>\r\nRCPT TO:<nobody@example.test>\r\n"
                 "QUIT\r\n");
    EXPECT_NE(unknown.find("\r\n550 5.1.1 <nobody@example.test>"), std::string::npos) << unknown;
    EXPECT_FALSE(fs::exists(mailbox + "/../nobody"));

    // Smuggling: what a lenient reader takes for the end of the data, followed by a
    // second transaction with a forged sender. One message each, with the rest as text.
    const char* ends[] = {"\n.\n", "\r\n.\n", "\n.\r\n"};
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        const std::string answer =
            Converse(smtpPort, head + "Subject: smuggle " + n + "\r\nMessage-ID: <smuggle-" + n +
                                   "@example.test>\r\n\r\nlegit" + ends[i] +
                                   "MAIL FROM:<forged@bank.test>\r\nRCPT TO:<demo@example.test>\r\n"
                                   "DATA\r\nSubject: forged\r\nMessage-ID: <forged-" +
                                   n + "@example.test>\r\n\r\nforged\r\n.\r\nQUIT\r\n");
        EXPECT_EQ(Codes(answer),
                  (std::vector<std::string>{"220", "250", "250", "250", "354", "250", "221"}))
            << i << ": " << answer;
    }
    // Read once published: until then the store host may move the file under the reader.
    ASSERT_TRUE(Until([&] {
        stored = Stored(mailbox);
        bool inJunk;
        for (int i = 0; i < 3; ++i) {
            const std::string id = "smuggle-" + std::to_string(i) + "@example.test";
            if (stored.count(id) != 1 || !Visible(stored.find(id)->second, &inJunk)) return false;
        }
        return true;
    })) << Logs();
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(stored.count("smuggle-" + n + "@example.test"), 1u) << i;
        EXPECT_EQ(stored.count("forged-" + n + "@example.test"), 0u) << i;
        const std::string text =
            Slurp(mailbox + "/" + stored.find("smuggle-" + n + "@example.test")->second);
        EXPECT_NE(text.find("\nMAIL FROM:<forged@bank.test>\n"), std::string::npos) << text;
    }
    // Four messages counted, none for the forged sender.
    std::vector<StatRow> rows;
    ASSERT_TRUE(Until([&] { return (rows = SpamRows()).size() >= 4; })) << Logs();
    for (const StatRow& r : rows) EXPECT_EQ(r[0], "sender@example.test");
    EXPECT_EQ(rows[0][1], "9");

    // 200 messages over 20 sessions with rspamd running: every one taken and checked.
    int accepted = 0, refused = 0;
    const std::vector<Sent> sent = Load(20, 10, 0);
    ASSERT_NO_FATAL_FAILURE(Reconcile(sent, rows.size(), &accepted, &refused));
    std::printf("rspamd running: %d of 200 accepted, %d refused for now\n%s", accepted, refused,
                Refusals().c_str());
    // A scanner that refuses a check under load (its queue full) refuses the message for
    // now; that is the scanner's speed, not this road's. Most are taken.
    EXPECT_GT(accepted, 100);
}

TEST_F(RunCommandSmtp, WithRspamdStoppedForTwentySecondsNothingIsDeliveredUncheckedOrLost) {
    ASSERT_NE(WaitRunning(u"TVGRspamd"), 0u);
    const std::string sc = prog + "/tvgsc";
    auto stopAndStart = [&] {
        std::this_thread::sleep_for(8s);
        EXPECT_EQ(Run(sc, {"stop", "TVGRspamd"}), 0);
        EXPECT_FALSE(tvg_rspamd::Pong(rspamdPort));
        std::this_thread::sleep_for(20s);
        EXPECT_EQ(Run(sc, {"start", "TVGRspamd"}), 0);
    };
    // 20 sessions of 10 messages, 4 s apart: about 40 s, the stop in the middle.
    int accepted = 0, refused = 0;
    const std::vector<Sent> sent = Load(20, 10, 4.0, stopAndStart);
    ASSERT_NO_FATAL_FAILURE(Reconcile(sent, 0, &accepted, &refused));
    std::printf("rspamd stopped for 20 s: %d of 200 accepted, %d refused for now\n%s", accepted,
                refused, Refusals().c_str());
    EXPECT_GT(refused, 0);    // the stop fell among the messages
    EXPECT_GT(accepted, 50);  // and so did the checks before and after it
}

}  // namespace runcommand_smtp
