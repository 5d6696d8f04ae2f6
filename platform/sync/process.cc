// Child processes: posix_spawn (no shell), a pidfd per child, and one reaper
// thread that waits on all pidfds with epoll, collects each child's status the
// moment it ends (so no zombie stays) and signals its process object.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/paths.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "sync_internal.h"

// Runs host programs behind Win32 process handles. CreateProcessW splits the command line, maps
// the paths and environment, and passes them to SpawnProcessImpl, which starts the child and wraps
// it in a ProcessObject. That object must be registered with Reaper before a handle is given out,
// because the reaper thread is what marks it ended and wakes its waiters. OpenProcess joins the
// same path with a process that already runs. The handle functions at the end look the object up
// again to read its id or exit code, or to kill it.
extern char** environ;

namespace platform::sync {
namespace {

// Returns -1 with errno set on failure; the callers read errno straight afterwards.
int PidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Two locks split the state: mu_ covers what Terminate and Reap share, the wait lock covers what
// waiters and ExitCode read. Reap takes them one after the other, never nested.
class ProcessObject final : public KernelObject, public Waitable {
public:
    ProcessObject(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~ProcessObject() override {
        // Reap sets pidfd_ to -1 once it has closed it, so this closes only the descriptor of an
        // object that was never reaped, such as one Reaper::Watch refused.
        if (pidfd_ >= 0) ::close(pidfd_);
    }
    Waitable* AsWaitable() noexcept override { return this; }
    const char* Kind() const noexcept override { return "process"; }
    bool Peek(DWORD, const std::uint32_t*) override { return ended_; }
    // Taking consumes nothing: once ended, the object stays signalled for every waiter, and so
    // Undo has nothing to restore.
    Take TryTake(DWORD, std::uint32_t*) override { return ended_ ? Take::kYes : Take::kNo; }
    void Undo(DWORD) override {}

    DWORD Pid() const { return static_cast<DWORD>(pid_); }
    DWORD ExitCode() {
        WaitLockGuard g;
        return ended_ ? exitCode_ : STILL_ACTIVE;
    }
    // Only sends the kill. The object becomes signalled later, when the reaper thread has
    // collected the status, so a caller that needs the process gone must wait on the handle.
    bool Terminate(UINT code) {
        std::lock_guard<std::mutex> lk(mu_);
        if (pidfd_ < 0) return true;  // already reaped: nothing left to kill
        // Recorded before the signal goes out, under the mutex Reap takes before it picks the exit
        // code, so the reaper cannot see the death without the code that belongs to it.
        terminateCode_ = code;
        terminated_ = true;
        // ESRCH means the process ended before the signal arrived, which counts as success.
        if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
            terminated_ = false;
            SetLastErrorFromErrno(errno);
            return false;
        }
        return true;
    }
    // Reaper thread: the pidfd became readable.
    void Reap(int epfd) {
        siginfo_t info{};
        int rc;
        do {
            // Runs without mu_, since a blocked wait must not hold up Terminate; reading pidfd_ is
            // still sound because only this thread changes it after construction.
            rc =
                ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED);
        } while (rc != 0 && errno == EINTR);
        DWORD code;
        {
            std::lock_guard<std::mutex> lk(mu_);
            // The wait fails for a process that is not our child, as one opened by id may be; its
            // real status cannot be had and 1 stands in. Otherwise exit(3) gives 3, a death by
            // signal 11 gives 128 + 11 = 139, and a kill through Terminate(7) gives 7.
            if (rc != 0)
                code = 1;
            else if (info.si_code == CLD_EXITED)
                code = static_cast<DWORD>(info.si_status);
            else
                code = terminated_ ? terminateCode_ : DWORD(128 + info.si_status);
            ::epoll_ctl(epfd, EPOLL_CTL_DEL, pidfd_, nullptr);
            ::close(pidfd_);
            // Closed and cleared under mu_, so Terminate can never signal through a descriptor
            // number that has since been reused.
            pidfd_ = -1;
        }
        WaitLockGuard g;
        // The code is stored and ended_ set under one hold of the wait lock, so whoever sees the
        // process ended also sees its final code.
        exitCode_ = code;
        ended_ = true;
        WakeWaiters();
    }

private:
    const pid_t pid_;
    std::mutex mu_;  // guards pidfd_ and the termination fields
    int pidfd_;
    bool terminated_ = false;
    UINT terminateCode_ = 0;
    bool ended_ = false;  // wait lock
    DWORD exitCode_ = STILL_ACTIVE;
};

// Holds one reference to each watched object from Watch until it is reaped, so the object outlives
// its handles if the caller closes them while the process still runs.
class Reaper {
public:
    static Reaper& Get() {
        static Reaper* r = new Reaper;  // lives as long as the process
        return *r;
    }
    bool Watch(ProcessObject* p, int pidfd) {
        // The reference and the set entry must both exist before epoll_ctl: a process that has
        // already ended can be reaped, forgotten and released by the loop before that call returns
        // here.
        p->AddRef();  // released once reaped
        {
            std::lock_guard<std::mutex> lk(mu_);
            watched_.insert(p);
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = p;
        if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, pidfd, &ev) != 0) {
            Forget(p);
            p->Release();
            return false;
        }
        return true;
    }

private:
    Reaper() {
        // The epoll descriptor must exist before the thread starts, as Loop waits on it at once.
        epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
        std::jthread([this] { Loop(); }).detach();
    }
    void Loop() {
        SetCurrentThreadName("tvg-reaper");
        epoll_event evs[16];
        for (;;) {
            // An interrupted wait returns -1; the inner loop then does nothing and the wait starts
            // again.
            int n = ::epoll_wait(epfd_, evs, 16, -1);
            for (int i = 0; i < n; ++i) {
                auto* p = static_cast<ProcessObject*>(evs[i].data.ptr);
                p->Reap(epfd_);
                // Forget comes before Release, which may destroy the object. Reap has already
                // taken the pidfd out of epoll, so this pointer is not reported again.
                Forget(p);
                p->Release();
            }
        }
    }
    void Forget(ProcessObject* p) {
        std::lock_guard<std::mutex> lk(mu_);
        watched_.erase(p);
    }
    int epfd_ = -1;
    std::mutex mu_;
    // The children being watched, also held here: a pointer kept only in the kernel's
    // epoll data would look lost to a leak checker while a child outlives its parent.
    std::set<ProcessObject*> watched_;
};

// The regular-file test matters because directories usually carry the execute bit too.
bool IsExecutable(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// A name with a slash is returned unchecked, leaving posix_spawn to report a missing file. An
// empty result means that no search directory has the program.
std::string FindProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The bound is inclusive so that an empty last entry counts: "/a:" yields "/a" and then, with
    // start at 3, ".". An empty entry means the current directory.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = end > start ? dirs.substr(start, end - start) : std::string(1, '.');
        std::string cand = std::string(dir).append("/").append(program);
        if (IsExecutable(cand)) return cand;
        start = end + 1;
    }
    return std::string();
}

}  // namespace

// On success the returned handle, and the one in `second` if asked for, refer to the same process
// object. On failure the result is null, the last error is set, and no child is left running.
HANDLE SpawnProcessImpl(const std::string& program, const std::vector<std::string>& args,
                        DWORD* pid, const SpawnOptions& options, HANDLE* second) {
    std::string path = FindProgram(program);
    if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::vector<std::string> argvStore;
    argvStore.push_back(program);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers go into the strings of argvStore, which must not grow or change from here
    // until the spawn; envStore and envp follow the same rule.
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    if (!options.replaceEnvironment)
        for (char** e = environ; e && *e; ++e) {
            std::string kv = *e;
            std::string key = kv.substr(0, kv.find('='));
            bool overridden = false;
            // An inherited variable is dropped when the options name it, so the child sees one
            // value: with PATH in the options, the parent's PATH is skipped and the new one
            // appended below. Names compare case-sensitively.
            for (auto& [k, v] : options.environment) overridden = overridden || k == key;
            if (!overridden) envStore.push_back(kv);
        }
    for (auto& [k, v] : options.environment) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child keeps only descriptors 0 to 2, so no file or socket of ours stays open in it.
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    if (!options.workingDirectory.empty())
        ::posix_spawn_file_actions_addchdir_np(&fa, options.workingDirectory.c_str());
    ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    // Blocked and ignored signals survive an exec, so the child is given an empty mask and default
    // handling whatever the calling thread had set.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t child = 0;
    // posix_spawn returns the error number itself rather than setting errno. A working directory
    // that cannot be entered is reported here as well.
    int rc = ::posix_spawn(&child, path.c_str(), &fa, &attr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&fa);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        SetLastError(rc == ENOENT || rc == ENOEXEC || rc == EACCES ? ERROR_FILE_NOT_FOUND
                                                                   : Win32ErrorFromErrno(rc));
        return nullptr;
    }
    // The child cannot be reaped by anyone else before this, so the pid is still ours.
    int pidfd = PidfdOpen(child);
    if (pidfd < 0) {
        // Saved first, because kill and waitpid can overwrite errno. Without the reaper nobody
        // else would collect this child, so it is killed and waited for here.
        int err = errno;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        SetLastErrorFromErrno(err);
        return nullptr;
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    auto* p = new ProcessObject(child, pidfd);
    if (!Reaper::Get().Watch(p, pidfd)) {
        int err = errno;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        p->Release();
        SetLastErrorFromErrno(err);
        return nullptr;
    }
    if (pid) *pid = static_cast<DWORD>(child);
    if (second) {
        // Each handle needs its own reference, so that closing one leaves the other valid.
        p->AddRef();
        *second = MakeHandle(p);
    }
    SetLastError(ERROR_SUCCESS);
    return MakeHandle(p);
}

HANDLE OpenProcessImpl(DWORD pid) {
    // The pidfd pins this very process: once it ends, the handle says so and a
    // later process that gets the same number is never reached through it.
    int pidfd = PidfdOpen(static_cast<pid_t>(pid));
    if (pidfd < 0) {
        // A process id that does not exist is reported as an invalid parameter, as OpenProcess
        // does on Windows.
        SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno));
        return nullptr;
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    auto* p = new ProcessObject(static_cast<pid_t>(pid), pidfd);
    if (!Reaper::Get().Watch(p, pidfd)) {
        int err = errno;
        // Unlike a failed spawn, this leaves the process alone, since it was not started here.
        p->Release();
        SetLastErrorFromErrno(err);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return MakeHandle(p);
}

DWORD ProcessIdOf(HANDLE h) {
    ObjectRef<ProcessObject> p(ReferenceHandleAs<ProcessObject>(h));
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return p->Pid();
}

BOOL ExitCodeOf(HANDLE h, DWORD* code) {
    ObjectRef<ProcessObject> p(ReferenceHandleAs<ProcessObject>(h));
    if (!p || !code) {
        SetLastError(p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *code = p->ExitCode();
    return TRUE;
}

BOOL TerminateOf(HANDLE h, UINT code) {
    ObjectRef<ProcessObject> p(ReferenceHandleAs<ProcessObject>(h));
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return p->Terminate(code) ? TRUE : FALSE;
}

}  // namespace platform::sync

namespace platform {

HANDLE SpawnProcess(const std::string& program, const std::vector<std::string>& args, DWORD* pid,
                    const SpawnOptions& options) {
    return sync::SpawnProcessImpl(program, args, pid, options, nullptr);
}

// The first word follows simpler rules than the rest, as in the Microsoft C runtime. A blank line
// gives an empty list, which callers must check before taking the first word.
std::vector<std::string> SplitCommandLine(std::u16string_view cl) {
    std::vector<std::u16string> words;
    std::size_t i = 0, n = cl.size();
    auto isSpace = [](char16_t c) { return c == u' ' || c == u'\t'; };
    // The program name: up to the closing quote, or to white space; no escapes.
    while (i < n && isSpace(cl[i])) ++i;
    if (i < n) {
        std::u16string w;
        if (cl[i] == u'"') {
            ++i;
            while (i < n && cl[i] != u'"') w.push_back(cl[i++]);
            // Skips the closing quote; without one the name runs to the end of the line. Text
            // right after the quote starts the next word.
            if (i < n) ++i;
        } else {
            while (i < n && !isSpace(cl[i])) w.push_back(cl[i++]);
        }
        words.push_back(w);
    }
    for (;;) {
        while (i < n && isSpace(cl[i])) ++i;
        if (i >= n) break;
        std::u16string w;
        bool quoted = false;
        // White space ends a word only outside quotes. A lone "" still yields a word, so empty
        // arguments survive.
        while (i < n && (quoted || !isSpace(cl[i]))) {
            if (cl[i] == u'\\') {
                std::size_t b = 0;
                while (i < n && cl[i] == u'\\') {
                    ++b;
                    ++i;
                }
                if (i < n && cl[i] == u'"') {
                    // Backslashes are special only before a quote. Three and a quote give one
                    // backslash and a literal quote; two and a quote give one backslash, and the
                    // quote is left for the next pass to open or close quoting. Elsewhere, as in
                    // C:\dir, each stands for itself.
                    w.append(b / 2, u'\\');
                    if (b % 2) {
                        w.push_back(u'"');
                        ++i;
                    }
                } else {
                    w.append(b, u'\\');
                }
            } else if (cl[i] == u'"') {
                if (quoted && i + 1 < n && cl[i + 1] == u'"') {
                    w.push_back(u'"');  // "" inside quotes is a literal quote
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                w.push_back(cl[i++]);
            }
        }
        words.push_back(w);
    }
    std::vector<std::string> out;
    for (auto& w : words) out.push_back(ToUtf8(w));
    return out;
}

}  // namespace platform

namespace {
// Platform paths ("C:\dir\x.exe", "\\srv\share\x") map below the machine root like every
// other file name; anything else is taken as a host path.
std::string MapProgramPath(std::string p) {
    // The cast keeps isalpha defined for bytes above 127, which UTF-8 names can contain.
    bool drive = p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
    bool unc = p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
    if (drive || unc) {
        p = platform::ToHostPath(platform::ToUtf16(p));
    } else {
        for (auto& c : p)
            if (c == '\\') c = '/';
    }
    auto exists = [](const std::string& f) { return ::access(f.c_str(), F_OK) == 0; };
    // The suffix is dropped only when the name as given does not exist and the shorter one does:
    // "bin/tool.exe" becomes "bin/tool" if only that is there. A bare "tool.exe" is left as it is,
    // since it is still to be searched for in PATH.
    if (p.size() > 4 &&
        platform::CompareNoCase(std::string_view(p).substr(p.size() - 4), ".exe") == 0 &&
        !exists(p) && p.find('/') != std::string::npos && exists(p.substr(0, p.size() - 4)))
        p.resize(p.size() - 4);
    return p;
}
}  // namespace

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL, DWORD flags, LPVOID environment,
                    LPCWSTR currentDirectory, LPSTARTUPINFOW, LPPROCESS_INFORMATION info) {
    using namespace platform;
    if (!info || (!applicationName && !commandLine)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> words =
        commandLine ? SplitCommandLine(commandLine) : std::vector<std::string>();
    std::string program;
    std::vector<std::string> args;
    if (applicationName) {
        program = ToUtf8(applicationName);
        // The command line's first word is the program's own name by convention, so it is dropped;
        // SpawnProcessImpl puts the program in front as argv[0].
        if (!words.empty()) args.assign(words.begin() + 1, words.end());
    } else {
        if (words.empty()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        // The first word alone is the program, so a path with spaces must be quoted.
        program = words[0];
        args.assign(words.begin() + 1, words.end());
    }
    program = MapProgramPath(program);
    SpawnOptions opt;
    if (currentDirectory) opt.workingDirectory = MapProgramPath(ToUtf8(currentDirectory));
    if (environment) {
        opt.replaceEnvironment = true;
        auto add = [&](const std::string& kv) {
            // Searching from index 1 splits "=C:=C:\dir" into "=C:" and "C:\dir". Entries with no
            // later '=' are left out.
            std::size_t eq = kv.find('=', 1);  // "=C:=..." style entries start with '='
            if (eq != std::string::npos)
                opt.environment.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        };
        if (flags & CREATE_UNICODE_ENVIRONMENT) {
            // The block is a run of terminated strings closed by an empty one, so each step skips
            // a string and its terminator.
            for (auto* p = static_cast<const WCHAR*>(environment); *p; p += WideLength(p) + 1)
                add(ToUtf8(p));
        } else {
            for (auto* p = static_cast<const char*>(environment); *p; p += std::strlen(p) + 1)
                add(p);
        }
    }
    DWORD pid = 0;
    HANDLE second = nullptr;
    HANDLE h = sync::SpawnProcessImpl(program, args, &pid, opt, &second);
    if (!h) return FALSE;
    info->hProcess = h;
    // There is no separate thread object: this is a second handle to the process, which callers
    // can wait on and close on its own.
    info->hThread = second;
    info->dwProcessId = pid;
    info->dwThreadId = pid;
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE h, DWORD* exitCode) {
    return platform::sync::ExitCodeOf(h, exitCode);
}

BOOL TerminateProcess(HANDLE h, UINT exitCode) {
    // The current-process handle is dealt with before any lookup. _exit ends at once, without
    // running exit handlers or static destructors.
    if (h == GetCurrentProcess()) ::_exit(static_cast<int>(exitCode));
    return platform::sync::TerminateOf(h, exitCode);
}

DWORD GetProcessId(HANDLE h) {
    if (h == GetCurrentProcess()) return GetCurrentProcessId();
    return platform::sync::ProcessIdOf(h);
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

HANDLE OpenProcess(DWORD, BOOL, DWORD pid) {
    if (pid == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return platform::sync::OpenProcessImpl(pid);
}
