// An installed machine root for end-to-end tests, with nothing of the system faked: a
// root laid out the way scripts/install.sh lays it out (the programs, libraries and
// bases under "C:\Program Files\TVG4Exchange", blank included, the components
// registered, the repository's default configuration) and the real service started by
// the supervisor. Each test gets a root of its own below its private test root.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "config/cfgmgr.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/process.h"
#include "platform/rpc.h"
#include "platform/svc.h"
#include "platform/sync.h"
#include "processes.h"
#include "service/svcrpc.h"
#include "testing/temp_root.h"

namespace e2e {

namespace fs = std::filesystem;
using platform::ComPtr;

class InstalledRoot : public ::testing::Test {
protected:
    void SetUp() override {
        MakeRoot();
        for (const char* p : {"zimtvgesrv", "tvgsc", "tvgregsvr", "tvgreg", "tvgevents",
                              "tvgenginehost", "tvgscan", "tvgstorehost", "tvgupdfetch"})
            if (fs::exists(bin + "/" + p)) Install(bin + "/" + p, prog + "/" + p);
        for (auto& e : fs::directory_iterator(bin))
            if (e.path().extension() == ".so")
                Install(e.path().string(), prog + "/" + e.path().filename().string());
        fs::create_directories(prog + "/bases");
        for (auto& e : fs::directory_iterator(bin + "/bases"))
            Install(e.path().string(), prog + "/bases/" + e.path().filename().string());
        if (fs::exists(bin + "/rspamd"))
            fs::copy(bin + "/rspamd", prog + "/rspamd", fs::copy_options::recursive);
        {
            std::ifstream in(TVG_DEFAULT_CONF, std::ios::binary);
            std::string conf((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            EditConfiguration(conf);
            if (HasFatalFailure()) return;
            std::ofstream(prog + "/zimtvgesrv.conf", std::ios::binary) << conf;
        }
        for (const char* lib :
             {"Config",     "OutsideSections", "TraceCfg",   "UpdStatCfg", "StoreScanCfg",
              "ASRulesCfg", "NoticeCfg",       "SpamLogCfg", "SpamNetCfg", "SpamBaseCfg",
              "Updater",    "ScanKeeper",      "tvgstat",    "BlobStore",  "BackupVault",
              "VaultJet",   "Notifier",        "Tasker",     "tvgreps",    "Scanner",
              "EngineHost", "TVGAdmin"}) {
            for (std::string path : {prog + "/lib" + lib + ".so", prog + "/" + lib + ".so"})
                if (fs::exists(path)) {
                    ASSERT_EQ(Run(prog + "/tvgregsvr", {"-s", path}), 0) << lib;
                    break;
                }
        }
        // The report generators, which the report manager creates by class id.
        if (fs::exists(prog + "/libtvgexchr.so")) {
            ASSERT_EQ(Run(prog + "/tvgregsvr", {"-s", prog + "/libtvgexchr.so"}), 0);
        }
        ASSERT_EQ(Run(prog + "/tvgenginehost", {"-RegServer"}), 0);
        // The engine host loads only the engines the installation registered.
        for (std::string engine : {"ZimssAdapter", "SpamEngineBridge"})
            ASSERT_EQ(
                Run(prog + "/tvgreg", {"set", "HKLM\\Software\\TVG4Exchange\\EngineHost\\Engines",
                                       "lib" + engine + ".so", "sz", engine}),
                0);
        // The store host's store and start-up scan, as the installation registers them.
        ASSERT_EQ(Run(prog + "/tvgreg",
                      {"set", "HKLM\\Software\\TVG4Exchange\\StoreHost\\Stores",
                       "First Storage Group", "sz", "C:\\ProgramData\\TVG4Exchange\\Mail"}),
                  0);
        ASSERT_EQ(Run(prog + "/tvgreg", {"set", "HKLM\\Software\\TVG4Exchange\\StoreHost",
                                         "ScanExisting", "dword", "1"}),
                  0);
        ASSERT_EQ(Run(prog + "/zimtvgesrv", {"-Service"}), 0);
        if (startService) {
            ASSERT_EQ(Run(prog + "/tvgsc", {"start", "QTVG4E"}), 0);
        }
    }
    // An empty root of this test's own, named by TVG_ROOT, with its program folder; the
    // root's name is short, as the socket paths below it have a small limit.
    void MakeRoot() {
        bin = platform::testing::BinDir();
        static int tests = 0;
        root = platform::testing::TestRoot() + "/" + std::to_string(++tests);
        fs::create_directories(root);
        setenv("TVG_ROOT", root.c_str(), 1);
        // The children outlive this test's view of them; their exits are not its subject.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        prog = root + "/c/Program Files/TVG4Exchange";
        fs::create_directories(prog);
    }
    // The store's plug-in as the installation names it in the store's registry, for the
    // store host to load.
    void RegisterStorePlugin() {
        ASSERT_EQ(Run(prog + "/tvgreg",
                      {"set", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan",
                       "Library", "sz", "C:\\Program Files\\TVG4Exchange\\tvg4evs25.dll"}),
                  0);
    }
    // The service stopped and disabled, so that no activation can start it again (a
    // stopped one is started by the first, as the platform does for a local service).
    void StopAndDisableService() {
        ASSERT_EQ(Run(prog + "/tvgsc", {"stop", "QTVG4E"}), 0);
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, 0x80000000);
        ASSERT_NE(manager, nullptr);
        SC_HANDLE service = OpenServiceW(manager, u"QTVG4E", SERVICE_CHANGE_CONFIG);
        ASSERT_NE(service, nullptr);
        ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED,
                                         SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr));
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
    // The SMTP filter sink as its installation sets it up: the mail library's message
    // object, the event binding manager and the sink registered, the default virtual
    // server named and the sink bound on it. Not part of every root, as most roads do
    // without the SMTP service.
    void RegisterSmtpSink() {
        for (const char* lib : {"tvgcdo", "tvgseo", "tvg4esmtp"})
            ASSERT_EQ(Run(prog + "/tvgregsvr", {"-s", prog + "/lib" + lib + ".so"}), 0) << lib;
        ASSERT_EQ(
            Run(prog + "/tvgreg", {"set", "HKLM\\Software\\Microsoft\\SMTPSVC\\VirtualServers\\1",
                                   "DisplayName", "sz", "Default SMTP Virtual Server"}),
            0);
        ASSERT_EQ(
            Run(prog + "/tvgregsvr", {"-s", "-e", "DllRegInterceptor", prog + "/libtvg4esmtp.so"}),
            0);
    }
    // Starts the SMTP host for virtual server 1 with its standard error in `log`; the
    // port it listens on once it says so (it takes any free one when the server's Port is 0).
    int StartSmtpHost(const std::string& log, pid_t& pid) {
        pid = Spawn({prog + "/tvgsmtphost", "--server", "1"}, {}, log);
        EXPECT_GT(pid, 0);
        if (pid <= 0) return 0;
        int port = SmtpHostPort(log, std::chrono::seconds(60));
        EXPECT_NE(port, 0) << Slurp(log);
        return port;
    }
    // Stops an SMTP host started above; it must end by itself, with status 0, on SIGTERM.
    static void StopSmtpHost(pid_t& pid, const std::string& log) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 3000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "tvgsmtphost did not stop";
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(log);
        }
        pid = -1;
    }
    // The configuration the root is installed with, before the service first reads it:
    // the repository's default one unless a test changes it here.
    virtual void EditConfiguration(std::string& conf) {}
    void TearDown() override {
        if (comInitialized) {
            platform::rpc::Shutdown();
            CoUninitialize();
        }
        if (platform::svc::ServiceProcessId(u"QTVG4E")) Run(prog + "/tvgsc", {"stop", "QTVG4E"});
        // A service that does not stop is a fault of its own; it must not outlive the test
        // with whatever it started (it leads its session, so its group holds them).
        if (DWORD pid = platform::svc::ServiceProcessId(u"QTVG4E")) {
            ADD_FAILURE() << "the service (pid " << pid << ") did not stop; killed";
            if (::getpgid(pid_t(pid)) == pid_t(pid)) ::kill(-pid_t(pid), SIGKILL);
            ::kill(pid_t(pid), SIGKILL);
        }
    }

    static void Install(const std::string& from, const std::string& to) {
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }
    static int Run(const std::string& program, const std::vector<std::string>& args) {
        return RunProgram(program, args);
    }
    // A program of the root as a user runs it: its own process, the root named by
    // TVG_ROOT; its output and exit code.
    Output Capture(const std::string& program, const std::vector<std::string>& args) {
        return Shell(prog + "/" + program, args);
    }
    ComPtr<IWatchdog> Watchdog() {
        if (!comInitialized) {
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            comInitialized = true;
            platform::rpc::SetCallTimeout(60000);
            // A service killed by the test starts again on a loaded machine more slowly than
            // users ever see it; only a guard against a hang.
            platform::rpc::SetServerStartTimeout(120000);
        }
        ComPtr<IWatchdog> w;
        EXPECT_EQ(CoCreateInstance(CLSID_Watchdog, nullptr, CLSCTX_LOCAL_SERVER, IID_IWatchdog,
                                   w.put_void()),
                  S_OK);
        return w;
    }
    ComPtr<ICfgMgr> Config() {
        ComPtr<IWatchdog> w = Watchdog();
        ComPtr<IUnknown> unk;
        if (w) {
            EXPECT_EQ(w->GetConfig(unk.put()), S_OK);
        }
        ComPtr<ICfgMgr> cfg;
        if (unk) {
            EXPECT_EQ(unk.As(&cfg), S_OK);
        }
        return cfg;
    }

    std::string bin, root, prog;
    bool comInitialized = false;
    // Cleared before SetUp by a test that starts the service its own way.
    bool startService = true;
};

}  // namespace e2e
