// The service host: command line, registration, service main, handler and loop.
#include "service/servicemodule.h"

#include <cstdio>

#include "platform/com.h"
#include "platform/eventlog.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/regscript.h"
#include "platform/resource.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "service/svcevents.h"
#include "service/svcifaces.h"
#include "service/watchdog.h"

namespace svc {
namespace {

// Runs the service process from command line to exit code. WinMain calls Init, then either changes
// the registration and returns, or reads the AppID key to choose the mode and calls Start. As a
// service, the dispatcher reaches Run through ServiceMain; otherwise Start calls Run directly. Run
// creates the class factory, offers it to COM and waits for a quit message, posted by the stop
// control or, outside service mode, by the last Unlock. The singleton's m_status carries the
// result back to WinMain, and m_serviceMode decides where events go and whether the lock count
// matters.
constexpr WCHAR kAppIdKey[] = u"{F7795AA7-DF35-4ff1-98E8-C01A58A392BD}";
constexpr UINT kRegistryScript = 100;

// A missing string yields an empty result, which Install uses to fall back to the service name as
// display name.
std::u16string LoadText(UINT id) {
    WCHAR buf[1024] = {};
    int n = LoadStringW(platform::ThisModule(), id, buf, 1024);
    return std::u16string(buf, n > 0 ? n : 0);
}

void ModuleLockHook() {
    CServiceModule::Instance().Lock();
}
void ModuleUnlockHook() {
    CServiceModule::Instance().Unlock();
}

}  // namespace

// Each candidate is compared with the whole rest of the line: "/x -RegServer" fails as "x
// -RegServer" and matches at the second switch, while "-RegServer /x" gives kNone. A trailing '-'
// leaves an empty token, which substr permits.
CommandAction ParseCommandLine(std::u16string_view line) {
    std::size_t at = line.find_first_of(u"-/");
    while (at != std::u16string_view::npos) {
        std::u16string_view token = line.substr(at + 1);
        if (platform::EqualsNoCase(token, u"UnregServer")) return CommandAction::kUnregServer;
        if (platform::EqualsNoCase(token, u"RegServer")) return CommandAction::kRegServer;
        if (platform::EqualsNoCase(token, u"Service")) return CommandAction::kService;
        at = line.find_first_of(u"-/", at + 1);
    }
    return CommandAction::kNone;
}

CServiceModule& CServiceModule::Instance() {
    // Service callbacks and module hooks are plain functions without a context argument, so they
    // find the object through this static.
    static CServiceModule module;
    return module;
}

void CServiceModule::Init() {
    m_serviceName = kServiceName;
    m_serviceMode = true;
    m_statusHandle = nullptr;
    // Of the controls a service must opt into, only stop is accepted.
    m_status =
        SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    // Only gaps are filled, so a log maker or path assigned before WinMain survives.
    if (!m_makeLog) m_makeLog = [] { return CreateServiceLog(); };
    if (m_configPath.empty()) m_configPath = DefaultConfigPath();
    SetModuleHooks(ModuleHooks{&ModuleLockHook, &ModuleUnlockHook});
}

int CServiceModule::WinMain(std::u16string_view commandLine) {
    Init();
    switch (ParseCommandLine(commandLine)) {
        case CommandAction::kUnregServer:
            return int(UnregisterServer());
        case CommandAction::kRegServer:
            return int(RegisterServer(false, false));
        case CommandAction::kService:
            return int(RegisterServer(false, true));
        case CommandAction::kNone:
            break;
    }
    HKEY appIds = nullptr, appId = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppID", 0, KEY_READ, &appIds);
    if (rc != ERROR_SUCCESS) return int(rc);
    rc = RegOpenKeyExW(appIds, kAppIdKey, 0, KEY_READ, &appId);
    RegCloseKey(appIds);
    if (rc != ERROR_SUCCESS) return int(rc);
    WCHAR value[260] = {};
    DWORD size = sizeof value, type = 0;
    // Only the presence of the value counts, not its text; RegisterServer deletes or writes it to
    // select the mode.
    m_serviceMode = RegQueryValueExW(appId, u"LocalService", nullptr, &type,
                                     reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS;
    RegCloseKey(appId);
    Start();
    // After a failed start-up as well as a clean run this is the Win32 field:
    // ERROR_SERVICE_SPECIFIC_ERROR for the former, with the HRESULT kept in the service-specific
    // field.
    return int(m_status.dwWin32ExitCode);
}

void CServiceModule::Message(const char16_t* text) {
    std::fprintf(stderr, "%s: %s\n", platform::ToUtf8(m_serviceName).c_str(),
                 platform::ToUtf8(text).c_str());
}

HRESULT CServiceModule::RegisterServer(bool, bool asService) {
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) return hr;
    // Removing an earlier service first lets a plain registration replace a service registration.
    Uninstall();
    hr = platform::UpdateRegistryFromResource(platform::ThisModule(), kRegistryScript, true);
    if (FAILED(hr)) {
        CoUninitialize();
        return hr;
    }
    HKEY appIds = nullptr, appId = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppID", 0, KEY_WRITE, &appIds);
    if (rc == ERROR_SUCCESS) {
        rc = RegOpenKeyExW(appIds, kAppIdKey, 0, KEY_WRITE, &appId);
        RegCloseKey(appIds);
    }
    if (rc != ERROR_SUCCESS) {
        CoUninitialize();
        return HRESULT(rc);
    }
    // Without this, a value left from a service registration would make WinMain choose service
    // mode again.
    RegDeleteValueW(appId, u"LocalService");
    if (asService) {
        // The view need not be null-terminated, so it is copied. REG_SZ sizes count bytes with the
        // terminator: six characters give (6 + 1) * 2 = 14.
        auto set = [&](LPCWSTR name, std::u16string_view v) {
            std::u16string s(v);
            RegSetValueExW(appId, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                           DWORD((s.size() + 1) * 2));
        };
        set(u"LocalService", m_serviceName);
        set(u"ServiceParameters", u"-Service");
        Install();
    }
    RegCloseKey(appId);
    CoUninitialize();
    return S_OK;
}

HRESULT CServiceModule::UnregisterServer() {
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) return hr;
    platform::UpdateRegistryFromResource(platform::ThisModule(), kRegistryScript, false);
    Uninstall();
    CoUninitialize();
    return S_OK;
}

// False means the service could not be opened, or the service manager itself could not.
bool CServiceModule::IsInstalled() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return false;
    SC_HANDLE svc = OpenServiceW(scm, m_serviceName.c_str(), SERVICE_QUERY_CONFIG);
    bool installed = svc != nullptr;
    if (svc) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return installed;
}

bool CServiceModule::Install() {
    if (IsInstalled()) return true;
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) {
        Message(u"Couldn't open service manager");
        return false;
    }
    WCHAR path[1024] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, 1024);
    // Quoted, so a folder name with a blank cannot be read as another program.
    std::u16string binary = u"\"" + std::u16string(path, n) + u"\"";
    std::u16string display = LoadText(101);
    if (display.empty()) display = m_serviceName;
    // The dependency list needs a double null: one is written in the literal, the other is its own
    // terminator. The null account name selects LocalSystem.
    SC_HANDLE svc =
        CreateServiceW(scm, m_serviceName.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       binary.c_str(), nullptr, nullptr, u"RPCSS\0", nullptr, nullptr);
    if (!svc) {
        CloseServiceHandle(scm);
        Message(u"Couldn't create service");
        return false;
    }
    std::u16string description = LoadText(102);
    SERVICE_DESCRIPTIONW d{description.data()};
    ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d);
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return true;
}

bool CServiceModule::Uninstall() {
    if (!IsInstalled()) return true;
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) {
        Message(u"Couldn't open service manager");
        return false;
    }
    SC_HANDLE svc = OpenServiceW(scm, m_serviceName.c_str(), SERVICE_STOP | DELETE);
    if (!svc) {
        CloseServiceHandle(scm);
        Message(u"Couldn't open service");
        return false;
    }
    SERVICE_STATUS st{};
    // The result is ignored because stopping an idle service fails, and deletion must go ahead
    // regardless.
    ControlService(svc, SERVICE_CONTROL_STOP, &st);
    bool ok = DeleteService(svc);
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    if (!ok) Message(u"Service could not be deleted");
    return ok;
}

void CServiceModule::Start() {
    if (m_serviceMode) {
        SERVICE_TABLE_ENTRYW table[2] = {{m_serviceName.data(), &WINAPI_ServiceMain},
                                         {nullptr, nullptr}};
        // Blocks until the service has stopped. It fails when the service manager did not launch
        // the process; the mode must then change before Run, which reads it, as do Unlock and the
        // event functions.
        if (StartServiceCtrlDispatcherW(table)) return;
        m_serviceMode = false;
    }
    Run();
}

void CServiceModule::WINAPI_ServiceMain(DWORD, LPWSTR*) {
    Instance().ServiceMain();
}
void CServiceModule::WINAPI_Handler(DWORD control) {
    Instance().Handler(control);
}

void CServiceModule::SetServiceStatus(DWORD state) {
    m_status.dwCurrentState = state;
    // Without a registered handler there is no handle, so the state is only recorded.
    if (m_statusHandle) ::SetServiceStatus(m_statusHandle, &m_status);
}

void CServiceModule::ServiceMain() {
    m_status.dwCurrentState = SERVICE_START_PENDING;
    m_statusHandle = RegisterServiceCtrlHandlerW(m_serviceName.c_str(), &WINAPI_Handler);
    if (!m_statusHandle) {
        LogEvent(u"Handler not installed");
        return;
    }
    m_status.dwCheckPoint = 1;
    // Allows 20 seconds for start-up before Run reports the service as running.
    m_status.dwWaitHint = 20000;
    SetServiceStatus(SERVICE_START_PENDING);
    m_status.dwWin32ExitCode = 0;
    m_startup = S_OK;
    Run();
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
    // Reported before the stopped state, since that state lets the dispatcher return and the
    // process end.
    ReportEventId(ev::kServiceStopped);
    SetServiceStatus(SERVICE_STOPPED);
}

void CServiceModule::Handler(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            SetServiceStatus(SERVICE_STOP_PENDING);
            // The handler must return quickly, so it only wakes the loop; Run does the teardown on
            // its own thread.
            PostThreadMessageW(m_loopThread, WM_QUIT, 0, 0);
            break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_INTERROGATE:
        case SERVICE_CONTROL_SHUTDOWN:
            break;
        default:
            LogEvent(u"Bad service request");
    }
}

void CServiceModule::Run() {
    // The queue exists before anyone can post the quit message to it.
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    // Handler and Unlock post to this id; zero tells Unlock that no loop exists yet.
    m_loopThread = GetCurrentThreadId();
    // In the multithreaded apartment COM calls arrive on RPC threads, so the loop below need not
    // dispatch messages.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    CWatchdogFactory* factory = nullptr;
    DWORD cookie = 0;
    HRESULT hr = CWatchdogFactory::Create(m_makeLog(), m_configPath, &factory);
    // A factory may exist although its Watchdog failed to start, so both results are checked.
    m_startup = SUCCEEDED(hr) ? factory->Watchdog().StartupResult() : hr;
    if (factory)
        CoRegisterClassObject(CLSID_Watchdog, static_cast<IClassFactory*>(factory),
                              CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE,
                              &cookie);
    if (FAILED(m_startup)) {
        // This code directs the service manager to the service-specific field, which holds the
        // HRESULT.
        m_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        m_status.dwServiceSpecificExitCode = DWORD(m_startup);
    } else {
        if (m_serviceMode) {
            m_status.dwCheckPoint = 0;
            m_status.dwWaitHint = 0;
            SetServiceStatus(SERVICE_RUNNING);
        }
        // WM_QUIT returns 0 and an error returns -1; the comparison ends the loop on both.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        }
    }
    // Revoked before the release, so no new client can obtain the factory during shutdown.
    if (cookie) CoRevokeClassObject(cookie);
    // The last reference: the Watchdog shuts down here.
    if (factory) factory->Release();
    CoUninitialize();
}

void CServiceModule::Lock() {
    m_locks.fetch_add(1);
}

void CServiceModule::Unlock() {
    // fetch_sub returns the old count: from 2 the result is 1 and nothing happens, from 1 it is 0
    // and the loop ends. A service ignores the count and lives until it is stopped.
    if (m_locks.fetch_sub(1) - 1 == 0 && !m_serviceMode && m_loopThread)
        PostThreadMessageW(m_loopThread, WM_QUIT, 0, 0);
}

void CServiceModule::LogEvent(std::u16string_view text) {
    // Keeps at most 255 characters, so a text of 300 loses its last 45; the copy also supplies the
    // terminator.
    std::u16string t(text.substr(0, 255));
    if (m_serviceMode) {
        HANDLE log = RegisterEventSourceW(nullptr, u"ZTR");
        if (!log) return;
        LPCWSTR strings[1] = {t.c_str()};
        ReportEventW(log, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
        DeregisterEventSource(log);
    } else {
        std::printf("%s\n", platform::ToUtf8(t).c_str());
        std::fflush(stdout);
    }
}

void CServiceModule::ReportEventId(DWORD eventId) {
    if (!m_serviceMode) return;
    HANDLE log = RegisterEventSourceW(nullptr, u"ZTR");
    if (!log) return;
    ReportEventW(log, EVENTLOG_INFORMATION_TYPE, 0, eventId, nullptr, 0, 0, nullptr, nullptr);
    DeregisterEventSource(log);
}

}  // namespace svc
