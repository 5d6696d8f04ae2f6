// Service control: a service database in the registry and the calls through which
// programs install, start, stop, query and remove services, and through which a
// service program talks to its supervisor.
//
// The database is HKLM\System\CurrentControlSet\Services\<name> (ImagePath,
// DisplayName, Start, Type, ErrorControl, DependOnService, ObjectName,
// Description); the running state is recorded by the service itself in its
// "Status" subkey (CurrentState, ControlsAccepted, Win32ExitCode,
// ServiceSpecificExitCode, CheckPoint, WaitHint, ProcessId). A service whose
// process died without reporting SERVICE_STOPPED is read as stopped with
// ERROR_PROCESS_ABORTED, and that is recorded.
//
// StartServiceW starts the image (never through a shell) with the service's name
// in the child's environment; only such a child connects its control dispatcher:
// StartServiceCtrlDispatcherW in a program started any other way fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as on the platform, so the program can
// fall back to running by hand. Controls reach the running program over a Unix
// socket below the machine root (mode 0600, so only the owner's processes can
// control it); the handler runs on the dispatcher's thread.
//
// A plain program (platform::svc::Supervision) is a service that never connects the
// dispatcher: it reads as RUNNING once started and its stop control is SIGTERM.
// Failure actions (SERVICE_CONFIG_FAILURE_ACTIONS) are kept in the database and
// carried out by the supervisor `tvgsc run`, which is the parent of the services it
// runs; StartServiceW and the stop control are serialised per service across
// processes, so two starters never start two instances.
//
// Thread-safety: every function may be called from any thread. An SC_HANDLE may be
// shared between threads but closed once.
#pragma once

#include <string>
#include <vector>

#include "platform/hresult.h"
#include "platform/types.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

inline constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
inline constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;

inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_CIRCULAR_DEPENDENCY = 1059;
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
inline constexpr DWORD ERROR_SERVICE_DEPENDENCY_FAIL = 1068;
inline constexpr DWORD ERROR_SERVICE_DEPENDENCY_DELETED = 1075;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct SERVICE_DESCRIPTIONW {
    LPWSTR lpDescription;
};

enum SC_ACTION_TYPE : DWORD {
    SC_ACTION_NONE = 0,
    SC_ACTION_RESTART = 1,
    SC_ACTION_REBOOT = 2,
    SC_ACTION_RUN_COMMAND = 3,
};
struct SC_ACTION {
    SC_ACTION_TYPE Type;
    DWORD Delay;  // milliseconds
};
// What the supervisor does when the service's process ends without a stop request:
// the n-th failure takes the n-th action, the last one repeating. dwResetPeriod
// (seconds; INFINITE: never) of running without a failure sets the count back to
// zero. Only "none" and "restart" exist here (no reboot, no command); lpRebootMsg and
// lpCommand must be null. lpsaActions null leaves the actions as they are; cActions
// 0 with lpsaActions set removes them.
struct SERVICE_FAILURE_ACTIONSW {
    DWORD dwResetPeriod;
    LPWSTR lpRebootMsg;
    LPWSTR lpCommand;
    DWORD cActions;
    SC_ACTION* lpsaActions;
};
inline constexpr DWORD kMaxFailureActions = 32;

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// machine: null or empty (this computer only); database ignored.
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
// dependencies: a double-NUL-terminated list; account and password must be null
// (the services run as the supervisor's own user).
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR displayName, DWORD access,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPath,
                         LPCWSTR loadOrderGroup, DWORD* tagId, LPCWSTR dependencies,
                         LPCWSTR account, LPCWSTR password);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
BOOL CloseServiceHandle(SC_HANDLE handle);
BOOL DeleteService(SC_HANDLE service);
// SERVICE_CONFIG_DESCRIPTION or SERVICE_CONFIG_FAILURE_ACTIONS.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info);
// SERVICE_CONFIG_FAILURE_ACTIONS: the record, then its actions, in the caller's
// buffer; a buffer that is too small gives ERROR_INSUFFICIENT_BUFFER with the size
// needed in *bytesNeeded.
BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, BYTE* buffer, DWORD bufferSize,
                          DWORD* bytesNeeded);

inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFFu;
struct QUERY_SERVICE_CONFIGW {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPWSTR lpBinaryPathName;
    LPWSTR lpLoadOrderGroup;
    DWORD dwTagId;
    LPWSTR lpDependencies;
    LPWSTR lpServiceStartName;
    LPWSTR lpDisplayName;
};
// The texts follow the record in the caller's buffer; a buffer that is too small gives
// ERROR_INSUFFICIENT_BUFFER with the size needed in *bytesNeeded.
BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD bufferSize,
                         DWORD* bytesNeeded);
// Only the start type and the display name can be changed here; every other argument
// must be SERVICE_NO_CHANGE or null.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPath, LPCWSTR loadOrderGroup, DWORD* tagId,
                          LPCWSTR dependencies, LPCWSTR account, LPCWSTR password,
                          LPCWSTR displayName);
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
// Delivers the control to the running program and answers its status after the
// handler ran (the program reports a new state itself; SERVICE_STOP_PENDING is
// typical after a stop).
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);

// In the service program.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR name, LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

namespace platform::svc {
// The environment variable through which StartServiceW names the service to its
// program.
inline constexpr char kServiceNameVariable[] = "TVG_SERVICE_NAME";
// The process id recorded for a running service; 0 when none.
DWORD ServiceProcessId(LPCWSTR name);

// How a service's program is run, beyond what the platform's database holds.
// A plain program runs in the foreground and never calls the dispatcher: started,
// it reads as RUNNING and accepts only the stop control, delivered as SIGTERM. The
// stop time-out is how long the supervisor waits after a stop request before it
// kills the process.
inline constexpr DWORD kDefaultStopTimeoutMs = 30000;
// The ready check is a command line (run like the image path, never through a shell)
// that exits 0 once the service can do its work; until then the supervisor does not
// count the service as running for what depends on it. Empty: running is ready.
struct Supervision {
    bool plainProgram = false;
    DWORD stopTimeoutMs = kDefaultStopTimeoutMs;
    std::u16string readyCheck;
};
BOOL SetSupervision(SC_HANDLE service, const Supervision& supervision);
bool GetSupervision(LPCWSTR name, Supervision* out);

// The names of the services in the database (keys with an image path), sorted.
std::vector<std::u16string> ServiceNames();

// The process StartServiceW last started for the service, running or not (its
// parent can still collect its exit status); 0 when none.
DWORD LastProcessId(LPCWSTR name);

// Whether a stop control was delivered since the service was last started.
bool StopRequested(LPCWSTR name);

// Records how the service's process `pid` ended (a wait status as waitpid gives it),
// as the parent that reaped it saw it: a plain program's exit code becomes the
// service-specific exit code; a dispatcher's own report of STOPPED is kept; a process
// that died any other way reads as ERROR_PROCESS_ABORTED. Nothing is written when the
// service runs another process by now.
void RecordProcessEnd(LPCWSTR name, DWORD pid, int waitStatus);
}  // namespace platform::svc
