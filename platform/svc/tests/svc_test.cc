// Service control: the database the install writes, start/stop/interrogate of a
// real service program, exit codes, a program that dies, start by hand, tvgsc.
#include "platform/svc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

std::string TestService() {
    return platform::testing::BinDir() + "/svc_test_service";
}

// Holds the manager handle for the length of one test. Pass on the raw h, as the tests do: a
// copied Scm would close the same handle twice.
class Scm {
public:
    Scm() : h(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {}
    ~Scm() { CloseServiceHandle(h); }
    SC_HANDLE h;
};

// Always registers under the name SvcTest, so a second call fails while the first service is still
// installed. It checks nothing itself: the caller tests for null, then deletes the service and
// closes the handle.
SC_HANDLE Install(SC_HANDLE scm, const std::string& args = "") {
    std::u16string path = platform::FromHostPath(TestService());
    // The quotes keep a path with spaces in one piece, while args stay outside them so that they
    // reach the program as its own arguments.
    std::u16string cmd =
        u"\"" + path + u"\"" + (args.empty() ? u"" : u" " + platform::ToUtf16(args));
    // The dependency list ends with two nulls: the one written in u"RPCSS\0" and the one the
    // literal adds. With demand start the program runs only when a test asks for it.
    return CreateServiceW(scm, u"SvcTest", u"Service test", SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                          cmd.c_str(), nullptr, nullptr, u"RPCSS\0", nullptr, nullptr);
}

// Polls every 20 ms for up to 30 s and returns the last status read, whether or not the state was
// reached, so callers must compare dwCurrentState themselves. A failed query also ends the wait.
SERVICE_STATUS WaitState(SC_HANDLE svc, DWORD state) {
    SERVICE_STATUS st{};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (QueryServiceStatus(svc, &st) && st.dwCurrentState != state &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return st;
}

// Returns the stored characters with their terminators, so that a test can check those too. A key
// that cannot be opened gives "?".
std::u16string ReadString(const std::u16string& key, LPCWSTR name) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return u"?";
    WCHAR buf[512] = {};
    DWORD size = sizeof buf, type = 0;
    RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    // The size comes back in bytes and a character takes two: "Service test" with its terminator
    // is 26 bytes, so 13 characters.
    return std::u16string(buf, size / 2);
}

// 0xFFFFFFFF stands for "nothing there". The variable also starts at that value, so a query that
// writes nothing reads the same as a key that cannot be opened.
DWORD ReadDword(const std::u16string& key, LPCWSTR name) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return 0xFFFFFFFF;
    DWORD v = 0xFFFFFFFF, size = 4;
    RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(k);
    return v;
}

const std::u16string kKey = u"System\\CurrentControlSet\\Services\\SvcTest";

TEST(ServiceControl, InstallWritesTheDatabaseAndRefusesDuplicatesAndAccounts) {
    Scm scm;
    SC_HANDLE svc = Install(scm.h);
    ASSERT_NE(svc, nullptr);
    std::u16string desc = u"Описание";
    SERVICE_DESCRIPTIONW d{desc.data()};
    EXPECT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d));
    EXPECT_EQ(ReadString(kKey, u"DisplayName"), std::u16string(u"Service test") + u'\0');
    EXPECT_EQ(ReadString(kKey, u"Description"), desc + u'\0');
    // The length is given because a string built from the bare pointer would end at the first
    // null: five letters and two terminators make 7.
    EXPECT_EQ(ReadString(kKey, u"DependOnService"), std::u16string(u"RPCSS\0\0", 7));
    EXPECT_EQ(ReadDword(kKey, u"Start"), SERVICE_DEMAND_START);
    EXPECT_EQ(ReadDword(kKey, u"Type"), SERVICE_WIN32_OWN_PROCESS);
    EXPECT_NE(ReadString(kKey, u"ImagePath").find(u"svc_test_service"), std::u16string::npos);

    EXPECT_EQ(Install(scm.h), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    // The unused name rules out the duplicate error, so the refusal must come from the account and
    // password, which Install leaves null.
    EXPECT_EQ(CreateServiceW(scm.h, u"Other", u"x", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"/bin/true", nullptr,
                             nullptr, nullptr, u"someone", u"secret"),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    SERVICE_STATUS st{};
    EXPECT_TRUE(QueryServiceStatus(svc, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    EXPECT_TRUE(DeleteService(svc));
    // On Windows a deleted service stays in the database until its last handle is closed, so the
    // close has to come before the lookup.
    CloseServiceHandle(svc);
    EXPECT_EQ(OpenServiceW(scm.h, u"SvcTest", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST(ServiceControl, StartInterrogateStopRecordsStatesAndExitCode) {
    Scm scm;
    // The service program parses this argument as hexadecimal and reports it when it stops. The
    // value has its top bit set, so it also shows that all 32 bits survive the trip.
    SC_HANDLE svc = Install(scm.h, "0x80004005");
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
    SERVICE_STATUS st = WaitState(svc, SERVICE_RUNNING);
    ASSERT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    EXPECT_NE(platform::svc::ServiceProcessId(u"SvcTest"), 0u);
    EXPECT_FALSE(StartServiceW(svc, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
    // The handler counts from 0 in each new process, so exactly 1 also shows that the status
    // polling above never reached it as an interrogation.
    EXPECT_EQ(ReadDword(u"Software\\SvcTest", u"Interrogations"), 1u);
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);

    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    // The handler only reports STOP_PENDING and sets an event; ServiceMain reports STOPPED
    // afterwards on its own thread, so the final state has to be waited for.
    st = WaitState(svc, SERVICE_STOPPED);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    // This code says that the real result is in dwServiceSpecificExitCode.
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(st.dwServiceSpecificExitCode, 0x80004005u);
    EXPECT_EQ(platform::svc::ServiceProcessId(u"SvcTest"), 0u);
    DeleteService(svc);
    CloseServiceHandle(svc);
}

TEST(ServiceControl, AServiceWhoseProcessDiedReadsAsAborted) {
    Scm scm;
    SC_HANDLE svc = Install(scm.h);
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr));
    ASSERT_EQ(WaitState(svc, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    DWORD pid = platform::svc::ServiceProcessId(u"SvcTest");
    ASSERT_NE(pid, 0u);
    ::kill(pid_t(pid), SIGKILL);
    // SIGKILL leaves the process no chance to report anything, so STOPPED and the abort code
    // cannot have come from the service itself.
    SERVICE_STATUS st = WaitState(svc, SERVICE_STOPPED);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    // It can be started again.
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitState(svc, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
    // Installed without arguments, the service ends with 0, which also shows that the earlier
    // abort code did not stick.
    EXPECT_EQ(WaitState(svc, SERVICE_STOPPED).dwWin32ExitCode, 0u);
    DeleteService(svc);
    CloseServiceHandle(svc);
}

// A client of the service's control socket that speaks the wire directly, as any
// local program of the service's user could.
int RawClient() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The socket file carries the service name in lower case: SvcTest becomes svctest.ctl.
    std::string path = platform::MachineRoot() + "/svc/svctest.ctl";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and closes it.
    return fd;
}

TEST(ServiceControl, ControlsTheServiceDoesNotTakeAreRefused) {
    Scm scm;
    SC_HANDLE svc = Install(scm.h);
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr));
    ASSERT_EQ(WaitState(svc, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    SERVICE_STATUS st{};
    // The service accepts only stop, so pause, continue and shutdown are refused. 200 lies in the
    // user-defined range 128 to 255 and passes although the handler ignores it; 77 and 256 fall
    // outside that range.
    struct Case {
        DWORD control;
        BOOL ok;
    } cases[] = {
        {SERVICE_CONTROL_PAUSE, FALSE},
        {SERVICE_CONTROL_CONTINUE, FALSE},
        {SERVICE_CONTROL_SHUTDOWN, FALSE},
        {6, FALSE},
        {9, FALSE},
        {0, FALSE},
        {77, FALSE},
        {256, FALSE},
        {0xFFFFFFFF, FALSE},
        {SERVICE_CONTROL_INTERROGATE, TRUE},
        {200, TRUE},
    };
    for (const Case& c : cases) {
        // Cleared first, so that the 0 expected after a success cannot be confused with an error
        // left by the previous case.
        SetLastError(0);
        EXPECT_EQ(ControlService(svc, c.control, &st), c.ok) << c.control;
        EXPECT_EQ(GetLastError(), c.ok ? 0u : ERROR_INVALID_SERVICE_CONTROL) << c.control;
    }
    // The service itself answers the same to a client that skips those checks.
    for (std::uint32_t code : {SERVICE_CONTROL_PAUSE, 77u}) {
        int fd = RawClient();
        ASSERT_GE(fd, 0);
        std::uint32_t reply = 0;
        // A control is four bytes in host order and so is its reply. MSG_NOSIGNAL turns a closed
        // connection into a failed send instead of a signal that would kill the test.
        ASSERT_EQ(::send(fd, &code, 4, MSG_NOSIGNAL), 4);
        ASSERT_EQ(::recv(fd, &reply, 4, MSG_WAITALL), 4);
        EXPECT_EQ(reply, ERROR_INVALID_SERVICE_CONTROL) << code;
        ::close(fd);
    }
    EXPECT_EQ(WaitState(svc, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(WaitState(svc, SERVICE_STOPPED).dwCurrentState, SERVICE_STOPPED);
    DeleteService(svc);
    CloseServiceHandle(svc);
}

// Clients that connect and send half a control each hold only their own
// connection: the next client is served at once, not after their time runs out
// (the supervisor gives a control 30 s; eight stalls of 5 s each would exceed it).
TEST(ServiceControl, StalledClientsDoNotHoldUpOthers) {
    Scm scm;
    SC_HANDLE svc = Install(scm.h);
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr));
    ASSERT_EQ(WaitState(svc, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    std::vector<int> stalled;
    for (int i = 0; i < 8; ++i) {
        int fd = RawClient();
        ASSERT_GE(fd, 0);
        // Two of the four bytes of an interrogate control, so the service is left waiting for the
        // rest.
        ASSERT_EQ(::send(fd, "\x04\x00", 2, MSG_NOSIGNAL), 2);
        stalled.push_back(fd);
    }
    SERVICE_STATUS st{};
    const DWORD before = ReadDword(u"Software\\SvcTest", u"Interrogations");
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
    // With no count stored yet the first interrogation must give 1, otherwise the count grows by
    // one. The eight half-sent controls must not be counted.
    EXPECT_EQ(ReadDword(u"Software\\SvcTest", u"Interrogations"),
              before == 0xFFFFFFFF ? 1u : before + 1);
    // A stalled client is answered "timed out" once its own time is up.
    std::uint32_t reply = 0;
    EXPECT_EQ(::recv(stalled[0], &reply, 4, MSG_WAITALL), 4);
    EXPECT_EQ(reply, ERROR_SERVICE_REQUEST_TIMEOUT);
    for (int fd : stalled) ::close(fd);
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(WaitState(svc, SERVICE_STOPPED).dwCurrentState, SERVICE_STOPPED);
    DeleteService(svc);
    CloseServiceHandle(svc);
}

// Returns the exit code, or -1 when the program could not be started. The wait is capped at 60 s
// so that a hung program cannot block the run.
int RunProgram(const std::string& program, const std::vector<std::string>& args) {
    DWORD pid = 0;
    HANDLE h = platform::SpawnProcess(program, args, &pid);
    if (!h) return -1;
    WaitForSingleObject(h, 60000);
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return int(code);
}

TEST(ServiceControl, StartedByHandTheDispatcherRefusesToConnect) {
    // The service program exits with 7 only when the dispatcher fails with
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT; any other dispatcher failure gives 8.
    EXPECT_EQ(RunProgram(TestService(), {}), 7);
}

TEST(ServiceControl, SupervisorCommandDrivesTheWholeLife) {
    std::string sc = platform::testing::BinDir() + "/tvgsc";
    // Each command is a process of its own, so what one step leaves must outlive it for the next
    // to find. The order matters: the last query expects 2 because the service has been deleted.
    EXPECT_EQ(RunProgram(sc, {"create", "SvcTest", TestService(), "--description", "d"}), 0);
    EXPECT_EQ(RunProgram(sc, {"start", "SvcTest"}), 0);
    EXPECT_EQ(RunProgram(sc, {"query", "SvcTest"}), 0);
    EXPECT_EQ(RunProgram(sc, {"interrogate", "SvcTest"}), 0);
    EXPECT_EQ(RunProgram(sc, {"stop", "SvcTest"}), 0);
    EXPECT_EQ(RunProgram(sc, {"delete", "SvcTest"}), 0);
    EXPECT_EQ(RunProgram(sc, {"query", "SvcTest"}), 2);
    EXPECT_EQ(RunProgram(sc, {"bogus"}), 1);
}

TEST(ServiceControl, RunInTheForegroundStopsTheServiceOnCtrlC) {
    std::string sc = platform::testing::BinDir() + "/tvgsc";
    ASSERT_EQ(RunProgram(sc, {"create", "SvcTest", TestService()}), 0);
    DWORD pid = 0;
    // Spawned directly because RunProgram would wait for an end that comes only after the signal
    // below.
    HANDLE run = platform::SpawnProcess(sc, {"run", "SvcTest"}, &pid);
    ASSERT_NE(run, nullptr);
    Scm scm;
    SC_HANDLE svc = OpenServiceW(scm.h, u"SvcTest", SERVICE_ALL_ACCESS);
    // The signal must not be sent before the service is up, or the test would not show a running
    // service being stopped.
    ASSERT_EQ(WaitState(svc, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    ::kill(pid_t(pid), SIGINT);
    ASSERT_EQ(WaitForSingleObject(run, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(run, &code);
    CloseHandle(run);
    EXPECT_EQ(code, 0u);
    SERVICE_STATUS st{};
    // One query without polling: the service must already be STOPPED when the command exits. Exit
    // code 0 tells an orderly stop from a killed process, which reads as ERROR_PROCESS_ABORTED.
    ASSERT_TRUE(QueryServiceStatus(svc, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, 0u);
    DeleteService(svc);
    CloseServiceHandle(svc);
}

}  // namespace
