// A plain foreground program for the supervisor tests: it never connects the
// dispatcher. It appends "start NAME PID" to its journal, holds a named event and a
// named file mapping (shared memory of the root to leave behind), and ends on SIGTERM with
// "term NAME" and exit code 0.
//
// Options: --name NAME; --journal FILE; --exit-after MS CODE ends by itself with
// CODE; --ignore-term makes SIGTERM do nothing; --leave-child starts a process of
// its own session that ignores SIGTERM and outlives it ("child NAME PID").
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/filemap.h"
#include "platform/sync.h"

namespace {

std::string g_journal, g_name = "plain";

void Journal(const std::string& line) {
    if (g_journal.empty()) return;
    std::string l = line + "\n";
    int fd = ::open(g_journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, l.data(), l.size());
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    int exitAfterMs = -1, exitCode = 0;
    bool ignoreTerm = false, leaveChild = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--name" && i + 1 < argc)
            g_name = argv[++i];
        else if (a == "--journal" && i + 1 < argc)
            g_journal = argv[++i];
        else if (a == "--exit-after" && i + 2 < argc) {
            exitAfterMs = std::atoi(argv[++i]);
            exitCode = std::atoi(argv[++i]);
        } else if (a == "--ignore-term")
            ignoreTerm = true;
        else if (a == "--leave-child")
            leaveChild = true;
        else
            return 64;
    }
    // Taken before anything starts a thread, so the waiting below gets it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (ignoreTerm)
        ::signal(SIGTERM, SIG_IGN);
    else
        ::sigprocmask(SIG_BLOCK, &term, nullptr);

    if (leaveChild) {
        pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            ::signal(SIGTERM, SIG_IGN);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            Journal("child " + g_name + " " + std::to_string(::getpid()));
            for (;;) ::pause();
        }
    }

    std::u16string eventName = u"Global\\PlainTest-";
    for (char c : g_name) eventName.push_back(char16_t(c));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    std::u16string mapName = u"Global\\PlainMap-";
    for (char c : g_name) mapName.push_back(char16_t(c));
    HANDLE map =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, mapName.c_str());
    if (!event || !map) return 65;
    Journal("start " + g_name + " " + std::to_string(::getpid()));

    if (ignoreTerm) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    timespec wait{};
    timespec* timeout = nullptr;
    if (exitAfterMs >= 0) {
        wait.tv_sec = exitAfterMs / 1000;
        wait.tv_nsec = long(exitAfterMs % 1000) * 1000000;
        timeout = &wait;
    }
    int sig = ::sigtimedwait(&term, nullptr, timeout);
    CloseHandle(event);
    CloseHandle(map);
    if (sig == SIGTERM) {
        Journal("term " + g_name);
        return 0;
    }
    Journal("exit " + g_name + " " + std::to_string(exitCode));
    return exitCode;
}
