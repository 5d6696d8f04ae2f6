// The process around the Watchdog (CServiceModule): the command line, registration
// as a local server and as the service "QTVG4E", the service main routine and its
// control handler, the message loop on which the service lives, and the plain
// local-server mode in which the same program runs when no supervisor started it.
//
// Thread-safety: one instance per process. The control handler runs on the
// dispatcher's thread and only records the state and posts the quit message; the
// lock count is atomic; everything else runs on the loop's thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/svc.h"
#include "platform/types.h"
#include "service/servicelog.h"

namespace svc {

enum class CommandAction { kNone, kUnregServer, kRegServer, kService };

// The first switch after '-' or '/' that is, with everything after it, one of
// "UnregServer", "RegServer", "Service" (any letter case).
CommandAction ParseCommandLine(std::u16string_view line);

class CServiceModule {
public:
    static CServiceModule& Instance();

    void Init();
    // The process: the command line is the program's arguments joined by blanks.
    int WinMain(std::u16string_view commandLine);

    HRESULT RegisterServer(bool registerTypeLib, bool asService);
    HRESULT UnregisterServer();
    bool IsInstalled();
    bool Install();
    bool Uninstall();
    void Start();
    void Run();

    void Lock();
    void Unlock();
    void LogEvent(std::u16string_view text);
    void ReportEventId(DWORD eventId);

    const SERVICE_STATUS& Status() const { return m_status; }
    bool ServiceMode() const { return m_serviceMode; }

    // How the Watchdog is made: its log object and its configuration file (tests
    // replace them; the defaults are the service's own).
    std::function<std::unique_ptr<ServiceLog>()> m_makeLog;
    std::u16string m_configPath;

private:
    static void WINAPI_ServiceMain(DWORD argc, LPWSTR* argv);
    static void WINAPI_Handler(DWORD control);
    void ServiceMain();
    void Handler(DWORD control);
    void SetServiceStatus(DWORD state);
    void Message(const char16_t* text);

    std::u16string m_serviceName = u"QTVG4E";
    SERVICE_STATUS_HANDLE m_statusHandle = nullptr;
    SERVICE_STATUS m_status{};
    std::atomic<DWORD> m_loopThread{0};
    bool m_serviceMode = true;
    HRESULT m_startup = S_OK;
    std::atomic<long> m_locks{0};
};

}  // namespace svc
