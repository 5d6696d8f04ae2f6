// The SMTP host behind a real Postfix as its before-queue content filter
// (smtpd_proxy_filter): Postfix's own instance in a private folder on loopback ports,
// started and stopped here. Mail submitted to Postfix reaches the Maildir through the
// host and the sink; the sink's refusal reaches Postfix's client as the same reply.
#include "hostfixture.h"
#include "postfix_instance.h"

namespace {

using namespace smtphost_test;

class SmtpHostPostfix : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        if (std::string why = e2e::PostfixInstance::Available(); !why.empty()) GTEST_SKIP() << why;
        RegisterSinks();
        Bind(u"SmtpHostTest.ScriptedSink");
        StartHost();
        e2e::PostfixInstance::Options o;
        o.listenerOptions = {"smtpd_proxy_filter=127.0.0.1:" + std::to_string(port)};
        o.mainCf =
            "relay_domains = example.test\n"
            "mynetworks = 127.0.0.0/8\n"
            "smtpd_proxy_timeout = 60s\n";
        ASSERT_TRUE(postfix.Start(o)) << postfix.Log();
        postfixPort = postfix.port();
    }
    void TearDown() override {
        EXPECT_TRUE(postfix.Stop()) << postfix.Log();
        HostTest::TearDown();
    }

    e2e::PostfixInstance postfix;
    int postfixPort = 0;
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
    ASSERT_EQ(p.code, 0) << p.text << postfix.Log() << Slurp(hostLog);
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
        EXPECT_EQ(client.SendMail("a@b.test", {"user@example.test"}, m), c.reply) << c.mode << "\n"
                                                                                  << postfix.Log();
        EXPECT_EQ(client.Command("QUIT").substr(0, 3), "221");
    }
    EXPECT_TRUE(Delivered().empty());
}

}  // namespace
