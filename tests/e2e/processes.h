// What end-to-end tests and benchmarks do beside the system: start programs (through
// the shell as a user types them, spawned with their output in a file, or run to their
// end), read the SMTP host's word of the port it took, and deliver mail into a Maildir
// as a mail server does. No test framework here, so that benchmarks share it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/sync.h"

extern char** environ;

namespace e2e {

struct Output {
    int code = -1;
    std::string text;
};

// The file's text; what could be read of it when reading fails (a process under /proc
// that ends meanwhile), never an exception.
inline std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
}

// Polls until the condition holds or the bound passes; the bound is a guard against a
// hang, generous for a loaded machine, never a timing check.
inline bool Until(const std::function<bool()>& done,
                  std::chrono::milliseconds bound = std::chrono::seconds(240),
                  std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll);
    }
}

// Until the file holds the text (a program's output saying what it has done).
inline bool WaitForText(const std::string& path, const std::string& text,
                        std::chrono::milliseconds bound = std::chrono::seconds(240)) {
    return Until([&] { return Slurp(path).find(text) != std::string::npos; }, bound);
}

// A program run through the shell as a user runs it, each argument quoted: its output
// (standard error included) and exit code.
inline Output Shell(const std::string& program, const std::vector<std::string>& args) {
    auto quoted = [](const std::string& a) {
        std::string q = "'";
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    std::string command = quoted(program);
    for (const auto& a : args) command += " " + quoted(a);
    command += " 2>&1";
    Output out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.text.append(buf, n);
    int status = ::pclose(p);
    out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Starts argv[0] (a path) with its standard output and error appended to nothing but
// the files named (an empty name leaves that stream as it is); -1 when it cannot start.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& output,
                   const std::string& errors) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!output.empty())
        posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    if (!errors.empty() && errors == output)
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else if (!errors.empty())
        posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The exit code of a spawned program once it ends; -1 when a signal ended it.
inline int WaitExit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program run to its end (two minutes at the most) without a shell: its exit code,
// -1 when it could not start.
inline int RunProgram(const std::string& program, const std::vector<std::string>& args) {
    DWORD pid = 0;
    HANDLE h = platform::SpawnProcess(program, args, &pid);
    if (!h) return -1;
    WaitForSingleObject(h, 120000);
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return int(code);
}

// The time now as a message's Date field writes it (RFC 5322, UTC).
inline std::string MailDateNow() {
    char buf[64];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

// A message delivered into a Maildir as a mail server delivers it: written in tmp/,
// then renamed into new/; its path there, or "" when the rename failed.
inline std::string DeliverToMaildir(const std::string& maildir, const std::string& name,
                                    const std::string& text) {
    const std::string tmp = maildir + "/tmp/" + name, path = maildir + "/new/" + name;
    std::ofstream(tmp, std::ios::binary) << text;
    return ::rename(tmp.c_str(), path.c_str()) == 0 ? path : "";
}

// The port the SMTP host listens on once its log says so (it takes any free one when
// its server's Port is 0); 0 when it did not say so within the bound.
inline int SmtpHostPort(const std::string& log, std::chrono::milliseconds bound) {
    const std::string marker = "listening on 127.0.0.1:";
    std::string text;
    if (!Until(
            [&] {
                text = Slurp(log);
                return text.find(marker) != std::string::npos;
            },
            bound, std::chrono::milliseconds(10)))
        return 0;
    return std::stoi(text.substr(text.find(marker) + marker.size()));
}

}  // namespace e2e
