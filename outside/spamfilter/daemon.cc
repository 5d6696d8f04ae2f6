#include "daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/root.h"

namespace spamdaemon {
namespace {

// The text of a small file (a pid file, a /proc file), empty when it cannot be read.
// Read with the system calls: a process that ends under the read of its /proc file
// fails it with ESRCH, which the standard streams' buffer answers with an exception.
std::string ReadSmallFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() > 65536) break;
        text.append(buf, std::size_t(n));
    }
    ::close(fd);
    return text;
}

std::string ReadFirstLine(const std::string& path) {
    const std::string text = ReadSmallFile(path);
    return text.substr(0, text.find('\n'));
}

// The fields of /proc/<pid>/stat after the command, whose parentheses may hold
// anything, so they are found from the last ')'; empty when the process is gone.
std::string StatFields(pid_t pid) {
    const std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos ? std::string() : stat.substr(close + 1);
}

pid_t ParentOf(pid_t pid) {
    std::istringstream rest(StatFields(pid));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    return pid_t(parent);
}

}  // namespace

std::string Folder() {
    return platform::MachineRoot() + "/rspamd";
}

pid_t MainProcess() {
    const std::string text = ReadFirstLine(Folder() + "/run/rspamd.pid");
    char* end = nullptr;
    const long pid = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || pid <= 1 || pid > 4194304 || (end && *end)) return 0;
    // A pid file left by a daemon that is gone may name another program by now.
    if (ReadFirstLine("/proc/" + std::to_string(pid) + "/comm") != "rspamd") return 0;
    return pid_t(pid);
}

std::vector<pid_t> Workers(pid_t main) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || (end && *end)) continue;
        if (ParentOf(pid_t(pid)) == main) out.push_back(pid_t(pid));
    }
    ::closedir(proc);
    return out;
}

unsigned long long BootTicksNow() {
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return 0;
    return (unsigned long long)now.tv_sec * (unsigned long long)hz +
           (unsigned long long)now.tv_nsec * (unsigned long long)hz / 1000000000ULL;
}

unsigned long long StartTicks(pid_t pid) {
    // The start time is the 20th field after the command (the state being the first).
    std::istringstream rest(StatFields(pid));
    std::string field;
    for (int i = 0; i < 19 && rest >> field;) ++i;
    unsigned long long start = 0;
    return rest >> start ? start : 0;
}

}  // namespace spamdaemon
