// The supervisor of `tvgsc run`: see supervisor.h. Fails loudly: a set that cannot
// be run (unknown service, missing dependency, cycle) is refused before anything
// starts; a service that cannot be started counts as a failure of that service.
#include "supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/filemap.h"
#include "platform/hresult.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/svc.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace tvgsc {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ToUtf8;

// The longest the main loop sleeps between polls. SIGCHLD ends the sleep sooner, so the end of a
// child is seen at once, while state changes that only show in the service database are seen
// within a tick.
constexpr auto kTick = std::chrono::milliseconds(100);
// Granted anew in each round of SweepLeftovers, between SIGTERM and SIGKILL.
constexpr auto kOrphanGrace = std::chrono::seconds(5);
// A ready check is run again this long after it failed, and ended when it takes
// longer than kCheckLimit; a service not ready after kNotReadySay is said so (once).
constexpr auto kCheckEvery = std::chrono::milliseconds(250);
// Counted from the start of the check; the check's whole process group is killed when it runs out.
constexpr auto kCheckLimit = std::chrono::seconds(10);
// Only a message depends on this: the service is neither stopped nor counted as failed, and its
// check goes on being run.
constexpr auto kNotReadySay = std::chrono::seconds(30);
constexpr char16_t kEventSource[] = u"Service Control Manager";
// Written when StartServiceW fails. Failed then adds its own event for the same failure, 7031 or
// 7034, so one failed start leaves two entries.
constexpr DWORD kEventStartFailed = 7000;
constexpr DWORD kEventDependencyFailed = 7001;
constexpr DWORD kEventCrashRestart = 7031;
constexpr DWORD kEventCrash = 7034;

// Dependencies on parts of the platform that every process of ours carries in
// itself: always met, never in the database.
bool IsBuiltIn(const std::u16string& name) {
    // Visit asks this twice, when it descends and when it fills the indexes in deps; a name
    // skipped in one place must be skipped in the other.
    return platform::EqualsNoCase(name, u"RPCSS");
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Flushed line by line, so that a reader behind a pipe sees each state change when it happens
    // and not when the buffer fills.
    std::fflush(stdout);
}

void Complain(const std::string& line) {
    std::fprintf(stderr, "tvgsc: %s\n", line.c_str());
    std::fflush(stderr);
}

// One decimal place: 1500 gives "1.5 s".
std::string Seconds(DWORD ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", ms / 1000.0);
    return buf;
}

// How a process ended, for people and the event log.
std::string EndText(const std::optional<int>& waitStatus, const SERVICE_STATUS& st) {
    // No status means that waitpid could not give one, which is the case for an adopted process
    // that is not our child. For a child, a death by signal 11 reads "signal 11 (Segmentation
    // fault)" and a normal end "exit code 3". The codes the service itself reported follow only
    // when its Win32 exit code is not zero.
    std::string text;
    if (!waitStatus) {
        text = "ended (exit status not known: not a child of the supervisor)";
    } else if (WIFSIGNALED(*waitStatus)) {
        int sig = WTERMSIG(*waitStatus);
        const char* what = sigdescr_np(sig);
        text = "signal " + std::to_string(sig) + (what ? std::string(" (") + what + ")" : "");
    } else {
        text = "exit code " + std::to_string(WEXITSTATUS(*waitStatus));
    }
    if (st.dwWin32ExitCode) {
        text += ", Win32 exit code " + std::to_string(st.dwWin32ExitCode);
        if (st.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
            text += " (service-specific " + std::to_string(st.dwServiceSpecificExitCode) + ")";
    }
    return text;
}

void Report(DWORD id, const std::vector<std::u16string>& strings) {
    HANDLE log = RegisterEventSourceW(nullptr, kEventSource);
    // Without an event log the entry is dropped and supervision goes on; the same event is also
    // printed by the caller.
    if (!log) return;
    // The pointers refer into the caller's strings, which live until ReportEventW has returned.
    // The order of the strings is the order of the event's texts.
    std::vector<LPCWSTR> p;
    for (const auto& s : strings) p.push_back(s.c_str());
    ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, id, nullptr, WORD(p.size()), 0, p.data(), nullptr);
    DeregisterEventSource(log);
}

// /proc/<pid>/stat; empty when the process is gone (a read of a process that ends
// meanwhile fails with ESRCH, so no stream that would throw).
std::string ProcStat(const std::string& pid) {
    std::string text;
    int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    // Only the first few fields are used (name, state, parent), so one read into a small buffer is
    // enough even if the line is longer.
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.assign(buf, size_t(n));
    ::close(fd);
    return text;
}

// Whether the process is there and not a zombie.
bool Alive(pid_t pid) {
    // Signal 0 sends nothing and only tests that the pid exists; EPERM means that it exists but
    // belongs to another user. A zombie passes this test too, hence the look at its state below.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
    std::string stat = ProcStat(std::to_string(pid));
    if (stat.empty()) return false;
    // The state follows the program name, which stands in parentheses and may itself hold spaces
    // and parentheses, so the last ')' is searched. In "41 (a) b) S 7" the state S stands two
    // places after it.
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ||
           (stat[close + 2] != 'Z' && stat[close + 2] != 'X');
}

// The processes whose parent is this one.
std::vector<pid_t> Children() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries of /proc that are not processes: for "self" or "meminfo" the number does
        // not reach the end of the name.
        if (!end || *end || pid <= 0) continue;
        std::string stat = ProcStat(e->d_name);
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        // After the last ')' come the state and the parent's pid: " S 41 ..." gives S and 41.
        // Zombies are included on purpose of the caller's loop: SweepLeftovers is finished only
        // when they have been collected as well.
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
            out.push_back(pid_t(pid));
    }
    ::closedir(d);
    return out;
}

// Owns one service handle and closes it at the end of the scope, also on early returns. Copying is
// ruled out because two owners would close the same handle twice. A null handle is allowed, so
// callers test get() after a failed open.
class Handle {
public:
    explicit Handle(SC_HANDLE h = nullptr) : m_h(h) {}
    ~Handle() {
        if (m_h) CloseServiceHandle(m_h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    SC_HANDLE get() const { return m_h; }

private:
    SC_HANDLE m_h;
};

// A service goes from kWaiting to kStarting when it is started or adopted, and to kRunning once it
// is ready. A failure leads to kBackoff, from which StartReady starts it again, or to kDone.
// StartReady never leaves kDone, but Poll can: a service that someone else starts later is adopted
// and is kStarting again.
enum class Phase { kWaiting, kStarting, kRunning, kBackoff, kDone };

// What the supervisor knows of one service: first its configuration, read once by Visit, then its
// run state. Changes made to the database during the run do not reach the configuration part.
struct Service {
    std::u16string name;
    std::string label;
    // Indexes into m_services, not pointers, because the vector still grows while Visit fills it.
    std::vector<size_t> deps, dependents;
    platform::svc::Supervision supervision;
    // INFINITE means that the failure count is never set back.
    DWORD resetPeriod = INFINITE;
    std::vector<SC_ACTION> actions;

    Phase phase = Phase::kWaiting;
    // 0 means that no process is supervised. This, not the phase, decides what may be started,
    // adopted or stopped, and when a shutdown is complete.
    pid_t pid = 0;
    // The ready check in flight (its own process group), and when to run the next.
    pid_t checkPid = 0;
    Clock::time_point checkStarted{}, nextCheck{};
    bool notReadySaid = false;
    Clock::time_point startedAt{}, restartAt{}, stopDeadline{};
    bool stopping = false;   // stop begun by us
    bool delivered = false;  // the stop control reached it
    bool killed = false;
    // Kept across restarts and adoptions; only Failed sets it back, after a long enough run.
    unsigned failures = 0;
};

class Supervisor {
public:
    Supervisor() = default;
    ~Supervisor() {
        if (m_scm) CloseServiceHandle(m_scm);
    }
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    int Run(const std::vector<std::u16string>& names) {
        // Nothing has been started yet when this refuses, so there is nothing to undo.
        if (!Load(names)) return 2;
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // These signals must already be blocked by BlockStopSignals: sigtimedwait takes pending
        // signals, and one that is not blocked would act in its usual way, which for SIGTERM ends
        // the supervisor with its services still running.
        sigset_t set;
        StopSignals(&set);
        bool announced = false;
        for (;;) {
            // First in each round, so that StartReady and StopReady decide on phases and pids that
            // take in the latest ends and adoptions. It runs during a shutdown too: a service that
            // someone starts meanwhile is adopted and then stopped like the others.
            Poll();
            if (!m_shutdown) {
                StartReady();
                // Needs all of them running at the same moment, and is said once; a later crash
                // and restart does not repeat it.
                if (!announced &&
                    std::all_of(m_services.begin(), m_services.end(),
                                [](const Service& s) { return s.phase == Phase::kRunning; })) {
                    Say("All " + std::to_string(m_services.size()) +
                        " service(s) running; Ctrl-C stops them.");
                    announced = true;
                }
                if (std::all_of(m_services.begin(), m_services.end(),
                                [](const Service& s) { return s.phase == Phase::kDone; }))
                    break;
            } else {
                StopReady();
                if (std::all_of(m_services.begin(), m_services.end(),
                                [](const Service& s) { return s.pid == 0; }))
                    break;
            }
            timespec timeout{0, long(std::chrono::nanoseconds(kTick).count())};
            // Returns at the first signal or after the time-out. SIGCHLD needs no handling of its
            // own, since waking up leads to the next Poll. Further stop signals during a shutdown
            // are taken and ignored.
            int sig = ::sigtimedwait(&set, nullptr, &timeout);
            if ((sig == SIGINT || sig == SIGTERM || sig == SIGHUP) && !m_shutdown) {
                Say("Stopping (" + std::string(sigabbrev_np(sig) ? sigabbrev_np(sig) : "?") +
                    ") ...");
                m_shutdown = true;
                m_exit = 0;
                // Services without a process, such as those waiting for a restart, are finished
                // here; the others go through StopReady.
                for (Service& s : m_services)
                    if (s.pid == 0) s.phase = Phase::kDone;
            }
        }
        // Only after the services are gone: until then Children() would also return their
        // processes and they would get SIGTERM out of order.
        SweepLeftovers();
        // Every process below us is gone: what they held of the root's shared memory
        // and still lies there belonged to processes that were killed.
        if (std::size_t n = platform::RemoveStaleNamedObjects() + platform::RemoveStaleSections())
            Say("Removed " + std::to_string(n) +
                " shared-memory object(s) left by killed processes.");
        if (m_shutdown) Say("Stopped.");
        return m_exit;
    }

    static void StopSignals(sigset_t* set) {
        // The one list of signals for both blocking and waiting. A signal added to only one of the
        // two would either never be taken or not be blocked.
        sigemptyset(set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(set, sig);
    }

private:
    // The services to run, each after its dependencies.
    bool Load(const std::vector<std::u16string>& requested) {
        m_scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!m_scm) {
            Complain("cannot open the service database: error " + std::to_string(GetLastError()));
            return false;
        }
        std::vector<std::u16string> roots = requested;
        // With no names given, automatic services are the roots. Demand or disabled ones come in
        // only as a dependency of a root.
        if (roots.empty()) {
            for (const auto& name : platform::svc::ServiceNames()) {
                Config c;
                if (ReadConfig(name, &c) && c.start == SERVICE_AUTO_START) roots.push_back(name);
            }
            if (roots.empty()) {
                Complain("the machine root " + platform::MachineRoot() +
                         " has no automatic service");
                return false;
            }
        }
        // A name not seen yet has no entry, and the map then supplies 0. Lower-case keys make
        // "Foo" and "foo" one service, so a name given twice is loaded once.
        std::map<std::u16string, int> mark;  // 1 visiting, 2 done (names lower-case)
        std::vector<std::u16string> chain;
        for (const auto& r : roots)
            if (!Visit(r, mark, chain)) return false;
        // The reverse of deps, filled once every service has its final index. StartReady reads
        // deps, StopReady reads dependents.
        for (size_t i = 0; i < m_services.size(); ++i)
            for (size_t d : m_services[i].deps) m_services[d].dependents.push_back(i);
        return true;
    }

    struct Config {
        DWORD start = SERVICE_DEMAND_START;
        std::vector<std::u16string> deps;
    };

    bool ReadConfig(const std::u16string& name, Config* out) {
        Handle h(OpenServiceW(m_scm, name.c_str(), SERVICE_QUERY_CONFIG));
        if (!h.get()) return false;
        DWORD need = 0;
        // The first call only asks for the size. The buffer is made of 64-bit words to suit the
        // pointers in the structure, and rounded up: 100 bytes give 100 / 8 + 1 = 13 words, or 104
        // bytes.
        QueryServiceConfigW(h.get(), nullptr, 0, &need);
        std::vector<std::uint64_t> buffer(need / 8 + 1);
        auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (!QueryServiceConfigW(h.get(), c, DWORD(buffer.size() * 8), &need)) return false;
        out->start = c->dwStartType;
        out->deps.clear();
        // The list is a run of strings, each ended by a null character, with an empty one at the
        // end: "A\0B\0\0" gives A and B. A null pointer or an empty list gives no dependencies.
        for (const WCHAR* p = c->lpDependencies; p && *p; p += platform::WideLength(p) + 1)
            out->deps.emplace_back(p);
        return true;
    }

    // Depth first, dependencies before their dependents.
    bool Visit(const std::u16string& name, std::map<std::u16string, int>& mark,
               std::vector<std::u16string>& chain) {
        const std::u16string key = platform::AsciiLower(name);
        // Asked before the name joins the chain, so the chain holds only the path from the root to
        // the current service. A service shared by two others is therefore no cycle.
        if (mark[key] == 2) return true;
        chain.push_back(name);
        // A name met again while its own dependencies are still being visited closes a circle: A
        // needing B and B needing A prints "A -> B -> A". The name was added to the chain just
        // before, so that it also appears at the end.
        if (mark[key] == 1) {
            std::string cycle;
            for (const auto& c : chain) cycle += (cycle.empty() ? "" : " -> ") + ToUtf8(c);
            Complain("circular dependency: " + cycle);
            return false;
        }
        mark[key] = 1;
        Config config;
        if (!ReadConfig(name, &config)) {
            Complain(chain.size() > 1 ? ToUtf8(chain[chain.size() - 2]) + " depends on " +
                                            ToUtf8(name) + ", which is not installed"
                                      : "no service " + ToUtf8(name));
            return false;
        }
        for (const auto& d : config.deps)
            if (!IsBuiltIn(d) && !Visit(d, mark, chain)) return false;
        // Built only now, after all dependencies have been added to m_services, so that each can
        // be found there and has a lower index than this service.
        Service s;
        s.name = name;
        s.label = ToUtf8(name);
        for (const auto& d : config.deps) {
            if (IsBuiltIn(d)) continue;
            for (size_t i = 0; i < m_services.size(); ++i)
                if (platform::EqualsNoCase(m_services[i].name, d)) s.deps.push_back(i);
        }
        platform::svc::GetSupervision(name.c_str(), &s.supervision);
        Handle h(OpenServiceW(m_scm, name.c_str(), SERVICE_QUERY_CONFIG));
        DWORD need = 0;
        QueryServiceConfig2W(h.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &need);
        std::vector<std::uint64_t> buffer(need / 8 + 1);
        auto* f = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
        if (need && QueryServiceConfig2W(h.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
                                         reinterpret_cast<BYTE*>(buffer.data()),
                                         DWORD(buffer.size() * 8), &need)) {
            s.resetPeriod = f->dwResetPeriod;
            // Copied, because the actions lie in the local buffer.
            s.actions.assign(f->lpsaActions, f->lpsaActions + f->cActions);
        }
        m_services.push_back(std::move(s));
        mark[key] = 2;
        chain.pop_back();
        return true;
    }

    SERVICE_STATUS Status(const Service& s) {
        SERVICE_STATUS st{};
        Handle h(OpenServiceW(m_scm, s.name.c_str(), SERVICE_QUERY_STATUS));
        // A status that cannot be read counts as STOPPED with exit code 0, so the callers that
        // wait for RUNNING keep waiting.
        if (!h.get() || !QueryServiceStatus(h.get(), &st)) st.dwCurrentState = SERVICE_STOPPED;
        return st;
    }

    Service* ByPid(pid_t pid) {
        for (Service& s : m_services)
            if (s.pid == pid) return &s;
        return nullptr;
    }

    // Collects ended processes, follows starts to RUNNING and takes in services that
    // someone else started.
    void Poll() {
        for (Service& s : m_services) {
            if (s.pid != 0) {
                int ws = 0;
                // Three answers: the pid itself when the process has ended, 0 while it runs, and a
                // negative value when it is not our child, as with some adopted services.
                pid_t r = ::waitpid(s.pid, &ws, WNOHANG);
                if (r == s.pid) {
                    Ended(s, ws);
                    continue;
                }
                if (r < 0) {
                    // Not ours: its record tells whether it still runs.
                    DWORD now = platform::svc::ServiceProcessId(s.name.c_str());
                    if (now != DWORD(s.pid) || !Alive(s.pid)) {
                        Ended(s, std::nullopt);
                        continue;
                    }
                }
                if (s.phase == Phase::kStarting && Status(s).dwCurrentState == SERVICE_RUNNING)
                    CheckReady(s);
            } else if (DWORD pid = platform::svc::ServiceProcessId(s.name.c_str())) {
                // While another starter is at work its own pid stands in the record;
                // the service's process is taken once the record names it (our child
                // when started below us) or it runs.
                siginfo_t info{};
                // Succeeds for a child whether or not it has ended, and fails for any other
                // process. WNOWAIT leaves an ended child to be collected, so its exit status is
                // not lost here.
                const bool child =
                    ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
                if (Alive(pid_t(pid)) &&
                    (child || Status(s).dwCurrentState != SERVICE_START_PENDING))
                    Adopt(s, pid_t(pid), "started elsewhere");
            }
        }
        // Everything else that ended below us: processes that services left behind.
        for (;;) {
            int ws = 0;
            pid_t r = ::waitpid(-1, &ws, WNOHANG);
            if (r <= 0) break;
            // A service can end between the first loop and this one; its status is collected here
            // and must be passed on, because it can be collected only once. The same holds for a
            // ready check below.
            if (Service* s = ByPid(r)) Ended(*s, ws);
            for (Service& s : m_services)
                if (s.checkPid == r) CheckEnded(s, ws);
        }
    }

    // A service that runs counts as running for its dependents once its ready check
    // (if it has one) answered 0.
    void CheckReady(Service& s) {
        const auto now = Clock::now();
        if (s.supervision.readyCheck.empty()) return Ready(s);
        // At most one check per service is in flight, and it is followed without blocking, so a
        // slow check does not hold up the other services.
        if (s.checkPid != 0) {
            int ws = 0;
            if (::waitpid(s.checkPid, &ws, WNOHANG) == s.checkPid) return CheckEnded(s, ws);
            // The status of a check killed here is a signal, not an exit, so CheckEnded takes it
            // as unanswered and a new one starts at a later poll.
            if (now - s.checkStarted >= kCheckLimit) {
                ::kill(-s.checkPid, SIGKILL);
                ::waitpid(s.checkPid, &ws, 0);
                CheckEnded(s, ws);
            }
            return;
        }
        if (!s.notReadySaid && now - s.startedAt >= kNotReadySay) {
            s.notReadySaid = true;
            Say(s.label + ": runs, but its ready check has not answered yet");
        }
        if (now < s.nextCheck) return;
        s.checkPid = SpawnCheck(s.supervision.readyCheck);
        s.checkStarted = now;
        // Counted from the start of this check, not its end: one that fails after 40 ms is
        // followed by the next after 250 ms, one that took 3 s by the next at the following poll.
        // It also spaces the attempts when the check could not be started.
        s.nextCheck = now + kCheckEvery;
    }

    void CheckEnded(Service& s, int waitStatus) {
        // Cleared first in every case, since the pid has been collected and may be given to
        // another process. The answer counts only while the service is still starting.
        s.checkPid = 0;
        if (s.pid != 0 && s.phase == Phase::kStarting && WIFEXITED(waitStatus) &&
            WEXITSTATUS(waitStatus) == 0)
            Ready(s);
    }

    void Ready(Service& s) {
        s.phase = Phase::kRunning;
        Say(s.label + ": running (pid " + std::to_string(s.pid) + ")" +
            (s.supervision.readyCheck.empty() ? "" : ", ready"));
    }

    void StopCheck(Service& s) {
        // Called when the service has ended, so that the answer of an old check cannot make a
        // restarted service ready.
        if (s.checkPid == 0) return;
        ::kill(-s.checkPid, SIGKILL);
        ::waitpid(s.checkPid, nullptr, 0);
        s.checkPid = 0;
    }

    // The check's command line split as an image path is; its output is dropped. 0
    // when it cannot be started (tried again later).
    static pid_t SpawnCheck(const std::u16string& commandLine) {
        std::vector<std::string> words = platform::SplitCommandLine(commandLine);
        if (words.empty()) return 0;
        // The first word is tried as a path of the platform translated to the host, then as it
        // stands. execv does not search PATH, so a bare program name is not found there.
        std::string program = platform::ToHostPath(platform::ToUtf16(words[0]));
        if (program.empty() || ::access(program.c_str(), X_OK) != 0) program = words[0];
        // Points into program and words, which must not change until the exec. All of it is
        // prepared before the fork, so the child does little more than set itself up.
        std::vector<char*> argv;
        argv.push_back(program.data());
        for (std::size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        // The parent returns here; what follows runs in the child, which leads a process group of
        // its own so that a kill by negative pid also reaches the processes it started.
        if (pid != 0) return pid < 0 ? 0 : pid;
        ::setpgid(0, 0);
        // The blocked signals would be inherited through the exec, and the check would then not
        // react to SIGTERM or Ctrl-C.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0)
            for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::close_range(3, ~0u, 0);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }

    void Adopt(Service& s, pid_t pid, const char* how) {
        s.pid = pid;
        // The time of adoption, not of the real start, which is not known here. The reset period
        // and the message about a late ready check count from it.
        s.startedAt = Clock::now();
        s.phase = Phase::kStarting;
        s.stopping = s.delivered = s.killed = s.notReadySaid = false;
        Say(s.label + ": " + how + ", supervised (pid " + std::to_string(pid) + ")");
        if (Status(s).dwCurrentState == SERVICE_RUNNING) CheckReady(s);
    }

    void StartReady() {
        const auto now = Clock::now();
        for (Service& s : m_services) {
            if (s.pid != 0) continue;
            // Passes on services that were never started and those whose restart delay has run
            // out; kDone is final here.
            if (s.phase != Phase::kWaiting && !(s.phase == Phase::kBackoff && now >= s.restartAt))
                continue;
            bool ready = true;
            const Service* failed = nullptr;
            // Each dependency must be kRunning, so one that is starting or waiting for its restart
            // only delays this service. One that is kDone rules it out. As dependencies have lower
            // indexes, a failure passes down a whole chain in a single round.
            for (size_t d : s.deps) {
                if (m_services[d].phase != Phase::kRunning) ready = false;
                if (m_services[d].phase == Phase::kDone) failed = &m_services[d];
            }
            if (failed) {
                // What it needs will not run (it failed for good, or was stopped).
                s.phase = Phase::kDone;
                // Only a byte fits in an exit code: 1068 & 0xFF is 44.
                m_exit = int(ERROR_SERVICE_DEPENDENCY_FAIL & 0xFF);
                Report(kEventDependencyFailed, {s.name, failed->name});
                Say(s.label + ": not started: it depends on " + failed->label +
                    ", which does not run");
                continue;
            }
            if (!ready) continue;
            Handle h(OpenServiceW(m_scm, s.name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
            if (h.get() && StartServiceW(h.get(), 0, nullptr)) {
                // Our child even when it has ended already: Poll collects how.
                s.pid = pid_t(platform::svc::LastProcessId(s.name.c_str()));
                s.startedAt = now;
                s.phase = Phase::kStarting;
                s.stopping = s.delivered = s.killed = s.notReadySaid = false;
                s.nextCheck = now;
                Say(s.label + ": starting (pid " + std::to_string(s.pid) + ")");
                // Without a pid there is nothing for Poll to watch, so this counts as a failed
                // start right away.
                if (s.pid == 0) Failed(s, "no process recorded", Status(s));
                continue;
            }
            DWORD error = GetLastError();
            if (error == ERROR_SERVICE_ALREADY_RUNNING) continue;  // taken in by Poll
            const std::string why = "could not be started: error " + std::to_string(error);
            Report(kEventStartFailed, {s.name, platform::ToUtf16(why)});
            // There was no process to report a status, so one is made up that carries the start
            // error; Failed takes the exit code from it.
            SERVICE_STATUS st{};
            st.dwWin32ExitCode = error;
            s.startedAt = now;
            Failed(s, why, st);
        }
    }

    void Ended(Service& s, const std::optional<int>& waitStatus) {
        const pid_t pid = s.pid;
        // Cleared before anything else, since the pid has been collected or is gone and must not
        // be signalled or looked up again. The local copy is still needed for the record.
        s.pid = 0;
        StopCheck(s);
        // Before Status and StopRequested are read, so that both are asked after the end has been
        // recorded. With no wait status there is nothing to record.
        if (waitStatus) platform::svc::RecordProcessEnd(s.name.c_str(), DWORD(pid), *waitStatus);
        const SERVICE_STATUS st = Status(s);
        const bool stopRequested = s.stopping || platform::svc::StopRequested(s.name.c_str());
        // A service that ended on its own without a failure: it reported STOPPED with code 0 and
        // its process was not killed by a signal. This cannot apply to a plain program, so without
        // a stop request each end of one is a failure, even with exit code 0.
        const bool selfStopped = !s.supervision.plainProgram &&
                                 st.dwCurrentState == SERVICE_STOPPED && st.dwWin32ExitCode == 0 &&
                                 (!waitStatus || WIFEXITED(*waitStatus));
        const std::string how = EndText(waitStatus, st);
        if (stopRequested || selfStopped) {
            s.phase = Phase::kDone;
            m_exit = int(st.dwWin32ExitCode & 0xFF);
            Say(s.label + ": stopped (" + how + ")");
            return;
        }
        Failed(s, how, st);
    }

    // A failure: recorded, then the failure actions (none during a shutdown).
    void Failed(Service& s, const std::string& how, const SERVICE_STATUS& st) {
        const auto now = Clock::now();
        // Compared with the length of the last run: with a reset period of 60 s, a service that
        // ran for 90 s starts again at failure 1, one that ran for 20 s counts on.
        if (s.resetPeriod != INFINITE && now - s.startedAt >= std::chrono::seconds(s.resetPeriod))
            s.failures = 0;
        ++s.failures;
        SC_ACTION action{SC_ACTION_NONE, 0};
        if (!s.actions.empty())
            action = s.actions[std::min<size_t>(s.failures, s.actions.size()) - 1];
        m_exit = st.dwWin32ExitCode ? int(st.dwWin32ExitCode & 0xFF) : 1;
        const std::u16string count = platform::DecimalText(s.failures);
        if (action.Type == SC_ACTION_RESTART && !m_shutdown) {
            s.phase = Phase::kBackoff;
            s.restartAt = now + std::chrono::milliseconds(action.Delay);
            Report(kEventCrashRestart,
                   {s.name, platform::ToUtf16(how), count, platform::DecimalText(action.Delay)});
            Say(s.label + ": ended unexpectedly (" + how + "), failure " +
                std::to_string(s.failures) + "; restart in " + Seconds(action.Delay));
        } else {
            s.phase = Phase::kDone;
            Report(kEventCrash, {s.name, platform::ToUtf16(how), count});
            Say(s.label + ": ended unexpectedly (" + how + "), failure " +
                std::to_string(s.failures) + "; not restarted");
        }
    }

    // During a shutdown: the stop control to each service whose dependents are all
    // gone, and the kill to one whose stop time-out has passed.
    void StopReady() {
        const auto now = Clock::now();
        // From the end, as dependents have higher indexes than what they need. The order is really
        // kept by the pid test below: a dependent holds its pid until Poll has collected it, so a
        // chain of three takes several rounds.
        for (size_t i = m_services.size(); i-- > 0;) {
            Service& s = m_services[i];
            if (s.pid == 0) continue;
            bool dependentsGone = true;
            for (size_t d : s.dependents)
                if (m_services[d].pid != 0) dependentsGone = false;
            if (!dependentsGone) continue;
            // The time-out starts when the last dependent is gone, not with the shutdown, and it
            // runs even while the stop control is still being refused.
            if (!s.stopping) {
                s.stopping = true;
                s.stopDeadline = now + std::chrono::milliseconds(s.supervision.stopTimeoutMs);
                Say(s.label + ": stopping");
            }
            if (!s.delivered) {
                // Refused while it starts (no stop accepted yet): asked again each round.
                Handle h(OpenServiceW(m_scm, s.name.c_str(), SERVICE_STOP));
                SERVICE_STATUS st{};
                if (h.get() && ControlService(h.get(), SERVICE_CONTROL_STOP, &st))
                    s.delivered = true;
            }
            if (!s.killed && now >= s.stopDeadline) {
                // Set so that the kill is sent once; the pid stays until Poll has seen the end.
                s.killed = true;
                Say(s.label + ": not stopped within " + Seconds(s.supervision.stopTimeoutMs) +
                    "; killed");
                // Its whole process group when it leads one (services start in a
                // session of their own).
                if (::getpgid(s.pid) == s.pid)
                    ::kill(-s.pid, SIGKILL);
                else
                    ::kill(s.pid, SIGKILL);
            }
        }
    }

    // What the services left behind below us: asked to end, then killed.
    void SweepLeftovers() {
        // Several rounds, because only direct children are seen: when one of them dies, its own
        // children are handed to this process as their subreaper and appear in the next list. The
        // limit keeps processes that go on starting others from holding up the exit for ever.
        for (int round = 0; round < 10; ++round) {
            std::vector<pid_t> left = Children();
            if (left.empty()) return;
            for (pid_t p : left) ::kill(p, SIGTERM);
            const auto deadline = Clock::now() + kOrphanGrace;
            while (Clock::now() < deadline) {
                // Collects what has ended; without this the zombies would stay in Children() and
                // the full grace time would always pass.
                while (::waitpid(-1, nullptr, WNOHANG) > 0) {
                }
                if (Children().empty()) return;
                timespec t{0, 50 * 1000 * 1000};
                ::nanosleep(&t, nullptr);
            }
            for (pid_t p : Children()) ::kill(p, SIGKILL);
            for (pid_t p : Children()) ::waitpid(p, nullptr, 0);
        }
    }

    SC_HANDLE m_scm = nullptr;
    // In dependency order, and no longer changed in size after Load; indexes and the pointers from
    // ByPid rely on that.
    std::vector<Service> m_services;
    bool m_shutdown = false;
    // Overwritten by each service that ends, so the last one decides.
    int m_exit = 0;
};

// Holds the root's supervisor lock for the life of the process; false (with the
// holder's pid) when another supervisor has it.
bool LockRoot(std::string* holder) {
    const std::string dir = platform::MachineRoot() + "/svc";
    ::mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/supervisor.lock";
    // Opened without truncating, because the file may hold the pid of a running supervisor.
    // Close-on-exec keeps the descriptor out of the programs started from here, which would
    // otherwise hold the lock after the supervisor has gone.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *holder = std::string("?: ") + std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char buf[32] = {};
        ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        *holder = n > 0 ? std::string(buf, size_t(n)) : "?";
        while (!holder->empty() && (holder->back() == '\n' || holder->back() == ' '))
            holder->pop_back();
        ::close(fd);
        return false;
    }
    // Written only with the lock held. The file stays behind afterwards, but it is the lock that
    // counts, not the file or the pid in it.
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The pid is only for the message of a second supervisor.
    }
    return true;  // fd stays open: the lock lives as long as this process
}

}  // namespace

void BlockStopSignals() {
    sigset_t set;
    Supervisor::StopSignals(&set);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

int Supervise(const std::vector<std::u16string>& names) {
    std::string holder;
    // Taken before the service database is opened. As the descriptor is never closed, a second
    // call within the same process would be refused as well.
    if (!LockRoot(&holder)) {
        Complain("a supervisor already runs for the machine root " + platform::MachineRoot() +
                 " (pid " + holder + "); nothing was changed");
        return kAlreadyRunning;
    }
    Supervisor s;
    return s.Run(names);
}

}  // namespace tvgsc
