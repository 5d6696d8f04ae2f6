// Direct links: a client thread's own socket to a local server, on which the thread
// writes its synchronous calls of plain methods (no references in their values) and
// reads each answer itself, and a server thread that reads them, runs each call and
// answers on the same thread. A call then wakes one thread on each side, as a plain
// socket ping-pong does, instead of passing through the connection's loop on both
// sides. A link belongs to a connection: it names objects by their ids there, is
// admitted with the token that connection handed out and only for the same peer
// (user, group and process), and ends with it. Calls with references, remote peers
// (TLS) and in-process pairs always take the connection.
#include <capnp/serialize.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>

#include "connection.h"
#include "platform/rpctimeout.h"

namespace platform::rpc::internal {
namespace {

// Links a client makes per connection (its threads beyond that use the connection),
// and what a server admits: more, as a client's link that ended may still be counted
// here a moment after its thread let it go.
constexpr int kMaxLinksPerConnection = 16;
constexpr int kMaxServedLinksPerConnection = 2 * kMaxLinksPerConnection;
// Each served link holds a pool thread: what all peers together may make a server hold.
constexpr int kMaxServedLinks = 256;
std::atomic<int> g_servedLinks{0};

std::mutex g_tokensMu;
auto& g_tokens = *new std::unordered_map<std::string, std::weak_ptr<Connection>>;

bool SendAll(int fd, kj::ArrayPtr<const kj::byte> bytes) {
    while (bytes.size() > 0) {
        ssize_t n = send(fd, bytes.begin(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.slice(std::size_t(n), bytes.size());
    }
    return true;
}

enum class Read { Ok, Closed, TimedOut };

void ArmReceive(int fd, unsigned ms, unsigned* armedMs) {
    if (ms == *armedMs) return;
    timeval tv{long(ms / 1000), long(ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    *armedMs = ms;
}

// Reads one framed message into `buffer` (`words`: its size). A frame larger than a
// message may be, or bytes beyond the one message (a link carries one at a time), end
// the link. `timeoutMs` (0: none) bounds the whole read through the socket's receive
// time-out, which stays armed from one call to the next while it does not change.
Read ReadFrame(int fd, std::vector<capnp::word>& buffer, std::size_t* words, unsigned timeoutMs,
               unsigned* armedMs) {
    constexpr std::size_t kMaxWords = kMaxMessageBytes / sizeof(capnp::word);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    ArmReceive(fd, timeoutMs, armedMs);
    std::size_t have = 0;  // bytes
    bool first = true;
    if (buffer.size() < 64) buffer.resize(64);
    for (;;) {
        if (have >= sizeof(capnp::word)) {
            const std::size_t expected = capnp::expectedSizeInWordsFromPrefix(
                kj::arrayPtr(buffer.data(), have / sizeof(capnp::word)));
            if (expected > kMaxWords || have > expected * sizeof(capnp::word)) return Read::Closed;
            if (have == expected * sizeof(capnp::word)) {
                *words = expected;
                return Read::Ok;
            }
            if (buffer.size() < expected) buffer.resize(expected);
        }
        if (timeoutMs && !first) {
            // A wait after the first gets only what is left of the time.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return Read::TimedOut;
            if (unsigned(left) < *armedMs) ArmReceive(fd, unsigned(left), armedMs);
        }
        first = false;
        char* at = reinterpret_cast<char*>(buffer.data()) + have;
        const std::size_t room = buffer.size() * sizeof(capnp::word) - have;
        const ssize_t n = recv(fd, at, room, 0);
        if (n > 0)
            have += std::size_t(n);
        else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return Read::Closed;
    }
}

// The bounds a connection reads its messages with.
capnp::ReaderOptions LinkReaderOptions() {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kMaxMessageBytes / sizeof(capnp::word);
    options.nestingLimit = kMessageNestingLimit;
    return options;
}

// Serves one call read from a link: decoded within the limits, run on `resolve`'s
// object as the connection would run it, answered in `answer`. False: not a call
// (the link ends). `served`: the call's HRESULT.
bool ServeLinkCall(kj::ArrayPtr<const capnp::word> words,
                   kj::FunctionParam<IUnknown*(std::uint64_t)> resolve, const CallerIdentity* peer,
                   kj::Array<capnp::word>* answer, HRESULT* served) {
    kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions([&] {
        capnp::FlatArrayMessageReader reader(words, LinkReaderOptions());
        auto call = reader.getRoot<DirectCall>();
        const GUID iid = GuidFrom(call.getIid());
        const std::size_t slot = call.getSlot();
        DecodeBudget budget;
        budget.Begin(call.totalSize());
        ValList args;
        Reply reply;
        if (!DecodePlainList(call.getArgs(), &args, budget)) {
            reply.hr = RPC_E_INVALID_DATA;  // never dispatched on values cut short
        } else if (IUnknown* target = resolve(call.getObject())) {
            const CallerIdentity* saved = t_caller;
            t_caller = peer;
            SetErrorInfo(0, nullptr);
            reply.hr = ObjectServer::Dispatch(target, iid, slot, args, &reply.out);
            if (FAILED(reply.hr)) reply.error = TakeErrorInfo();
            SetErrorInfo(0, nullptr);
            t_caller = saved;
            args.clear();
            target->Release();
        } else {
            reply.hr = CO_E_OBJNOTCONNECTED;
        }
        // Only a method whose values hold no reference comes this way; one that hands
        // out an object anyway is refused rather than sent without it.
        if (HoldsObject(reply.out)) {
            reply.out.clear();
            reply.error = Val();
            reply.hr = RPC_E_SERVERFAULT;
        }
        *served = reply.hr;
        capnp::MessageSize size = EncodedSize(reply.out, 16);
        if (!std::holds_alternative<std::monostate>(reply.error.v)) size.wordCount += 64;
        capnp::MallocMessageBuilder message(
            unsigned(std::min<std::uint64_t>(size.wordCount, 1u << 20)));
        auto ret = message.initRoot<DirectReturn>();
        ret.setHr(reply.hr);
        auto outs = ret.initOuts(unsigned(reply.out.size()));
        for (unsigned i = 0; i < reply.out.size(); ++i) EncodePlain(reply.out[i], outs[i]);
        EncodePlain(reply.error, ret.initError());
        *answer = capnp::messageToFlatArray(message);
    });
    return failure == nullptr;
}

// A server's link: calls read and answered in turn on this pool thread until the
// peer goes, sends what is not a call, or the connection ends (which shuts the
// socket).
void ServeLink(std::weak_ptr<Connection> weak, int fd, CallerIdentity peer) {
    std::vector<capnp::word> buffer;
    unsigned armed = 0;
    for (;;) {
        std::size_t words = 0;
        if (ReadFrame(fd, buffer, &words, 0, &armed) != Read::Ok) break;
        kj::Array<capnp::word> answer;
        HRESULT served = S_OK;
        auto resolve = [&weak](std::uint64_t id) -> IUnknown* {
            ConnectionPtr conn = weak.lock();
            return conn && conn->Alive() ? conn->ExportedObject(id) : nullptr;
        };
        if (!ServeLinkCall(kj::arrayPtr(buffer.data(), words), resolve, &peer, &answer, &served) ||
            !SendAll(fd, answer.asBytes()))
            break;
        if (buffer.size() > 4096) buffer = std::vector<capnp::word>();  // a large call's room
    }
    if (ConnectionPtr conn = weak.lock())
        conn->LinkEnded(fd);
    else
        close(fd);
}

// A client thread's links, one per connection it called over one; closed as the
// thread ends.
struct ThreadLink {
    std::weak_ptr<Connection> conn;
    Connection* raw = nullptr;
    int fd = -1;
    unsigned armedMs = 0;  // the socket's receive time-out now
    std::vector<capnp::word> buffer;
};
struct ThreadLinks {
    std::vector<ThreadLink> links;
    ~ThreadLinks() {
        for (ThreadLink& link : links) Forget(link);
    }
    static void Forget(ThreadLink& link) {
        if (link.fd >= 0) close(link.fd);
        link.fd = -1;
        if (ConnectionPtr conn = link.conn.lock()) conn->LinkEnded(-1);
    }
    ThreadLink* Find(Connection* conn) {
        for (ThreadLink& link : links)
            if (link.raw == conn && !link.conn.expired()) return &link;
        return nullptr;
    }
    void Drop(ThreadLink* gone) {
        Forget(*gone);
        links.erase(links.begin() + (gone - links.data()));
    }
    ThreadLink* Add(ThreadLink link) {
        // Links of connections that have gone are let go first.
        for (std::size_t i = links.size(); i-- > 0;)
            if (links[i].conn.expired()) Drop(&links[i]);
        links.push_back(std::move(link));
        return &links.back();
    }
};
thread_local ThreadLinks t_links;

}  // namespace

bool Connection::CallDirect(ProxyIdentity* proxy, REFIID iid, std::size_t slot, const ValList& in,
                            ValList* out, HRESULT* result) {
    if (options_.endpoint.empty() || t_driving || dead_.load()) return false;
    ThreadLink* link = t_links.Find(this);
    if (!link) {
        std::string token;
        {
            std::lock_guard lock(directMu_);
            if (directState_ == DirectState::Refused || directEnded_ ||
                directLinks_ >= kMaxLinksPerConnection)
                return false;
            token = directToken_;
        }
        if (token.empty()) {
            const HRESULT asked = AskDirectToken(&token);
            std::lock_guard lock(directMu_);
            if (FAILED(asked) || token.size() != kLinkTokenBytes) {
                // An older or remote server, or one that offers none: the connection.
                directState_ = DirectState::Refused;
                return false;
            }
            directState_ = DirectState::Offered;
            directToken_ = token;
        }
        {
            std::lock_guard lock(directMu_);
            if (directEnded_ || directLinks_ >= kMaxLinksPerConnection) return false;
            ++directLinks_;
        }
        int fd = options_.serverPid
                     ? ConnectUnix(LinkEndpoint(options_.endpoint, options_.serverPid))
                     : -1;
        if (fd < 0) fd = ConnectUnix(options_.endpoint);
        bool admitted = false;
        if (fd >= 0 && options_.serverPid) {
            // The link must reach the process that serves the connection, whoever
            // listens under either name by now.
            ucred peer{};
            socklen_t len = sizeof peer;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
                std::uint32_t(peer.pid) != options_.serverPid) {
                close(fd);
                fd = -1;
            }
        }
        if (fd >= 0) {
            std::string greeting(kLinkMagic, sizeof kLinkMagic);
            greeting += token;
            char ack[sizeof kLinkMagic] = {};
            pollfd p{fd, POLLIN, 0};
            admitted = SendAll(fd, kj::arrayPtr(reinterpret_cast<const kj::byte*>(greeting.data()),
                                                greeting.size())) &&
                       poll(&p, 1, int(kLinkSetupMs)) == 1 &&
                       recv(fd, ack, sizeof ack, MSG_WAITALL) == ssize_t(sizeof ack) &&
                       std::memcmp(ack, kLinkMagic, sizeof ack) == 0;
        }
        if (!admitted) {
            if (fd >= 0) close(fd);
            std::lock_guard lock(directMu_);
            --directLinks_;
            // Not admitted (or not in time): this connection's calls keep to it.
            directState_ = DirectState::Refused;
            return false;
        }
        ThreadLink made;
        made.conn = weak_from_this();
        made.raw = this;
        made.fd = fd;
        link = t_links.Add(std::move(made));
    }

    const unsigned timeoutMs = CallTimeout();
    kj::Array<capnp::word> request;
    kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions([&] {
        capnp::MallocMessageBuilder message(unsigned(EncodedSize(in, 16).wordCount));
        auto call = message.initRoot<DirectCall>();
        call.setObject(proxy->id());
        call.setIid(GuidBytes(iid));
        call.setSlot(std::uint16_t(slot));
        auto args = call.initArgs(unsigned(in.size()));
        for (unsigned i = 0; i < in.size(); ++i) EncodePlain(in[i], args[i]);
        request = capnp::messageToFlatArray(message);
    });
    if (failure != nullptr) return false;
    if (request.size() * sizeof(capnp::word) > kMaxMessageBytes)
        return false;  // the connection says so
    if (!SendAll(link->fd, request.asBytes())) {
        // Not sent whole, so not run: the connection carries it (and knows whether the
        // server has gone).
        t_links.Drop(link);
        return false;
    }
    std::size_t words = 0;
    const Read read = ReadFrame(link->fd, link->buffer, &words, timeoutMs, &link->armedMs);
    if (read != Read::Ok) {
        // The answer, should it come, would be taken for the next call's.
        t_links.Drop(link);
        *result = read == Read::TimedOut ? RPC_E_TIMEOUT : RPC_E_DISCONNECTED;
        return true;
    }
    HRESULT hr = S_OK;
    Val error;
    failure = kj::runCatchingExceptions([&] {
        capnp::FlatArrayMessageReader reader(kj::arrayPtr(link->buffer.data(), words),
                                             LinkReaderOptions());
        auto ret = reader.getRoot<DirectReturn>();
        hr = ret.getHr();
        DecodeBudget budget;
        budget.Begin(ret.totalSize());
        if (DecodePlainList(ret.getOuts(), out, budget) && ret.hasError())
            error = DecodePlain(ret.getError(), budget);
        if (budget.overran) {
            hr = RPC_E_INVALID_DATA;
            out->clear();
            error = Val();
        }
    });
    if (failure != nullptr) {
        t_links.Drop(link);
        out->clear();
        *result = RPC_E_INVALID_DATA;
        return true;
    }
    if (link->buffer.size() > 4096) link->buffer = std::vector<capnp::word>();
    if (FAILED(hr)) GiveErrorInfo(error);
    *result = hr;
    return true;
}

std::string Connection::OfferDirectLinks() {
    if (options_.side != Side::Server || options_.tls || !options_.allowed ||
        !options_.peer.valid || options_.peer.remote)
        return {};
    std::lock_guard lock(directMu_);
    if (directEnded_) return {};
    if (directToken_.empty()) {
        char token[kLinkTokenBytes];
        if (getrandom(token, sizeof token, 0) != ssize_t(sizeof token)) return {};
        directToken_.assign(token, sizeof token);
        std::lock_guard tokens(g_tokensMu);
        g_tokens[directToken_] = weak_from_this();
    }
    return directToken_;
}

bool Connection::AdmitLink(int fd) {
    std::lock_guard lock(directMu_);
    if (directEnded_ || directLinks_ >= kMaxServedLinksPerConnection) return false;
    if (g_servedLinks.fetch_add(1) >= kMaxServedLinks) {
        g_servedLinks.fetch_sub(1);
        return false;
    }
    ++directLinks_;
    linksServed_.fetch_add(1, std::memory_order_relaxed);
    directFds_.push_back(fd);
    return true;
}

void Connection::LinkEnded(int fd) {
    std::lock_guard lock(directMu_);
    --directLinks_;
    if (fd < 0) return;  // a client's: its thread closed it
    linksServed_.fetch_sub(1, std::memory_order_relaxed);
    g_servedLinks.fetch_sub(1);
    directFds_.erase(std::remove(directFds_.begin(), directFds_.end(), fd), directFds_.end());
    close(fd);  // with the lock, so that the end never shuts a number reused since
}

void Connection::EndDirectLinks() {
    std::lock_guard lock(directMu_);
    directEnded_ = true;
    for (int fd : directFds_) shutdown(fd, SHUT_RDWR);
    if (!directToken_.empty()) {
        std::lock_guard tokens(g_tokensMu);
        g_tokens.erase(directToken_);
    }
}

IUnknown* Connection::ExportedObject(std::uint64_t id) {
    std::lock_guard lock(directMu_);
    if (directEnded_) return nullptr;
    auto it = linkExports_.find(id);
    if (it == linkExports_.end()) return nullptr;
    it->second->AddRef();
    return it->second;
}

void AcceptDirectLink(int fd, std::uint32_t uid, std::uint32_t gid, std::uint32_t pid,
                      const char* token) {
    ConnectionPtr conn;
    {
        std::lock_guard tokens(g_tokensMu);
        auto it = g_tokens.find(std::string(token, kLinkTokenBytes));
        if (it != g_tokens.end()) conn = it->second.lock();
    }
    const CallerIdentity* peer = conn ? &conn->Options().peer : nullptr;
    if (!peer || peer->uid != uid || peer->gid != gid || std::uint32_t(peer->pid) != pid ||
        !conn->Alive() || !conn->AdmitLink(fd)) {
        close(fd);
        return;
    }
    if (!SendAll(fd,
                 kj::arrayPtr(reinterpret_cast<const kj::byte*>(kLinkMagic), sizeof kLinkMagic))) {
        conn->LinkEnded(fd);
        return;
    }
    PostWork([weak = std::weak_ptr<Connection>(conn), fd, identity = *peer] {
        ServeLink(weak, fd, identity);
    });
}

HRESULT ServeRawLinkMessage(kj::ArrayPtr<const kj::byte> bytes, IUnknown* target) {
    std::vector<capnp::word> words((bytes.size() + sizeof(capnp::word) - 1) / sizeof(capnp::word));
    if (!bytes.size()) return S_FALSE;
    std::memcpy(words.data(), bytes.begin(), bytes.size());
    kj::Array<capnp::word> answer;
    HRESULT served = S_OK;
    auto resolve = [target](std::uint64_t) {
        target->AddRef();
        return target;
    };
    if (!ServeLinkCall(kj::arrayPtr(words.data(), words.size()), resolve, nullptr, &answer,
                       &served))
        return S_FALSE;
    return served;
}

}  // namespace platform::rpc::internal
