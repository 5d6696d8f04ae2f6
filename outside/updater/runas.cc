// Local accounts and the download program run in one.
#include "runas.h"

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

extern char** environ;

namespace updater {
namespace {

bool SameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool ThisComputer(const std::string& domain) {
    if (domain.empty() || domain == ".") return true;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return false;
    std::string h(host);
    return SameNoCase(domain, h) || SameNoCase(domain, h.substr(0, h.find('.')));
}

// Equal in time independent of where the texts differ.
bool SameSecret(const char* a, const char* b) {
    std::size_t na = std::strlen(a), nb = std::strlen(b);
    unsigned char diff = na == nb ? 0 : 1;
    for (std::size_t i = 0; i < na && i < nb; ++i) diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

void Scrub(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
}

}  // namespace

bool CheckLocalPassword(const std::string& user, const std::string& password,
                        const std::string& shadowFile) {
    std::FILE* f = std::fopen(shadowFile.c_str(), "re");
    if (!f) return false;
    std::string hash;
    struct spwd entry {};
    struct spwd* found = nullptr;
    char buf[4096];
    while (fgetspent_r(f, &entry, buf, sizeof buf, &found) == 0 && found) {
        if (user == found->sp_namp) {
            hash = found->sp_pwdp ? found->sp_pwdp : "";
            break;
        }
    }
    std::memset(buf, 0, sizeof buf);
    std::fclose(f);
    // "!..." and "*" are locked accounts, "" one without a password: none may be named.
    if (hash.empty() || hash[0] == '!' || hash[0] == '*') return false;
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
    bool ok = out && out[0] != '*' && SameSecret(out, hash.c_str());
    std::memset(data.get(), 0, sizeof(crypt_data));
    Scrub(hash);
    return ok;
}

bool ResolveAccount(unsigned type, const std::string& login, const std::string& domain,
                    const std::string& password, const std::string& shadowFile, Account* out,
                    std::string* why) {
    *out = Account{};
    if (type == 0) return true;
    if (login.empty()) {
        *why = "не задана учетная запись";
        return false;
    }
    if (!ThisComputer(domain)) {
        *why = "учетная запись " + domain + "\\" + login + " не является локальной";
        return false;
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(login.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
        *why = "нет пользователя " + login;
        return false;
    }
    if (geteuid() != 0 && found->pw_uid != geteuid()) {
        *why = "службе не хватает прав для запуска обновления от имени " + login;
        return false;
    }
    if (!CheckLocalPassword(login, password, shadowFile)) {
        *why = "неверный пароль учетной записи " + login;
        return false;
    }
    out->system = false;
    out->uid = found->pw_uid;
    out->gid = found->pw_gid;
    out->name = found->pw_name;
    out->home = found->pw_dir ? found->pw_dir : "/";
    int n = 64;
    out->groups.resize(std::size_t(n));
    if (getgrouplist(found->pw_name, found->pw_gid, out->groups.data(), &n) < 0) {
        out->groups.resize(std::size_t(n));
        getgrouplist(found->pw_name, found->pw_gid, out->groups.data(), &n);
    }
    out->groups.resize(std::size_t(n > 0 ? n : 0));
    return true;
}

RunResult RunAs(const Account& account, const std::string& program,
                const std::vector<std::string>& args, const std::string& input, int maxSeconds,
                int passFd, const std::atomic<bool>* cancel) {
    RunResult r;
    // Both above the numbers the child gives them, so that no dup2 there overwrites one.
    const int opened = ::open(program.c_str(), O_PATH | O_CLOEXEC);
    if (opened < 0) return r;
    const int image = ::fcntl(opened, F_DUPFD_CLOEXEC, 10);
    ::close(opened);
    if (image < 0) return r;
    const int pass = passFd >= 0 ? ::fcntl(passFd, F_DUPFD_CLOEXEC, 10) : -1;
    if (passFd >= 0 && pass < 0) {
        ::close(image);
        return r;
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        ::close(image);
        if (pass >= 0) ::close(pass);
        return r;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(image);
        if (pass >= 0) ::close(pass);
        ::close(in[0]);
        ::close(in[1]);
        return r;
    }
    // Everything the child needs is made before the fork: after it, in a process with
    // threads, only calls that take no lock may run.
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e) {
        std::string v(*e);
        if (!account.system &&
            (v.rfind("HOME=", 0) == 0 || v.rfind("USER=", 0) == 0 || v.rfind("LOGNAME=", 0) == 0))
            continue;
        envStore.push_back(v);
    }
    if (!account.system) {
        envStore.push_back("HOME=" + account.home);
        envStore.push_back("USER=" + account.name);
        envStore.push_back("LOGNAME=" + account.name);
    }
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (!account.system) {
            if (setgroups(account.groups.size(), account.groups.data()) != 0 ||
                setgid(account.gid) != 0 || setuid(account.uid) != 0)
                _exit(126);
            // Never back: a process that could regain root is no switch at all.
            if (setuid(0) == 0 && account.uid != 0) _exit(126);
        }
        if (chdir("/") != 0) _exit(126);
        // Nothing of the service's own (its sockets, databases, key files) reaches the
        // program, which may run as another user, but the folder handed to it.
        if (pass >= 0 && ::dup2(pass, 3) != 3) _exit(126);
        // The program's descriptor keeps its close-on-exec flag: the kernel has the
        // image by then (a script would need it open, this program is none).
        const int self = pass >= 0 ? 4 : 3;
        if (::dup2(image, self) != self || ::fcntl(self, F_SETFD, FD_CLOEXEC) != 0) _exit(126);
        if (close_range(unsigned(self + 1), ~0u, 0) != 0) _exit(126);
        execveat(self, "", argv.data(), envp.data(), AT_EMPTY_PATH);
        _exit(127);
    }
    ::close(image);
    if (pass >= 0) ::close(pass);
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return r;
    }
    r.started = true;
    // The input is a few lines: it fits the pipe and is written at once. A child that
    // ended before reading it must not end this process with SIGPIPE.
    if (!input.empty()) {
        sigset_t pipeSet, old;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
        ::fcntl(in[1], F_SETFL, O_NONBLOCK);
        ssize_t w = ::write(in[1], input.data(), input.size());
        (void)w;
        timespec zero{};
        while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ::close(in[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    char buf[1024];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            r.timedOut = true;
            break;
        }
        if (cancel && cancel->load()) {
            r.cancelled = true;
            break;
        }
        pollfd fds[1] = {{out[0], POLLIN, 0}};
        int n = ::poll(fds, 1, int(std::min<long long>(left, 1000)));
        if (n < 0 && errno != EINTR) break;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = ::read(out[0], buf, sizeof buf);
            if (got > 0) {
                if (r.output.size() < 4096)
                    r.output.append(
                        buf, std::min<std::size_t>(std::size_t(got), 4096 - r.output.size()));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                break;
            }
        }
    }
    ::close(out[0]);
    const bool killed = r.timedOut || r.cancelled;
    if (killed) ::kill(pid, SIGKILL);
    int status = 0;
    // The child has closed its output: it ends now (or was killed); bounded anyway.
    for (int i = 0; i < 500; ++i) {
        pid_t w = ::waitpid(pid, &status, i == 0 && killed ? 0 : WNOHANG);
        if (w == pid) {
            r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return r;
        }
        if (w < 0 && errno != EINTR) return r;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    r.timedOut = true;
    return r;
}

}  // namespace updater
