// tvgsc: the service supervisor command. Installs, starts, stops, queries,
// interrogates and removes services of the machine root's service database, and
// runs one in the foreground until Ctrl-C.
//
// Usage:
//   tvgsc create <name> <program> [--display TEXT] [--description TEXT]
//                [--start demand|auto|disabled] [--depend NAME]...
//   tvgsc start <name> [--wait SECONDS]   starts and waits for RUNNING or STOPPED
//   tvgsc stop <name> [--wait SECONDS]    stops and waits for STOPPED
//   tvgsc query <name>
//   tvgsc interrogate <name>
//   tvgsc delete <name>
//   tvgsc run <name>                      start; Ctrl-C or SIGTERM stops it
// Exit codes: 0 success; 1 usage; 2 the operation failed (its error is printed);
// `start`/`run`: the low byte of the service's Win32 exit code when it stopped by
// itself (the full codes are printed).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/hresult.h"
#include "platform/svc.h"
#include "platform/text.h"

namespace {

std::atomic<bool> g_interrupted{false};

const char* StateName(DWORD s) {
    switch (s) {
        case SERVICE_STOPPED:
            return "STOPPED";
        case SERVICE_START_PENDING:
            return "START_PENDING";
        case SERVICE_STOP_PENDING:
            return "STOP_PENDING";
        case SERVICE_RUNNING:
            return "RUNNING";
        case SERVICE_CONTINUE_PENDING:
            return "CONTINUE_PENDING";
        case SERVICE_PAUSE_PENDING:
            return "PAUSE_PENDING";
        case SERVICE_PAUSED:
            return "PAUSED";
        default:
            return "UNKNOWN";
    }
}

void Print(const std::string& name, const SERVICE_STATUS& s) {
    std::printf("SERVICE_NAME: %s\n", name.c_str());
    std::printf("        STATE              : %u  %s\n", unsigned(s.dwCurrentState),
                StateName(s.dwCurrentState));
    std::printf("        WIN32_EXIT_CODE    : %u\n", unsigned(s.dwWin32ExitCode));
    std::printf("        SERVICE_EXIT_CODE  : %u (0x%08X)\n", unsigned(s.dwServiceSpecificExitCode),
                unsigned(s.dwServiceSpecificExitCode));
    std::printf("        PID                : %u\n",
                unsigned(platform::svc::ServiceProcessId(platform::ToUtf16(name).c_str())));
    std::fflush(stdout);
}

int Error(const char* what) {
    std::fprintf(stderr, "tvgsc: %s failed: error %u\n", what, unsigned(GetLastError()));
    return 2;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: tvgsc create <name> <program> [--display T] [--description T]\n"
                 "                    [--start demand|auto|disabled] [--depend NAME]...\n"
                 "       tvgsc start|stop|query|interrogate|delete|run <name> [--wait S]\n");
    return 1;
}

// Polls the recorded status until one of the states or the deadline.
bool WaitFor(SC_HANDLE svc, std::initializer_list<DWORD> states, int seconds, SERVICE_STATUS* st) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (!QueryServiceStatus(svc, st)) return false;
        for (DWORD s : states)
            if (st->dwCurrentState == s) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void OnSignal(int) {
    g_interrupted = true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    std::string cmd = argv[1], name = argv[2];
    std::u16string wname = platform::ToUtf16(name);
    int wait = 60;
    std::u16string display, description, program;
    DWORD start = SERVICE_DEMAND_START;
    std::u16string depends;
    int i = 3;
    if (cmd == "create") {
        if (argc < 4) return Usage();
        program = platform::ToUtf16(argv[3]);
        i = 4;
    }
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return Usage();
        std::string v = argv[++i];
        if (a == "--wait")
            wait = std::atoi(v.c_str());
        else if (a == "--display")
            display = platform::ToUtf16(v);
        else if (a == "--description")
            description = platform::ToUtf16(v);
        else if (a == "--depend")
            depends += platform::ToUtf16(v) + u'\0';
        else if (a == "--start")
            start = v == "auto"       ? SERVICE_AUTO_START
                    : v == "disabled" ? SERVICE_DISABLED
                                      : SERVICE_DEMAND_START;
        else
            return Usage();
    }
    depends += u'\0';

    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return Error("OpenSCManager");
    int rc = 0;
    if (cmd == "create") {
        SC_HANDLE svc = CreateServiceW(
            scm, wname.c_str(), display.empty() ? wname.c_str() : display.c_str(),
            SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
            program.c_str(), nullptr, nullptr, depends.c_str(), nullptr, nullptr);
        if (!svc) {
            rc = Error("CreateService");
        } else {
            if (!description.empty()) {
                SERVICE_DESCRIPTIONW d{description.data()};
                ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d);
            }
            std::printf("[SC] CreateService SUCCESS\n");
            CloseServiceHandle(svc);
        }
        CloseServiceHandle(scm);
        return rc;
    }
    SC_HANDLE svc = OpenServiceW(scm, wname.c_str(), SERVICE_ALL_ACCESS);
    if (!svc) {
        rc = Error("OpenService");
        CloseServiceHandle(scm);
        return rc;
    }
    SERVICE_STATUS st{};
    if (cmd == "query") {
        if (!QueryServiceStatus(svc, &st))
            rc = Error("QueryServiceStatus");
        else
            Print(name, st);
    } else if (cmd == "interrogate") {
        if (!ControlService(svc, SERVICE_CONTROL_INTERROGATE, &st))
            rc = Error("ControlService");
        else
            Print(name, st);
    } else if (cmd == "stop") {
        if (!ControlService(svc, SERVICE_CONTROL_STOP, &st))
            rc = Error("ControlService");
        else if (!WaitFor(svc, {SERVICE_STOPPED}, wait, &st))
            rc = Error("waiting for STOPPED");
        Print(name, st);
    } else if (cmd == "delete") {
        if (!DeleteService(svc))
            rc = Error("DeleteService");
        else
            std::printf("[SC] DeleteService SUCCESS\n");
    } else if (cmd == "start" || cmd == "run") {
        if (cmd == "run") {
            // Before the start, so an early Ctrl-C is not lost.
            struct sigaction sa {};
            sa.sa_handler = OnSignal;
            sigaction(SIGINT, &sa, nullptr);
            sigaction(SIGTERM, &sa, nullptr);
        }
        if (!StartServiceW(svc, 0, nullptr)) {
            rc = Error("StartService");
        } else if (!WaitFor(svc, {SERVICE_RUNNING, SERVICE_STOPPED}, wait, &st)) {
            rc = Error("waiting for RUNNING");
        } else if (st.dwCurrentState == SERVICE_STOPPED) {
            Print(name, st);
            rc = st.dwWin32ExitCode ? int(st.dwWin32ExitCode & 0xFF) : 2;
        } else {
            Print(name, st);
            if (cmd == "run") {
                std::printf("Running; press Ctrl-C to stop.\n");
                std::fflush(stdout);
                bool stopping = false;
                for (;;) {
                    if (!QueryServiceStatus(svc, &st) || st.dwCurrentState == SERVICE_STOPPED)
                        break;
                    if (g_interrupted && !stopping) {
                        stopping = true;
                        if (!ControlService(svc, SERVICE_CONTROL_STOP, &st))
                            Error("ControlService");
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                Print(name, st);
                rc = int(st.dwWin32ExitCode & 0xFF);
            }
        }
    } else {
        rc = Usage();
    }
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return rc;
}
