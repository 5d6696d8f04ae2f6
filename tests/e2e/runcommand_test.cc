// The run command's bring-up on the store road, with nothing faked: a root laid out
// as scripts/install.sh lays it out, the services registered by scripts/services.sh
// (as scripts/run.sh does), and the supervisor `tvgsc run-all` running the service
// and the store host that watches the demo Maildir. A message with the EICAR test
// file attached is cured; the service killed with SIGKILL is started again by the
// supervisor (the crash in the event log) while the store host scans the next
// message after reconnecting, with one instance of the service in the end; Ctrl-C
// leaves no process of the installation and no shared memory of the root.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "installed_root.h"
#include "platform/eventlog.h"
#include "platform/root.h"
#include "platform/svc.h"
#include "platform/text.h"
#include "tests/testsamples.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kNotice[] = "was deleted by Quorvanta Mailward";

std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// argv[0] of every process whose program lies in `folder`.
std::vector<std::pair<pid_t, std::string>> ProcessesOf(const std::string& folder) {
    std::vector<std::pair<pid_t, std::string>> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end || pid <= 0) continue;
        int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY);
        if (fd < 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) continue;  // gone, or a zombie
        buf[n] = 0;
        std::string argv0(buf);
        if (argv0.rfind(folder + "/", 0) == 0) out.emplace_back(pid_t(pid), argv0);
    }
    ::closedir(d);
    return out;
}

class RunCommand : public InstalledRoot {
protected:
    void SetUp() override {
        startService = false;
        InstalledRoot::SetUp();
        if (HasFatalFailure()) return;
        // The rest of what scripts/install.sh does for the store host.
        ASSERT_EQ(Run(prog + "/tvgreg",
                      {"set", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan",
                       "Library", "sz", "C:\\Program Files\\TVG4Exchange\\tvg4evs25.dll"}),
                  0);
        ASSERT_EQ(Run("/bin/bash", {TVG_SOURCE_DIR "/scripts/services.sh"}), 0);
        maildir = root + "/c/ProgramData/TVG4Exchange/Mail/example.test/demo";
        ASSERT_TRUE(fs::is_directory(maildir + "/new"));
        DWORD pid = 0;
        supervisor = platform::SpawnProcess(prog + "/tvgsc", {"run-all"}, &pid);
        ASSERT_NE(supervisor, nullptr);
        supervisorPid = pid;
    }
    void TearDown() override {
        if (supervisor) {
            ::kill(pid_t(supervisorPid), SIGINT);
            WaitForSingleObject(supervisor, 120000);
            CloseHandle(supervisor);
        }
        InstalledRoot::TearDown();
    }

    // The running service's process, not `old`; 0 when none came in time.
    static DWORD WaitRunning(const std::u16string& name, DWORD old = 0) {
        const auto deadline = Clock::now() + 180s;
        do {
            SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
            SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS);
            SERVICE_STATUS st{};
            bool running =
                svc && QueryServiceStatus(svc, &st) && st.dwCurrentState == SERVICE_RUNNING;
            if (svc) CloseServiceHandle(svc);
            CloseServiceHandle(scm);
            DWORD pid = platform::svc::ServiceProcessId(name.c_str());
            if (running && pid && pid != old) return pid;
            std::this_thread::sleep_for(50ms);
        } while (Clock::now() < deadline);
        return 0;
    }
    std::string Deliver(const std::string& name, const std::string& text) {
        std::string tmp = maildir + "/tmp/" + name;
        std::ofstream(tmp, std::ios::binary) << text;
        std::string path = maildir + "/new/" + name;
        EXPECT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
        return path;
    }
    static bool WaitCured(const std::string& path) {
        const auto deadline = Clock::now() + 240s;
        do {
            if (Slurp(path).find(kNotice) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        } while (Clock::now() < deadline);
        return false;
    }
    static bool WaitForText(const std::string& path, const std::string& text) {
        const auto deadline = Clock::now() + 180s;
        do {
            if (Slurp(path).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        } while (Clock::now() < deadline);
        return false;
    }
    static std::vector<platform::eventlog::Record> Crashes(const std::u16string& name) {
        platform::eventlog::Filter f;
        f.source = u"Service Control Manager";
        std::vector<platform::eventlog::Record> out;
        for (auto& r : platform::eventlog::Read(f))
            if (!r.strings.empty() && r.strings[0] == name) out.push_back(r);
        return out;
    }

    std::string maildir;
    HANDLE supervisor = nullptr;
    DWORD supervisorPid = 0;
};

TEST_F(RunCommand, TheStoreRoadOutlivesAKilledServiceAndCtrlCLeavesNothing) {
    const DWORD service = WaitRunning(u"QTVG4E");
    ASSERT_NE(service, 0u);
    ASSERT_NE(WaitRunning(u"TVGStoreHost"), 0u);
    ASSERT_TRUE(WaitForText(root + "/svc/tvgstorehost.out", "watching 1 store(s)"))
        << Slurp(root + "/svc/tvgstorehost.out");

    const std::string eicar = zimss_test::Eicar();
    std::string first = Deliver("1.M1.demo", zimss_test::MimeMessage("eicar.com", eicar));
    ASSERT_TRUE(WaitCured(first)) << Slurp(first);

    // Killed; the next message arrives before or while the supervisor restarts it (the
    // store host's own activation may be first: either way one instance runs).
    ASSERT_EQ(::kill(pid_t(service), SIGKILL), 0);
    std::string second = Deliver("2.M1.demo", zimss_test::MimeMessage("eicar.com", eicar));
    const DWORD restarted = WaitRunning(u"QTVG4E", service);
    ASSERT_NE(restarted, 0u);
    ASSERT_TRUE(WaitCured(second)) << Slurp(second) << Slurp(root + "/svc/tvgstorehost.out");
    EXPECT_EQ(Slurp(second).find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos);

    auto crashes = Crashes(u"QTVG4E");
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

    ::kill(pid_t(supervisorPid), SIGINT);
    ASSERT_EQ(WaitForSingleObject(supervisor, 180000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(supervisor, &code);
    CloseHandle(supervisor);
    supervisor = nullptr;
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(platform::svc::ServiceProcessId(u"QTVG4E"), 0u);
    EXPECT_EQ(platform::svc::ServiceProcessId(u"TVGStoreHost"), 0u);
    std::string left;
    for (const auto& p : ProcessesOf(prog)) left += std::to_string(p.first) + " " + p.second + "\n";
    EXPECT_EQ(left, "");
    std::string shm;
    if (DIR* d = ::opendir("/dev/shm")) {
        const std::string prefix = platform::MachineToken() + ".";
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) shm += std::string(e->d_name) + "\n";
        ::closedir(d);
    }
    EXPECT_EQ(shm, "");
}

}  // namespace
