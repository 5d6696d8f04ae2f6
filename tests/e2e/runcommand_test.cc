// The run command's bring-up on the store road, with nothing faked: a root laid out
// as scripts/install.sh lays it out, the services registered by scripts/services.sh
// (as scripts/run.sh does), and the supervisor `tvgsc run-all` running the service
// and the store host that watches the demo Maildir. A message with the EICAR test
// file attached is cured; the service killed with SIGKILL is started again by the
// supervisor (the crash in the event log) while the store host scans the next
// message after reconnecting, with one instance of the service in the end; Ctrl-C
// leaves no process of the installation and no shared memory of the root.
#include <signal.h>

#include <chrono>
#include <fstream>

#include "installed_root.h"
#include "platform/svc.h"
#include "platform/text.h"
#include "run_command.h"
#include "tests/testsamples.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

class RunCommand : public InstalledRoot {
protected:
    void SetUp() override {
        startService = false;
        InstalledRoot::SetUp();
        if (HasFatalFailure()) return;
        // The rest of what scripts/install.sh does for the store host.
        ASSERT_NO_FATAL_FAILURE(RegisterStorePlugin());
        // Its output tells what failed; no bound but the test's own: a loaded machine
        // takes minutes to register the services.
        Output registered = Shell("/bin/bash", {TVG_SOURCE_DIR "/scripts/services.sh"});
        ASSERT_EQ(registered.code, 0) << registered.text;
        maildir = root + kDemoMaildir;
        ASSERT_TRUE(fs::is_directory(maildir + "/new"));
        ASSERT_TRUE(supervisor.Start(prog));
    }
    void TearDown() override {
        supervisor.Interrupt(120s);
        InstalledRoot::TearDown();
    }

    std::string Deliver(const std::string& name, const std::string& text) {
        std::string path = DeliverToMaildir(maildir, name, text);
        EXPECT_NE(path, "") << name;
        return path;
    }
    static bool WaitCured(const std::string& path) { return WaitForText(path, kNoticeMark, 240s); }

    std::string maildir;
    Supervisor supervisor;
};

TEST_F(RunCommand, TheStoreRoadOutlivesAKilledServiceAndCtrlCLeavesNothing) {
    const DWORD service = WaitRunning(u"QTVG4E", 0, 180s);
    ASSERT_NE(service, 0u);
    ASSERT_NE(WaitRunning(u"TVGStoreHost", 0, 180s), 0u);
    ASSERT_TRUE(WaitForText(root + "/svc/tvgstorehost.out", "watching 1 store(s)", 180s))
        << Slurp(root + "/svc/tvgstorehost.out");

    const std::string eicar = zimss_test::Eicar();
    std::string first = Deliver("1.M1.demo", zimss_test::MimeMessage("eicar.com", eicar));
    ASSERT_TRUE(WaitCured(first)) << Slurp(first);

    // Killed; the next message arrives before or while the supervisor restarts it (the
    // store host's own activation may be first: either way one instance runs).
    ASSERT_EQ(::kill(pid_t(service), SIGKILL), 0);
    std::string second = Deliver("2.M1.demo", zimss_test::MimeMessage("eicar.com", eicar));
    const DWORD restarted = WaitRunning(u"QTVG4E", service, 180s);
    ASSERT_NE(restarted, 0u);
    ASSERT_TRUE(WaitCured(second)) << Slurp(second) << Slurp(root + "/svc/tvgstorehost.out");
    EXPECT_EQ(Slurp(second).find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos);

    auto crashes = ServiceCrashes(u"QTVG4E");
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].eventId, 7031u);
    ASSERT_GE(crashes[0].strings.size(), 2u);
    EXPECT_EQ(platform::ToUtf8(crashes[0].strings[1]).rfind("signal 9", 0), 0u);
    int instances = 0;
    for (const auto& p : ProcessesOf(prog))
        if (p.second == prog + "/zimtvgesrv") ++instances;
    EXPECT_EQ(instances, 1);

    // A third message, with the service settled.
    std::string third = Deliver("3.M1.demo", zimss_test::MimeMessage("eicar.com", eicar));
    ASSERT_TRUE(WaitCured(third)) << Slurp(third);

    const int code = supervisor.Interrupt(180s);
    ASSERT_NE(code, -1) << "the supervisor did not stop";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(platform::svc::ServiceProcessId(u"QTVG4E"), 0u);
    EXPECT_EQ(platform::svc::ServiceProcessId(u"TVGStoreHost"), 0u);
    EXPECT_EQ(ProcessListing(prog), "");
    EXPECT_EQ(SharedMemoryLeft(), "");
}

}  // namespace
