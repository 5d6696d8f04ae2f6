// The SMTP host behind a real Postfix as its before-queue content filter
// (smtpd_proxy_filter): Postfix's own instance in a private folder on loopback ports,
// started and stopped here. Mail submitted to Postfix reaches the Maildir through the
// host and the sink; the sink's refusal reaches Postfix's client as the same reply.
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>

#include "hostfixture.h"

namespace {

using namespace smtphost_test;

int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

class SmtpHostPostfix : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        if (!fs::exists("/usr/sbin/postfix")) GTEST_SKIP() << "postfix is not installed";
        if (::geteuid() != 0) GTEST_SKIP() << "a Postfix instance of its own needs root";
        passwd* pw = ::getpwnam("postfix");
        ASSERT_NE(pw, nullptr) << "no postfix user";
        RegisterSinks();
        Bind(u"SmtpHostTest.ScriptedSink");
        StartHost();
        // Postfix's daemons run as its user and must reach their folders, so the instance
        // lives in a folder of its own that they can traverse.
        char tmpl[] = "/tmp/tvgpostfix.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ::chmod(dir.c_str(), 0755);
        for (const char* sub : {"/etc", "/queue", "/data"}) fs::create_directories(dir + sub);
        ASSERT_EQ(::chown((dir + "/data").c_str(), pw->pw_uid, pw->pw_gid), 0);
        // A port that was free a moment ago may be taken meanwhile; another is tried then.
        for (int attempt = 0; attempt < 5 && !started; ++attempt) {
            postfixPort = FreePort();
            WriteConfig();
            Output o = Postfix("start");
            started = o.code == 0 && WaitFor([&] { return Client(postfixPort).ok(); }, 30s);
            if (!started) {
                Postfix("stop");
                log += o.text;
            }
        }
        ASSERT_TRUE(started) << log << Slurp(dir + "/maillog");
    }
    void TearDown() override {
        if (!dir.empty()) {
            if (started) {
                Output o = Postfix("stop");
                EXPECT_EQ(o.code, 0) << o.text;
                // The master is ours; it must not outlive the test.
                std::string pid = Slurp(dir + "/queue/pid/master.pid");
                if (int p = std::atoi(pid.c_str()); p > 0)
                    WaitFor([&] { return ::kill(p, 0) != 0; }, 30s);
            }
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
        HostTest::TearDown();
    }
    void WriteConfig() {
        std::ofstream(dir + "/etc/main.cf") << "compatibility_level = 3.6\n"
                                               "queue_directory = "
                                            << dir
                                            << "/queue\n"
                                               "data_directory = "
                                            << dir
                                            << "/data\n"
                                               "mail_owner = postfix\n"
                                               "inet_interfaces = loopback-only\n"
                                               "inet_protocols = ipv4\n"
                                               "myhostname = postfix.example.test\n"
                                               "mydestination =\n"
                                               "relay_domains = example.test\n"
                                               "mynetworks = 127.0.0.0/8\n"
                                               "local_recipient_maps =\n"
                                               "alias_maps =\n"
                                               "alias_database =\n"
                                               "maillog_file_prefixes = "
                                            << dir
                                            << "\n"
                                               "maillog_file = "
                                            << dir
                                            << "/maillog\n"
                                               "smtpd_proxy_timeout = 60s\n";
        std::ofstream(dir + "/etc/master.cf")
            << "127.0.0.1:" << postfixPort << " inet n - n - - smtpd\n"
            << "  -o smtpd_proxy_filter=127.0.0.1:" << port << "\n"
            << "rewrite   unix - - n - - trivial-rewrite\n"
               "anvil     unix - - n - 1 anvil\n"
               "proxymap  unix - - n - - proxymap\n"
               "cleanup   unix n - n - 0 cleanup\n"
               "postlog   unix-dgram n - n - 1 postlogd\n";
    }
    // The postfix command reports to a terminal or the system log only, so its words
    // come through `script`.
    Output Postfix(const std::string& verb) {
        return Capture(
            {"script", "-qec", "/usr/sbin/postfix -c " + dir + "/etc " + verb, "/dev/null"});
    }

    std::string dir, log;
    int postfixPort = 0;
    bool started = false;
};

TEST_F(SmtpHostPostfix, MailThroughPostfixReachesTheMaildirThroughTheHostAndTheSink) {
    std::string body = "Subject: through postfix\nMessage-ID: <pf@b.test>\n\nHello.\n.dot line\n";
    std::string file = platform::testing::WriteFile("pf.eml", body);
    Output p = Capture({"/usr/bin/python3", "-c",
                        "import smtplib, sys\n"
                        "msg = open(sys.argv[2], 'rb').read().replace(b'\\n', b'\\r\\n')\n"
                        "with smtplib.SMTP('127.0.0.1', int(sys.argv[1])) as s:\n"
                        "    s.sendmail('a@b.test', ['user@example.test'], msg)\n",
                        std::to_string(postfixPort), file});
    ASSERT_EQ(p.code, 0) << p.text << Slurp(dir + "/maillog") << Slurp(hostLog);
    auto files = Delivered();
    ASSERT_EQ(files.size(), 1u) << Slurp(hostLog);
    std::string stored = Slurp(files[0]);
    // Two trace fields, the host's and Postfix's, in front of the message as sent.
    std::string rest = WithoutTrace(WithoutTrace(stored));
    EXPECT_EQ(rest, body) << stored;
    EXPECT_NE(stored.find("by postfix.example.test (Postfix)"), std::string::npos);
    EXPECT_NE(Slurp(sinkLog).find("mode=pass from=a@b.test to=user@example.test subject=through "
                                  "postfix msgid=<pf@b.test>"),
              std::string::npos)
        << Slurp(sinkLog);
}

TEST_F(SmtpHostPostfix, TheSinksAnswerReachesPostfixsClientAsTheSameReply) {
    struct Case {
        const char* mode;
        std::string reply;
    } cases[] = {
        {"reject", "550 5.7.1 Requested action not taken: message refused\r\n"},
        {"fail", "451 4.3.0 Error: the message could not be checked, try again later\r\n"},
    };
    for (const Case& c : cases) {
        Client client(postfixPort);
        ASSERT_TRUE(client.ok());
        ASSERT_EQ(client.Reply().substr(0, 3), "220");
        ASSERT_EQ(client.Command("EHLO client.example").substr(0, 3), "250");
        std::string m =
            std::string("Subject: ") + c.mode + "\r\nX-Test-Sink: " + c.mode + "\r\n\r\nbody\r\n";
        EXPECT_EQ(client.SendMail("a@b.test", {"user@example.test"}, m), c.reply)
            << c.mode << "\n"
            << Slurp(dir + "/maillog");
        EXPECT_EQ(client.Command("QUIT").substr(0, 3), "221");
    }
    EXPECT_TRUE(Delivered().empty());
}

}  // namespace
