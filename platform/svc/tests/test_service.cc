// A small service program for the service-control tests. Started by the
// supervisor it runs as service "SvcTest": reports RUNNING, counts interrogations
// in the registry, and stops on the stop control with the exit code named by its
// first argument (0 when none). Started by hand, the dispatcher refuses it and it
// exits with 7.
#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/registry.h"
#include "platform/svc.h"
#include "platform/sync.h"

namespace {
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{
    SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
HANDLE g_stop = nullptr;
DWORD g_exit = 0;
std::atomic<DWORD> g_interrogations{0};

void Handler(DWORD control) {
    if (control == SERVICE_CONTROL_STOP) {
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
    g_handle = RegisterServiceCtrlHandlerW(u"SvcTest", Handler);
    if (!g_handle) return;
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
    if (argc > 1) g_exit = DWORD(std::strtoul(argv[1], nullptr, 0));
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::u16string name = u"SvcTest";
    SERVICE_TABLE_ENTRYW table[2] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table))
        return GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT ? 7 : 8;
    return 0;
}
