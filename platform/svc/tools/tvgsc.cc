// tvgsc: the service supervisor command. Installs, configures, starts, stops,
// queries, interrogates and removes services of the machine root's service
// database, and supervises services in the foreground until Ctrl-C (supervisor.h).
//
// Usage:
//   tvgsc create <name> <command line> [--display TEXT] [--description TEXT]
//                [--start demand|auto|disabled] [--depend NAME]...
//                [--plain] [--stop-timeout MS] [--ready COMMAND]
//   tvgsc config <name> [--start demand|auto|disabled] [--display TEXT]
//                [--stop-timeout MS]
//   tvgsc failure <name> --reset SECONDS|infinite --actions restart/MS[/restart/MS...]|none
//   tvgsc start <name> [--wait SECONDS]   starts (unless it runs or is starting) and
//                                         waits for RUNNING or STOPPED
//   tvgsc stop <name> [--wait SECONDS]    stops and waits for STOPPED
//   tvgsc query <name>
//   tvgsc interrogate <name>
//   tvgsc delete <name>
//   tvgsc run <name>...                   supervises the services (and what they
//                                         depend on) until Ctrl-C or SIGTERM
//   tvgsc run-all                         the same for every automatic service
// --plain: the program runs in the foreground and never connects the dispatcher;
// its stop is SIGTERM. --stop-timeout: how long the supervisor waits after a stop
// request before it kills the process. --ready: a command line that exits 0 once the
// service can do its work (a port that answers, say); the supervisor starts what
// depends on the service only then.
// Exit codes: 0 success; 1 usage; 2 the operation failed (its error is printed);
// 3 `run`/`run-all` while a supervisor runs for the root (nothing is changed);
// `start`/`run`: the low byte of the service's Win32 exit code when it stopped by
// itself (the full codes are printed).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/hresult.h"
#include "platform/svc.h"
#include "platform/text.h"
#include "supervisor.h"

namespace {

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
                 "usage: tvgsc create <name> <command line> [--display T] [--description T]\n"
                 "                    [--start demand|auto|disabled] [--depend NAME]...\n"
                 "                    [--plain] [--stop-timeout MS] [--ready COMMAND]\n"
                 "       tvgsc config <name> [--start demand|auto|disabled] [--display T]\n"
                 "                    [--stop-timeout MS]\n"
                 "       tvgsc failure <name> --reset S|infinite --actions restart/MS/...|none\n"
                 "       tvgsc start|stop|query|interrogate|delete <name> [--wait S]\n"
                 "       tvgsc run <name>...\n"
                 "       tvgsc run-all\n");
    return 1;
}

// "restart/1000/restart/5000/none/0" or "none"; false when malformed.
bool ParseActions(const std::string& text, std::vector<SC_ACTION>* out) {
    out->clear();
    if (text == "none") return true;
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t slash = text.find('/', from);
        parts.push_back(text.substr(from, slash - from));
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    if (parts.size() % 2 != 0 || parts.size() / 2 > kMaxFailureActions) return false;
    for (size_t i = 0; i < parts.size(); i += 2) {
        SC_ACTION a{};
        if (parts[i] == "restart")
            a.Type = SC_ACTION_RESTART;
        else if (parts[i] == "none" || parts[i].empty())
            a.Type = SC_ACTION_NONE;
        else
            return false;
        char* end = nullptr;
        errno = 0;
        unsigned long ms = std::strtoul(parts[i + 1].c_str(), &end, 10);
        if (parts[i + 1].empty() || *end || errno || ms > 0xFFFFFFFFul) return false;
        a.Delay = DWORD(ms);
        out->push_back(a);
    }
    return true;
}

bool ParseDword(const std::string& text, DWORD* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || v > 0xFFFFFFFFul) return false;
    *out = DWORD(v);
    return true;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string cmd = argv[1];
    if (cmd == "run" || cmd == "run-all") {
        // Before anything else, so no thread of ours starts with the signals open.
        tvgsc::BlockStopSignals();
        std::vector<std::u16string> names;
        for (int i = 2; i < argc; ++i) names.push_back(platform::ToUtf16(argv[i]));
        if ((cmd == "run") == names.empty()) return Usage();
        return tvgsc::Supervise(names);
    }
    if (argc < 3) return Usage();
    const std::string name = argv[2];
    std::u16string wname = platform::ToUtf16(name);
    int wait = 60;
    std::u16string display, description, program;
    DWORD start = SERVICE_NO_CHANGE;
    std::u16string depends;
    platform::svc::Supervision supervision;
    bool supervisionGiven = false;
    DWORD resetPeriod = 0;
    bool resetGiven = false, actionsGiven = false;
    std::vector<SC_ACTION> actions;
    int i = 3;
    if (cmd == "create") {
        if (argc < 4) return Usage();
        program = platform::ToUtf16(argv[3]);
        i = 4;
    }
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--plain") {
            if (cmd != "create") return Usage();
            supervision.plainProgram = true;
            supervisionGiven = true;
            continue;
        }
        if (i + 1 >= argc) return Usage();
        std::string v = argv[++i];
        if (a == "--wait") {
            wait = std::atoi(v.c_str());
        } else if (a == "--display") {
            display = platform::ToUtf16(v);
        } else if (a == "--description") {
            description = platform::ToUtf16(v);
        } else if (a == "--depend") {
            depends += platform::ToUtf16(v) + u'\0';
        } else if (a == "--start") {
            if (v == "auto")
                start = SERVICE_AUTO_START;
            else if (v == "demand")
                start = SERVICE_DEMAND_START;
            else if (v == "disabled")
                start = SERVICE_DISABLED;
            else
                return Usage();
        } else if (a == "--stop-timeout") {
            if (!ParseDword(v, &supervision.stopTimeoutMs)) return Usage();
            supervisionGiven = true;
        } else if (a == "--ready") {
            if (cmd != "create" || v.empty()) return Usage();
            supervision.readyCheck = platform::ToUtf16(v);
            supervisionGiven = true;
        } else if (a == "--reset") {
            if (v == "infinite")
                resetPeriod = INFINITE;
            else if (!ParseDword(v, &resetPeriod))
                return Usage();
            resetGiven = true;
        } else if (a == "--actions") {
            if (!ParseActions(v, &actions)) return Usage();
            actionsGiven = true;
        } else {
            return Usage();
        }
    }
    depends += u'\0';

    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return Error("OpenSCManager");
    int rc = 0;
    if (cmd == "create") {
        SC_HANDLE svc = CreateServiceW(
            scm, wname.c_str(), display.empty() ? wname.c_str() : display.c_str(),
            SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
            start == SERVICE_NO_CHANGE ? SERVICE_DEMAND_START : start, SERVICE_ERROR_NORMAL,
            program.c_str(), nullptr, nullptr, depends.c_str(), nullptr, nullptr);
        if (!svc) {
            rc = Error("CreateService");
        } else {
            if (!description.empty()) {
                SERVICE_DESCRIPTIONW d{description.data()};
                ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d);
            }
            if (supervisionGiven && !platform::svc::SetSupervision(svc, supervision))
                rc = Error("SetSupervision");
            else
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
    } else if (cmd == "config") {
        platform::svc::Supervision current;
        platform::svc::GetSupervision(wname.c_str(), &current);
        current.stopTimeoutMs = supervision.stopTimeoutMs;
        if (!ChangeServiceConfigW(svc, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr,
                                  display.empty() ? nullptr : display.c_str()))
            rc = Error("ChangeServiceConfig");
        else if (supervisionGiven && !platform::svc::SetSupervision(svc, current))
            rc = Error("SetSupervision");
        else
            std::printf("[SC] ChangeServiceConfig SUCCESS\n");
    } else if (cmd == "failure") {
        if (!resetGiven || !actionsGiven) {
            rc = Usage();
        } else {
            SERVICE_FAILURE_ACTIONSW f{resetPeriod, nullptr, nullptr, DWORD(actions.size()),
                                       actions.data()};
            SC_ACTION none{};
            if (actions.empty()) f.lpsaActions = &none;  // set, with no action: removes them
            if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &f))
                rc = Error("ChangeServiceConfig2");
            else
                std::printf("[SC] ChangeServiceConfig2 SUCCESS\n");
        }
    } else if (cmd == "start") {
        // One that runs or is being started (by a supervisor, say) is waited for like
        // one started here: what the caller wants is a running service.
        bool started = StartServiceW(svc, 0, nullptr) != FALSE;
        if (!started && GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) {
            std::fprintf(stderr, "tvgsc: %s is already running or starting\n", name.c_str());
            started = true;
        }
        if (!started) {
            rc = Error("StartService");
        } else if (!WaitFor(svc, {SERVICE_RUNNING, SERVICE_STOPPED}, wait, &st)) {
            rc = Error("waiting for RUNNING");
        } else {
            Print(name, st);
            if (st.dwCurrentState == SERVICE_STOPPED)
                rc = st.dwWin32ExitCode ? int(st.dwWin32ExitCode & 0xFF) : 2;
        }
    } else {
        rc = Usage();
    }
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return rc;
}
