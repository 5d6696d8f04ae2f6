// The SMTP road with the real service: the SMTP host tvgsmtphost serving virtual server
// "1" of an installed root, with a sink bound to it that reaches the service running
// under the supervisor before it lets a message pass. Mail sent with Python's smtplib
// is stored in the recipient's Maildir while the service answers; with the service out
// of reach the sink fails and the mail is refused for now (451), never stored unchecked.
#include <sys/wait.h>

#include <string>
#include <vector>

#include "installed_root.h"
#include "platform/svc.h"

namespace {

using namespace e2e;

class SmtpRoad : public InstalledRoot {
protected:
    void SetUp() override {
        InstalledRoot::SetUp();
        if (HasFatalFailure()) return;
        Install(bin + "/tvgsmtphost", prog + "/tvgsmtphost");
        ASSERT_EQ(Run(prog + "/tvgregsvr", {"-s", prog + "/libsmtphost_testsink.so"}), 0);
        mail = root + "/mail";
        const std::string vs = "HKLM\\Software\\Microsoft\\SMTPSVC\\VirtualServers\\1";
        ASSERT_EQ(Run(prog + "/tvgreg", {"set", vs, "LocalDomains", "sz", "example.test"}), 0);
        ASSERT_EQ(Run(prog + "/tvgreg", {"set", vs, "MaildirRoot", "sz", mail}), 0);
        fs::create_directories(mail + "/example.test/user");
        ASSERT_EQ(Run(prog + "/tvgreg", {"set", vs, "Port", "dword", "0"}), 0);
        // The sink's binding on the server's inbound-command event, as its registration
        // writes it.
        const std::string binding =
            "HKLM\\Software\\Microsoft\\SMTPSVC\\EventBindings\\{fb65c4dc-e468-11d1-aa67-"
            "00c04fa345f6}\\1\\{F6628C8D-0D5E-11d2-AA68-00C04FA35B82}\\{ROAD-TEST}";
        ASSERT_EQ(Run(prog + "/tvgreg", {"set", binding, "Enabled", "dword", "1"}), 0);
        ASSERT_EQ(
            Run(prog + "/tvgreg", {"set", binding, "SinkClass", "sz", "SmtpHostTest.ScriptedSink"}),
            0);
        ASSERT_EQ(Run(prog + "/tvgreg", {"set", binding, "Rule", "sz", "_EOD"}), 0);

        sinkLog = root + "/sink.log";
        hostLog = root + "/tvgsmtphost.log";
        setenv("TVG_TEST_SINK_LOG", sinkLog.c_str(), 1);
        port = StartSmtpHost(hostLog, hostPid);
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        StopSmtpHost(hostPid, hostLog);
        InstalledRoot::TearDown();
    }
    // Sends one message with smtplib; the client's view of the answer.
    Output Send(const std::string& subject) {
        return Shell("/usr/bin/python3",
                     {"-c",
                      "import smtplib, sys\n"
                      "msg = ('Subject: %s\\r\\nX-Test-Sink: service\\r\\n\\r\\nHello.\\r\\n' % "
                      "sys.argv[2])\n"
                      "try:\n"
                      "    with smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=120) as s:\n"
                      "        s.sendmail('a@b.test', ['user@example.test'], msg.encode())\n"
                      "    print('accepted')\n"
                      "except smtplib.SMTPDataError as e:\n"
                      "    print('refused', e.smtp_code, e.smtp_error.decode())\n",
                      std::to_string(port), subject});
    }
    std::vector<std::string> Stored() {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(mail + "/example.test/user/unscanned", ec))
            out.push_back(e.path().string());
        return out;
    }

    std::string mail, sinkLog, hostLog;
    pid_t hostPid = -1;
    int port = 0;
};

TEST_F(SmtpRoad, MailPassesASinkThatReachedTheServiceAndIsStored) {
    Output o = Send("road");
    EXPECT_EQ(o.text, "accepted\n") << o.text << Slurp(hostLog);
    auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u) << Slurp(hostLog);
    std::string text = Slurp(stored[0]);
    EXPECT_NE(text.find("\nSubject: road\nX-Test-Sink: service\n\nHello.\n"), std::string::npos)
        << text;
    EXPECT_NE(Slurp(sinkLog).find("service=0\n"), std::string::npos) << Slurp(sinkLog);
}

TEST_F(SmtpRoad, WithTheServiceOutOfReachTheMailIsRefusedForNowAndNotStored) {
    ASSERT_NO_FATAL_FAILURE(StopAndDisableService());

    Output o = Send("unchecked");
    EXPECT_EQ(o.text.substr(0, 16), "refused 451 4.3.") << o.text << Slurp(hostLog);
    EXPECT_TRUE(Stored().empty());
    EXPECT_NE(Slurp(hostLog).find("failed (0x"), std::string::npos) << Slurp(hostLog);
    EXPECT_EQ(::waitpid(hostPid, nullptr, WNOHANG), 0);  // the host keeps serving
}

}  // namespace
