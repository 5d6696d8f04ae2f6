// Calls between real processes: a test local server started by activation (or by
// a supervisor hook), killed and restarted, refusing peers by their credentials,
// and releasing what a killed client held.
#include <capnp/rpc-twoparty.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <sys/resource.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "comrpc.capnp.h"
#include "engine.h"
#include "platform/registry.h"
#include "platform/rpctimeout.h"
#include "testiface.h"
#include "testing/temp_root.h"

extern char** environ;

using namespace rpctest;
using platform::ComPtr;

namespace {

std::string ServerPath() {
    return platform::testing::BinDir() + "/rpc_testserver";
}

void SetString(HKEY root, const std::u16string& path, const char16_t* name,
               const std::u16string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             DWORD((value.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Runs a program; its standard output is readable through *out.
pid_t Start(std::vector<std::string> argv, int* out = nullptr) {
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out) {
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (out) {
        close(fds[1]);
        *out = fds[0];
    }
    return pid;
}

// A child's line, or what came of it within a minute: a child that never answers
// fails its test instead of holding the suite.
std::string ReadLine(int fd) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
        char c;
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

int WaitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::atomic<int> g_starterCalls{0};
std::u16string g_startedService;
HRESULT TestStarter(const std::u16string& name) {
    g_starterCalls++;
    g_startedService = name;
    if (name != u"TestSvc") return E_FAIL;
    pid_t pid = Start({ServerPath()});
    std::jthread([pid] { WaitExit(pid); }).detach();
    return S_OK;
}

class Processes : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::u16string calc = u"CLSID\\" + platform::GuidToBracedUpper(CLSID_TestCalc);
        SetString(HKEY_CLASSES_ROOT, calc + u"\\LocalServer32", nullptr,
                  u"\"" + platform::ToUtf16(ServerPath()) + u"\"");
        std::u16string svc = u"CLSID\\" + platform::GuidToBracedUpper(CLSID_TestService);
        std::u16string appid = platform::GuidToBracedUpper(APPID_TestService);
        SetString(HKEY_CLASSES_ROOT, svc + u"\\LocalServer32", nullptr,
                  platform::ToUtf16(ServerPath()));
        SetString(HKEY_CLASSES_ROOT, svc, u"AppID", appid);
        SetString(HKEY_CLASSES_ROOT, u"AppID\\" + appid, u"LocalService", u"TestSvc");
    }
    void TearDown() override {
        for (DWORD pid : servers_) kill(pid_t(pid), SIGKILL);
        platform::rpc::Shutdown();
        platform::rpc::SetServiceStarter(nullptr);
        CoUninitialize();
    }
    ComPtr<ITestCalc> Activate(REFCLSID clsid = CLSID_TestCalc) {
        ComPtr<ITestCalc> calc;
        HRESULT hr =
            CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestCalc, calc.put_void());
        EXPECT_EQ(hr, S_OK);
        if (calc) {
            LONG live = 0, created = 0;
            DWORD pid = 0;
            EXPECT_EQ(calc->Stats(&live, &created, &pid), S_OK);
            servers_.push_back(pid);
        }
        return calc;
    }
    // Live objects in the server, polled until `expected` (destruction there is
    // asynchronous); a generous guard against hanging.
    static bool WaitLive(ITestCalc* calc, LONG expected) {
        for (int i = 0; i < 1000; ++i) {
            LONG live = 0, created = 0;
            DWORD pid = 0;
            if (calc->Stats(&live, &created, &pid) == S_OK && live == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::vector<DWORD> servers_;
};

TEST_F(Processes, ActivationStartsTheLocalServerAndCallsCross) {
    auto calc = Activate();
    ASSERT_TRUE(calc);
    LONG live = 0, created = 0;
    DWORD pid = 0;
    ASSERT_EQ(calc->Stats(&live, &created, &pid), S_OK);
    EXPECT_NE(pid, DWORD(getpid()));
    DWORD uid = 0, callerPid = 0;
    ASSERT_EQ(calc->Caller(&uid, &callerPid), S_OK);
    EXPECT_EQ(uid, DWORD(geteuid()));
    EXPECT_EQ(callerPid, DWORD(getpid()));

    // A second activation reaches the same running server.
    auto second = Activate();
    ASSERT_TRUE(second);
    DWORD pid2 = 0;
    second->Stats(&live, &created, &pid2);
    EXPECT_EQ(pid2, pid);
    EXPECT_EQ(created, 2);

    // Naming this computer (as the console does for its local server) stays local.
    WCHAR host[] = u"localhost";
    COSERVERINFO info{0, host, nullptr, 0};
    MULTI_QI qi{&IID_ITestCalc, nullptr, 0};
    ASSERT_EQ(CoCreateInstanceEx(CLSID_TestCalc, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi),
              S_OK);
    ComPtr<ITestCalc> viaName(static_cast<ITestCalc*>(qi.pItf), false);
    DWORD pid3 = 0;
    ASSERT_EQ(viaName->Stats(&live, &created, &pid3), S_OK);
    EXPECT_EQ(pid3, pid);

    // A callback object of this process is called from the server's worker.
    class Sink : public platform::ComObject<Sink, ITestSink> {
    public:
        HRESULT OnValue(LONG v) override {
            got = v;
            return S_OK;
        }
        std::atomic<LONG> got{0};
    };
    ComPtr<Sink> sink;
    Sink::CreateObject(sink.put());
    EXPECT_EQ(calc->Advise(sink.get(), 31), S_OK);
    EXPECT_EQ(sink->got.load(), 31);

    // Kept by the server and called later from a thread of its own.
    ASSERT_EQ(calc->Keep(static_cast<ITestSink*>(sink.get())), S_OK);
    ASSERT_EQ(calc->NotifyLater(47), S_OK);
    for (int i = 0; i < 1000 && sink->got.load() != 47; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sink->got.load(), 47);
    EXPECT_EQ(calc->Keep(nullptr), S_OK);
}

TEST_F(Processes, ClassObjectsCrossToo) {
    auto calc = Activate();  // the server runs
    ASSERT_TRUE(calc);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_TestCalc, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                               factory.put_void()),
              S_OK);
    ComPtr<ITestCalc> made;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestCalc, made.put_void()), S_OK);
    LONG sum = 0;
    EXPECT_EQ(made->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
    ComPtr<ITestSink> wrong;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITestSink, wrong.put_void()), E_NOINTERFACE);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
}

TEST_F(Processes, KilledServerGivesDisconnectedAndANewActivationReconnects) {
    auto calc = Activate();
    ASSERT_TRUE(calc);
    // A sink this process lent to the server comes back to it when the server dies.
    class Sink : public platform::ComObject<Sink, ITestSink> {
    public:
        HRESULT OnValue(LONG) override { return S_OK; }
        long Count() {
            AddRef();
            return long(Release());
        }
    };
    ComPtr<Sink> sink;
    Sink::CreateObject(sink.put());
    ASSERT_EQ(calc->Keep(static_cast<ITestSink*>(sink.get())), S_OK);
    EXPECT_GT(sink->Count(), 1);
    EXPECT_EQ(platform::rpc::ProxyConnectionState(calc.get()), S_OK);
    EXPECT_EQ(platform::rpc::ProxyConnectionState(static_cast<ITestSink*>(sink.get())), S_FALSE);
    DWORD first = servers_.back();
    ASSERT_EQ(kill(pid_t(first), SIGKILL), 0);
    // The end is learnt without a call: nobody calls until the state says so.
    HRESULT state = S_OK;
    for (int i = 0; i < 500 && state == S_OK; ++i) {
        state = platform::rpc::ProxyConnectionState(calc.get());
        if (state == S_OK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(state, RPC_E_DISCONNECTED);
    HRESULT hr = S_OK;
    for (int i = 0; i < 500 && hr == S_OK; ++i) {
        hr = calc->Nothing();
        if (hr == S_OK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(hr, RPC_E_DISCONNECTED);
    EXPECT_EQ(calc->Nothing(), RPC_E_DISCONNECTED);
    for (int i = 0; i < 1000 && sink->Count() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sink->Count(), 1);

    auto again = Activate();
    ASSERT_TRUE(again);
    EXPECT_NE(servers_.back(), first);
    EXPECT_EQ(again->Nothing(), S_OK);
}

// An activation right after the server died can find the cached connection not yet
// marked dead: its activation call learns of the loss, and the activation starts a new
// server instead of failing. The window is short, so it is tried several times.
TEST_F(Processes, AnActivationJustAfterTheServerDiedStartsANewOne) {
    for (int round = 0; round < 8; ++round) {
        auto calc = Activate();
        ASSERT_TRUE(calc) << round;
        ASSERT_EQ(calc->Nothing(), S_OK) << round;
        const DWORD first = servers_.back();
        ASSERT_EQ(kill(pid_t(first), SIGKILL), 0);
        calc.reset();
        auto again = Activate();
        ASSERT_TRUE(again) << round;
        EXPECT_EQ(again->Nothing(), S_OK) << round;
        EXPECT_NE(servers_.back(), first) << round;
        ASSERT_EQ(kill(pid_t(servers_.back()), SIGKILL), 0);
    }
}

// A callback object that calls back into the server from the callback it serves.
class CallingBackSink : public platform::ComObject<CallingBackSink, ITestSink> {
public:
    HRESULT OnValue(LONG v) override {
        LONG sum = 0;
        HRESULT hr = server->Add(v, 1, &sum);  // back into the server, from its call
        got = sum;
        return hr;
    }
    ITestCalc* server = nullptr;
    std::atomic<LONG> got{0};
};

// The server dies while calls wait for it: the one whose thread waits on the
// connection and the ones behind it all fail at once with RPC_E_DISCONNECTED, long
// before their time-out; a callback that calls back across the processes works before.
TEST_F(Processes, CallsWaitingWhenTheServerDiesFailAtOnce) {
    auto calc = Activate();
    ASSERT_TRUE(calc);
    ComPtr<CallingBackSink> sink;
    CallingBackSink::CreateObject(sink.put());
    sink->server = calc.get();
    ASSERT_EQ(calc->Advise(sink.get(), 41), S_OK);
    EXPECT_EQ(sink->got.load(), 42);
    sink->server = nullptr;

    std::vector<std::jthread> callers;
    std::vector<HRESULT> results(4, S_OK);
    std::vector<std::chrono::steady_clock::duration> took(4);
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&, i] {
            auto t0 = std::chrono::steady_clock::now();
            results[i] = calc->Stall(20000);
            took[i] = std::chrono::steady_clock::now() - t0;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(pid_t(servers_.back()), SIGKILL), 0);
    for (auto& t : callers) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(results[i], RPC_E_DISCONNECTED) << i;
        EXPECT_LT(took[i], std::chrono::seconds(10)) << i;
    }
    EXPECT_EQ(calc->Nothing(), RPC_E_DISCONNECTED);
}

TEST_F(Processes, ServiceClassesStartThroughTheSupervisorHook) {
    // The supervisor does not know the service (or is absent): activation fails with
    // the server-execution code instead of waiting for an endpoint.
    ComPtr<ITestCalc> none;
    EXPECT_EQ(CoCreateInstance(CLSID_TestService, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestCalc,
                               none.put_void()),
              CO_E_SERVER_EXEC_FAILURE);
    g_starterCalls = 0;
    platform::rpc::SetServiceStarter(&TestStarter);
    auto calc = Activate(CLSID_TestService);
    ASSERT_TRUE(calc);
    EXPECT_EQ(g_starterCalls.load(), 1);
    EXPECT_EQ(g_startedService, u"TestSvc");
    EXPECT_EQ(calc->Nothing(), S_OK);
    // Running already: no second start.
    auto again = Activate(CLSID_TestService);
    EXPECT_EQ(g_starterCalls.load(), 1);
}

TEST_F(Processes, KilledClientReleasesWhatItHeld) {
    auto calc = Activate();
    ASSERT_TRUE(calc);
    LONG baseline = 0, created = 0;
    DWORD pid = 0;
    ASSERT_EQ(calc->Stats(&baseline, &created, &pid), S_OK);
    int out = -1;
    pid_t holder = Start({ServerPath(), "hold", "5"}, &out);
    ASSERT_EQ(ReadLine(out), "held");
    EXPECT_TRUE(WaitLive(calc.get(), baseline + 6));  // its TestCalc and five children
    kill(holder, SIGKILL);
    WaitExit(holder);
    close(out);
    EXPECT_TRUE(WaitLive(calc.get(), baseline));
}

TEST_F(Processes, PeersOutsideTheAllowedUsersAreRefusedBeforeAnyObjectIsMade) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to start probes as other users";
    auto calc = Activate();
    ASSERT_TRUE(calc);
    // The probes run as other users: they must be able to reach the endpoint.
    chmod(platform::testing::TestRoot().c_str(), 0755);
    struct Case {
        const char* group;  // the configured administrators' group
        int uid, gid;
        int exitCode;  // 0 served, 1 refused
    } cases[] = {
        {"", 65534, 65534, 1},
        {"users", 65534, 65534, 1},
        {"users", 65534, 100, 0},
    };
    for (auto& c : cases) {
        SetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TVGPlatform\\Rpc", u"AdministratorsGroup",
                  platform::ToUtf16(c.group));
        LONG liveBefore = 0, createdBefore = 0, createdAfter = 0, live = 0;
        DWORD pid = 0;
        ASSERT_EQ(calc->Stats(&liveBefore, &createdBefore, &pid), S_OK);
        pid_t probe = Start({ServerPath(), "probe", std::to_string(c.uid), std::to_string(c.gid)});
        EXPECT_EQ(WaitExit(probe), c.exitCode) << c.group << " " << c.gid;
        ASSERT_EQ(calc->Stats(&live, &createdAfter, &pid), S_OK);
        EXPECT_EQ(createdAfter - createdBefore, c.exitCode == 0 ? 1 : 0) << c.group << " " << c.gid;
    }
}

// What this process holds: threads, descriptors, memory (the heap in use where the
// address sanitizer keeps freed memory in quarantine, resident memory elsewhere).
struct Usage {
    long threads = 0, fds = 0, rssKb = 0;
};
Usage Measure() {
    Usage u;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::atol(line.c_str() + 6);
    }
#if defined(__SANITIZE_ADDRESS__)
    u.rssKb = long(__sanitizer_get_current_allocated_bytes() / 1024);
#endif
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++u.fds;
        closedir(d);
    }
    return u;
}

// Serves TestCalc from this process, so that the test sees what the server holds.
class ServedHere {
public:
    ServedHere() {
        platform::NewFactory<TestCalc>(IID_IClassFactory, factory_.put_void());
        // A server killed by the test before may still hold the endpoint a moment.
        for (int i = 0; i < 500; ++i) {
            EXPECT_EQ(CoRegisterClassObject(CLSID_TestCalc, factory_.get(), CLSCTX_LOCAL_SERVER,
                                            REGCLS_MULTIPLEUSE, &cookie_),
                      S_OK);
            if (platform::rpc::internal::IsPublished(CLSID_TestCalc)) return;
            CoRevokeClassObject(cookie_);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the endpoint stays taken";
    }
    ~ServedHere() { CoRevokeClassObject(cookie_); }

private:
    ComPtr<IClassFactory> factory_;
    DWORD cookie_ = 0;
};

TEST_F(Processes, HostilePeersCostTheServerLittleWhileALegitimateClientIsServed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to start the refused peer as another user";
    ServedHere server;
    chmod(platform::testing::TestRoot().c_str(), 0755);  // the refused user must reach it
    SetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TVGPlatform\\Rpc", u"AdministratorsGroup", u"");
    ComPtr<ITestCalc> legit;
    ASSERT_EQ(platform::rpc::ConnectToServer(CLSID_TestCalc, true, IID_ITestCalc, legit.put_void()),
              S_OK);
    ASSERT_EQ(legit->Nothing(), S_OK);
    const Usage before = Measure();

    std::atomic<bool> stop{false};
    std::atomic<long> served{0}, failed{0};
    std::jthread client([&] {
        while (!stop) {
            (legit->Nothing() == S_OK ? served : failed)++;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    Usage peak = before;
    std::jthread sampler([&] {
        while (!stop) {
            Usage u = Measure();
            peak.threads = std::max(peak.threads, u.threads);
            peak.fds = std::max(peak.fds, u.fds);
            peak.rssKb = std::max(peak.rssKb, u.rssKb);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Authorised peers: one sends calls and never reads a reply, four announce
    // messages of 256 MiB that never come.
    int floodOut = -1, hugeOut = -1, knockOut = -1;
    pid_t flood = Start({ServerPath(), "flood", "4000"}, &floodOut);
    pid_t huge = Start({ServerPath(), "huge", "4", "256"}, &hugeOut);
    // A refused user holding 100 silent connections and knocking 5,000 times.
    pid_t knock = Start({ServerPath(), "knock", "65534", "65534", "5000", "100"}, &knockOut);
    std::string knocked = ReadLine(knockOut);
    EXPECT_EQ(WaitExit(knock), 0);
    std::string flooded = ReadLine(floodOut);
    std::string announced = ReadLine(hugeOut);
    stop = true;
    client.join();
    sampler.join();
    const Usage during = Measure();
    kill(flood, SIGKILL);
    kill(huge, SIGKILL);
    WaitExit(flood);
    WaitExit(huge);
    for (int fd : {floodOut, hugeOut, knockOut}) close(fd);

    std::printf(
        "server before: %ld threads, %ld fds, %ld kB; peak: %ld threads, %ld fds, %ld kB; "
        "at the end: %ld threads, %ld fds, %ld kB\n"
        "refused peer: %s; flood: %s; huge: %s; legitimate calls: %ld served, %ld failed\n",
        before.threads, before.fds, before.rssKb, peak.threads, peak.fds, peak.rssKb,
        during.threads, during.fds, during.rssKb, knocked.c_str(), flooded.c_str(),
        announced.c_str(), served.load(), failed.load());
    EXPECT_EQ(knocked, "refused 500 answered 4500");
    EXPECT_EQ(announced, "announced 4");
    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    // The refused peer costs no thread, and descriptors only for its pending refusals
    // (64 at most); the five authorised connections a bounded number of threads, five
    // descriptors each (the socket, the loop's epoll set and wake-up, the stop signal,
    // the watchers' set) and a bounded amount of memory; the test itself holds its
    // children's pipes and the sampler's listing.
    EXPECT_LE(peak.threads, before.threads + 24);
    EXPECT_LE(peak.fds, before.fds + 64 + 5 * 5 + 8);
    EXPECT_LE(peak.rssKb, before.rssKb + 32 * 1024);
}

// Authorised peers that flood calls without reading a reply and then go away: each
// one's connection must end with it. A connection whose last edges came while its
// reading was paused (its window full) used to stay watched for ever, with its
// descriptors, its watcher thread and its memory.
TEST_F(Processes, FloodingPeersThatGoAwayLeaveNothingBehind) {
    ServedHere server;
    ComPtr<ITestCalc> legit;
    ASSERT_EQ(platform::rpc::ConnectToServer(CLSID_TestCalc, true, IID_ITestCalc, legit.put_void()),
              S_OK);
    ASSERT_EQ(legit->Nothing(), S_OK);

    std::atomic<bool> stop{false};
    std::atomic<long> served{0}, failed{0}, longestGapMs{0};
    std::jthread client([&] {
        auto last = std::chrono::steady_clock::now();
        while (!stop) {
            (legit->Nothing() == S_OK ? served : failed)++;
            auto now = std::chrono::steady_clock::now();
            long gap =
                long(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
            if (gap > longestGapMs) longestGapMs = gap;
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Ends of connections are noticed asynchronously: wait (bounded) until the
    // server's descriptors are down to `fdsAtMost`, or stay the same for half a second.
    auto settle = [](long fdsAtMost) {
        Usage u = Measure();
        for (int i = 0, same = 0; i < 200 && u.fds > fdsAtMost && same < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Usage next = Measure();
            same = next.fds == u.fds ? same + 1 : 0;
            u = next;
        }
        return u;
    };
    auto flood = [](int peers) {
        int out = -1;
        pid_t pid = Start({ServerPath(), "floods", std::to_string(peers), "40", "16"}, &out);
        std::string line = ReadLine(out);
        close(out);
        EXPECT_EQ(WaitExit(pid), 0);
        return line;
    };
    // The first peers bring the pool, the standby and their descriptors.
    EXPECT_EQ(flood(20), "flooded 20");
    const Usage before = settle(0);

    // What the server holds while peers come and go, sampled.
    std::mutex peakMu;
    Usage peak = before;
    std::atomic<bool> sampling{true};
    std::jthread sampler([&] {
        while (sampling) {
            Usage u = Measure();
            {
                std::lock_guard lock(peakMu);
                peak.threads = std::max(peak.threads, u.threads);
                peak.fds = std::max(peak.fds, u.fds);
                peak.rssKb = std::max(peak.rssKb, u.rssKb);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto peakNow = [&] {
        std::lock_guard lock(peakMu);
        return peak;
    };
    const std::string first = flood(200);
    const Usage afterFirst = settle(before.fds);
    const Usage peakFirst = peakNow();
    const std::string then = flood(1000);
    const Usage settled = settle(before.fds);
    const Usage peakThen = peakNow();
    // The pool's workers that the bursts started leave after ten idle seconds; a
    // connection that never ended keeps its watcher for good.
    Usage after = settled;
    for (int i = 0; i < 100 && after.threads > before.threads + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        after = Measure();
    }
    sampling = false;
    sampler.join();
    stop = true;
    client.join();

    std::printf(
        "flooding peers, 16 at once, 40 ms each: server before: %ld threads, %ld fds, %ld kB; "
        "after 200: %ld threads, %ld fds, %ld kB (peak %ld, %ld, %ld); after 1,000 more: %ld "
        "threads, %ld fds, %ld kB (peak %ld, %ld, %ld), %ld threads once the pool is idle; "
        "legitimate calls: %ld served, %ld failed, longest gap %ld ms\n",
        before.threads, before.fds, before.rssKb, afterFirst.threads, afterFirst.fds,
        afterFirst.rssKb, peakFirst.threads, peakFirst.fds, peakFirst.rssKb, settled.threads,
        settled.fds, settled.rssKb, peakThen.threads, peakThen.fds, peakThen.rssKb, after.threads,
        served.load(), failed.load(), longestGapMs.load());
    EXPECT_EQ(first, "flooded 200");
    EXPECT_EQ(then, "flooded 1000");
    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_LT(longestGapMs.load(), 5000);
    // Nothing stays per peer: every descriptor of theirs is closed, no thread is left
    // once the pool is idle, and 1,000 more peers leave the server no more memory
    // than the first 200 did.
    EXPECT_LE(afterFirst.fds, before.fds);
    EXPECT_LE(settled.fds, before.fds);
    EXPECT_LE(after.threads, before.threads + 2);
    EXPECT_LE(settled.rssKb, afterFirst.rssKb + 8 * 1024);
}

TEST_F(Processes, AcceptingPausesWhenDescriptorsRunOut) {
    ServedHere server;
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // A few descriptors to spare: the authorised peers below use them all up.
    rlimit tight = old;
    tight.rlim_cur = rlim_t(Measure().fds + 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int out = -1;
    pid_t peers = Start({ServerPath(), "huge", "40", "1"}, &out);
    // The peers go whatever the test's end, so that no orphan holds the suite's output.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0) kill(pid, SIGKILL), WaitExit(pid);
        }
    } reaper{peers};
    EXPECT_FALSE(ReadLine(out).empty()) << "the peers never said they were connected";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    getrusage(RUSAGE_SELF, &r1);
    auto cpu = [](const rusage& r) {
        return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    const double busy = cpu(r1) - cpu(r0);
    kill(peers, SIGKILL);
    WaitExit(peers);
    reaper.pid = -1;
    close(out);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    std::printf("CPU while out of descriptors: %.3f s in 1 s\n", busy);
    EXPECT_LT(busy, 0.3);  // polling again at once would keep a core busy
    // Once the peers are gone, new clients are served again.
    ComPtr<ITestCalc> calc;
    HRESULT hr = E_FAIL;
    for (int i = 0; i < 200 && FAILED(hr); ++i) {
        hr = platform::rpc::ConnectToServer(CLSID_TestCalc, true, IID_ITestCalc, calc.put_void());
        if (FAILED(hr)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(calc->Nothing(), S_OK);
}

// A self-signed certificate and key for `name`, as PEM files below the root.
std::pair<std::string, std::string> MakeCertificate(const std::string& name) {
    std::string dir = platform::testing::TestRoot() + "/certs";
    mkdir(dir.c_str(), 0700);
    std::string cert = dir + "/" + name + ".pem", key = dir + "/" + name + ".key";
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-days 2 -subj /CN=" +
        name + " -addext subjectAltName=DNS:" + name + " -keyout " + key + " -out " + cert +
        " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return {cert, key};
}

void SetDword(HKEY root, const std::u16string& path, const char16_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(Processes, RemoteClientsNeedThePinnedServerAndTheirOwnCertificate) {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl tool";
    auto server = MakeCertificate("mailhost");
    auto console = MakeCertificate("console");
    auto intruder = MakeCertificate("intruder");
    const DWORD port = 20000 + DWORD(getpid() % 20000);
    const std::u16string remote = u"SOFTWARE\\TVGPlatform\\Rpc\\Remote";
    SetDword(HKEY_LOCAL_MACHINE, remote, u"Enabled", 1);
    SetString(HKEY_LOCAL_MACHINE, remote, u"Address", u"127.0.0.1");
    SetDword(HKEY_LOCAL_MACHINE, remote, u"Port", port);
    SetString(HKEY_LOCAL_MACHINE, remote, u"CertificateFile", platform::ToUtf16(server.first));
    SetString(HKEY_LOCAL_MACHINE, remote, u"KeyFile", platform::ToUtf16(server.second));
    SetString(HKEY_LOCAL_MACHINE, remote, u"ClientCertificatesFile",
              platform::ToUtf16(console.first));
    auto local = Activate();  // starts the server, which now also listens on TCP
    ASSERT_TRUE(local);

    // The console's side, from its registry entry for the server.
    const std::u16string entry = u"SOFTWARE\\TVGPlatform\\Rpc\\Servers\\mailhost";
    SetString(HKEY_LOCAL_MACHINE, entry, u"Address", u"127.0.0.1");
    SetDword(HKEY_LOCAL_MACHINE, entry, u"Port", port);
    struct Case {
        std::string pinned, cert, key;
        HRESULT expected;
    } cases[] = {
        {server.first, console.first, console.second, S_OK},
        {server.first, "", "", E_ACCESSDENIED},                           // no credential
        {server.first, intruder.first, intruder.second, E_ACCESSDENIED},  // not a trusted client
        {intruder.first, console.first, console.second, E_ACCESSDENIED},  // not the pinned server
    };
    for (auto& c : cases) {
        SetString(HKEY_LOCAL_MACHINE, entry, u"CertificateFile", platform::ToUtf16(c.pinned));
        SetString(HKEY_LOCAL_MACHINE, entry, u"ClientCertificateFile", platform::ToUtf16(c.cert));
        SetString(HKEY_LOCAL_MACHINE, entry, u"ClientKeyFile", platform::ToUtf16(c.key));
        platform::rpc::Shutdown();  // no cached connection from the previous case
        LONG liveBefore = 0, createdBefore = 0, live = 0, createdAfter = 0;
        DWORD pid = 0;
        ASSERT_EQ(local->Stats(&liveBefore, &createdBefore, &pid), RPC_E_DISCONNECTED);
        local = Activate();
        ASSERT_TRUE(local);
        local->Stats(&liveBefore, &createdBefore, &pid);
        WCHAR host[] = u"mailhost";
        COSERVERINFO info{0, host, nullptr, 0};
        MULTI_QI qi{&IID_ITestCalc, nullptr, 0};
        HRESULT hr =
            CoCreateInstanceEx(CLSID_TestCalc, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi);
        EXPECT_EQ(hr, c.expected) << c.pinned << " " << c.cert;
        if (SUCCEEDED(hr)) {
            ComPtr<ITestCalc> calc(static_cast<ITestCalc*>(qi.pItf), false);
            EXPECT_EQ(calc->Nothing(), S_OK);
        }
        local->Stats(&live, &createdAfter, &pid);
        // The local activation above made one; a remote one only when admitted.
        EXPECT_EQ(createdAfter - createdBefore, SUCCEEDED(c.expected) ? 1 : 0);
    }
}

long ServerDescriptors(DWORD pid) {
    long n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// A call whose values hold no reference goes over its thread's own socket to the
// server (a direct link): each calling thread adds one to the server while it lives,
// more threads than links per connection are served over the connection, and the
// server's sockets go back as the threads end. Calls with references keep to the
// connection meanwhile, callbacks included.
TEST_F(Processes, PlainCallsTakeTheirThreadsOwnLinkWhichEndsWithTheThread) {
    auto calc = Activate();
    ASSERT_TRUE(calc);
    const DWORD server = servers_.back();
    ASSERT_EQ(calc->Nothing(), S_OK);  // this thread's link
    const long before = ServerDescriptors(server);

    constexpr int kThreads = 24;  // past the links one connection may have
    std::atomic<int> ready{0}, wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            LONG sum = 0;
            if (calc->Add(t, 1000, &sum) != S_OK || sum != t + 1000) ++wrong;
            ++ready;
            for (int i = 0; i < 2000 && !go.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (int i = 0; i < 200; ++i)
                if (calc->Add(t, i, &sum) != S_OK || sum != t + i) ++wrong;
        });
    for (int i = 0; i < 2000 && ready.load() < kThreads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const long during = ServerDescriptors(server);
    // A callback into this process, which calls the server back from its own thread.
    ComPtr<CallingBackSink> sink;
    CallingBackSink::CreateObject(sink.put());
    sink->server = calc.get();
    EXPECT_EQ(calc->Advise(sink.get(), 9), S_OK);
    EXPECT_EQ(sink->got.load(), 10);
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Sixteen links per connection, this thread's among them.
    EXPECT_EQ(during - before, 15);
    long after = -1;
    for (int i = 0; i < 500 && (after = ServerDescriptors(server)) > before + 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(after, before + 1);  // the callback's thread in the pool may keep its link
}

// A single-use server's class is withdrawn at its first activation; its socket keeps
// taking the links of the client it serves under a name of the process's own, while
// the class's name is free for the next server at once. A name left by a server that
// was killed goes when the next server of the class publishes.
TEST_F(Processes, ASingleUseServerKeepsTakingItsClientsLinks) {
    setenv("TVG_TEST_SINGLE_USE", "1", 1);
    struct Unset {
        ~Unset() { unsetenv("TVG_TEST_SINGLE_USE"); }
    } unset;
    auto first = Activate();
    ASSERT_TRUE(first);
    const DWORD server = servers_.back();
    const std::string endpoint = platform::rpc::EndpointPath(CLSID_TestCalc);
    const std::string links = platform::rpc::internal::LinkEndpoint(endpoint, server);
    struct stat st {};
    EXPECT_NE(::stat(endpoint.c_str(), &st), 0);
    ASSERT_EQ(::stat(links.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    const long before = ServerDescriptors(server);
    std::atomic<bool> called{false}, go{false};
    std::jthread caller([&] {
        LONG sum = 0;
        called = first->Add(20, 22, &sum) == S_OK && sum == 42;
        for (int i = 0; i < 1000 && !go.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    for (int i = 0; i < 1000 && !called.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(called.load());
    EXPECT_EQ(ServerDescriptors(server) - before, 1);  // the thread's link
    go = true;
    caller.join();

    // The next activation starts a server of its own, whose link name is its own.
    auto second = Activate();
    ASSERT_TRUE(second);
    EXPECT_NE(servers_.back(), server);
    LONG sum = 0;
    EXPECT_EQ(first->Add(1, 2, &sum), S_OK);
    EXPECT_EQ(sum, 3);

    kill(pid_t(server), SIGKILL);
    for (int i = 0; i < 500 && kill(pid_t(server), 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    first = nullptr;
    auto third = Activate();
    ASSERT_TRUE(third);
    EXPECT_NE(servers_.back(), servers_[servers_.size() - 2]);
    EXPECT_NE(::stat(links.c_str(), &st), 0);
}

// A call over a link that gets no answer in time fails with RPC_E_TIMEOUT; the next
// call of that thread is served at once, and a server that dies during a call fails
// it with RPC_E_DISCONNECTED long before its time-out.
TEST_F(Processes, LinkCallsTimeOutAndSeeTheServerDie) {
    auto calc = Activate();
    ASSERT_TRUE(calc);
    {
        platform::rpc::CallTimeoutScope scope(300);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(calc->Stall(5000), RPC_E_TIMEOUT);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
        LONG sum = 0;
        EXPECT_EQ(calc->Add(2, 3, &sum), S_OK);
        EXPECT_EQ(sum, 5);
    }
    std::jthread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid_t(servers_.back()), SIGKILL);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(calc->Stall(20000), RPC_E_DISCONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    killer.join();
    EXPECT_EQ(calc->Nothing(), RPC_E_DISCONNECTED);
}

// A direct link is admitted only with the token its connection handed out, only from
// the peer of that connection (another process holding the token is closed without
// an answer), and only while that connection lasts.
TEST_F(Processes, LinksNeedTheirConnectionsTokenAndPeer) {
    auto calc = Activate();  // the server runs
    ASSERT_TRUE(calc);
    auto greet = [](const std::string& token) {
        const int fd = RawConnect();
        if (fd < 0) return std::string("no endpoint");
        std::string greeting(platform::rpc::internal::kLinkMagic,
                             sizeof platform::rpc::internal::kLinkMagic);
        greeting += token;
        char ack[sizeof platform::rpc::internal::kLinkMagic] = {};
        pollfd p{fd, POLLIN, 0};
        const bool admitted =
            write(fd, greeting.data(), greeting.size()) == ssize_t(greeting.size()) &&
            poll(&p, 1, 5000) == 1 && recv(fd, ack, sizeof ack, MSG_WAITALL) == ssize_t(sizeof ack);
        close(fd);
        return std::string(admitted ? "admitted" : "closed");
    };
    // A connection of this process made by hand, on a thread with a loop of its own.
    std::jthread peer([&] {
        auto io = kj::setupAsyncIo();
        const int fd = RawConnect();
        ASSERT_GE(fd, 0);
        std::string token;
        {
            auto stream =
                io.lowLevelProvider->wrapSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
            capnp::TwoPartyClient client(*stream);
            auto gateway = client.bootstrap().castAs<Gateway>();
            auto answer = gateway.directLinkRequest().send().wait(io.waitScope);
            token.assign(reinterpret_cast<const char*>(answer.getToken().begin()),
                         answer.getToken().size());
            ASSERT_EQ(token.size(), platform::rpc::internal::kLinkTokenBytes);
            EXPECT_EQ(greet(token), "admitted");
            EXPECT_EQ(greet(std::string(token.size(), 'x')), "closed");
            std::string hex;
            for (unsigned char c : token) {
                char two[3];
                std::snprintf(two, sizeof two, "%02x", c);
                hex += two;
            }
            int out = -1;
            pid_t other = Start({ServerPath(), "greet", hex}, &out);
            EXPECT_EQ(ReadLine(out), "closed");
            EXPECT_EQ(WaitExit(other), 0);
            close(out);
        }
        // The connection has gone: its token admits nothing any more.
        std::string last;
        for (int i = 0; i < 200 && (last = greet(token)) == "admitted"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(last, "closed");
    });
    peer.join();
    EXPECT_EQ(calc->Nothing(), S_OK);
}

}  // namespace
