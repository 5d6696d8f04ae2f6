// The supervisor `tvgsc run` / `tvgsc run-all` with real processes: plain programs
// and dispatcher services started, crashed (SIGKILL, an exit of their own) and
// restarted with growing delays, the crashes in the event log, dependency order on
// start and stop, one supervisor per root, and a stop that leaves no process and no
// shared memory of the root behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/svc.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// /proc/<pid>/stat; empty when the process is gone (a read of a process that ends
// meanwhile fails with ESRCH, so no stream that would throw).
std::string ProcStat(const std::string& pid) {
    std::string text;
    int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.assign(buf, size_t(n));
    ::close(fd);
    return text;
}

bool Alive(DWORD pid) {
    if (!pid || (::kill(pid_t(pid), 0) != 0 && errno != EPERM)) return false;
    std::string stat = ProcStat(std::to_string(pid));
    if (stat.empty()) return false;
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ||
           (stat[close + 2] != 'Z' && stat[close + 2] != 'X');
}

class Supervisor : public ::testing::Test {
protected:
    void SetUp() override {
        bin = platform::testing::BinDir();
        journal = platform::MachineRoot() + "/journal";
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    }
    void TearDown() override {
        if (supervisor) {
            ::kill(pid_t(supervisorPid), SIGKILL);
            WaitForSingleObject(supervisor, 30000);
            CloseHandle(supervisor);
        }
        // Whatever a failed test left running.
        for (const auto& line : Lines())
            if (DWORD pid = PidOf(line)) ::kill(pid_t(pid), SIGKILL);
    }

    static int Run(const std::string& program, const std::vector<std::string>& args) {
        DWORD pid = 0;
        HANDLE h = platform::SpawnProcess(program, args, &pid);
        if (!h) return -1;
        WaitForSingleObject(h, 60000);
        DWORD code = 0;
        GetExitCodeProcess(h, &code);
        CloseHandle(h);
        return int(code);
    }
    int Sc(const std::vector<std::string>& args) { return Run(bin + "/tvgsc", args); }
    // The output and exit code of tvgsc run as a user runs it.
    std::pair<int, std::string> Capture(const std::vector<std::string>& args) {
        std::string command = "'" + bin + "/tvgsc'";
        for (const auto& a : args) command += " '" + a + "'";
        command += " 2>&1";
        std::string text;
        FILE* p = popen(command.c_str(), "r");
        if (!p) return {-1, text};
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        int status = pclose(p);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
    }

    // A plain program as a service.
    void Plain(const std::string& name, const std::vector<std::string>& programArgs,
               const std::vector<std::string>& options) {
        std::string cmd =
            "\"" + bin + "/svc_test_plain\" --name " + name + " --journal \"" + journal + "\"";
        for (const auto& a : programArgs) cmd += " " + a;
        std::vector<std::string> args{"create", name, cmd, "--plain"};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_EQ(Sc(args), 0) << name;
    }
    // A service that connects the dispatcher.
    void Dispatcher(const std::string& name, const std::vector<std::string>& programArgs,
                    const std::vector<std::string>& options) {
        std::string cmd = "\"" + bin + "/svc_test_service\" --journal \"" + journal + "\"";
        for (const auto& a : programArgs) cmd += " " + a;
        std::vector<std::string> args{"create", name, cmd};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_EQ(Sc(args), 0) << name;
    }

    void StartSupervisor(const std::vector<std::string>& args = {"run-all"}) {
        supervisor = platform::SpawnProcess(bin + "/tvgsc", args, &supervisorPid);
        ASSERT_NE(supervisor, nullptr);
    }
    // Signals the supervisor and returns its exit code (-1: it did not end in time).
    int StopSupervisor(int sig = SIGINT) {
        ::kill(pid_t(supervisorPid), sig);
        if (WaitForSingleObject(supervisor, 120000) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(supervisor, &code);
        CloseHandle(supervisor);
        supervisor = nullptr;
        return int(code);
    }

    std::vector<std::string> Lines() const {
        std::ifstream f(journal);
        std::vector<std::string> out;
        for (std::string line; std::getline(f, line);) out.push_back(line);
        return out;
    }
    static DWORD PidOf(const std::string& line) {
        std::istringstream in(line);
        std::string verb, name;
        unsigned long pid = 0;
        in >> verb >> name >> pid;
        return (verb == "start" || verb == "child") ? DWORD(pid) : 0;
    }
    // The index of the n-th (0-based) line that starts with `prefix`, waiting for it
    // (bounded); -1 when it never came.
    int WaitLine(const std::string& prefix, int nth = 0, std::chrono::seconds limit = 60s) {
        const auto deadline = Clock::now() + limit;
        do {
            auto lines = Lines();
            int seen = 0;
            for (size_t i = 0; i < lines.size(); ++i)
                if (lines[i].rfind(prefix, 0) == 0 && seen++ == nth) return int(i);
            std::this_thread::sleep_for(20ms);
        } while (Clock::now() < deadline);
        return -1;
    }
    int CountLines(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : Lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    DWORD StartedPid(const std::string& name, int nth) {
        int i = WaitLine("start " + name + " ", nth);
        return i < 0 ? 0 : PidOf(Lines()[size_t(i)]);
    }
    static DWORD WaitRunning(const std::u16string& name, DWORD notPid = 0) {
        const auto deadline = Clock::now() + 60s;
        do {
            DWORD pid = platform::svc::ServiceProcessId(name.c_str());
            SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
            SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS);
            SERVICE_STATUS st{};
            bool running =
                svc && QueryServiceStatus(svc, &st) && st.dwCurrentState == SERVICE_RUNNING;
            if (svc) CloseServiceHandle(svc);
            CloseServiceHandle(scm);
            if (running && pid && pid != notPid) return pid;
            std::this_thread::sleep_for(20ms);
        } while (Clock::now() < deadline);
        return 0;
    }
    static SERVICE_STATUS Status(const std::u16string& name) {
        SERVICE_STATUS st{};
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS);
        if (svc) QueryServiceStatus(svc, &st);
        if (svc) CloseServiceHandle(svc);
        CloseServiceHandle(scm);
        return st;
    }
    // The supervisor's crash records, in order: (event id, texts).
    static std::vector<platform::eventlog::Record> Crashes(const std::string& name) {
        platform::eventlog::Filter f;
        f.source = u"Service Control Manager";
        std::vector<platform::eventlog::Record> out;
        for (auto& r : platform::eventlog::Read(f))
            if (!r.strings.empty() && platform::ToUtf8(r.strings[0]) == name) out.push_back(r);
        return out;
    }
    static std::vector<platform::eventlog::Record> WaitCrashes(const std::string& name, size_t n) {
        const auto deadline = Clock::now() + 60s;
        std::vector<platform::eventlog::Record> out;
        do {
            out = Crashes(name);
            if (out.size() >= n) break;
            std::this_thread::sleep_for(20ms);
        } while (Clock::now() < deadline);
        return out;
    }
    static std::string Text(const platform::eventlog::Record& r, size_t i) {
        return i < r.strings.size() ? platform::ToUtf8(r.strings[i]) : "<none>";
    }
    // The root's objects in /dev/shm.
    static std::vector<std::string> SharedMemory() {
        std::vector<std::string> out;
        const std::string prefix = platform::MachineToken() + ".";
        DIR* d = ::opendir("/dev/shm");
        if (!d) return out;
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
        ::closedir(d);
        return out;
    }

    std::string bin, journal;
    HANDLE supervisor = nullptr;
    DWORD supervisorPid = 0;
};

// The n-th failure takes the n-th delay; running for the reset period sets the count
// back; each crash is in the event log with how the process ended.
TEST_F(Supervisor, CrashesAreRestartedWithGrowingDelaysThatResetAfterGoodRunning) {
    Plain("P", {}, {"--start", "auto"});
    ASSERT_EQ(Sc({"failure", "P", "--reset", "8", "--actions", "restart/200/restart/2500"}), 0);
    StartSupervisor();

    DWORD first = StartedPid("P", 0);
    ASSERT_NE(first, 0u);
    ::kill(pid_t(first), SIGKILL);
    DWORD second = StartedPid("P", 1);
    ASSERT_NE(second, 0u);
    // At once, well inside the reset period: the second failure, the longer delay.
    const auto killed = Clock::now();
    ::kill(pid_t(second), SIGKILL);
    DWORD third = StartedPid("P", 2);
    ASSERT_NE(third, 0u);
    EXPECT_GE(Clock::now() - killed, 2500ms);
    // Past the reset period of running: the count starts again.
    std::this_thread::sleep_for(9s);
    ::kill(pid_t(third), SIGKILL);
    ASSERT_NE(StartedPid("P", 3), 0u);

    auto crashes = WaitCrashes("P", 3);
    ASSERT_EQ(crashes.size(), 3u);
    const char* counts[] = {"1", "2", "1"};
    const char* delays[] = {"200", "2500", "200"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(crashes[i].eventId, 7031u) << i;
        EXPECT_EQ(crashes[i].type, EVENTLOG_ERROR_TYPE) << i;
        EXPECT_EQ(Text(crashes[i], 1).rfind("signal 9", 0), 0u) << Text(crashes[i], 1);
        EXPECT_EQ(Text(crashes[i], 2), counts[i]) << i;
        EXPECT_EQ(Text(crashes[i], 3), delays[i]) << i;
    }
    EXPECT_EQ(StopSupervisor(), 0);
    EXPECT_EQ(CountLines("term P"), 1);
}

// A plain program's own exit and a dispatcher service's death are failures too; with
// no failure actions the service stays stopped with its exit code recorded.
TEST_F(Supervisor, ExitsAndDispatcherDeathsAreFailures) {
    Plain("E", {"--exit-after", "300", "3"}, {"--start", "auto"});
    Dispatcher("D", {}, {"--start", "auto"});
    ASSERT_EQ(Sc({"failure", "D", "--reset", "infinite", "--actions", "restart/100"}), 0);
    StartSupervisor();

    auto e = WaitCrashes("E", 1);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].eventId, 7034u);
    EXPECT_EQ(Text(e[0], 1).rfind("exit code 3", 0), 0u) << Text(e[0], 1);
    SERVICE_STATUS st = Status(u"E");
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(st.dwServiceSpecificExitCode, 3u);

    DWORD d = WaitRunning(u"D");
    ASSERT_NE(d, 0u);
    ::kill(pid_t(d), SIGKILL);
    DWORD again = WaitRunning(u"D", d);
    EXPECT_NE(again, 0u);
    auto crashes = WaitCrashes("D", 1);
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].eventId, 7031u);
    EXPECT_EQ(Text(crashes[0], 1).rfind("signal 9", 0), 0u) << Text(crashes[0], 1);
    EXPECT_EQ(Text(crashes[0], 3), "100");

    EXPECT_EQ(StopSupervisor(), 0);
    EXPECT_EQ(CountLines("start E"), 1);  // not restarted
    EXPECT_EQ(CountLines("stop D"), 1);   // the restarted one, stopped by its control
    EXPECT_EQ(Status(u"D").dwWin32ExitCode, 0u);
}

// C needs A needs B; B takes a while to report RUNNING. X is started on demand only.
TEST_F(Supervisor, DependentsStartAfterAndStopBeforeWhatTheyNeed) {
    Dispatcher("B", {"--start-delay", "700"}, {"--start", "auto"});
    Plain("A", {}, {"--start", "auto", "--depend", "B"});
    Plain("C", {}, {"--start", "auto", "--depend", "A", "--depend", "RPCSS"});
    Plain("X", {}, {"--start", "demand"});
    StartSupervisor();
    ASSERT_GE(WaitLine("start C"), 0);
    EXPECT_EQ(StopSupervisor(SIGTERM), 0);

    std::vector<std::string> order;
    for (const auto& l : Lines()) {
        std::istringstream in(l);
        std::string verb, name;
        in >> verb >> name;
        order.push_back(verb + " " + name);
    }
    // C needs only A, so C starting after B's report shows that it waited for A. A is
    // a plain program, running once it is spawned: the first lines the two programs
    // write may come in either order.
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order[0], "running B");
    EXPECT_EQ(std::set<std::string>(order.begin() + 1, order.begin() + 3),
              (std::set<std::string>{"start A", "start C"}));
    EXPECT_EQ(std::vector<std::string>(order.begin() + 3, order.end()),
              (std::vector<std::string>{"term C", "term A", "stop B"}));
    for (const char16_t* name : {u"A", u"B", u"C", u"X"}) {
        SERVICE_STATUS st = Status(name);
        EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(st.dwWin32ExitCode, 0u);
    }

    // Named services bring what they depend on, and nothing else.
    std::remove(journal.c_str());
    StartSupervisor({"run", "A"});
    ASSERT_GE(WaitLine("start A"), 0);
    EXPECT_EQ(StopSupervisor(), 0);
    EXPECT_EQ(CountLines("running B"), 1);
    EXPECT_EQ(CountLines("start C"), 0);
    EXPECT_EQ(CountLines("start X"), 0);
}

// A service with a ready check counts as running for its dependents only once the
// check answers 0: a service whose port is open but which cannot work yet holds
// them back, and the check is tried again until it answers.
TEST_F(Supervisor, DependentsWaitUntilTheReadyCheckAnswers) {
    const std::string flag = platform::MachineRoot() + "/ready-flag";
    Plain("A", {}, {"--start", "auto", "--ready", "/bin/sh -c \"test -e '" + flag + "'\""});
    Plain("B", {}, {"--start", "auto", "--depend", "A"});
    StartSupervisor();
    ASSERT_GE(WaitLine("start A"), 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(CountLines("start B"), 0) << "B started before A was ready";
    std::ofstream(flag) << "ready";
    ASSERT_GE(WaitLine("start B", 0, 20s), 0);
    EXPECT_EQ(StopSupervisor(), 0);
    EXPECT_EQ(CountLines("start A"), 1);
    platform::svc::Supervision stored;
    ASSERT_TRUE(platform::svc::GetSupervision(u"A", &stored));
    EXPECT_EQ(platform::ToUtf8(stored.readyCheck), "/bin/sh -c \"test -e '" + flag + "'\"");
    std::remove(flag.c_str());
}

// B cannot start (its program is missing) and has no failure actions: A, which needs
// it, is never started, and with nothing left to run the supervisor ends by itself.
TEST_F(Supervisor, WhatDependsOnAServiceThatCannotStartIsNotStarted) {
    ASSERT_EQ(Sc({"create", "B", bin + "/no-such-program", "--start", "demand"}), 0);
    Plain("A", {}, {"--start", "auto", "--depend", "B"});
    StartSupervisor();
    ASSERT_EQ(WaitForSingleObject(supervisor, 120000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(supervisor, &code);
    CloseHandle(supervisor);
    supervisor = nullptr;
    EXPECT_EQ(code, ERROR_SERVICE_DEPENDENCY_FAIL & 0xFF);
    EXPECT_EQ(CountLines("start A"), 0);
    auto b = Crashes("B");
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].eventId, 7000u);
    EXPECT_EQ(b[1].eventId, 7034u);
    auto a = Crashes("A");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].eventId, 7001u);
    EXPECT_EQ(Text(a[0], 1), "B");
}

TEST_F(Supervisor, ASecondSupervisorOfTheRootIsRefusedAndChangesNothing) {
    Plain("P", {}, {"--start", "auto"});
    StartSupervisor();
    DWORD pid = StartedPid("P", 0);
    ASSERT_NE(pid, 0u);
    for (auto args : {std::vector<std::string>{"run-all"}, std::vector<std::string>{"run", "P"}}) {
        auto [code, text] = Capture(args);
        EXPECT_EQ(code, 3) << text;
        EXPECT_NE(text.find("already runs"), std::string::npos) << text;
        EXPECT_NE(text.find(std::to_string(supervisorPid)), std::string::npos) << text;
    }
    EXPECT_EQ(platform::svc::ServiceProcessId(u"P"), pid);
    EXPECT_TRUE(Alive(pid));
    EXPECT_EQ(CountLines("start P"), 1);
    EXPECT_EQ(StopSupervisor(), 0);
    // The lock went with the first one.
    StartSupervisor();
    EXPECT_NE(StartedPid("P", 1), 0u);
    EXPECT_EQ(StopSupervisor(), 0);
}

// One program ignores SIGTERM (killed after its stop time-out), one leaves a process
// of its own session behind, all hold shared memory of the root.
TEST_F(Supervisor, AStopLeavesNoProcessAndNoSharedMemory) {
    Plain("Stubborn", {"--ignore-term"}, {"--start", "auto", "--stop-timeout", "500"});
    Plain("Parent", {"--leave-child"}, {"--start", "auto"});
    Dispatcher("D", {}, {"--start", "auto", "--depend", "Parent"});
    StartSupervisor();
    ASSERT_GE(WaitLine("running D"), 0);
    ASSERT_GE(WaitLine("child Parent"), 0);
    ASSERT_GE(WaitLine("start Stubborn"), 0);
    EXPECT_FALSE(SharedMemory().empty());

    EXPECT_EQ(StopSupervisor(SIGINT), 0);
    std::vector<DWORD> pids;
    for (const auto& l : Lines())
        if (DWORD p = PidOf(l)) pids.push_back(p);
    ASSERT_EQ(pids.size(), 3u);
    for (DWORD p : pids) EXPECT_FALSE(Alive(p)) << p;
    EXPECT_EQ(SharedMemory(), std::vector<std::string>{});
    EXPECT_EQ(Status(u"Stubborn").dwCurrentState, SERVICE_STOPPED);
}

TEST_F(Supervisor, ASetThatCannotRunIsRefusedBeforeAnythingStarts) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> services;  // name, then options
        std::vector<std::string> run;
    } cases[] = {
        {"a missing dependency", {{"A", "--start", "auto", "--depend", "Gone"}}, {"run-all"}},
        {"a cycle",
         {{"A", "--start", "auto", "--depend", "B"}, {"B", "--start", "demand", "--depend", "A"}},
         {"run-all"}},
        {"no automatic service", {{"A", "--start", "demand"}}, {"run-all"}},
        {"an unknown name", {{"A", "--start", "auto"}}, {"run", "Nope"}},
    };
    for (const Case& c : cases) {
        for (const auto& s : c.services) {
            Sc({"delete", s[0]});
            Plain(s[0], {}, std::vector<std::string>(s.begin() + 1, s.end()));
        }
        auto [code, text] = Capture(c.run);
        EXPECT_EQ(code, 2) << c.what << ": " << text;
        EXPECT_EQ(CountLines("start"), 0) << c.what;
        for (const auto& s : c.services) Sc({"delete", s[0]});
    }
}

}  // namespace
