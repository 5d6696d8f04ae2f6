// rspamd for tests and benchmarks: started through the product's launcher
// (rspamd/tvg-rspamd.sh) on a free loopback port with a private work folder, waited
// for until it answers /ping, and stopped with SIGTERM (SIGKILL to its process group
// only if it does not end). It is told to end with the thread that started it, so a
// crashed test leaves no daemon behind: start it from a thread that lives as long as
// it is needed (the main thread).
//
//   tvg_rspamd::Daemon d;
//   ASSERT_TRUE(d.Start(confFolder, testRoot + "/rspamd")) << d.Log();
//   ... "rspamd=" + d.Address() in the filter setting ...
//
// Thread-safety: one thread drives a Daemon.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tvg_rspamd {

// A loopback port nothing listens on at the moment of asking.
inline int FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// One plain HTTP/1.0 request to 127.0.0.1:port; the whole answer (status line,
// headers, body) or empty when the daemon cannot be reached in time.
inline std::string Request(int port, const std::string& request, int timeoutMs) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return {};
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    std::string answer;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;)
            answer.append(buf, std::size_t(n));
    }
    ::close(s);
    return answer;
}

inline bool Pong(int port, int timeoutMs = 1000) {
    std::string a = Request(port, "GET /ping HTTP/1.0\r\n\r\n", timeoutMs);
    return a.rfind("HTTP/1.", 0) == 0 && a.find(" 200 ") != std::string::npos &&
           a.find("\r\n\r\npong") != std::string::npos;
}

class Daemon {
public:
    Daemon() = default;
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon() { Stop(); }

    // conf: the folder of tvg-rspamd.sh; work: a private folder with a short path (rspamd
    // keeps sockets below it). port 0: a free one, tried again on another port if the
    // one chosen is taken meanwhile. Waits up to waitMs for the first "pong".
    bool Start(const std::string& conf, const std::string& work, int port = 0, int workers = 1,
               int waitMs = 180000) {
        Stop();
        conf_ = conf;
        work_ = work;
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = port ? port : FreePort();
            if (port_ <= 0) return false;
            if (Launch(workers) && WaitReady(waitMs)) return true;
            Stop();
            if (port) return false;
        }
        return false;
    }

    // SIGTERM and a bounded wait; SIGKILL to the daemon's process group after it.
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        if (!Reap(30000)) {
            ::kill(-pid_, SIGKILL);
            Reap(30000);
        }
        ::kill(-pid_, SIGKILL);  // a worker its main process left behind
        pid_ = -1;
    }

    // The daemon stops (SIGSTOP to its process group) or goes on (SIGCONT).
    void Freeze() {
        if (pid_ > 0) ::kill(-pid_, SIGSTOP);
    }
    void Thaw() {
        if (pid_ > 0) ::kill(-pid_, SIGCONT);
    }

    int Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0; }
    // What the launcher and rspamd wrote, for a failure message.
    std::string Log() const {
        std::ostringstream all;
        for (const char* f : {"/launcher.out", "/log/rspamd.log"}) {
            std::ifstream in(work_ + f);
            all << "---- " << f << "\n" << in.rdbuf() << "\n";
        }
        return all.str();
    }

private:
    bool Launch(int workers) {
        const std::string script = conf_ + "/tvg-rspamd.sh";
        const std::string port = std::to_string(port_);
        const std::string count = std::to_string(workers);
        const std::string out = work_ + "/launcher.out";
        ::mkdir(work_.c_str(), 0700);
        const pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, 0);
            ::execl("/bin/bash", "bash", script.c_str(), work_.c_str(), port.c_str(), count.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        pid_ = pid;
        return true;
    }

    bool WaitReady(int waitMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // ended: a taken port or a broken configuration
                return false;
            }
            if (Pong(port_, 500)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    bool Reap(int waitMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD)) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string conf_, work_;
    int port_ = -1;
    pid_t pid_ = -1;
};

}  // namespace tvg_rspamd
