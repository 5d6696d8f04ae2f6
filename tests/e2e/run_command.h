// The main job as scripts/run.sh brings it up, for the tests and benchmarks that run it
// whole: this build installed into a machine root, the services registered, and the
// supervisor `tvgsc run-all` running them until Ctrl-C; and what a caller looks at in
// such a root (a service's process, its crashes, the processes and shared memory left).
// No test framework here, so that benchmarks share it; TVG_ROOT names the root.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/svc.h"
#include "platform/sync.h"
#include "processes.h"

namespace e2e {

// The program folder below the root, where scripts/install.sh installs.
constexpr char kRunCommandProg[] = "/c/Program Files/TVG4Exchange";
// The demo recipient's Maildir, where the SMTP host delivers demo@example.test.
constexpr char kDemoMaildir[] = "/c/ProgramData/TVG4Exchange/Mail/example.test/demo";
// The mark of the plug-in's notice in a replaced attachment.
constexpr char kNoticeMark[] = "X-Scan-Mark: ";

// scripts/run.sh's steps after the build, in `root`: this build in `bin` installed by
// scripts/install.sh (the installer writes the default configuration), the anti-spam
// filter pointed at rspamd on `rspamdPort`, virtual server 1 on a port the system
// picks, then the services registered and the demo files written in one shell as
// run.sh runs them ($0 names run.sh, which the sourced scripts find the tree by). The
// output of the step that failed, or of the last one: what run.sh prints.
inline Output InstallAsRunCommand(const std::string& sourceDir, const std::string& bin,
                                  const std::string& root, int rspamdPort) {
    const std::string prog = root + kRunCommandProg;
    setenv("TVG_RSPAMD_PORT", std::to_string(rspamdPort).c_str(), 1);
    Output out = Shell("/bin/bash", {sourceDir + "/scripts/install.sh", bin});
    if (out.code != 0) return out;
    // The filter's setting in both the section and its defaults, as the console would
    // write it.
    std::string conf = Slurp(prog + "/zimtvgesrv.conf");
    const std::string empty = "<SpamFilterSetting/>";
    const std::string setting =
        "<SpamFilterSetting>rspamd=127.0.0.1:" + std::to_string(rspamdPort) +
        "</SpamFilterSetting>";
    if (conf.find(empty) == std::string::npos)
        return {-1, "no anti-spam filter setting in the installed configuration"};
    for (auto at = conf.find(empty); at != std::string::npos; at = conf.find(empty))
        conf.replace(at, empty.size(), setting);
    std::ofstream(prog + "/zimtvgesrv.conf", std::ios::binary | std::ios::trunc) << conf;
    out = Shell(prog + "/tvgreg", {"set", "HKLM\\Software\\Microsoft\\SMTPSVC\\VirtualServers\\1",
                                   "Port", "dword", "0"});
    if (out.code != 0) return out;
    return Shell(
        "/bin/bash",
        {"-c", "cd \"$(dirname \"$0\")/..\" && . scripts/services.sh && . scripts/welcome.sh",
         sourceDir + "/scripts/run.sh"});
}

// `tvgsc run-all` of the root TVG_ROOT names, started by the caller and stopped as a
// user stops it, with Ctrl-C, at the latest when it goes.
class Supervisor {
public:
    Supervisor() = default;
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;
    ~Supervisor() { Interrupt(std::chrono::seconds(180)); }

    // Its output goes to `output` when one is named (the shell only redirects; the
    // supervisor is the process started).
    bool Start(const std::string& prog, const std::string& output = {}) {
        DWORD pid = 0;
        if (output.empty())
            handle_ = platform::SpawnProcess(prog + "/tvgsc", {"run-all"}, &pid);
        else
            handle_ = platform::SpawnProcess(
                "/bin/sh", {"-c", "exec \"$0\" run-all >\"$1\" 2>&1", prog + "/tvgsc", output},
                &pid);
        pid_ = pid;
        return handle_ != nullptr;
    }
    DWORD pid() const { return pid_; }
    bool running() const { return handle_ != nullptr; }

    // Ctrl-C, then its exit code once it ended; -1 when it did not end in time (or
    // never ran).
    int Interrupt(std::chrono::milliseconds bound) {
        if (!handle_) return -1;
        ::kill(pid_t(pid_), SIGINT);
        int code = -1;
        if (WaitForSingleObject(handle_, DWORD(bound.count())) == WAIT_OBJECT_0) {
            DWORD c = 1;
            GetExitCodeProcess(handle_, &c);
            code = int(c);
        }
        CloseHandle(handle_);
        handle_ = nullptr;
        return code;
    }

private:
    HANDLE handle_ = nullptr;
    DWORD pid_ = 0;
};

// The running service's process, not `old`; 0 when none came within the bound.
inline DWORD WaitRunning(const std::u16string& name, DWORD old = 0,
                         std::chrono::milliseconds bound = std::chrono::seconds(240)) {
    DWORD found = 0;
    Until(
        [&] {
            SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
            SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS);
            SERVICE_STATUS st{};
            bool running =
                svc && QueryServiceStatus(svc, &st) && st.dwCurrentState == SERVICE_RUNNING;
            if (svc) CloseServiceHandle(svc);
            CloseServiceHandle(scm);
            DWORD pid = platform::svc::ServiceProcessId(name.c_str());
            if (running && pid && pid != old) found = pid;
            return found != 0;
        },
        bound);
    return found;
}

// The supervisor's records of a service's crashes in the event log.
inline std::vector<platform::eventlog::Record> ServiceCrashes(const std::u16string& name) {
    platform::eventlog::Filter f;
    f.source = u"Service Control Manager";
    std::vector<platform::eventlog::Record> out;
    for (auto& r : platform::eventlog::Read(f))
        if (!r.strings.empty() && r.strings[0] == name) out.push_back(r);
    return out;
}

// The pid and argv[0] of every live process whose program lies in `folder`.
inline std::vector<std::pair<pid_t, std::string>> ProcessesOf(const std::string& folder) {
    std::vector<std::pair<pid_t, std::string>> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        // A zombie's or a vanished process's command line is empty.
        std::string argv0 = Slurp(std::string("/proc/") + e->d_name + "/cmdline");
        argv0 = argv0.substr(0, argv0.find('\0'));
        if (argv0.rfind(folder + "/", 0) == 0) out.emplace_back(std::atoi(e->d_name), argv0);
    }
    ::closedir(d);
    return out;
}

// The same as lines of "pid argv[0]", for a failure to show.
inline std::string ProcessListing(const std::string& folder) {
    std::string out;
    for (const auto& [pid, argv0] : ProcessesOf(folder))
        out += std::to_string(pid) + " " + argv0 + "\n";
    return out;
}

// The shared memory of the root TVG_ROOT names that is still there, a name a line.
inline std::string SharedMemoryLeft() {
    std::string out;
    if (DIR* d = ::opendir("/dev/shm")) {
        const std::string prefix = platform::MachineToken() + ".";
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) out += std::string(e->d_name) + "\n";
        ::closedir(d);
    }
    return out;
}

}  // namespace e2e
