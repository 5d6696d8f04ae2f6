// The life of a connection: its set-up on a pool thread (the TLS handshake, the
// Cap'n Proto network and, for a client, the server's gateway), flow control of a
// served peer, the end, and the registry of the process's connections with the
// limits on accepted ones.
#include "connection.h"

#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <kj/async-io.h>
#include <kj/compat/tls.h>
#include <kj/timer.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <set>

namespace platform::rpc::internal {

HRESULT MapException(const kj::Exception& e) {
    if (e.getType() == kj::Exception::Type::DISCONNECTED) return RPC_E_DISCONNECTED;
    if (strstr(e.getDescription().cStr(), kRefusedReason)) return E_ACCESSDENIED;
    if (strstr(e.getDescription().cStr(), kTooManyReason)) return kServerTooBusy;
    return RPC_E_SERVERFAULT;
}

Connection::Connection(const ConnectionOptions& options)
    : options_(options),
      localUser_(options.peer.valid && !options.peer.remote
                     ? std::optional<std::uint32_t>(options.peer.uid)
                     : std::nullopt),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Connection::~Connection() {
    // Every thread that turned this loop held the connection, and the last of them
    // tore the loop down: what is left are descriptors.
    if (watchSet_ >= 0) close(watchSet_);
    if (wake_ >= 0) close(wake_);
}

HRESULT Connection::Start(int fd) {
    port_ = std::make_unique<Port>();
    watchSet_ = epoll_create1(EPOLL_CLOEXEC);
    auto watch = [&](int target, std::uint32_t events, std::uint32_t tag) {
        epoll_event e{};
        e.events = events;
        e.data.u32 = tag;
        return epoll_ctl(watchSet_, EPOLL_CTL_ADD, target, &e) == 0;
    };
    if (wake_ < 0 || !port_->Ok() || watchSet_ < 0 ||
        !watch(port_->Fd(), EPOLLIN | EPOLLET, kWatchPort) || !watch(wake_, EPOLLIN, kWatchStop)) {
        close(fd);
        return E_OUTOFMEMORY;
    }
    launched_ = true;
    PostWork([self = shared_from_this(), fd] { self->Run(fd); });
    std::unique_lock lock(startMu_);
    startCv_.wait(lock, [&] { return started_; });
    return startResult_;
}

void Connection::Stop() {
    // Only a flag and a counter: the loop may be gone, going, or not started yet, and
    // the stop stays readable for whoever looks.
    stopRequested_.store(true);
    if (wake_ >= 0) eventfd_write(wake_, 1);
}

void Connection::Join() {
    if (!launched_) return;
    std::unique_lock lock(loopMu_);
    finishedCv_.wait(lock, [&] { return finished_; });
}

void Connection::SignalStart(HRESULT hr) {
    std::lock_guard lock(startMu_);
    if (started_) return;
    started_ = true;
    startResult_ = hr;
    startCv_.notify_all();
}

// A pool thread sets the connection up (a server's caller does not wait for a TLS
// handshake, only for the loop to exist), then watches it.
void Connection::Run(int fd) {
    std::unique_lock lock(loopMu_);
    HRESULT hr = S_OK;
    kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions([&] {
        loop_ = std::make_unique<kj::EventLoop>(*port_);
        Drive drive(*this);
        hr = Setup(drive.Scope(), fd);
        // What the setup left to do (the start of reading, bytes a handshake read
        // ahead) is done before anyone sleeps on the port: no edge announces it.
        drive.Poll();
    });
    if (fd >= 0) close(fd);  // the stream never took it
    KJ_IF_MAYBE (e, failure) {
        hr = MapException(*e);
    }
    if (FAILED(hr)) ended_ = true;
    SignalStart(hr);
    Watch(lock);  // it first runs the calls the setup read
}

HRESULT Connection::Setup(kj::WaitScope& scope, int& fd) {
    const bool server = options_.side == Side::Server;
    auto socket = kj::heap<SocketStream>(*port_, fd);
    fd = -1;
    SocketStream& raw = *socket;
    kj::Own<kj::AsyncIoStream> stream = kj::mv(socket);
    stopWatch_ = std::make_unique<FdWatch>(*port_, wake_);
    kj::ForkedPromise<void>& stopped = stopped_.emplace(stopWatch_->WhenReadable().fork());
    kj::Timer& timer = port_->Timer();
    // A server's caller does not wait for the handshake (a slow peer must not hold
    // up the listener); it only needs the connection to exist so that it can be
    // stopped.
    if (server) SignalStart(S_OK);

    if (options_.tls) {
        HRESULT hr = Secure(scope, stream, stopped);
        if (FAILED(hr)) return hr;
    }
    if (server) stream = Guard(kj::mv(stream), *this);
    stream_ = kj::mv(stream);

    capnp::ReaderOptions reader;
    reader.traversalLimitInWords = kMaxMessageBytes / sizeof(capnp::word);
    reader.nestingLimit = kMessageNestingLimit;
    network_ = kj::heap<capnp::TwoPartyVatNetwork>(
        *stream_, server ? capnp::rpc::twoparty::Side::SERVER : capnp::rpc::twoparty::Side::CLIENT,
        reader);
    if (server) {
        rpc_ = capnp::makeRpcServer(*network_, MakeGateway(this));
        KJ_ASSERT_NONNULL(rpc_).setFlowLimit(kMaxMessageBytes / sizeof(capnp::word));
    } else {
        rpc_ = capnp::makeRpcClient(*network_);
        capnp::MallocMessageBuilder vatId;
        auto id = vatId.initRoot<capnp::rpc::twoparty::VatId>();
        id.setSide(capnp::rpc::twoparty::Side::SERVER);
        Gateway::Client gw = KJ_ASSERT_NONNULL(rpc_).bootstrap(id).castAs<Gateway>();
        // Identity needs the resolved capability, not the promise of one.
        auto resolved = gw.whenResolved().then([] { return S_OK; },
                                               [](kj::Exception&& e) { return MapException(e); });
        // A refused peer gets the refusal and then the end of the stream: the answer,
        // once read, decides (a lost connection fails the request for the gateway
        // too; the delay only guards against a request that is never answered).
        HRESULT hr =
            resolved
                .exclusiveJoin(network_->onDisconnect()
                                   .then([&timer] { return timer.afterDelay(1 * kj::SECONDS); })
                                   .then([] { return RPC_E_DISCONNECTED; }))
                .exclusiveJoin(stopped.addBranch().then([] { return RPC_E_DISCONNECTED; }))
                .wait(scope);
        gateway_ = kj::mv(gw);
        if (FAILED(hr)) return hr;
    }
    // From here on nothing waits for the peer inside a turn: what a turn writes leaves
    // at its end, together, and only the threads that wait on the port look at it.
    socket_ = &raw;
    raw.Cork();
    port_->SetQuiet();
    endWatch_ = network_->onDisconnect()
                    .exclusiveJoin(stopped.addBranch())
                    .then([this] { ended_ = true; }, [this](kj::Exception&&) { ended_ = true; })
                    .then([this] { dead_.store(true); })
                    .eagerlyEvaluate(nullptr);
    return S_OK;
}

}  // namespace platform::rpc::internal
