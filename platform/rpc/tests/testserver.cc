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
//   rpc_testserver floods <peers> <ms> <at once>  <peers> connections, <at once> of them
//                                    at a time, each sending calls for <ms> without
//                                    reading a reply and then closing; print "flooded N"
//   rpc_testserver baseline bare|raw <calls> <rounds>  the baselines of the benchmark:
//                                    a bare Cap'n Proto no-op call to a child process,
//                                    or a ping-pong of the same bytes over a plain Unix
//                                    socket with epoll; a round of timed calls for each
//                                    line read, its times (us) printed on one line
//   rpc_testserver huge <count> <mib>  open <count> connections, each announcing a
//                                    message of <mib> MiB that never comes; wait
//   rpc_testserver greet <token>     greet the endpoint as a direct link with the token
//                                    (hex); print "admitted" or "closed"
#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <grp.h>
#include <kj/async-io.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

extern char** environ;

using namespace rpctest;

namespace {

// Waits until the test that started this process ends (or dies and leaves it to
// init): no child of a failed test lives on holding the suite's output.
[[noreturn]] void WaitForParent() {
    const pid_t parent = getppid();
    while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    _exit(0);
}

int Serve() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    platform::ComPtr<IClassFactory> factory;
    platform::NewFactory<TestCalc>(IID_IClassFactory, factory.put_void());
    DWORD c1 = 0, c2 = 0;
    // A single-use calculator (the engine host's kind of class) when the test asks.
    const char* single = std::getenv("TVG_TEST_SINGLE_USE");
    CoRegisterClassObject(CLSID_TestCalc, factory.get(), CLSCTX_LOCAL_SERVER,
                          single && *single == '1' ? REGCLS_SINGLEUSE : REGCLS_MULTIPLEUSE, &c1);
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
    WaitForParent();
}

int Load(int threads, int ms) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    platform::ComPtr<ITestCalc> calc;
    HRESULT hr =
        platform::rpc::ConnectToServer(CLSID_TestCalc, true, IID_ITestCalc, calc.put_void());
    if (FAILED(hr)) return 2;
    std::atomic<long> calls{0};
    std::atomic<bool> stop{false};
    std::vector<std::jthread> pool;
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
    if (std::getenv("TVG_LOAD_USAGE")) {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        std::fprintf(stderr,
                     "client: %.3f s user, %.3f s system, %ld voluntary, %ld forced switches\n",
                     double(u.ru_utime.tv_sec) + u.ru_utime.tv_usec / 1e6,
                     double(u.ru_stime.tv_sec) + u.ru_stime.tv_usec / 1e6, u.ru_nvcsw, u.ru_nivcsw);
    }
    std::fflush(stdout);
    calc.reset();
    platform::rpc::Shutdown();
    return 0;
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
    WaitForParent();  // never reads; killed by the test
}

// One flooding peer: calls for `ms` without reading a reply, then the end of the
// connection, with the replies unread (the server sees a reset).
bool FloodOnce(int ms) {
    int fd = RawConnect();
    if (fd < 0) return false;
    bool ok = WriteAll(fd, BootstrapRequest());
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string pending;
    for (std::uint32_t q = 1; ok && std::chrono::steady_clock::now() < end;) {
        if (pending.empty()) pending = ActivateRequest(q++);
        ssize_t n = write(fd, pending.data(), pending.size());
        if (n > 0) {
            pending.erase(0, std::size_t(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN) break;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 5);
    }
    close(fd);
    return ok;
}

int Floods(int peers, int ms, int atOnce) {
    std::atomic<int> next{0}, done{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < atOnce; ++t)
        threads.emplace_back([&] {
            while (next++ < peers)
                if (FloodOnce(ms)) ++done;
        });
    for (auto& t : threads) t.join();
    std::printf("flooded %d\n", done.load());
    std::fflush(stdout);
    return 0;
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
    WaitForParent();  // the rest never comes; killed by the test
}

// Greets the endpoint as a direct link would, with a token another process was given.
int Greet(const std::string& hex) {
    std::string greeting(platform::rpc::internal::kLinkMagic,
                         sizeof platform::rpc::internal::kLinkMagic);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        greeting += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    int fd = RawConnect();
    char ack[sizeof platform::rpc::internal::kLinkMagic] = {};
    pollfd p{fd, POLLIN, 0};
    const bool admitted =
        fd >= 0 && write(fd, greeting.data(), greeting.size()) == ssize_t(greeting.size()) &&
        poll(&p, 1, 5000) == 1 && recv(fd, ack, sizeof ack, MSG_WAITALL) == ssize_t(sizeof ack) &&
        std::memcmp(ack, greeting.data(), sizeof ack) == 0;
    std::printf("%s\n", admitted ? "admitted" : "closed");
    return 0;
}

// The bare baseline's server: a no-op answered on the event loop, nothing else.
class NoOp final : public Object::Server {
protected:
    kj::Promise<void> invoke(InvokeContext context) override {
        context.getResults().setHr(0);
        return kj::READY_NOW;
    }
};

int ServeBare(int fd) {
    auto io = kj::setupAsyncIo();
    auto stream =
        io.lowLevelProvider->wrapSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
    capnp::TwoPartyVatNetwork network(*stream, capnp::rpc::twoparty::Side::SERVER);
    auto rpc = capnp::makeRpcServer(network, kj::heap<NoOp>());
    network.onDisconnect().wait(io.waitScope);
    return 0;
}

constexpr std::size_t kPingBytes = 128;  // about a no-argument call on the wire

// Reads or writes all of `buffer` on a non-blocking socket, waiting with epoll as an
// event loop would.
bool Transfer(int ep, int fd, char* buffer, std::size_t size, bool reading) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n =
            reading ? read(fd, buffer + done, size - done) : write(fd, buffer + done, size - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
        epoll_event e{};
        e.events = reading ? EPOLLIN : EPOLLOUT;
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
        epoll_wait(ep, &e, 1, -1);
    }
    return true;
}

int MakeEpoll(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    return ep;
}

int ServeRaw(int fd) {
    int ep = MakeEpoll(fd);
    char buf[kPingBytes];
    while (Transfer(ep, fd, buf, sizeof buf, true) && Transfer(ep, fd, buf, sizeof buf, false)) {
    }
    return 0;
}

// Runs <rounds> rounds of <calls> timed calls, each when a line arrives on standard
// input (so that the caller interleaves them with its own measurements under the same
// load), and prints each round's times in microseconds on one line.
int Baseline(const std::string& kind, int calls, int rounds) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 2;
    std::string self = "/proc/self/exe", role = kind + "-serve", fd = "3";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 3);
    char* argv[] = {self.data(), role.data(), fd.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) return 2;
    posix_spawn_file_actions_destroy(&actions);
    close(sv[1]);
    std::vector<double> us;
    us.reserve(std::size_t(calls));
    auto rounds_of = [&](auto&& call) {
        for (int i = 0; i < calls / 10; ++i) call();  // warm up
        char line[16];
        for (int r = 0; r < rounds && std::fgets(line, sizeof line, stdin); ++r) {
            us.clear();
            for (int i = 0; i < calls; ++i) {
                auto t0 = std::chrono::steady_clock::now();
                call();
                us.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                        .count());
            }
            for (double v : us) std::printf("%.2f ", v);
            std::printf("\n");
            std::fflush(stdout);
        }
    };
    if (kind == "bare") {
        auto io = kj::setupAsyncIo();
        auto stream =
            io.lowLevelProvider->wrapSocketFd(sv[0], kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
        capnp::TwoPartyVatNetwork network(*stream, capnp::rpc::twoparty::Side::CLIENT);
        auto rpc = capnp::makeRpcClient(network);
        capnp::MallocMessageBuilder vat;
        vat.initRoot<capnp::rpc::twoparty::VatId>().setSide(capnp::rpc::twoparty::Side::SERVER);
        auto cap = rpc.bootstrap(vat.getRoot<capnp::rpc::twoparty::VatId>()).castAs<Object>();
        cap.whenResolved().wait(io.waitScope);
        rounds_of([&] {
            auto req = cap.invokeRequest();
            req.setIid(kj::arrayPtr(reinterpret_cast<const kj::byte*>(&IID_ITestCalc), 16));
            req.setSlot(3);
            req.initArgs(0);
            req.send().wait(io.waitScope);
        });
    } else {
        int ep = MakeEpoll(sv[0]);
        char buf[kPingBytes] = {};
        rounds_of([&] {
            Transfer(ep, sv[0], buf, sizeof buf, false);
            Transfer(ep, sv[0], buf, sizeof buf, true);
        });
        close(sv[0]);
        close(ep);
    }
    if (kind != "bare") waitpid(pid, nullptr, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "baseline") == 0)
        return Baseline(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc >= 3 && std::strcmp(argv[1], "bare-serve") == 0) return ServeBare(std::atoi(argv[2]));
    if (argc >= 3 && std::strcmp(argv[1], "raw-serve") == 0) return ServeRaw(std::atoi(argv[2]));
    if (argc >= 6 && std::strcmp(argv[1], "knock") == 0)
        return Knock(uid_t(std::atoi(argv[2])), gid_t(std::atoi(argv[3])), std::atoi(argv[4]),
                     std::atoi(argv[5]));
    if (argc >= 3 && std::strcmp(argv[1], "flood") == 0) return Flood(std::atoi(argv[2]));
    if (argc >= 5 && std::strcmp(argv[1], "floods") == 0)
        return Floods(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc >= 4 && std::strcmp(argv[1], "huge") == 0)
        return Huge(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc >= 4 && std::strcmp(argv[1], "probe") == 0)
        return Probe(uid_t(std::atoi(argv[2])), gid_t(std::atoi(argv[3])));
    if (argc >= 3 && std::strcmp(argv[1], "hold") == 0) return Hold(std::atoi(argv[2]));
    if (argc >= 3 && std::strcmp(argv[1], "greet") == 0) return Greet(argv[2]);
    if (argc >= 5) platform::rpc::SetCallTimeout(unsigned(std::atoi(argv[4])));
    if (argc >= 4 && std::strcmp(argv[1], "load") == 0)
        return Load(std::atoi(argv[2]), std::atoi(argv[3]));
    return Serve();
}
