// What the updater's tests share with the road tests: update sets made by the
// project's tool (tvgmkupdate, signed with the build's key), hash signatures of test
// texts no other bases know, and loopback servers (servers.py: HTTP, FTP, a proxy, one
// that never answers) started by the test on a port the system picks and stopped with
// it.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace updater_test {

namespace fs = std::filesystem;

inline std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void Spit(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A text that only the signature below names: no bases of the build know it.
inline std::string TestPayload(const std::string& tag) {
    return "TVG update test file " + tag + ": harmless text that only a new set knows.\n";
}

// A libclamav hash signature (.hdb line) of the payload.
inline std::string HashSignature(const std::string& payload, const std::string& name) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(payload.data(), payload.size(), d, &n, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += hex[d[i] >> 4];
        s += hex[d[i] & 15];
    }
    return s + ":" + std::to_string(payload.size()) + ":" + name + "\n";
}

// Runs a program to its end (bounded); its exit code, or -1.
inline int RunProgram(const std::vector<std::string>& argv, int seconds = 60) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        execv(a[0], a.data());
        _exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    for (int i = 0; i < seconds * 100; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// An update set of the kind ("av" or "as") in the source folder, made by tvgmkupdate
// from the given files (name, content).
inline bool MakeSet(const std::string& bin, const std::string& kind, const std::string& source,
                    const std::vector<std::pair<std::string, std::string>>& files,
                    const std::string& date) {
    const std::string work = source + ".files-" + kind;
    fs::remove_all(work);
    std::vector<std::string> argv = {bin + "/tvgmkupdate", kind, source};
    for (const auto& [name, text] : files) {
        Spit(work + "/" + name, text);
        argv.push_back(work + "/" + name);
    }
    argv.push_back("--date");
    argv.push_back(date);
    bool ok = RunProgram(argv) == 0;
    fs::remove_all(work);
    return ok;
}

// One loopback server of servers.py; the port it took, 0 when it did not start.
class LoopbackServer {
public:
    LoopbackServer() = default;
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer() { Stop(); }

    int Start(const std::string& script, const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 0;
        std::vector<std::string> argv = {"/usr/bin/python3", script};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            execv(a[0], a.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            if (::poll(&p, 1, 200) <= 0) continue;
            char c[64];
            ssize_t n = ::read(out[0], c, sizeof c);
            if (n <= 0) break;
            line.append(c, std::size_t(n));
        }
        ::close(out[0]);
        if (line.rfind("PORT ", 0) != 0) return 0;
        m_port = std::atoi(line.c_str() + 5);
        return m_port;
    }
    void Stop() {
        if (m_pid <= 0) return;
        if (m_stdin >= 0) ::close(m_stdin);
        m_stdin = -1;
        int status = 0;
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        m_pid = 0;
    }
    int port() const { return m_port; }

private:
    pid_t m_pid = 0;
    int m_stdin = -1;
    int m_port = 0;
};

}  // namespace updater_test
