// Service control: the database in the registry, starting a service's program,
// the control socket and the dispatcher inside the service program.
#include "platform/svc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hresult.h"
#include "platform/paths.h"
#include "platform/process.h"

// Keeps services as registry keys and runs them as detached processes. StartServiceW takes the
// service's lock, records a pending state, spawns the program and notes its process id. A program
// that is not plain then enters StartServiceCtrlDispatcherW, which listens on a Unix socket, runs
// the service main on its own thread and passes control codes to the registered handler.
// ControlService is the client of that socket, while a plain program gets SIGTERM instead. Both
// sides meet in the Status subkey: WriteStatus stores the state last, and ReadStatus turns a
// running state whose process has died into a stopped one.
extern char** environ;
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/text.h"

namespace {

// Ends in a separator because KeyPath appends the service name directly; ServiceNames strips it
// again before opening the parent key.
constexpr char16_t kServicesKey[] = u"System\\CurrentControlSet\\Services\\";

}  // namespace

// A handle carries the service's name and no open registry key. Calls that use the stored service
// open its key anew, so a service deleted while a handle is held shows up as an error on the next
// such call, and the handle still has to be closed.
struct SC_HANDLE__ {
    enum class Kind { kManager, kService };
    Kind kind;
    std::u16string name;  // services: the name as stored
    DWORD access;
};

namespace {

using Kind = SC_HANDLE__::Kind;

std::u16string KeyPath(const std::u16string& name) {
    return kServicesKey + name;
}

// Sets the last error and returns FALSE, so a BOOL function can leave with a single return
// statement.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The name becomes both one registry key component and a file name under the svc directory, hence
// the ban on both kinds of slash: "a\b" would address a subkey and "a/b" a subdirectory. Accepted
// lengths are 1 to 256.
bool ValidServiceName(LPCWSTR name) {
    if (!name || !*name) return false;
    for (const WCHAR* p = name; *p; ++p)
        if (*p == u'\\' || *p == u'/') return false;
    return platform::WideLength(name) <= 256;
}

// Owns one registry handle and closes it on destruction. Open or Create is meant to be called once
// per object, since a second success would overwrite the handle without closing the first. The
// getters and setters use the handle as it is, so callers go on to them after a successful Open or
// Create.
class ServiceKey {
public:
    ServiceKey() = default;
    ~ServiceKey() {
        if (m_h) RegCloseKey(m_h);
    }
    ServiceKey(const ServiceKey&) = delete;
    ServiceKey& operator=(const ServiceKey&) = delete;
    LSTATUS Open(const std::u16string& path, REGSAM sam) {
        return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, sam, &m_h);
    }
    LSTATUS Create(const std::u16string& path) {
        return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, &m_h, nullptr);
    }
    HKEY get() const { return m_h; }
    void SetString(LPCWSTR name, std::u16string_view v, DWORD type = REG_SZ) {
        // The copy guarantees a terminating NUL, which a string_view need not have. The stored
        // size counts it in bytes: "Run" is (3 + 1) * 2 = 8.
        std::u16string s(v);
        RegSetValueExW(m_h, name, 0, type, reinterpret_cast<const BYTE*>(s.c_str()),
                       DWORD((s.size() + 1) * 2));
    }
    void SetMulti(LPCWSTR name, LPCWSTR list) {
        // Rebuilds a double-NUL terminated list name by name, so the byte count comes from the
        // walk: "A", "B" is stored as A, NUL, B, NUL, NUL, which is 10 bytes. A null or empty list
        // stores a lone NUL.
        std::u16string s;
        if (list)
            for (const WCHAR* p = list; *p; p += platform::WideLength(p) + 1) {
                s.append(p);
                s.push_back(0);
            }
        s.push_back(0);
        RegSetValueExW(m_h, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(s.data()),
                       DWORD(s.size() * 2));
    }
    void SetDword(LPCWSTR name, DWORD v) {
        RegSetValueExW(m_h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
    }
    DWORD GetDword(LPCWSTR name, DWORD fallback = 0) const {
        // The fallback covers an absent value, one too large for four bytes and one of another
        // type, so a caller can't tell these from a stored value equal to the fallback.
        DWORD v = 0, size = 4, type = 0;
        if (RegQueryValueExW(m_h, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
                ERROR_SUCCESS ||
            type != REG_DWORD)
            return fallback;
        return v;
    }
    std::u16string GetString(LPCWSTR name) const {
        // Asks for the size first, then reads. The type is not checked, so this also reads a
        // REG_MULTI_SZ: NULs between names stay in the result and just the trailing ones are cut.
        // QueryServiceConfigW depends on that for the dependency list. An absent value, or one
        // that grew between the two queries, reads as empty.
        DWORD size = 0, type = 0;
        if (RegQueryValueExW(m_h, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
        std::u16string s(size / 2, u'\0');
        if (RegQueryValueExW(m_h, name, nullptr, &type, reinterpret_cast<BYTE*>(s.data()), &size) !=
            ERROR_SUCCESS)
            return {};
        while (!s.empty() && s.back() == 0) s.pop_back();
        return s;
    }

private:
    HKEY m_h = nullptr;
};

// A zombie is dead: nobody may reap the detached service's process at once.
bool ProcessAlive(DWORD pid) {
    // Zero has to be turned away here, because kill with pid 0 addresses the caller's own process
    // group and would succeed.
    if (!pid) return false;
    // Signal 0 delivers nothing and just tests for existence; EPERM means the process exists under
    // another user.
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return true;
    char buf[512] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // The stat line reads "pid (command) state ...", and the command may itself hold a
    // parenthesis. Searching for the last one finds the state: in "42 (a) b) Z 1" close points
    // before " Z", so close[2] is Z and the process counts as dead.
    const char* close = std::strrchr(buf, ')');
    return !(n && close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X'));
}

// The recorded status, with a dead process read (and recorded) as an abort.
bool ReadStatus(const std::u16string& name, SERVICE_STATUS* out, DWORD* pid = nullptr) {
    // False means that the service key can't be opened. A service without a Status subkey has not
    // been started yet and reads as stopped with process id 0.
    ServiceKey svc;
    if (svc.Open(KeyPath(name), KEY_READ) != ERROR_SUCCESS) return false;
    *out = SERVICE_STATUS{
        svc.GetDword(u"Type", SERVICE_WIN32_OWN_PROCESS), SERVICE_STOPPED, 0, 0, 0, 0, 0};
    // Opened with full access although this is a read, because finding a dead process rewrites the
    // record below.
    ServiceKey st;
    if (st.Open(KeyPath(name) + u"\\Status", KEY_ALL_ACCESS) != ERROR_SUCCESS) {
        if (pid) *pid = 0;
        return true;
    }
    out->dwCurrentState = st.GetDword(u"CurrentState", SERVICE_STOPPED);
    out->dwControlsAccepted = st.GetDword(u"ControlsAccepted");
    out->dwWin32ExitCode = st.GetDword(u"Win32ExitCode");
    out->dwServiceSpecificExitCode = st.GetDword(u"ServiceSpecificExitCode");
    out->dwCheckPoint = st.GetDword(u"CheckPoint");
    out->dwWaitHint = st.GetDword(u"WaitHint");
    DWORD p = st.GetDword(u"ProcessId");
    // A zero process id with a running state is a status being rewritten (the id is
    // cleared just before the stopped state is stored), not a dead process.
    if (out->dwCurrentState != SERVICE_STOPPED && p != 0 && !ProcessAlive(p)) {
        // A plain program ends as its stop: gone after a stop request is stopped.
        const bool stopped =
            out->dwCurrentState == SERVICE_STOP_PENDING && svc.GetDword(u"PlainProgram") != 0;
        // Example: a plain program recorded as STOP_PENDING whose process is gone reads as stopped
        // with code 0, while the same program recorded as RUNNING reads as ERROR_PROCESS_ABORTED.
        // ControlPlainProgram therefore records the pending stop before it sends the signal.
        const DWORD code = stopped ? 0 : ERROR_PROCESS_ABORTED;
        *out = SERVICE_STATUS{out->dwServiceType, SERVICE_STOPPED, 0, code, 0, 0, 0};
        st.SetDword(u"CurrentState", SERVICE_STOPPED);
        st.SetDword(u"ControlsAccepted", 0);
        st.SetDword(u"Win32ExitCode", code);
        st.SetDword(u"ServiceSpecificExitCode", 0);
        st.SetDword(u"ProcessId", 0);
        p = 0;
    }
    // A stopped service has no process, so callers get 0 whatever the record still holds.
    if (out->dwCurrentState == SERVICE_STOPPED) p = 0;
    if (pid) *pid = p;
    return true;
}

// The service key is opened before Status is created, because creating a subkey also creates its
// parents: without the check, a late report from a running process would bring back the key of a
// deleted service. StopRequested and LastProcessId live in the same subkey and are left as they
// are.
void WriteStatus(const std::u16string& name, const SERVICE_STATUS& s, DWORD pid) {
    ServiceKey svc;
    if (svc.Open(KeyPath(name), KEY_READ) != ERROR_SUCCESS) return;  // deleted meanwhile
    ServiceKey st;
    if (st.Create(KeyPath(name) + u"\\Status") != ERROR_SUCCESS) return;
    // The state last: a reader that sees it also sees the codes that go with it.
    st.SetDword(u"ControlsAccepted", s.dwControlsAccepted);
    st.SetDword(u"Win32ExitCode", s.dwWin32ExitCode);
    st.SetDword(u"ServiceSpecificExitCode", s.dwServiceSpecificExitCode);
    st.SetDword(u"CheckPoint", s.dwCheckPoint);
    st.SetDword(u"WaitHint", s.dwWaitHint);
    // The process id goes in before the state. On a stop, a reader in between sees the old running
    // state with id 0, which ReadStatus takes for a rewrite in progress and not for a dead
    // process.
    st.SetDword(u"ProcessId", pid);
    st.SetDword(u"CurrentState", s.dwCurrentState);
}

// Names that differ only in ASCII case give the same path, as they name the same service: "Mail"
// becomes svc/mail.ctl. ServiceLock and SpawnDetached derive their own files by replacing the last
// four characters, so the suffix must stay four characters long.
std::string SocketPath(const std::u16string& name) {
    std::string dir = platform::MachineRoot() + "/svc";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    return dir + "/" + platform::ToUtf8(platform::AsciiLower(name)) + ".ctl";
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The path has to fit together with its terminating NUL, so a length equal to the array size
    // is already too long. On Linux the array has 108 bytes and the longest accepted path 107.
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Serialises, across processes, what reads a service's state and then changes it
// (a start, a plain program's stop, the record of a process end), so two starters
// never both see STOPPED and start two instances.
class ServiceLock {
public:
    explicit ServiceLock(const std::u16string& name) {
        // The lock has a file of its own because the dispatcher unlinks and recreates the socket,
        // and two processes locking different files under one name would not exclude each other.
        std::string path = SocketPath(name);
        path.replace(path.size() - 4, 4, ".lock");
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // flock belongs to the open file, not to the process: a second ServiceLock for the same
        // name in one process waits for the first and hangs if the same thread holds both.
        // Functions called with the lock held, such as ReadStatus, WriteStatus and IsPlain, must
        // therefore not take it. A signal that interrupts the wait restarts it.
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~ServiceLock() {
        if (m_fd >= 0) ::close(m_fd);
    }
    ServiceLock(const ServiceLock&) = delete;
    ServiceLock& operator=(const ServiceLock&) = delete;

private:
    int m_fd = -1;
};

// A service whose key can't be opened counts as not plain.
bool IsPlain(const std::u16string& name) {
    ServiceKey k;
    return k.Open(KeyPath(name), KEY_READ) == ERROR_SUCCESS && k.GetDword(u"PlainProgram") != 0;
}

// Opens Status and does not create it, so the value is dropped if no status was ever written.
// StartServiceW calls this after WriteStatus, which has created the subkey by then.
void SetStatusValue(const std::u16string& name, LPCWSTR value, DWORD v) {
    ServiceKey st;
    if (st.Open(KeyPath(name) + u"\\Status", KEY_ALL_ACCESS) == ERROR_SUCCESS)
        st.SetDword(value, v);
}

// Starts the service's program outside our process tree (through an intermediate
// child that exits at once), so the service outlives the starter and no one of
// ours has to reap it. Never through a shell. 0 or the error.
// A plain program is not told a service name: it has no dispatcher to connect, and
// a program it starts must not take the name for its own.
DWORD SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                    const std::string& serviceName, bool plain, DWORD* pidOut) {
    // Checked up front because a failed execve happens in the grandchild, where it ends as exit
    // code 127 that the starter does not see.
    if (::access(program.c_str(), X_OK) != 0) return ERROR_FILE_NOT_FOUND;
    std::vector<std::string> envStrings;
    // An inherited service name is filtered out first. A starter that is itself a service could
    // otherwise pass its own name on, and the program would find two entries for one variable.
    std::string nameVar = std::string(platform::svc::kServiceNameVariable) + "=";
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, nameVar.c_str(), nameVar.size()) != 0) envStrings.emplace_back(*e);
    if (!plain) envStrings.push_back(nameVar + serviceName);
    // These arrays point into the strings, so the string vectors must be complete before the
    // pointers are taken. Building everything ahead of the fork also keeps allocation out of the
    // children: in a threaded starter another thread might hold the allocator's lock at that
    // moment.
    std::vector<char*> envp, argv;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = program;
    std::vector<std::string> argStrings = args;
    argv.push_back(prog.data());
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string outputPath = SocketPath(platform::ToUtf16(serviceName));
    outputPath.replace(outputPath.size() - 4, 4, ".out");
    int fds[2];
    // The pipe carries the grandchild's process id back, since the starter itself learns just the
    // id of the intermediate child. Close-on-exec keeps both ends out of the service.
    if (::pipe2(fds, O_CLOEXEC) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (child == 0) {
        // A failed second fork yields -1, which the intermediate child writes to the pipe like a
        // real id; the starter recognises it by the check for a positive number.
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::setsid();
            // Nothing of the starter's signal handling or descriptors: a supervisor
            // blocks the signals it waits for, and its lock must not outlive it in
            // a service.
            sigset_t none;
            // The signal mask survives execve, so a signal blocked by the starter would stay
            // blocked in the service, and a SIGTERM sent as its stop would remain pending.
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // An exec resets handlers to the default but leaves ignored signals ignored, so these
            // are set back explicitly.
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT})
                ::signal(sig, SIG_DFL);
            ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
            // The service keeps none of the starter's terminal or pipes: its output
            // goes to a file beside its control socket.
            int in = ::open("/dev/null", O_RDONLY);
            // Appending keeps the output of earlier runs.
            int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (in >= 0) ::dup2(in, 0);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execve(prog.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        (void)!::write(fds[1], &grandchild, sizeof grandchild);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The starter has closed its own write end by now, which lets the read end with 0 bytes if the
    // child dies before writing, where an open end would keep it waiting.
    pid_t grandchild = -1;
    ssize_t n = ::read(fds[0], &grandchild, sizeof grandchild);
    ::close(fds[0]);
    // Reaps the intermediate child, which exits right after its write. The grandchild then passes
    // to init or the nearest subreaper.
    int status = 0;
    ::waitpid(child, &status, 0);
    if (n != sizeof grandchild || grandchild <= 0) return ERROR_NOT_ENOUGH_MEMORY;
    *pidOut = DWORD(grandchild);
    // Success means that the process was created, not that execve worked. A program that could not
    // be executed shows up later, when ReadStatus finds its recorded process dead.
    return 0;
}

// Whether a service that accepts `accepted` takes `control`; 0 or the error the
// supervisor answers. Interrogate is always taken, the stop, pause/continue, parameter
// and binding controls only when the service said it accepts them, and codes 128-255
// are the service's own. Shutdown comes from the system alone; every other code is
// no control at all.
DWORD ControlRefusal(DWORD control, DWORD accepted) {
    // Asked twice for a dispatcher service: ControlService checks the recorded flags before it
    // connects, and the dispatcher checks the live ones, which may have changed since the record
    // was read.
    constexpr DWORD kAcceptParamChange = 0x8;
    constexpr DWORD kAcceptNetBindChange = 0x10;
    switch (control) {
        case SERVICE_CONTROL_INTERROGATE:
            return 0;
        case SERVICE_CONTROL_STOP:
            return accepted & SERVICE_ACCEPT_STOP ? 0 : ERROR_INVALID_SERVICE_CONTROL;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE ? 0 : ERROR_INVALID_SERVICE_CONTROL;
        case 6:  // parameters changed
            return accepted & kAcceptParamChange ? 0 : ERROR_INVALID_SERVICE_CONTROL;
        case 7:
        case 8:
        case 9:
        case 10:  // network bindings
            return accepted & kAcceptNetBindChange ? 0 : ERROR_INVALID_SERVICE_CONTROL;
        default:
            // Shutdown, code 5, ends up here with the unknown codes: 5 and 256 are refused, 200
            // passes.
            return control >= 128 && control <= 255 ? 0 : ERROR_INVALID_SERVICE_CONTROL;
    }
}

// ---- The dispatcher side -----------------------------------------------------------

// A control client may hold its connection this long before its code has arrived;
// at most this many wait at once, later ones are refused at once.
constexpr int kClientDeadlineMs = 5000;
constexpr std::size_t kMaxWaitingClients = 32;

// State shared by the dispatcher loop and the service's threads, one instance per process. The
// mutex guards the name, the handler and the wake descriptor. The accepted controls are atomic
// instead, because SetServiceStatus stores them without taking the mutex while the loop reads
// them.
struct Dispatcher {
    std::mutex mu;
    std::u16string name;
    LPHANDLER_FUNCTION handler = nullptr;
    std::atomic<DWORD> accepted{0};  // controls accepted, as last reported
    int wake = -1;                   // eventfd: the service thread ended
};
Dispatcher g_dispatcher;

// What a SERVICE_STATUS_HANDLE points to. The one instance is a static in
// RegisterServiceCtrlHandlerW, so the handle stays valid for the life of the process and must not
// be freed.
struct StatusHandleImpl {
    std::u16string name;
};

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR, DWORD access) {
    // A machine name that is null or empty means this machine; a remote one is refused.
    if (machine && *machine) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return new SC_HANDLE__{Kind::kManager, {}, access};
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR displayName, DWORD access,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPath,
                         LPCWSTR, DWORD* tagId, LPCWSTR dependencies, LPCWSTR account,
                         LPCWSTR password) {
    if (!manager || manager->kind != Kind::kManager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // An account or password is refused outright, not ignored, so the caller doesn't believe the
    // service will run under another user.
    if (!ValidServiceName(name) || !binaryPath || !*binaryPath || account || password) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Creating a registry key that exists just opens it, so without this check a second creation
    // would overwrite the configuration of the first service.
    ServiceKey existing;
    if (existing.Open(KeyPath(name), KEY_READ) == ERROR_SUCCESS) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    ServiceKey k;
    LSTATUS rc = k.Create(KeyPath(name));
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return nullptr;
    }
    k.SetString(u"ImagePath", binaryPath, REG_EXPAND_SZ);
    k.SetString(u"DisplayName", displayName ? displayName : name);
    k.SetDword(u"Type", serviceType);
    k.SetDword(u"Start", startType);
    k.SetDword(u"ErrorControl", errorControl);
    k.SetMulti(u"DependOnService", dependencies);
    k.SetString(u"ObjectName", u"LocalSystem");
    if (tagId) *tagId = 0;
    return new SC_HANDLE__{Kind::kService, name, access};
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
    if (!manager || manager->kind != Kind::kManager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ServiceKey k;
    // The name is checked before it is used in a path, and a malformed one gives the same error as
    // an unknown service.
    if (!ValidServiceName(name) || k.Open(KeyPath(name), KEY_READ) != ERROR_SUCCESS) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return new SC_HANDLE__{Kind::kService, name, access};
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    if (!handle) return Fail(ERROR_INVALID_HANDLE);
    delete handle;
    return TRUE;
}

// Removes the whole key including Status. A running process is not stopped, and its later reports
// go nowhere because WriteStatus does not recreate the key. A key already gone is reported as
// marked for deletion.
BOOL DeleteService(SC_HANDLE service) {
    if (!service || service->kind != Kind::kService) return Fail(ERROR_INVALID_HANDLE);
    LSTATUS rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, KeyPath(service->name).c_str());
    if (rc == ERROR_FILE_NOT_FOUND) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (rc != ERROR_SUCCESS) return Fail(rc);
    return TRUE;
}

namespace {

// The stored form of the failure actions: the reset period, the count, then each
// action's type and delay, all little-endian DWORDs.
struct StoredFailureActions {
    DWORD resetPeriod = 0;
    std::vector<SC_ACTION> actions;
};

// True with an empty result means that nothing is configured; false means that the stored value is
// malformed. QueryServiceConfig2W reports the latter, whereas ChangeServiceConfig2W starts over
// from an empty record.
bool ReadFailureActions(const ServiceKey& k, StoredFailureActions* out) {
    DWORD size = 0, type = 0;
    *out = {};
    if (RegQueryValueExW(k.get(), u"FailureActions", nullptr, &type, nullptr, &size) !=
        ERROR_SUCCESS)
        return true;  // none configured
    // The extra word keeps the buffer non-empty for a value of size 0. Words that the read does
    // not fill stay zero.
    std::vector<DWORD> words(size / 4 + 1);
    if (type != REG_BINARY || size < 8 || size % 4 != 0 ||
        RegQueryValueExW(k.get(), u"FailureActions", nullptr, &type,
                         reinterpret_cast<BYTE*>(words.data()), &size) != ERROR_SUCCESS)
        return false;
    const DWORD count = words[1];
    // The count is bounded before the multiplication is trusted: 0x20000000 * 8 wraps to 0 in a
    // DWORD and would match a size of 8. Two actions need exactly 8 + 2 * 8 = 24 bytes.
    if (count > kMaxFailureActions || size != 8 + count * 8) return false;
    out->resetPeriod = words[0];
    for (DWORD i = 0; i < count; ++i) {
        DWORD t = words[2 + 2 * i];
        if (t != SC_ACTION_NONE && t != SC_ACTION_RESTART) return false;
        out->actions.push_back(SC_ACTION{SC_ACTION_TYPE(t), words[3 + 2 * i]});
    }
    return true;
}

}  // namespace

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
    if (!service || service->kind != Kind::kService) return Fail(ERROR_INVALID_HANDLE);
    if ((infoLevel != SERVICE_CONFIG_DESCRIPTION && infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS) ||
        !info)
        return Fail(ERROR_INVALID_PARAMETER);
    ServiceKey k;
    if (k.Open(KeyPath(service->name), KEY_ALL_ACCESS) != ERROR_SUCCESS)
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (infoLevel == SERVICE_CONFIG_DESCRIPTION) {
        auto* d = static_cast<SERVICE_DESCRIPTIONW*>(info);
        if (d->lpDescription) k.SetString(u"Description", d->lpDescription);
        return TRUE;
    }
    auto* f = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
    // No reboot and no command: nothing here may restart the machine or run a
    // program other than the service's own.
    if (f->lpRebootMsg || f->lpCommand) return Fail(ERROR_NOT_SUPPORTED);
    // Starts from the stored record, because a null action array means that just the reset period
    // changes. A non-null array with a count of 0 clears the actions. Validation is complete
    // before the single write below, so a refused call leaves the registry as it was.
    StoredFailureActions stored;
    if (!ReadFailureActions(k, &stored)) stored = {};
    stored.resetPeriod = f->dwResetPeriod;
    if (f->lpsaActions) {
        if (f->cActions > kMaxFailureActions) return Fail(ERROR_INVALID_PARAMETER);
        stored.actions.clear();
        for (DWORD i = 0; i < f->cActions; ++i) {
            const SC_ACTION& a = f->lpsaActions[i];
            if (a.Type == SC_ACTION_REBOOT || a.Type == SC_ACTION_RUN_COMMAND)
                return Fail(ERROR_NOT_SUPPORTED);
            if (a.Type != SC_ACTION_NONE && a.Type != SC_ACTION_RESTART)
                return Fail(ERROR_INVALID_PARAMETER);
            stored.actions.push_back(a);
        }
    }
    // A reset period of 60 with one restart after 5000 ms becomes the words 60, 1, 1, 5000, which
    // are 16 bytes. ReadFailureActions expects this same layout.
    std::vector<DWORD> words{stored.resetPeriod, DWORD(stored.actions.size())};
    for (const SC_ACTION& a : stored.actions) {
        words.push_back(a.Type);
        words.push_back(a.Delay);
    }
    LSTATUS rc =
        RegSetValueExW(k.get(), u"FailureActions", 0, REG_BINARY,
                       reinterpret_cast<const BYTE*>(words.data()), DWORD(words.size() * 4));
    if (rc != ERROR_SUCCESS) return Fail(DWORD(rc));
    return TRUE;
}

BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, BYTE* buffer, DWORD bufferSize,
                          DWORD* bytesNeeded) {
    if (!service || service->kind != Kind::kService) return Fail(ERROR_INVALID_HANDLE);
    if (infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS || !bytesNeeded)
        return Fail(ERROR_INVALID_PARAMETER);
    ServiceKey k;
    if (k.Open(KeyPath(service->name), KEY_READ) != ERROR_SUCCESS)
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    StoredFailureActions stored;
    if (!ReadFailureActions(k, &stored)) return Fail(ERROR_INVALID_DATA);
    // The needed size is reported before the buffer is looked at, so a first call with a null
    // buffer learns how much to allocate.
    const size_t need =
        sizeof(SERVICE_FAILURE_ACTIONSW) + stored.actions.size() * sizeof(SC_ACTION);
    *bytesNeeded = DWORD(need);
    if (!buffer || bufferSize < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
    auto* f = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer);
    // The actions lie directly behind the header in the caller's buffer, and the header points at
    // them. The result is therefore tied to that buffer's address and can't be moved by copying
    // its bytes.
    auto* actions = reinterpret_cast<SC_ACTION*>(f + 1);
    std::copy(stored.actions.begin(), stored.actions.end(), actions);
    *f =
        SERVICE_FAILURE_ACTIONSW{stored.resetPeriod, nullptr, nullptr, DWORD(stored.actions.size()),
                                 stored.actions.empty() ? nullptr : actions};
    return TRUE;
}

BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD bufferSize,
                         DWORD* bytesNeeded) {
    if (!service || service->kind != Kind::kService) return Fail(ERROR_INVALID_HANDLE);
    if (!bytesNeeded) return Fail(ERROR_INVALID_PARAMETER);
    ServiceKey k;
    if (k.Open(KeyPath(service->name), KEY_READ) != ERROR_SUCCESS)
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    const std::u16string image = k.GetString(u"ImagePath");
    const std::u16string display = k.GetString(u"DisplayName");
    const std::u16string account = k.GetString(u"ObjectName");
    // The stored list without its terminating empty name: names each with its NUL.
    std::u16string depends = k.GetString(u"DependOnService");
    // Reading cut the trailing NULs, so the last name gets its own back: a stored A, NUL, B, NUL,
    // NUL arrives as A, NUL, B and is four characters after this line. The terminator of the list
    // is added when the text is written.
    if (!depends.empty()) depends.push_back(0);
    // Texts after the record: image, group (empty), dependencies (a double-NUL
    // terminated list), account, display name.
    size_t chars = image.size() + 1 + 1 + depends.size() + 1 + (depends.empty() ? 1 : 0) +
                   account.size() + 1 + display.size() + 1;
    size_t need = sizeof(QUERY_SERVICE_CONFIGW) + chars * sizeof(WCHAR);
    *bytesNeeded = DWORD(need);
    if (!config || bufferSize < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // The texts written from here on must match the sum in chars term by term; another text needs
    // its length added there too, or the writes run past the checked size.
    auto* text = reinterpret_cast<WCHAR*>(config + 1);
    // Copies one string with its NUL, moves the write position on and returns where the string
    // starts.
    auto put = [&](const std::u16string& s) {
        WCHAR* at = text;
        std::copy(s.begin(), s.end(), text);
        text += s.size();
        *text++ = 0;
        return at;
    };
    config->dwServiceType = k.GetDword(u"Type", SERVICE_WIN32_OWN_PROCESS);
    config->dwStartType = k.GetDword(u"Start", SERVICE_DEMAND_START);
    config->dwErrorControl = k.GetDword(u"ErrorControl", SERVICE_ERROR_NORMAL);
    config->dwTagId = 0;
    config->lpBinaryPathName = put(image);
    config->lpLoadOrderGroup = put(u"");
    config->lpDependencies = text;
    // The names already carry their NULs, so a single further one ends the list. An empty list
    // gets two, which the count above allows for with its extra character.
    text = std::copy(depends.begin(), depends.end(), text);
    if (depends.empty()) *text++ = 0;
    *text++ = 0;
    config->lpServiceStartName = put(account);
    config->lpDisplayName = put(display);
    return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPath, LPCWSTR loadOrderGroup, DWORD* tagId,
                          LPCWSTR dependencies, LPCWSTR account, LPCWSTR password,
                          LPCWSTR displayName) {
    if (!service || service->kind != Kind::kService) return Fail(ERROR_INVALID_HANDLE);
    // Just the start type and the display name can be changed. A request that touches something
    // else fails as a whole before the key is opened, so nothing is half applied.
    if (serviceType != SERVICE_NO_CHANGE || errorControl != SERVICE_NO_CHANGE || binaryPath ||
        loadOrderGroup || tagId || dependencies || account || password)
        return Fail(ERROR_INVALID_PARAMETER);
    if (startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED)
        return Fail(ERROR_INVALID_PARAMETER);
    ServiceKey k;
    if (k.Open(KeyPath(service->name), KEY_READ | KEY_SET_VALUE) != ERROR_SUCCESS)
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    // SERVICE_NO_CHANGE and a null display name leave their values alone; an empty display name is
    // stored as empty.
    if (startType != SERVICE_NO_CHANGE) k.SetDword(u"Start", startType);
    if (displayName) k.SetString(u"DisplayName", displayName);
    return TRUE;
}

// Not a pure read: through ReadStatus it may record a service whose process has died as stopped.
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    if (!service || service->kind != Kind::kService) return Fail(ERROR_INVALID_HANDLE);
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    if (!ReadStatus(service->name, status)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
    if (!service || service->kind != Kind::kService) return Fail(ERROR_INVALID_HANDLE);
    // Held until the function returns, so the check for STOPPED, the pending record and the spawn
    // count as one step for another starter.
    ServiceLock lock(service->name);
    SERVICE_STATUS st{};
    if (!ReadStatus(service->name, &st)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (st.dwCurrentState != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    ServiceKey k;
    if (k.Open(KeyPath(service->name), KEY_READ) != ERROR_SUCCESS)
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (k.GetDword(u"Start", SERVICE_DEMAND_START) == SERVICE_DISABLED)
        return Fail(ERROR_SERVICE_DISABLED);
    const bool plain = k.GetDword(u"PlainProgram") != 0;
    std::u16string image = k.GetString(u"ImagePath");
    std::vector<std::string> words;
    // The whole image text is tried as a file first. An unquoted path such as C:\Program
    // Files\a.exe then stays one word if it names a file, where splitting at the blank would look
    // for C:\Program. Otherwise the text is split into a program and its arguments.
    std::string whole = platform::ToHostPath(image);
    if (!whole.empty() && std::filesystem::is_regular_file(whole))
        words.push_back(platform::ToUtf8(image));  // a path with blanks, unquoted
    else
        words = platform::SplitCommandLine(image);
    if (words.empty()) return Fail(ERROR_FILE_NOT_FOUND);
    std::string program = words.front();
    // The program may be given as a Windows path; the host path replaces it if that exists, else
    // the word is used as written.
    std::string host = platform::ToHostPath(platform::ToUtf16(program));
    if (!host.empty() && std::filesystem::exists(host)) program = host;
    std::vector<std::string> args(words.begin() + 1, words.end());
    // Starts at 1 because the first argument is the service name by convention. The others are
    // added to the command line behind those of the image path.
    for (DWORD i = 1; argv && i < argc; ++i) args.push_back(platform::ToUtf8(argv[i]));

    DWORD pid = 0;
    // Until the child reports, the starting process stands for it, so the pending
    // state never reads as an abort.
    WriteStatus(service->name,
                SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 30000},
                DWORD(::getpid()));
    // Clears the mark of an earlier stop, or RecordProcessEnd would take a plain program killed by
    // a signal in this run for one that was asked to stop. It follows WriteStatus because that
    // call creates the subkey.
    SetStatusValue(service->name, u"StopRequested", 0);
    DWORD error = SpawnDetached(program, args, platform::ToUtf8(service->name), plain, &pid);
    if (error) {
        WriteStatus(service->name,
                    SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, error, 0, 0, 0},
                    0);
        return Fail(error);
    }
    // Kept apart from ProcessId, which goes back to 0 on a stop, so LastProcessId can still name
    // the process of an ended run.
    SetStatusValue(service->name, u"LastProcessId", pid);
    if (plain) {
        // Nobody reports for it: running is all a plain program can say.
        WriteStatus(service->name,
                    SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP,
                                   0, 0, 0, 0},
                    pid);
        return TRUE;
    }
    ServiceKey status;
    if (status.Open(KeyPath(service->name) + u"\\Status", KEY_ALL_ACCESS) == ERROR_SUCCESS) {
        // The service may have reported by now, with its own id or with 0 after a quick stop. The
        // new id is therefore stored just where the starter's is still in place.
        if (status.GetDword(u"ProcessId") == DWORD(::getpid())) status.SetDword(u"ProcessId", pid);
    }
    return TRUE;
}

// The stop of a plain program is SIGTERM; interrogating it reads the record.
BOOL ControlPlainProgram(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    // Keeps a start or RecordProcessEnd from changing the record between the check of the state
    // and the signal.
    ServiceLock lock(service->name);
    SERVICE_STATUS st{};
    DWORD pid = 0;
    if (!ReadStatus(service->name, &st, &pid)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (status) *status = st;
    if (st.dwCurrentState == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
    if (DWORD refusal = ControlRefusal(control, st.dwControlsAccepted)) return Fail(refusal);
    if (control == SERVICE_CONTROL_STOP) {
        // The record comes before the signal, since the program may be gone an instant after it:
        // whoever then looks finds STOP_PENDING and a stop request and reads a normal end, not an
        // abort. With no controls accepted any more, a second stop is refused.
        SetStatusValue(service->name, u"StopRequested", 1);
        st.dwCurrentState = SERVICE_STOP_PENDING;
        st.dwControlsAccepted = 0;
        WriteStatus(service->name, st, pid);
        // A pid of 0 would send the signal to the caller's own process group.
        if (pid) ::kill(pid_t(pid), SIGTERM);
    }
    if (status) ReadStatus(service->name, status);
    return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    if (!service || service->kind != Kind::kService) return Fail(ERROR_INVALID_HANDLE);
    if (IsPlain(service->name)) return ControlPlainProgram(service, control, status);
    SERVICE_STATUS st{};
    if (!ReadStatus(service->name, &st)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    // Filled in before the checks, so the caller also sees the current state when the control is
    // refused.
    if (status) *status = st;
    if (st.dwCurrentState == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
    if (DWORD refusal = ControlRefusal(control, st.dwControlsAccepted)) return Fail(refusal);
    // Set before the code is sent, because the service may have ended by the time the reply
    // arrives.
    if (control == SERVICE_CONTROL_STOP) SetStatusValue(service->name, u"StopRequested", 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    sockaddr_un addr;
    if (!FillAddress(SocketPath(service->name), &addr) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // While a service starts, its socket may not be bound yet, so a failed connection then
        // means that it can't take controls so far. In other states it means that nobody is
        // listening.
        return Fail(st.dwCurrentState == SERVICE_START_PENDING ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL
                                                               : ERROR_SERVICE_NOT_ACTIVE);
    }
    // The dispatcher replies after the handler has returned, so these 30 seconds have to cover the
    // handler's work as well.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The exchange is four bytes each way in host byte order, since both ends run on the same
    // machine. A reply of 0 says that the handler was called, not that the service has reached the
    // new state.
    std::uint32_t code = control, reply = 0;
    bool ok = ::send(fd, &code, 4, MSG_NOSIGNAL) == 4 && ::recv(fd, &reply, 4, MSG_WAITALL) == 4;
    ::close(fd);
    if (!ok) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    if (reply != 0) return Fail(reply);
    if (status) ReadStatus(service->name, status);
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR name, LPHANDLER_FUNCTION handler) {
    std::lock_guard lock(g_dispatcher.mu);
    // The dispatcher sets its name before it starts the service thread, so a registration from the
    // service main finds it. An empty name means that no dispatcher has run in this process.
    if (!name || !handler || g_dispatcher.name.empty() ||
        platform::CompareNoCase(g_dispatcher.name, name) != 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    // A further registration replaces the handler; the loop picks up the new one with the next
    // control.
    g_dispatcher.handler = handler;
    static StatusHandleImpl impl;
    impl.name = g_dispatcher.name;
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(&impl);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
    if (!handle || !status) return Fail(ERROR_INVALID_HANDLE);
    auto* impl = reinterpret_cast<StatusHandleImpl*>(handle);
    // Updated before the record is written, so a client that reads the new flags in the registry
    // finds the dispatcher already accepting them. A stopped service takes no conditional
    // controls, whatever the caller passed.
    g_dispatcher.accepted =
        status->dwCurrentState == SERVICE_STOPPED ? 0 : status->dwControlsAccepted;
    WriteStatus(impl->name, *status,
                status->dwCurrentState == SERVICE_STOPPED ? 0 : DWORD(::getpid()));
    return TRUE;
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    // The first table entry is the one that is run.
    if (!table || !table->lpServiceName || !table->lpServiceProc)
        return Fail(ERROR_INVALID_PARAMETER);
    // StartServiceW passes the name through the environment. A program started by hand has none
    // and gets the connect error, which lets it tell that it isn't running as a service.
    const char* env = std::getenv(platform::svc::kServiceNameVariable);
    std::u16string name = platform::ToUtf16(env ? env : "");
    if (name.empty() || platform::CompareNoCase(name, table->lpServiceName) != 0)
        return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // The programs the service starts are not services themselves.
    ::unsetenv(platform::svc::kServiceNameVariable);

    std::string path = SocketPath(name);
    sockaddr_un addr;
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || !FillAddress(path, &addr)) {
        if (listener >= 0) ::close(listener);
        return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    ::unlink(path.c_str());
    // The socket file is created with the permissions the umask leaves, here the owner's alone.
    // The umask belongs to the whole process, so it is put back right after the bind and before
    // the service thread exists.
    mode_t old = ::umask(0077);
    int rc = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(listener, 64) != 0) {
        ::close(listener);
        return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    int wake = ::eventfd(0, EFD_CLOEXEC);
    {
        // Has to happen before the thread starts, because the service main registers its handler
        // against this name.
        std::lock_guard lock(g_dispatcher.mu);
        g_dispatcher.name = name;
        g_dispatcher.wake = wake;
    }

    // A writable copy, since the service main takes a non-const argument. The thread refers to it
    // and to the other locals, so it must be joined before this function leaves.
    std::u16string argv0(table->lpServiceName);
    LPSERVICE_MAIN_FUNCTIONW main = table->lpServiceProc;
    std::jthread service([&] {
        LPWSTR args[2] = {argv0.data(), nullptr};
        main(1, args);
        // An eventfd takes writes of exactly eight bytes. This one makes the wake descriptor
        // readable and so ends the loop.
        std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    });

    // Clients are read without blocking, each with a deadline: one that connects and
    // sends half a code holds only its own slot, never the loop.
    struct Waiting {
        int fd;
        std::uint32_t code;
        // Bytes of the code received so far, 0 to 4; it is also the offset at which the next piece
        // goes in.
        std::size_t got;
        std::chrono::steady_clock::time_point deadline;
    };
    std::vector<Waiting> waiting;
    // Sends the reply without blocking and closes the descriptor, so a client that has been
    // answered must not be kept in the waiting list.
    auto answer = [](int fd, std::uint32_t reply) {
        ::send(fd, &reply, 4, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    };
    for (;;) {
        // Slot 0 is the listener, slot 1 the wake descriptor, and waiting[i] sits at i + 2. The
        // list is not changed between the poll and the loop that uses this offset; a new client
        // joins after it.
        std::vector<pollfd> fds{{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        auto now = std::chrono::steady_clock::now();
        // Without waiting clients there is no deadline, and -1 lets poll sleep until something
        // happens.
        int timeout = -1;
        for (const Waiting& w : waiting) {
            fds.push_back({w.fd, POLLIN, 0});
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now);
            // The cast rounds down, so one millisecond is added: with 0.4 ms left poll waits 1 ms,
            // where 0 would make the loop spin until the deadline. A deadline already past also
            // gives 1.
            int ms = int(std::max<long long>(0, left.count()) + 1);
            if (timeout < 0 || ms < timeout) timeout = ms;
        }
        if (::poll(fds.data(), nfds_t(fds.size()), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        // Read again because poll may have slept up to a deadline, which the earlier time would
        // not show as reached.
        now = std::chrono::steady_clock::now();
        std::vector<Waiting> still;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            Waiting w = waiting[i];
            if (fds[i + 2].revents) {
                ssize_t n =
                    ::recv(w.fd, reinterpret_cast<char*>(&w.code) + w.got, 4 - w.got, MSG_DONTWAIT);
                if (n > 0) w.got += std::size_t(n);
                // Zero bytes mean that the client closed before its code was complete. EAGAIN and
                // EINTR are no failure, and the client stays until its deadline.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(w.fd);
                    continue;
                }
            }
            // Tested before the deadline, so a code that is complete in this round is still
            // carried out even if its time has just run out.
            if (w.got == 4) {
                std::uint32_t reply = ControlRefusal(w.code, g_dispatcher.accepted);
                if (reply == 0) {
                    LPHANDLER_FUNCTION handler;
                    {
                        // The handler is copied under the mutex and called without it, since a
                        // handler that registers again would lock the same mutex and hang. It runs
                        // on the loop's own thread, so the other clients wait until it returns.
                        std::lock_guard lock(g_dispatcher.mu);
                        handler = g_dispatcher.handler;
                    }
                    if (handler)
                        handler(w.code);
                    else
                        reply = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
                }
                answer(w.fd, reply);
            } else if (now >= w.deadline) {
                answer(w.fd, ERROR_SERVICE_REQUEST_TIMEOUT);
            } else {
                still.push_back(w);
            }
        }
        waiting = std::move(still);
        if (!(fds[0].revents & POLLIN)) continue;
        // Takes one client per round; if more are queued, the next poll returns at once. The
        // client is non-blocking, so a partial code can't hold up the loop.
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            // Out of descriptors: wait a little rather than spin on the pending client.
            if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 50);
            continue;
        }
        // Only the service's own user may control it.
        ucred cred{};
        // The kernel supplies these credentials from the time of the connect; the client does not
        // send them.
        socklen_t len = sizeof cred;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            cred.uid != ::getuid()) {
            answer(client, ERROR_ACCESS_DENIED);
        } else if (waiting.size() >= kMaxWaitingClients) {
            answer(client, ERROR_SERVICE_REQUEST_TIMEOUT);
        } else {
            waiting.push_back({client, 0, 0, now + std::chrono::milliseconds(kClientDeadlineMs)});
        }
    }
    // Clients whose code was not complete when the service ended are closed without an answer,
    // which ControlService reports as a timeout.
    for (const Waiting& w : waiting) ::close(w.fd);
    // The join comes before wake is closed, because the thread's last act is to write to it. If
    // the loop ended through a poll error, this waits for the service main to return.
    service.join();
    ::close(listener);
    ::unlink(path.c_str());
    {
        std::lock_guard lock(g_dispatcher.mu);
        g_dispatcher.handler = nullptr;
        g_dispatcher.wake = -1;
    }
    ::close(wake);
    return TRUE;
}

namespace platform::svc {
DWORD ServiceProcessId(LPCWSTR name) {
    SERVICE_STATUS st{};
    DWORD pid = 0;
    if (!name || !ReadStatus(name, &st, &pid)) return 0;
    // 0 for a service that is stopped or unknown. Early in a start this can be the id of the
    // starting process, which stands in until the new one is recorded.
    return pid;
}

BOOL SetSupervision(SC_HANDLE service, const Supervision& supervision) {
    if (!service || service->kind != Kind::kService) return Fail(ERROR_INVALID_HANDLE);
    ServiceKey k;
    if (k.Open(KeyPath(service->name), KEY_ALL_ACCESS) != ERROR_SUCCESS)
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    // Controls look this flag up when they arrive, not when the service starts. Switching it on a
    // running service therefore changes how that service is stopped: a signal in place of a code
    // over the socket.
    k.SetDword(u"PlainProgram", supervision.plainProgram ? 1 : 0);
    k.SetDword(u"StopTimeout", supervision.stopTimeoutMs);
    k.SetString(u"ReadyCheck", supervision.readyCheck);
    return TRUE;
}

bool GetSupervision(LPCWSTR name, Supervision* out) {
    ServiceKey k;
    // On failure the output is left as it was. A service for which no supervision was stored reads
    // as not plain, with the default stop timeout and an empty ready check.
    if (!name || !ValidServiceName(name) || k.Open(KeyPath(name), KEY_READ) != ERROR_SUCCESS)
        return false;
    out->plainProgram = k.GetDword(u"PlainProgram") != 0;
    out->stopTimeoutMs = k.GetDword(u"StopTimeout", kDefaultStopTimeoutMs);
    out->readyCheck = k.GetString(u"ReadyCheck");
    return true;
}

std::vector<std::u16string> ServiceNames() {
    std::vector<std::u16string> names;
    ServiceKey services;
    std::u16string root(kServicesKey);
    root.pop_back();  // the trailing separator
    if (services.Open(root, KEY_READ) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        WCHAR buf[260];
        DWORD n = 260;
        LSTATUS rc = RegEnumKeyExW(services.get(), i, buf, &n, nullptr, nullptr, nullptr, nullptr);
        // Goes on with the next index; stopping here would lose the services after the long name.
        // The buffer holds 259 characters and a NUL, more than the 256 a service name may have.
        if (rc == ERROR_MORE_DATA) continue;  // longer than any service name
        if (rc != ERROR_SUCCESS) break;
        std::u16string name(buf, n);
        ServiceKey svc;
        // A key without an image path, such as one that just groups other settings, can't be
        // started and is left out.
        if (svc.Open(KeyPath(name), KEY_READ) == ERROR_SUCCESS &&
            !svc.GetString(u"ImagePath").empty())
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
        return platform::CompareNoCase(a, b) < 0;
    });
    return names;
}

DWORD LastProcessId(LPCWSTR name) {
    ServiceKey st;
    if (!name || !ValidServiceName(name) ||
        st.Open(KeyPath(name) + u"\\Status", KEY_READ) != ERROR_SUCCESS)
        return 0;
    // Still set after the service has stopped; 0 if no start has ever created a process.
    return st.GetDword(u"LastProcessId");
}

// Stays true after the stop is over, until the next StartServiceW clears it. A supervisor can thus
// tell a requested end from a crash.
bool StopRequested(LPCWSTR name) {
    ServiceKey st;
    return name && ValidServiceName(name) &&
           st.Open(KeyPath(name) + u"\\Status", KEY_READ) == ERROR_SUCCESS &&
           st.GetDword(u"StopRequested") != 0;
}

void RecordProcessEnd(LPCWSTR name, DWORD pid, int waitStatus) {
    if (!name || !ValidServiceName(name) || !pid) return;
    const std::u16string n(name);
    // Waits out a start in progress, so the process id compared below is settled and a new run's
    // record is not overwritten with the end of the old one.
    ServiceLock lock(n);
    ServiceKey status;
    if (status.Open(KeyPath(n) + u"\\Status", KEY_READ) != ERROR_SUCCESS) return;
    // Zero passes as well: ReadStatus may have noticed the dead process first and cleared the id,
    // and the wait status then replaces its guess.
    const DWORD recorded = status.GetDword(u"ProcessId");
    if (recorded != 0 && recorded != pid) return;  // another process runs it by now
    const DWORD state = status.GetDword(u"CurrentState", SERVICE_STOPPED);
    const DWORD reported = status.GetDword(u"Win32ExitCode");
    const bool stopRequested = status.GetDword(u"StopRequested") != 0;
    const bool plain = IsPlain(n);
    // A dispatcher's own report of its stop stands.
    if (!plain && state == SERVICE_STOPPED && reported != ERROR_PROCESS_ABORTED) return;
    // Abort is the starting assumption. It stands for a dispatcher service that ended without
    // reporting a stop, and for a plain program killed by a signal nobody asked for.
    SERVICE_STATUS st{
        SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0};
    if (WIFEXITED(waitStatus) && plain) {
        // A plain program's exit code is its report: 0 is a normal end, while 3 is stored as
        // ERROR_SERVICE_SPECIFIC_ERROR with 3 as the specific code. This holds after a stop
        // request too, so a program that answers SIGTERM with exit code 1 is recorded as failed.
        const DWORD code = DWORD(WEXITSTATUS(waitStatus));
        st.dwWin32ExitCode = code ? ERROR_SERVICE_SPECIFIC_ERROR : 0;
        st.dwServiceSpecificExitCode = code;
    } else if (WIFSIGNALED(waitStatus) && plain && stopRequested) {
        st.dwWin32ExitCode = 0;  // ended by its stop
    }
    WriteStatus(n, st, 0);
}
}  // namespace platform::svc
