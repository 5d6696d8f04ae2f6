// A Postfix instance of a test's own: its configuration, queue and log in a private
// folder, its smtpd on a free loopback port, started by the test and stopped (master
// included) when the instance ends. Postfix's daemons switch to the postfix user, so
// an instance needs root; Available() says why a test must skip.
//
// The caller gives the services beyond the listener's own and the lines that tie the
// listener to what it tests, e.g. "-o smtpd_proxy_filter=127.0.0.1:<port>".
//
// Beside it, Postfix's test programs that need no instance: smtp-sink, a listener that
// takes mail and drops it, and smtp-source, a client sending generated mail over
// parallel sessions.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "processes.h"

namespace e2e {

class PostfixInstance {
public:
    struct Options {
        // Options of the listening smtpd, one "-o name=value" each.
        std::vector<std::string> listenerOptions;
        // main.cf lines beyond the instance's own (folders, loopback, no local mail).
        std::string mainCf;
        // master.cf lines beyond the listener and the services every instance needs.
        std::string masterCf;
    };

    // Empty when an instance can run here, else the reason to skip.
    static std::string Available() {
        if (!std::filesystem::exists("/usr/sbin/postfix")) return "postfix is not installed";
        if (::geteuid() != 0) return "a Postfix instance of its own needs root";
        if (!::getpwnam("postfix")) return "no postfix user";
        return {};
    }

    PostfixInstance() = default;
    PostfixInstance(const PostfixInstance&) = delete;
    PostfixInstance& operator=(const PostfixInstance&) = delete;
    ~PostfixInstance() { Stop(); }

    // Starts the instance; false with Log() telling why. A port that was free a moment
    // ago may be taken meanwhile; another is tried then.
    bool Start(const Options& o) {
        passwd* pw = ::getpwnam("postfix");
        if (!pw) return Failed("no postfix user\n");
        // The daemons run as the postfix user and must traverse the instance's folder.
        char tmpl[] = "/tmp/tvgpostfix.XXXXXX";
        if (!::mkdtemp(tmpl)) return Failed("no private folder\n");
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        for (const char* sub : {"/etc", "/queue", "/data"})
            std::filesystem::create_directories(dir_ + sub);
        if (::chown((dir_ + "/data").c_str(), pw->pw_uid, pw->pw_gid) != 0)
            return Failed("the data folder cannot be given to postfix\n");
        for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
            port_ = FreePort();
            WriteConfig(o);
            std::string out;
            started_ = Postfix("start", &out) == 0 && Greets(port_, std::chrono::seconds(30));
            if (!started_) {
                Postfix("stop", nullptr);
                log_ += out;
            }
        }
        return started_ || Failed(Slurp(dir_ + "/maillog"));
    }

    // Stops the instance and waits for its master to end; false when it would not stop.
    bool Stop() {
        bool ok = true;
        if (started_) {
            std::string out;
            ok = Postfix("stop", &out) == 0;
            if (!ok) log_ += out;
            // The master is the test's; it must not outlive it.
            int pid = std::atoi(Slurp(dir_ + "/queue/pid/master.pid").c_str());
            for (int i = 0; pid > 0 && i < 1500 && ::kill(pid, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            started_ = false;
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
        return ok;
    }

    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    // What went wrong, and Postfix's own log.
    std::string Log() const { return log_ + (dir_.empty() ? "" : Slurp(dir_ + "/maillog")); }

    static int FreePort() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        return port;
    }

    // Whether an SMTP server on the loopback port answers a connection with its
    // greeting within the bound.
    static bool Greets(int port, std::chrono::milliseconds bound) {
        return Until(
            [port] {
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(static_cast<uint16_t>(port));
                char greeting[4] = {};
                bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                          ::recv(fd, greeting, 3, MSG_WAITALL) == 3 &&
                          std::string(greeting) == "220";
                ::close(fd);
                return up;
            },
            bound);
    }

private:
    bool Failed(const std::string& why) {
        log_ += why;
        return false;
    }
    void WriteConfig(const Options& o) {
        std::ofstream(dir_ + "/etc/main.cf") << "compatibility_level = 3.6\n"
                                             << "queue_directory = " << dir_ << "/queue\n"
                                             << "data_directory = " << dir_ << "/data\n"
                                             << "mail_owner = postfix\n"
                                             << "inet_interfaces = loopback-only\n"
                                             << "inet_protocols = ipv4\n"
                                             << "myhostname = postfix.example.test\n"
                                             << "mydestination =\n"
                                             << "local_recipient_maps =\n"
                                             << "alias_maps =\n"
                                             << "alias_database =\n"
                                             << "maillog_file_prefixes = " << dir_ << "\n"
                                             << "maillog_file = " << dir_ << "/maillog\n"
                                             << o.mainCf;
        std::ofstream master(dir_ + "/etc/master.cf");
        master << "127.0.0.1:" << port_ << " inet n - n - - smtpd\n";
        for (const auto& option : o.listenerOptions) master << "  -o " << option << "\n";
        master << "rewrite   unix - - n - - trivial-rewrite\n"
                  "anvil     unix - - n - 1 anvil\n"
                  "proxymap  unix - - n - - proxymap\n"
                  "cleanup   unix n - n - 0 cleanup\n"
                  "postlog   unix-dgram n - n - 1 postlogd\n"
               << o.masterCf;
    }
    // The postfix command reports to a terminal or the system log only, so its words
    // come through `script`.
    int Postfix(const std::string& verb, std::string* out) const {
        std::string command =
            "script -qec '/usr/sbin/postfix -c " + dir_ + "/etc " + verb + "' /dev/null 2>&1";
        FILE* p = ::popen(command.c_str(), "r");
        if (!p) return -1;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            if (out) out->append(buf, n);
        int status = ::pclose(p);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string dir_, log_;
    int port_ = 0;
    bool started_ = false;
};

// smtp-sink on a free loopback port, taking up to `backlog` connections at once;
// stopped when it goes. Without root's privileges: it refuses to keep them.
class SmtpSink {
public:
    explicit SmtpSink(const std::string& log, int backlog = 256) {
        port_ = PostfixInstance::FreePort();
        std::vector<std::string> argv = {"/usr/sbin/smtp-sink"};
        if (::geteuid() == 0) {
            argv.push_back("-u");
            argv.push_back(::getpwnam("postfix") ? "postfix" : "nobody");
        }
        argv.push_back("127.0.0.1:" + std::to_string(port_));
        argv.push_back(std::to_string(backlog));
        pid_ = Spawn(argv, "/dev/null", log);
        if (pid_ < 0 || !PostfixInstance::Greets(port_, std::chrono::seconds(30))) port_ = 0;
    }
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;
    ~SmtpSink() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        WaitExit(pid_);
    }
    // 0 when it did not come up.
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// One run of smtp-source: `messages` messages of `bytes` bytes each from `sender` to
// `recipient` over `sessions` parallel sessions to the loopback port, its words in
// `log`; false when it gave up on an answer.
struct SmtpSource {
    int sessions = 1, messages = 1, bytes = 1024;
    std::string sender = "sender@example.test", recipient = "user@example.test";

    bool Send(int port, const std::string& log) const {
        pid_t pid = Spawn({"/usr/sbin/smtp-source", "-s", std::to_string(sessions), "-m",
                           std::to_string(messages), "-l", std::to_string(bytes), "-f", sender,
                           "-t", recipient, "127.0.0.1:" + std::to_string(port)},
                          log, log);
        return pid > 0 && WaitExit(pid) == 0;
    }
};

}  // namespace e2e
