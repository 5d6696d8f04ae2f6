// Test support for the SMTP host as a real process: virtual server "1" configured in
// the test's machine root, the test sink library registered and bound, tvgsmtphost
// started on a free loopback port (read from its log) and stopped with SIGTERM, and a
// plain SMTP client that shows exactly what comes over the wire.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/smtpbindings.h"
#include "platform/text.h"
#include "testing/temp_root.h"

extern char** environ;

namespace smtphost_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Waits (bounded) for a condition that another process makes true.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A program's output (standard output and error together) and exit code.
struct Output {
    int code = -1;
    std::string text;
};
inline Output Capture(const std::vector<std::string>& argv, const std::string& input = {}) {
    std::string command;
    for (const auto& a : argv) {
        std::string q = "'";
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += q + "' ";
    }
    std::string inFile;
    if (!input.empty()) {
        inFile = platform::testing::WriteFile(
            "stdin." + std::to_string(::getpid()) + "." + std::to_string(std::rand()), input);
        command += "< '" + inFile + "' ";
    }
    command += "2>&1";
    Output out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.text.append(buf, n);
    int status = ::pclose(p);
    out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// A blocking SMTP client with time limits; replies are returned whole, CR LF included.
class Client {
public:
    // from: the client's own loopback address (all of 127/8 is this machine's).
    explicit Client(int port, const char* from = nullptr) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in self{};
            self.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &self.sin_addr);
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Client() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    bool Send(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // One reply (all its lines); empty when the connection ended or time ran out.
    std::string Reply(std::chrono::milliseconds limit = 30s) {
        std::string reply;
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t lf;
            while ((lf = m_in.find('\n')) != std::string::npos) {
                std::string line = m_in.substr(0, lf + 1);
                m_in.erase(0, lf + 1);
                reply += line;
                if (line.size() < 4 || line[3] != '-') return reply;
            }
            if (!Fill(end)) return {};
        }
    }
    std::string Command(const std::string& line) {
        if (!Send(line + "\r\n")) return {};
        return Reply();
    }
    // True when the server closed the connection (within the limit), with nothing more
    // said.
    bool ClosedByServer(std::chrono::milliseconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (m_in.empty()) {
            if (!Fill(end)) return m_eof && m_in.empty();
        }
        return false;
    }
    // A whole transaction up to the answer to the data.
    std::string SendMail(const std::string& from, const std::vector<std::string>& to,
                         const std::string& data) {
        std::string r = Command("MAIL FROM:<" + from + ">");
        if (r.compare(0, 3, "250") != 0) return r;
        for (const auto& t : to) {
            r = Command("RCPT TO:<" + t + ">");
            if (r.compare(0, 3, "250") != 0) return r;
        }
        r = Command("DATA");
        if (r.compare(0, 3, "354") != 0) return r;
        Send(data + ".\r\n");
        return Reply();
    }

private:
    bool Fill(std::chrono::steady_clock::time_point end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_eof) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            m_eof = true;
            return false;
        }
        m_in.append(buf, size_t(n));
        return true;
    }
    int m_fd = -1;
    bool m_eof = false;
    std::string m_in;
};

// A program started with posix_spawn, its standard error going to a file.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Kill(); }
    bool Start(const std::vector<std::string>& argv, const std::string& errorFile,
               const std::string& outputFile = "/dev/null") {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&fa, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = ::posix_spawn(&m_pid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) m_pid = -1;
        return rc == 0;
    }
    pid_t pid() const { return m_pid; }
    // False once the program ended (its exit code is then kept).
    bool Running() {
        if (m_pid <= 0) return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return true;
        m_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
        return false;
    }
    int code() const { return m_code; }
    // SIGTERM, then the exit code (-1 when it had to be killed or died by a signal).
    int Stop(std::chrono::milliseconds limit = 60s) {
        if (m_pid <= 0) return m_code;
        ::kill(m_pid, SIGTERM);
        return Wait(limit);
    }
    int Wait(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (m_pid > 0) {
            int status = 0;
            pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                m_pid = -1;
                break;
            }
            if (std::chrono::steady_clock::now() > end) {
                Kill();
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return m_code;
    }
    void Kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        m_code = -1;
    }

private:
    pid_t m_pid = -1;
    int m_code = -1;
};

inline const char16_t kServerKey[] = u"Software\\Microsoft\\SMTPSVC\\VirtualServers\\1";

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = platform::testing::TestRoot();
        mail = root + "/mail";
        hostLog = root + "/tvgsmtphost.log";
        sinkLog = root + "/sink.log";
        setenv("TVG_TEST_SINK_LOG", sinkLog.c_str(), 1);
        // The host's own exit is checked by the tests; its leaks are the debug build's.
        Sz(u"LocalDomains", "example.test");
        Sz(u"HostName", "mx.example.test");
        Sz(u"MaildirRoot", mail);
        // The mailboxes the tests send to; the host takes mail only for those that exist.
        for (const char* box : {"user", "b", "postmaster"})
            fs::create_directories(mail + "/example.test/" + box);
    }
    void TearDown() override {
        if (host.Running()) host.Stop();
    }

    void Sz(const char16_t* name, const std::string& value) {
        ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, kServerKey, name,
                                           platform::ToUtf16(value)),
                  0);
    }
    void Dw(const char16_t* name, DWORD value) {
        ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, kServerKey, name, value), 0);
    }

    // Registers the test sink library the way its installer would.
    static void RegisterSinks() {
        std::string path = platform::testing::BinDir() + "/libsmtphost_testsink.so";
        HMODULE m = LoadLibraryW(platform::FromHostPath(path).c_str());
        ASSERT_NE(m, nullptr) << path;
        auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(m, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        FreeLibrary(m);
    }
    static void Bind(const std::u16string& sinkClass, const std::u16string& source = u"1",
                     bool enabled = true, const std::u16string& id = u"{TEST-BINDING}") {
        platform::smtpbind::Binding b;
        b.source = source;
        b.eventType = platform::smtpbind::kInboundCommandEvent;
        b.id = id;
        b.enabled = enabled;
        b.sinkClass = sinkClass;
        b.displayName = u"test sink";
        b.rule = u"_EOD";
        ASSERT_EQ(platform::smtpbind::AddBinding(b), 0);
    }

    // Starts the host and learns its port from the log.
    void StartHost(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {platform::testing::BinDir() + "/tvgsmtphost", "--server",
                                         "1", "--port", "0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(host.Start(argv, hostLog));
        std::string marker = "listening on 127.0.0.1:";
        ASSERT_TRUE(WaitFor(
            [&] { return Slurp(hostLog).find(marker) != std::string::npos || !host.Running(); },
            60s));
        std::string log = Slurp(hostLog);
        size_t at = log.find(marker);
        ASSERT_NE(at, std::string::npos) << log;
        port = std::stoi(log.substr(at + marker.size()));
    }

    std::string Greeted(Client& c) {
        std::string g = c.Reply();
        EXPECT_EQ(g.substr(0, 4), "220 ") << g;
        std::string e = c.Command("EHLO client.example");
        EXPECT_EQ(e.substr(0, 4), "250-") << e;
        return g;
    }
    // Delivered mail waits in unscanned/ for the store host, which no test here runs.
    std::vector<std::string> Delivered(const std::string& mailbox = "example.test/user") {
        return FilesIn(mail + "/" + mailbox + "/unscanned");
    }
    // The Maildir file without the trace field the host put in front.
    static std::string WithoutTrace(const std::string& text) {
        if (text.compare(0, 10, "Received: ") != 0) return "<no trace field>" + text;
        size_t pos = text.find('\n');
        while (pos != std::string::npos && pos + 1 < text.size() && text[pos + 1] == '\t')
            pos = text.find('\n', pos + 1);
        return pos == std::string::npos ? std::string() : text.substr(pos + 1);
    }

    std::string root, mail, hostLog, sinkLog;
    int port = 0;
    Child host;
};

}  // namespace smtphost_test
