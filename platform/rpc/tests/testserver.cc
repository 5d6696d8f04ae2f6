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
//   rpc_testserver knock <uid> <gid> <attempts> <silent>  as that user, hold <silent>
//                                    connections that send nothing, then connect
//                                    <attempts> times (every tenth through the layer,
//                                    the rest raw); print "refused N answered M"
//   rpc_testserver flood <ms>        send calls for <ms> and never read a reply
//   rpc_testserver huge <count> <mib>  open <count> connections, each announcing a
//                                    message of <mib> MiB that never comes; wait
#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../engine.h"
#include "comrpc.capnp.h"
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

int RawConnect() {
    std::string path = platform::rpc::EndpointPath(CLSID_TestCalc);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

std::string Frame(capnp::MallocMessageBuilder& builder) {
    auto words = capnp::messageToFlatArray(builder);
    auto bytes = words.asBytes();
    return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

// The request for the gateway that every client sends first.
std::string BootstrapRequest() {
    capnp::MallocMessageBuilder builder;
    builder.initRoot<capnp::rpc::Message>().initBootstrap().setQuestionId(0);
    return Frame(builder);
}

// Gateway.activate of a class nobody serves, on the answer to the request above.
std::string ActivateRequest(std::uint32_t question) {
    capnp::MallocMessageBuilder builder;
    auto call = builder.initRoot<capnp::rpc::Message>().initCall();
    call.setQuestionId(question);
    call.initTarget().initPromisedAnswer().setQuestionId(0);
    call.setInterfaceId(capnp::typeId<Gateway>());
    call.setMethodId(0);
    auto params = call.initParams().getContent().initAs<Gateway::ActivateParams>();
    GUID nobody{0x1234};
    params.setClsid(kj::arrayPtr(reinterpret_cast<const kj::byte*>(&nobody), 16));
    params.setIid(kj::arrayPtr(reinterpret_cast<const kj::byte*>(&IID_IUnknown), 16));
    params.setInstance(true);
    return Frame(builder);
}

bool WriteAll(int fd, const std::string& bytes) {
    return write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

int Knock(uid_t uid, gid_t gid, int attempts, int silent) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 3;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<int> quiet;
    for (int i = 0; i < silent; ++i)
        if (int fd = RawConnect(); fd >= 0) quiet.push_back(fd);
    const std::string hello = BootstrapRequest();
    int refused = 0, answered = 0;
    for (int i = 0; i < attempts; ++i) {
        if (i % 10 == 0) {
            platform::ComPtr<ITestCalc> calc;
            if (platform::rpc::ConnectToServer(CLSID_TestCalc, true, IID_ITestCalc,
                                               calc.put_void()) == E_ACCESSDENIED)
                ++refused;
            continue;
        }
        int fd = RawConnect();
        if (fd < 0) continue;
        if (WriteAll(fd, hello)) {
            // The refusal, then the end of the stream.
            char buf[512];
            std::size_t got = 0;
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 5000) > 0) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                got += std::size_t(n);
            }
            if (got > 0) ++answered;
        }
        close(fd);
    }
    for (int fd : quiet) close(fd);
    std::printf("refused %d answered %d\n", refused, answered);
    std::fflush(stdout);
    platform::rpc::Shutdown();
    return 0;
}

int Flood(int ms) {
    int fd = RawConnect();
    if (fd < 0) return 2;
    if (!WriteAll(fd, BootstrapRequest())) return 2;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    long sent = 0;
    std::string pending;
    for (std::uint32_t q = 1; std::chrono::steady_clock::now() < end;) {
        if (pending.empty()) pending = ActivateRequest(q++);
        ssize_t n = write(fd, pending.data(), pending.size());
        if (n > 0) {
            pending.erase(0, std::size_t(n));
            if (pending.empty()) ++sent;
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 50);
    }
    std::printf("sent %ld\n", sent);
    std::fflush(stdout);
    for (;;) pause();  // never reads; killed by the test
}

int Huge(int count, int mib) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = RawConnect();
        if (fd < 0) continue;
        std::uint32_t header[2] = {0, std::uint32_t((std::uint64_t(mib) << 20) / 8)};
        if (write(fd, header, sizeof header) == ssize_t(sizeof header)) fds.push_back(fd);
    }
    std::printf("announced %zu\n", fds.size());
    std::fflush(stdout);
    for (;;) pause();  // the rest never comes; killed by the test
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && std::strcmp(argv[1], "knock") == 0)
        return Knock(uid_t(std::atoi(argv[2])), gid_t(std::atoi(argv[3])), std::atoi(argv[4]),
                     std::atoi(argv[5]));
    if (argc >= 3 && std::strcmp(argv[1], "flood") == 0) return Flood(std::atoi(argv[2]));
    if (argc >= 4 && std::strcmp(argv[1], "huge") == 0)
        return Huge(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc >= 4 && std::strcmp(argv[1], "probe") == 0)
        return Probe(uid_t(std::atoi(argv[2])), gid_t(std::atoi(argv[3])));
    if (argc >= 3 && std::strcmp(argv[1], "hold") == 0) return Hold(std::atoi(argv[2]));
    if (argc >= 5) platform::rpc::SetCallTimeout(unsigned(std::atoi(argv[4])));
    if (argc >= 4 && std::strcmp(argv[1], "load") == 0)
        return Load(std::atoi(argv[2]), std::atoi(argv[3]));
    return Serve();
}
