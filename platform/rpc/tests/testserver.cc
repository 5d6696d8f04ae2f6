// The test local server of the cross-process tests and benchmark, and a few client
// roles that must run as a separate process.
//
//   rpc_testserver [-Embedding]      serve TestCalc and TestService until killed
//   rpc_testserver probe <uid> <gid> become that user, activate TestCalc, exit with
//                                    0 (served), 1 (refused) or 2 (other failure)
//   rpc_testserver hold <count>      activate TestCalc, make <count> children that the
//                                    server keeps alive, print "held", wait
//   rpc_testserver load <threads> <ms> [timeout]  call Nothing from threads (straight to
//                                    the running server); print the call count
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "../engine.h"
#include "testiface.h"

using namespace rpctest;

namespace {

int Serve() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    platform::ComPtr<IClassFactory> factory;
    platform::NewFactory<TestCalc>(IID_IClassFactory, factory.put_void());
    DWORD c1 = 0, c2 = 0;
    CoRegisterClassObject(CLSID_TestCalc, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                          &c1);
    CoRegisterClassObject(CLSID_TestService, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                          &c2);
    // Registration for CLSCTX_LOCAL_SERVER has published both endpoints.
    std::printf("ready %d\n", int(platform::rpc::internal::IsPublished(CLSID_TestCalc) &&
                                  platform::rpc::internal::IsPublished(CLSID_TestService)));
    std::fflush(stdout);
    // A safety net for tests that die before killing their server.
    const pid_t parent = getppid();
    for (int i = 0; i < 600 && getppid() == parent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    platform::rpc::Shutdown();
    CoRevokeClassObject(c1);
    CoRevokeClassObject(c2);
    return 0;
}

int Probe(uid_t uid, gid_t gid) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 3;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    platform::ComPtr<ITestCalc> calc;
    // Straight to the endpoint: this user may not read the machine's registry.
    HRESULT hr =
        platform::rpc::ConnectToServer(CLSID_TestCalc, true, IID_ITestCalc, calc.put_void());
    if (SUCCEEDED(hr)) hr = calc->Nothing();
    std::printf("%08x\n", unsigned(hr));
    calc.reset();
    platform::rpc::Shutdown();
    return hr == S_OK ? 0 : hr == E_ACCESSDENIED ? 1 : 2;
}

int Hold(int count) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    platform::ComPtr<ITestCalc> calc;
    HRESULT hr = CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestCalc,
                                  calc.put_void());
    if (FAILED(hr)) return 2;
    std::vector<platform::ComPtr<ITestCalc>> children(count);
    for (auto& c : children) calc->GetChild(c.put());
    std::printf("held\n");
    std::fflush(stdout);
    for (;;) pause();
}

int Load(int threads, int ms) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    platform::ComPtr<ITestCalc> calc;
    HRESULT hr =
        platform::rpc::ConnectToServer(CLSID_TestCalc, true, IID_ITestCalc, calc.put_void());
    if (FAILED(hr)) return 2;
    std::atomic<long> calls{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            while (!stop.load()) {
                calc->Nothing();
                calls++;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    stop = true;
    for (auto& t : pool) t.join();
    std::printf("%ld\n", calls.load());
    std::fflush(stdout);
    calc.reset();
    platform::rpc::Shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "probe") == 0)
        return Probe(uid_t(std::atoi(argv[2])), gid_t(std::atoi(argv[3])));
    if (argc >= 3 && std::strcmp(argv[1], "hold") == 0) return Hold(std::atoi(argv[2]));
    if (argc >= 5) platform::rpc::SetCallTimeout(unsigned(std::atoi(argv[4])));
    if (argc >= 4 && std::strcmp(argv[1], "load") == 0)
        return Load(std::atoi(argv[2]), std::atoi(argv[3]));
    return Serve();
}
