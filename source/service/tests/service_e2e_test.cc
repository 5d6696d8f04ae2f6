// The service program end to end: installed into the test's machine root,
// registered with -Service, started and stopped by the supervisor; the event log
// shows its start and stop; a broken configuration stops it with exit code 1066
// and the start-up HRESULT; started by hand it runs as a plain local server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/com.h"
#include "platform/eventlog.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/svc.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "service/svcevents.h"
#include "service/svcrpc.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

class ServiceProgram : public ::testing::Test {
protected:
    void SetUp() override {
        bin = platform::testing::BinDir();
        // A machine root of this test's own, so that the tests of one run share no
        // installation, service, registry or event log; its name is short, as the
        // socket paths below it have a small limit.
        static int tests = 0;
        root = platform::testing::TestRoot() + "/" + std::to_string(++tests);
        fs::create_directories(root);
        setenv("TVG_ROOT", root.c_str(), 1);
        folder = root + "/c/Program Files/TVG4Exchange";
        fs::create_directories(folder);
        // The program is copied (its own folder is where it looks for its
        // configuration); the libraries beside it are links into the build.
        fs::copy_file(bin + "/zimtvgesrv", folder + "/zimtvgesrv");
        for (auto& e : fs::directory_iterator(bin))
            if (e.path().extension() == ".so")
                fs::create_symlink(e.path(), folder + "/" + e.path().filename().string());
        for (const char* lib : {"Config", "OutsideSections", "TraceCfg", "Updater", "ScanKeeper",
                                "tvgstat", "NoticeCfg", "Notifier", "Tasker", "tvgreps"})
            ASSERT_EQ(Run(bin + "/tvgregsvr", {"-s", bin + "/lib" + lib + ".so"}), 0) << lib;
    }
    void TearDown() override {
        // Leave nothing running whatever happened.
        if (DWORD pid = platform::svc::ServiceProcessId(u"QTVG4E")) {
            Run(bin + "/tvgsc", {"stop", "QTVG4E"});
            (void)pid;
        }
    }
    static int Run(const std::string& program, const std::vector<std::string>& args) {
        DWORD pid = 0;
        platform::SpawnOptions options;
        options.environment.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
        HANDLE h = platform::SpawnProcess(program, args, &pid, options);
        if (!h) return -1;
        WaitForSingleObject(h, 120000);
        DWORD code = 0;
        GetExitCodeProcess(h, &code);
        CloseHandle(h);
        return int(code);
    }
    void WriteConfig(const std::string& bytes) {
        std::FILE* f = std::fopen((folder + "/zimtvgesrv.conf").c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::string DefaultConfig() {
        std::FILE* f = std::fopen(TVG_DEFAULT_CONF, "rb");
        std::string s;
        char buf[4096];
        for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        if (f) std::fclose(f);
        return s;
    }
    SERVICE_STATUS Status() {
        SERVICE_STATUS st{};
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE svc = OpenServiceW(scm, u"QTVG4E", SERVICE_QUERY_STATUS);
        if (svc) QueryServiceStatus(svc, &st);
        CloseServiceHandle(svc);
        CloseServiceHandle(scm);
        return st;
    }
    // The log library writes on its own thread: wait a while for an entry to come.
    std::size_t Events(DWORD id, std::size_t expected = 1) {
        platform::eventlog::Filter f;
        f.source = u"ZTR";
        f.eventId = id;
        std::size_t n = 0;
        for (int i = 0; i < 200; ++i) {
            n = platform::eventlog::Read(f).size();
            if (n >= expected) break;
            Sleep(50);
        }
        return n;
    }
    std::string Program() { return folder + "/zimtvgesrv"; }

    std::string bin, root, folder;
};

TEST_F(ServiceProgram, RegistersInstallsStartsReportsRunningAndStops) {
    WriteConfig(DefaultConfig());
    ASSERT_EQ(Run(Program(), {"-Service"}), 0);
    // The local server and its AppID, and the service entry.
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppID\\{F7795AA7-DF35-4FF1-98E8-C01A58A392BD}", 0,
                            KEY_READ, &k),
              ERROR_SUCCESS);
    WCHAR value[260] = {};
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(k, u"LocalService", nullptr, nullptr, reinterpret_cast<BYTE*>(value),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(value), u"QTVG4E");
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT,
                            u"CLSID\\{B9E69A43-FEED-4EA5-8274-E96E51231C27}\\LocalServer32", 0,
                            KEY_READ, &k),
              ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(Status().dwCurrentState, SERVICE_STOPPED);

    ASSERT_EQ(Run(bin + "/tvgsc", {"start", "QTVG4E"}), 0);
    EXPECT_EQ(Status().dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(Events(svc::ev::kWatchdogStarted), 1u);
    {
        // A client in another process reaches the running service's Watchdog.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IWatchdog* w = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_Watchdog, nullptr, CLSCTX_LOCAL_SERVER, IID_IWatchdog,
                                      reinterpret_cast<void**>(&w));
        ASSERT_EQ(hr, S_OK) << std::hex << hr;
        EXPECT_EQ(w->NoOp(0), S_OK);
        IUnknown* cfg = nullptr;
        EXPECT_EQ(w->GetConfig(&cfg), S_OK);
        if (cfg) cfg->Release();
        w->Release();
        CoUninitialize();
    }
    ASSERT_EQ(Run(bin + "/tvgsc", {"stop", "QTVG4E"}), 0);
    SERVICE_STATUS st = Status();
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, 0u);
    EXPECT_EQ(Events(svc::ev::kServiceStopped), 1u);

    // Unregistration removes the service and the class.
    EXPECT_EQ(Run(Program(), {"/UnregServer"}), 0);
    EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{B9E69A43-FEED-4EA5-8274-E96E51231C27}", 0,
                            KEY_READ, &k),
              ERROR_SUCCESS);
    EXPECT_NE(Run(bin + "/tvgsc", {"query", "QTVG4E"}), 0);
}

TEST_F(ServiceProgram, ABrokenConfigurationStopsItWith1066AndTheHResult) {
    ASSERT_EQ(Run(Program(), {"-Service"}), 0);
    // Garbage, an entity, a root the file must not have: each start fails, and the
    // event log says why (the refused file, the failed step, the failed start).
    const char* broken[] = {
        "<root><item guid=",
        "<?xml version='1.0'?><!DOCTYPE root [<!ENTITY e 'x'>]><root>&e;</root>",
        "<?xml version='1.0'?><settings/>",
    };
    constexpr DWORD kFileRefused = 0xCD01103B;
    std::size_t n = 0;
    for (const char* text : broken) {
        ++n;
        WriteConfig(text);
        EXPECT_NE(Run(bin + "/tvgsc", {"start", "QTVG4E"}), 0) << text;
        SERVICE_STATUS st = Status();
        EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(st.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
        EXPECT_TRUE(FAILED(HRESULT(st.dwServiceSpecificExitCode)))
            << std::hex << st.dwServiceSpecificExitCode;
        EXPECT_EQ(Events(svc::ev::kServiceStopped, n), n) << text;
        EXPECT_GE(Events(kFileRefused, n), n) << text;
        EXPECT_GE(Events(svc::ev::kStepFailed, n), n) << text;
        EXPECT_EQ(Events(svc::ev::kWatchdogStartFailed, n), n) << text;
    }
    EXPECT_EQ(Events(svc::ev::kWatchdogStarted, 0), 0u);
}

TEST_F(ServiceProgram, WithoutItsAppIdItStartsNothing) {
    // No registration at all: the registry error is the exit code.
    EXPECT_EQ(Run(Program(), {}), int(ERROR_FILE_NOT_FOUND));
}

TEST_F(ServiceProgram, RegServerRegistersTheLocalServerWithoutAService) {
    ASSERT_EQ(Run(Program(), {"-RegServer"}), 0);
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT,
                            u"CLSID\\{B9E69A43-FEED-4EA5-8274-E96E51231C27}\\LocalServer32", 0,
                            KEY_READ, &k),
              ERROR_SUCCESS);
    WCHAR value[1024] = {};
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    EXPECT_NE(std::u16string(value).find(u"zimtvgesrv"), std::u16string::npos);
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"TVG4Exchange.Watchdog.Watchdog\\CurVer", 0,
                            KEY_READ, &k),
              ERROR_SUCCESS);
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppID\\{F7795AA7-DF35-4FF1-98E8-C01A58A392BD}", 0,
                            KEY_READ, &k),
              ERROR_SUCCESS);
    size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(k, u"LocalService", nullptr, nullptr, reinterpret_cast<BYTE*>(value),
                               &size),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
    EXPECT_NE(Run(bin + "/tvgsc", {"query", "QTVG4E"}), 0);
}

TEST_F(ServiceProgram, StartedByHandItRunsAsALocalServerThatFailsLikeTheService) {
    // Registered as a service, but started from a console: the dispatcher refuses,
    // the program runs its local server; a broken configuration ends it with 1066.
    WriteConfig("not xml");
    ASSERT_EQ(Run(Program(), {"-Service"}), 0);
    // A process exit code keeps its low eight bits.
    EXPECT_EQ(Run(Program(), {}), int(ERROR_SERVICE_SPECIFIC_ERROR & 0xFF));
    EXPECT_EQ(Status().dwCurrentState, SERVICE_STOPPED);
}

}  // namespace
