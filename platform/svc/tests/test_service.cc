// A small service program for the service-control tests. Started by the
// supervisor it runs as the service it is started as ("SvcTest" in most tests):
// reports RUNNING, counts interrogations in the registry, and stops on the stop
// control with the exit code named by its first argument (0 when none). Options:
// --journal FILE appends "running NAME" and "stop NAME" lines; --start-delay MS
// stays START_PENDING that long first. Started by hand, the dispatcher refuses it
// and it exits with 7.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/registry.h"
#include "platform/svc.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace {
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{
    SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
HANDLE g_stop = nullptr;
DWORD g_exit = 0;
std::atomic<DWORD> g_interrogations{0};
std::u16string g_name = u"SvcTest";
std::string g_journal;
int g_startDelayMs = 0;

void Journal(const std::string& what) {
    if (g_journal.empty()) return;
    std::string line = what + " " + platform::ToUtf8(g_name) + "\n";
    int fd = ::open(g_journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

void Handler(DWORD control) {
    if (control == SERVICE_CONTROL_STOP) {
        Journal("stop");
        g_status.dwCurrentState = SERVICE_STOP_PENDING;
        SetServiceStatus(g_handle, &g_status);
        SetEvent(g_stop);
    } else if (control == SERVICE_CONTROL_INTERROGATE) {
        DWORD n = ++g_interrogations;
        HKEY k;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\SvcTest", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &k, nullptr) == ERROR_SUCCESS) {
            RegSetValueExW(k, u"Interrogations", 0, REG_DWORD, reinterpret_cast<BYTE*>(&n), 4);
            RegCloseKey(k);
        }
    }
}

void ServiceMain(DWORD, LPWSTR*) {
    g_handle = RegisterServiceCtrlHandlerW(g_name.c_str(), Handler);
    if (!g_handle) return;
    if (g_startDelayMs) {
        SERVICE_STATUS pending = g_status;
        pending.dwCurrentState = SERVICE_START_PENDING;
        pending.dwControlsAccepted = 0;
        SetServiceStatus(g_handle, &pending);
        std::this_thread::sleep_for(std::chrono::milliseconds(g_startDelayMs));
    }
    // Written before the report, so that a dependent started on it writes after.
    Journal("running");
    g_status.dwCurrentState = SERVICE_RUNNING;
    SetServiceStatus(g_handle, &g_status);
    WaitForSingleObject(g_stop, INFINITE);
    g_status.dwCurrentState = SERVICE_STOPPED;
    if (g_exit) {
        g_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        g_status.dwServiceSpecificExitCode = g_exit;
    }
    SetServiceStatus(g_handle, &g_status);
}
}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--journal") == 0 && i + 1 < argc)
            g_journal = argv[++i];
        else if (std::strcmp(argv[i], "--start-delay") == 0 && i + 1 < argc)
            g_startDelayMs = std::atoi(argv[++i]);
        else
            g_exit = DWORD(std::strtoul(argv[i], nullptr, 0));
    }
    if (const char* n = std::getenv(platform::svc::kServiceNameVariable))
        g_name = platform::ToUtf16(n);
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SERVICE_TABLE_ENTRYW table[2] = {{g_name.data(), ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table))
        return GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT ? 7 : 8;
    return 0;
}
