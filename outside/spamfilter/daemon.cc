#include "daemon.h"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/root.h"

namespace spamdaemon {
namespace {

std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The parent of a process from /proc/<pid>/stat: the field after the command, whose
// parentheses may hold anything, so it is found from the last ')'.
pid_t ParentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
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

}  // namespace spamdaemon
