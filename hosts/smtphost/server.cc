/*
 * Runs one SMTP server on an epoll loop with worker threads behind it. Run's thread owns the
 * listener and the connections: bytes go through Process into the connection's protocol, and a
 * finished message becomes a Job in m_jobs. A worker runs it through the sinks, delivers it and
 * puts it in m_done, both queues being guarded by m_jobLock; m_results then wakes the loop, which
 * completes the answer. The atomic state in the Job settles races between a delivery and a client
 * that leaves or a deadline that passes. Listen has to succeed before Run; Stop merely wakes the
 * loop.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "address.h"
#include "delivery.h"
#include "mailmsg.h"
#include "platform/com.h"
#include "platform/wintime.h"

namespace smtphost {
namespace {

// Values in epoll's data.u64 that mark the server's own descriptors. Connections put their id in
// the same field, so no connection may get one of these three.
constexpr uint64_t kListenId = 1;
constexpr uint64_t kWakeId = 2;
constexpr uint64_t kResultsId = 3;
constexpr size_t kReadChunk = 64 * 1024;
// Replies waiting for a client that does not read; reading stops above this.
constexpr size_t kMaxPendingOutput = 64 * 1024;
constexpr auto kSweepEvery = std::chrono::milliseconds(200);
constexpr auto kFlushGrace = std::chrono::seconds(5);
// The whole stop, sinks and workers together: well inside the 30 s a supervisor gives a
// service to stop before it kills it, with the last replies' flush after it.
constexpr auto kShutdownGrace = std::chrono::seconds(20);

// The worker moves a job from kQueued to kRunning and, just before delivery, to kDelivering. The
// loop may set kAbandoned from the first two but not from kDelivering, so a message is not given
// up once its delivery has begun. kDone is set by a worker that is about to send the answer
// itself.
enum JobState { kQueued, kRunning, kDelivering, kDone, kAbandoned };

const char kLateReply[] =
    "451 4.3.0 Error: the message could not be checked in time, try again later\r\n";
const char kGoneReply[] =
    "451 4.3.0 Error: the connection was closed before the answer; message not delivered\r\n";

// Whether the client has closed its side (or the connection broke): it can no
// longer be waiting for an answer. Seen even behind data it sent and we did not read.
bool PeerClosed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

FILETIME FileTimeNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return now;
}

void Notify(int fd) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// One read takes the whole count and sets it to zero, so several notifications may arrive as one
// wake-up and the reader has to handle everything that waits.
void Drain(int fd) {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
}

}  // namespace

// Shared by the connection, the queues and the worker; the last holder to let go closes `peer`,
// and copying is off because a copy would close it twice. The worker writes reply, close and
// answered before it puts the job in m_done, and the loop reads them after taking it out, so
// m_jobLock orders the two.
struct Server::Job {
    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() {
        if (peer >= 0) ::close(peer);
    }
    uint64_t conn = 0;
    // The client's connection, for the worker to see whether the client is still there
    // before it delivers (its own descriptor: the session may close its copy meanwhile).
    int peer = -1;
    Transaction tx;
    std::string clientAddress;
    bool trusted = false;
    std::string queueId;
    FILETIME arrival{};
    std::chrono::system_clock::time_point received;
    Clock::time_point deadline;
    std::atomic<int> state{kQueued};
    std::string reply;
    bool close = false;
    // Nothing of the session waited to be sent when the message went out, so the
    // worker may send the answer itself; `answered` bytes of it went that way.
    bool mayAnswer = false;
    size_t answered = 0;
};

struct Server::Conn {
    Conn(uint64_t id, int fd, ProtocolLimits limits, Protocol::RecipientCheck check)
        : id(id), fd(fd), proto(std::move(limits), std::move(check)) {}
    uint64_t id;
    int fd;
    std::string ip;
    bool trusted = false;
    bool relayAllowed = false;
    Protocol proto;
    std::string in;
    // Differs from the protocol's first epoch of 0, so the first Process sets a deadline.
    uint64_t epoch = ~0ull;
    Clock::time_point deadline;
    Clock::time_point dataStart{};
    Clock::time_point sessionEnd{};
    // A zero value means that the protocol has not been seen closed yet.
    Clock::time_point flushDeadline{};
    std::shared_ptr<Job> job;
    bool peerGone = false;
    bool registered = true;
    // After the last reply: our side is shut, what the client still sends is read and
    // dropped until it closes, so the reply is not lost to a reset.
    bool lingering = false;
    uint32_t events = 0;
};

Server::Server(VirtualServer config, LogFn log)
    : m_config(std::move(config)), m_log(std::move(log)), m_sinks(m_config.id, m_log) {}

Server::~Server() {
    for (auto& [id, c] : m_conns) ::close(c->fd);
    for (int fd : {m_listen, m_epoll, m_wake, m_results})
        if (fd >= 0) ::close(fd);
}

bool Server::Listen(std::string* error) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_pton(AF_INET, m_config.bindAddress.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(m_config.port);
        len = sizeof *a4;
    } else if (::inet_pton(AF_INET6, m_config.bindAddress.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(m_config.port);
        len = sizeof *a6;
    } else {
        *error = "bad bind address " + CleanText(m_config.bindAddress, 64);
        return false;
    }
    m_listen = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listen < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(m_listen, 128) != 0) {
        *error = "cannot listen on " + CleanText(m_config.bindAddress, 64) + ":" +
                 std::to_string(m_config.port) + ": " + std::strerror(errno);
        return false;
    }
    // Asks the kernel for the real address, since a configured port of 0 makes it pick a free one.
    // An IPv6 host is put in brackets to keep its colons apart from the port's: "[::1]:2525".
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&bound), &blen);
    uint16_t port =
        ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    std::string host = AddressText(bound);
    m_listenText =
        (bound.ss_family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_results = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll < 0 || m_wake < 0 || m_results < 0) {
        *error = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    auto add = [&](int fd, uint64_t id) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
    };
    if (!add(m_listen, kListenId) || !add(m_wake, kWakeId) || !add(m_results, kResultsId)) {
        *error = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    m_listening = true;
    return true;
}

std::string Server::ListenText() const {
    return m_listenText;
}

// May be called from another thread, since it does no more than write to the eventfd; the stop
// itself is carried out on the loop by BeginShutdown. Before Listen has made the eventfd it does
// nothing.
void Server::Stop() {
    if (m_wake >= 0) Notify(m_wake);
}

// Eight hex digits of the time in seconds, then six of a counter: at 1700000000 with the counter
// at 5 the id is 6553F100000005. After FFFFFF the counter part starts again at 000000, and the
// seconds keep the ids apart.
std::string Server::NextQueueId() {
    char buf[32];
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    std::snprintf(buf, sizeof buf, "%08llX%06llX", static_cast<unsigned long long>(secs),
                  static_cast<unsigned long long>(m_queueSeq.fetch_add(1) & 0xFFFFFF));
    return buf;
}

std::string Server::CheckRecipient(std::string* address, bool relayAllowed) {
    if (*address == "postmaster") {
        // Every domain's postmaster is reachable without a domain (RFC 5321).
        if (!m_config.localDomains.empty())
            *address = "postmaster@" + m_config.localDomains[0];
        else if (m_config.delivery == DeliveryMode::Maildir)
            return "550 5.1.1 <postmaster>: Recipient address rejected: no local domain";
        else
            return {};
    }
    std::string local, domain;
    SplitAddress(*address, &local, &domain);
    std::string lowerDomain = AsciiLower(domain);
    std::string shown = CleanText(*address, 300);
    if (!m_config.IsLocalDomain(lowerDomain) && !relayAllowed)
        return "554 5.7.1 <" + shown + ">: Relay access denied";
    if (m_config.delivery != DeliveryMode::Maildir) return {};
    const std::string lowerLocal = AsciiLower(local);
    // The name test comes before MaildirOf builds a path from what the client sent.
    if (!IsSafeMailboxName(lowerLocal, lowerDomain))
        return "550 5.1.3 <" + shown + ">: Recipient address rejected: mailbox name not accepted";
    // Only mailboxes that are there, or that the server lists, take mail: delivery
    // would otherwise make one for every name a client thinks of.
    const std::string lowerAddress = lowerLocal + "@" + lowerDomain;
    // With an error code is_directory does not throw; a failed lookup counts as an unknown user
    // and gets the 550.
    std::error_code ec;
    if (!m_config.IsListedMailbox(lowerAddress) &&
        !std::filesystem::is_directory(MaildirOf(m_config.maildirRoot, lowerAddress, false), ec))
        return "550 5.1.1 <" + shown + ">: Recipient address rejected: User unknown";
    return {};
}

// Takes connections until accept4 has none left. One over a limit gets a 421 in a single send and
// is closed without ever becoming a Conn.
void Server::Accept() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(m_listen, reinterpret_cast<sockaddr*>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: pause accepting instead of spinning on the listener.
                m_log(std::string("cannot accept: ") + std::strerror(errno));
                ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_listen, nullptr);
                m_listening = false;
                m_relisten = Clock::now() + std::chrono::seconds(1);
            }
            return;
        }
        std::string ip = AddressText(peer);
        std::string busy;
        if (m_conns.size() >= m_config.maxConnections)
            busy = "421 4.7.0 " + m_config.hostName + " Error: too many connections\r\n";
        else if (m_config.maxConnectionsPerClient != 0 &&
                 m_perClient[ip] >= m_config.maxConnectionsPerClient)
            busy = "421 4.7.0 " + m_config.hostName + " Error: too many connections from " +
                   CleanText(ip, 64) + "\r\n";
        if (!busy.empty()) {
            [[maybe_unused]] ssize_t n = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
            ::close(fd);
            // Looking up the count with [] may have made an entry for the address; an empty one is
            // removed again so the map does not grow with refused clients.
            if (m_perClient[ip] == 0) m_perClient.erase(ip);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint64_t id = m_nextId++;
        ProtocolLimits limits;
        limits.hostName = m_config.hostName;
        limits.maxMessageSize = m_config.maxMessageSize;
        limits.maxRecipients = m_config.maxRecipients;
        limits.maxLineLength = m_config.maxLineLength;
        bool relayAllowed = m_config.relayNetworks.Contains(peer);
        auto check = [this, relayAllowed, ip](std::string* address) {
            std::string refusal = CheckRecipient(address, relayAllowed);
            if (!refusal.empty()) m_log("refused [" + ip + "]: " + refusal);
            return refusal;
        };
        auto c = std::make_unique<Conn>(id, fd, std::move(limits), std::move(check));
        c->ip = ip;
        c->relayAllowed = relayAllowed;
        c->trusted = m_config.trustedNetworks.Contains(peer);
        epoll_event ev{};
        ev.events = 0;
        ev.data.u64 = id;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            continue;
        }
        // The Conn stays at its address when the unique_ptr moves into the map, so the reference
        // holds until Process, which may close the connection.
        Conn& ref = *c;
        ref.sessionEnd = Clock::now() + m_config.sessionTimeout;
        ++m_perClient[ip];
        m_conns.emplace(id, std::move(c));
        ref.proto.Start();
        Process(ref);
    }
}

// The step after a change to a connection: feeds what is buffered, renews the deadline, hands over
// a finished message and sends replies. Flush may close the connection, so callers must not use c
// afterwards without finding its id again.
void Server::Process(Conn& c) {
    if (!c.in.empty()) {
        // What Feed leaves is a partial line or commands sent behind a message that is still out;
        // the Process after the answer feeds them again.
        size_t used = c.proto.Feed(c.in);
        c.in.erase(0, used);
    }
    const bool data = c.proto.state() == Protocol::State::Data;
    if (c.proto.epoch() != c.epoch) {
        c.epoch = c.proto.epoch();
        c.dataStart = Clock::now();
        c.deadline = c.dataStart + (data ? m_config.dataTimeout : m_config.commandTimeout);
    }
    if (data && m_config.minDataRate != 0) {
        // A trickle is cut off long before the whole data time: after the first
        // command time the data must keep up the minimum rate on average.
        auto earned = std::chrono::seconds(c.proto.dataBytes() / m_config.minDataRate);
        // With a command time of 300 s and a rate of 100 bytes/s, 50000 bytes earn 500 s, so the
        // deadline is 800 s after the start, or dataTimeout if that is shorter.
        c.deadline = c.dataStart + std::min<Clock::duration>(m_config.dataTimeout,
                                                             m_config.commandTimeout + earned);
    }
    // Comes before Flush, after which c may be gone. With DATA and its whole message in one read
    // the 354 is still unsent here, so StartJob will not let the worker answer ahead of it.
    if (c.proto.state() == Protocol::State::Busy && !c.job) StartJob(c);
    Flush(c);
}

void Server::Flush(Conn& c) {
    std::string& out = c.proto.output();
    while (!out.empty() && !c.peerGone) {
        ssize_t n = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out.erase(0, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        c.peerGone = true;
    }
    // With a message out the connection is kept, since the job may be in delivery; OnResults or
    // Sweep closes it later.
    if (c.peerGone && !c.job) return CloseConn(c.id);
    if (c.proto.state() == Protocol::State::Closed) {
        if (c.flushDeadline == Clock::time_point{}) c.flushDeadline = Clock::now() + kFlushGrace;
        if (out.empty() && !c.lingering) {
            c.lingering = true;
            ::shutdown(c.fd, SHUT_WR);
        }
    }
    UpdateInterest(c);
}

// Reading pauses while a message is out or 64 KiB of replies wait, so a client that sends too fast
// is held back by TCP and not buffered here.
void Server::UpdateInterest(Conn& c) {
    if (!c.registered) return;
    uint32_t want = 0;
    auto st = c.proto.state();
    if (!c.peerGone && (st == Protocol::State::Command || st == Protocol::State::Data) &&
        c.proto.output().size() < kMaxPendingOutput)
        want |= EPOLLIN | EPOLLRDHUP;
    if (c.lingering) want = EPOLLIN | EPOLLRDHUP;
    if (!c.proto.output().empty() && !c.peerGone) want |= EPOLLOUT;
    if (want == c.events) return;
    if (c.peerGone) {
        // A broken connection keeps reporting itself; nothing more is wanted from it.
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        c.registered = false;
        return;
    }
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.id;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = want;
}

void Server::CloseConn(uint64_t id) {
    auto it = m_conns.find(id);
    if (it == m_conns.end()) return;
    Conn& c = *it->second;
    // Removed from epoll by hand, because the job's duplicate descriptor can keep the socket open
    // after the close below, and epoll would go on reporting it under an id that is gone.
    if (c.registered) ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    auto client = m_perClient.find(c.ip);
    if (client != m_perClient.end() && --client->second == 0) m_perClient.erase(client);
    if (c.job) {
        // The client went while its message was out; if it is not yet being delivered it
        // never will be (the client will send it again).
        int expected = kQueued;
        // Two tries, because a worker may take the job from kQueued to kRunning in between. If
        // both fail the job is past giving up, and its result finds no connection in OnResults.
        if (!c.job->state.compare_exchange_strong(expected, kAbandoned)) {
            expected = kRunning;
            c.job->state.compare_exchange_strong(expected, kAbandoned);
        }
    }
    m_conns.erase(it);
}

// The id is looked up anew because an earlier event of the same batch may have closed the
// connection.
void Server::OnEvent(uint64_t id, uint32_t events) {
    auto it = m_conns.find(id);
    if (it == m_conns.end()) return;
    Conn& c = *it->second;
    if (events & EPOLLOUT) {
        Flush(c);
        if (!m_conns.count(id)) return;
    }
    if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
    // Reads up to 16 times 4 KiB to throw away. An empty socket means waiting for more; end of
    // stream, an error or running out of rounds closes the connection.
    if (c.lingering) {
        char buf[4096];
        for (int round = 0; round < 16; ++round) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) break;
        }
        return CloseConn(id);
    }
    bool readable =
        (c.proto.state() == Protocol::State::Command || c.proto.state() == Protocol::State::Data) &&
        !c.peerGone;
    if (!readable) {
        // A connection that broke while its message is out: if the message is not yet
        // being delivered it never will be, since its client got no answer.
        if (events & (EPOLLHUP | EPOLLERR)) return CloseConn(id);
        return;
    }
    // A few reads per wake-up, so one fast client cannot hold the loop.
    for (int round = 0; round < 4; ++round) {
        char buf[kReadChunk];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            // The client hung up; its replies have nobody to read them.
            c.peerGone = true;
            if (!c.job) return CloseConn(id);
            UpdateInterest(c);
            return;
        }
        c.in.append(buf, size_t(n));
        Process(c);
        if (!m_conns.count(id)) return;
        auto st = c.proto.state();
        if (st != Protocol::State::Command && st != Protocol::State::Data) break;
        if (c.proto.output().size() >= kMaxPendingOutput) break;
    }
}

void Server::StartJob(Conn& c) {
    auto job = std::make_shared<Job>();
    job->conn = c.id;
    // If no descriptor can be had this is -1, and the worker then skips the check for a closed
    // client and leaves the answer to the loop.
    job->peer = ::fcntl(c.fd, F_DUPFD_CLOEXEC, 0);
    job->tx = c.proto.TakeTransaction();
    job->clientAddress = c.ip;
    job->trusted = c.trusted;
    job->queueId = NextQueueId();
    job->arrival = FileTimeNow();
    job->received = std::chrono::system_clock::now();
    job->deadline =
        Clock::now() + (m_stopping ? std::min<Clock::duration>(m_config.sinkTimeout, kShutdownGrace)
                                   : Clock::duration(m_config.sinkTimeout));
    job->mayAnswer = c.proto.output().empty() && !c.peerGone;
    c.job = job;
    {
        std::lock_guard lock(m_jobLock);
        m_jobs.push_back(std::move(job));
    }
    m_jobReady.notify_one();
}

void Server::OnResults() {
    // Drained before the queue is taken: a worker adds its job first and notifies after, so a job
    // that misses this swap brings a new wake-up. The other way round its notification could be
    // swallowed.
    Drain(m_results);
    std::deque<std::shared_ptr<Job>> done;
    {
        std::lock_guard lock(m_jobLock);
        done.swap(m_done);
    }
    for (auto& job : done) {
        auto it = m_conns.find(job->conn);
        if (it == m_conns.end()) continue;
        Conn& c = *it->second;
        if (c.job != job) continue;  // answered already (time limit)
        c.job.reset();
        if (c.peerGone) {
            CloseConn(c.id);
            continue;
        }
        // What the worker has already sent is left out: with 12 of 40 bytes sent, the last 28 go
        // to the protocol; with all 40, an empty string that merely ends Busy.
        c.proto.Finish(std::string_view(job->reply).substr(job->answered), job->close);
        if (m_stopping) c.proto.Shutdown();
        Process(c);
    }
}

void Server::Sweep() {
    auto now = Clock::now();
    if (!m_listening && !m_stopping && m_listen >= 0 && now >= m_relisten) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenId;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listen, &ev) == 0) m_listening = true;
    }
    // The ids are copied first, because closing a connection erases it from m_conns and would
    // upset a walk over the map itself.
    std::vector<uint64_t> ids;
    ids.reserve(m_conns.size());
    for (auto& [id, c] : m_conns) ids.push_back(id);
    for (uint64_t id : ids) {
        auto it = m_conns.find(id);
        if (it == m_conns.end()) continue;
        Conn& c = *it->second;
        auto st = c.proto.state();
        if (st == Protocol::State::Closed) {
            if (c.flushDeadline != Clock::time_point{} && now >= c.flushDeadline) CloseConn(id);
            continue;
        }
        if (st == Protocol::State::Busy) {
            // At its deadline a job that is queued or in the sinks is taken from the worker and
            // answered 451. One already in delivery is left alone and its real answer awaited, so
            // the client is not told to resend a message that was delivered.
            if (c.job && now >= c.job->deadline) {
                int expected = kQueued;
                bool abandoned = c.job->state.compare_exchange_strong(expected, kAbandoned);
                if (!abandoned) {
                    expected = kRunning;
                    abandoned = c.job->state.compare_exchange_strong(expected, kAbandoned);
                }
                if (abandoned) {
                    m_log(c.job->queueId +
                          ": no answer from the sinks in time; answered 451, not delivered");
                    // Let go before Process, so that a message pipelined behind this one can start
                    // its own job, and the late result no longer matches in OnResults.
                    c.job.reset();
                    if (c.peerGone) {
                        CloseConn(id);
                        continue;
                    }
                    c.proto.Finish(kLateReply, false);
                    if (m_stopping) c.proto.Shutdown();
                    Process(c);
                }
            }
            continue;
        }
        if (now >= c.sessionEnd) {
            m_log("timeout [" + c.ip + "]: the session lasted too long");
            c.proto.Timeout();
            Flush(c);
        } else if (now >= c.deadline) {
            m_log(
                "timeout [" + c.ip + "] " +
                (st == Protocol::State::Data ? "while reading the data" : "waiting for a command"));
            c.proto.Timeout();
            Flush(c);
        }
    }
}

// Stops accepting, then says 421 to the sessions with no message out. The others keep their
// connection for up to kShutdownGrace so that their message can still get its answer; OnResults
// and Sweep shut them down after it.
void Server::BeginShutdown() {
    m_stopping = true;
    m_stopBy = Clock::now() + kShutdownGrace;
    if (m_listen >= 0) {
        if (m_listening) ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_listen, nullptr);
        ::close(m_listen);
        m_listen = -1;
        m_listening = false;
    }
    auto now = Clock::now();
    std::vector<uint64_t> ids;
    for (auto& [id, c] : m_conns) ids.push_back(id);
    for (uint64_t id : ids) {
        auto it = m_conns.find(id);
        if (it == m_conns.end()) continue;
        Conn& c = *it->second;
        if (c.job) {
            if (c.job->deadline > now + kShutdownGrace) c.job->deadline = now + kShutdownGrace;
            continue;
        }
        c.proto.Shutdown();
        Flush(c);
    }
}

// One thread's life: take a job, run it, answer it, hand it back. Each worker has a relay
// connection of its own, so that needs no lock, and the inner block releases it before
// CoUninitialize.
void Server::Worker() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        std::unique_ptr<RelayConnection> relay;
        if (m_config.delivery == DeliveryMode::Relay)
            relay = std::make_unique<RelayConnection>(m_config.nextHopHost, m_config.nextHopPort,
                                                      m_config.hostName, m_config.relayTimeout);
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(m_jobLock);
                m_jobReady.wait(lock, [&] { return m_workersStop || !m_jobs.empty(); });
                if (m_jobs.empty()) break;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            RunJob(*job, relay.get());
            // Has to be finished before the job goes into m_done, because the loop may read
            // `answered` from there on.
            Answer(*job);
            {
                std::lock_guard lock(m_jobLock);
                m_done.push_back(std::move(job));
            }
            Notify(m_results);
        }
    }
    CoUninitialize();
    std::lock_guard lock(m_jobLock);
    --m_workersRunning;
    m_workerEnded.notify_all();
}

void Server::Answer(Job& job) {
    if (!job.mayAnswer || job.peer < 0 || job.reply.empty()) return;
    // Only an answer that is still this worker's to give: the loop has not answered the
    // message for its time limit, and its client has not gone.
    int state = job.state.load();
    // The exchange to kDone competes with the loop's exchange to kAbandoned: whichever comes
    // first, just one side starts the answer. The weak form may fail without cause and then loads
    // the state again for another round.
    do {
        if (state != kRunning && state != kDelivering) return;
    } while (!job.state.compare_exchange_weak(state, kDone));
    // The session waits in its busy state, reading nothing and sending nothing, until the
    // loop takes the result, so the answer goes out here without waiting for the loop to
    // wake; what the socket does not take at once, the loop sends.
    for (;;) {
        ssize_t n =
            ::send(job.peer, job.reply.data(), job.reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) job.answered = size_t(n);
        return;
    }
}

// Takes a job through sinks, junk decision and delivery, and leaves the answer in job.reply. It
// returns without a reply when the loop has abandoned the job, as nobody waits for one.
void Server::RunJob(Job& job, RelayConnection* relay) {
    int expected = kQueued;
    if (!job.state.compare_exchange_strong(expected, kRunning)) return;
    const Transaction& tx = job.tx;
    // Built first, because the size has to be read before the content is moved into the
    // MailMessage below.
    std::string facts = job.queueId + ": client=[" + job.clientAddress +
                        "] helo=" + CleanText(tx.helo, 64) + " from=<" + CleanText(tx.sender, 256) +
                        "> nrcpt=" + std::to_string(tx.recipients.size()) +
                        " size=" + std::to_string(tx.content.size()) + ": ";
    // Twice the accepted size but at least 1 MiB: 10 MiB gives 20 MiB, 100 KiB gives 1 MiB. The
    // cast makes the doubling happen in size_t.
    size_t limit = std::max<size_t>(size_t(m_config.maxMessageSize) * 2, 1 << 20);
    MailMessage* raw = nullptr;
    platform::ComPtr<BagObject> session = NewSessionBag(job.clientAddress, tx.helo, job.trusted);
    if (!session ||
        FAILED(MailMessage::CreateObject(&raw, std::move(job.tx.content), tx.recipients, limit))) {
        job.reply = kTemporaryFailureReply;
        m_log(facts + "out of memory; answered 451");
        return;
    }
    platform::ComPtr<MailMessage> message(raw, false);
    FillMessageProperties(*message.get(),
                          Envelope{tx.sender, tx.helo, job.clientAddress, job.arrival});

    SinkVerdict verdict = m_sinks.Run(message.get(), session.get());
    if (verdict.kind != SinkVerdict::Kind::Pass) {
        job.reply = verdict.reply;
        job.close = verdict.close;
        std::string shown = verdict.reply.substr(0, verdict.reply.find('\r'));
        m_log(facts + verdict.note + "; not delivered; answered \"" + CleanText(shown, 200) + "\"" +
              (verdict.close ? " and closed" : ""));
        return;
    }
    std::optional<uint32_t> level, junkLevel;
    if (auto start = message->RangeStart(kSpamLevelRangeGuid)) {
        level = message->Dword(*start);
        junkLevel = message->Dword(*start + kJunkLevelOffset);
    }
    // The filter's own junk level decides; the server's value is for sinks without one.
    const uint32_t threshold = junkLevel && *junkLevel ? *junkLevel : m_config.junkThreshold;
    // A threshold of 0 turns junk sorting off. With a threshold of 5, level 5 is junk and level 4
    // is not. The result goes to DeliverToMaildirs; the relay call does not get it.
    bool junk = level && *level != kSpamLevelNotFiltered && threshold != 0 && *level >= threshold;

    // A client that closed after its data cannot read the answer and will send the
    // message again: delivering it now would give the recipients two copies.
    if (job.peer >= 0 && PeerClosed(job.peer)) {
        job.reply = kGoneReply;
        m_log(facts + verdict.note + "; the client closed before the answer, not delivered");
        return;
    }
    // The point of no return: from here on neither the deadline nor a lost connection can abandon
    // the job, so nothing may be delivered before this exchange succeeds. Losing it means the loop
    // has already given the message up.
    expected = kRunning;
    if (!job.state.compare_exchange_strong(expected, kDelivering)) {
        m_log(facts + verdict.note + "; too late, not delivered");
        return;
    }
    TraceInfo trace;
    trace.helo = tx.helo;
    trace.clientAddress = job.clientAddress;
    trace.hostName = m_config.hostName;
    trace.queueId = job.queueId;
    trace.esmtp = tx.esmtp;
    trace.spamLevel = level;
    trace.when = job.received;
    std::string header = ReceivedHeader(trace);
    DeliveryResult delivered;
    if (m_config.delivery == DeliveryMode::Relay && relay) {
        // The content was moved out above, and sinks may have changed the message, so what is
        // relayed is fetched from the message again.
        job.tx.content = message->Content();
        delivered = relay->Send(job.tx, header, job.queueId);
    } else {
        delivered = DeliverToMaildirs(m_config.maildirRoot, tx.recipients, junk, header,
                                      message->Content(), job.queueId, m_config.hostName);
    }
    job.reply = delivered.reply;
    std::string level_text = level ? " spam-level=" + std::to_string(*level) : "";
    m_log(facts + verdict.note + level_text + "; " + delivered.note);
}

// Blocks until a stop has finished or epoll fails. False means a worker had to be left behind;
// that detached thread still uses this object, which therefore must not be destroyed.
bool Server::Run() {
    {
        std::lock_guard lock(m_jobLock);
        m_workersRunning = int(m_config.workerThreads);
    }
    for (uint32_t i = 0; i < m_config.workerThreads; ++i)
        m_workers.emplace_back([this] { Worker(); });
    auto nextSweep = Clock::now() + kSweepEvery;
    epoll_event events[64];
    for (;;) {
        // Clamped to 0 below, because a negative timeout would make epoll_wait sleep without
        // limit.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextSweep - Clock::now());
        int n = ::epoll_wait(m_epoll, events, 64, int(std::max<long long>(0, wait.count())));
        if (n < 0 && errno != EINTR) {
            m_log(std::string("epoll_wait: ") + std::strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            uint64_t id = events[i].data.u64;
            if (id == kListenId) {
                // The batch may still hold an event for the listener that BeginShutdown has just
                // closed.
                if (!m_stopping) Accept();
            } else if (id == kWakeId) {
                Drain(m_wake);
                if (!m_stopping) BeginShutdown();
            } else if (id == kResultsId) {
                OnResults();
            } else {
                OnEvent(id, events[i].events);
            }
        }
        if (Clock::now() >= nextSweep) {
            Sweep();
            nextSweep = Clock::now() + kSweepEvery;
        }
        if (m_stopping && m_conns.empty()) break;
    }
    // Workers finish what they hold; one stuck in a sink is left behind once the stop's
    // time is up (its message was answered 451 then), not after a further wait.
    bool clean;
    {
        std::unique_lock lock(m_jobLock);
        m_workersStop = true;
        m_jobs.clear();
        m_jobReady.notify_all();
        // Counts from the start of the stop, so connections and workers share one kShutdownGrace
        // instead of getting one each.
        const auto by = m_stopping ? m_stopBy : Clock::now() + kShutdownGrace;
        clean = m_workerEnded.wait_until(lock, by, [&] { return m_workersRunning == 0; });
    }
    for (auto& t : m_workers) {
        if (clean)
            t.join();
        else
            t.detach();
    }
    m_workers.clear();
    // Sinks are released when no worker can still be inside one.
    if (clean) m_sinks.ReleaseAll();
    return clean;
}

}  // namespace smtphost
