#include "port.h"

#include <fcntl.h>
#include <kj/debug.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace platform::rpc::internal {

namespace {

const kj::MonotonicClock& Clock() {
    return kj::systemPreciseMonotonicClock();
}

// A peer that closes its end must fail the write, not end the process. Every
// socket write here already says so; the rest of the process keeps the behaviour
// it had while the transport ran on kj's own event port, which ignores the signal
// process-wide.
void IgnoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// A promise that is already kept, of the same kind as one kept later: kj's immediate
// promise, consumed inside the library's own chains, trips the sanitizer's type check
// across the library boundary.
kj::Promise<void> Kept() {
    auto paf = kj::newPromiseAndFulfiller<void>();
    paf.fulfiller->fulfill();
    return kj::mv(paf.promise);
}

}  // namespace

// ---------------------------------------------------------------------------------
// FdWatch
// ---------------------------------------------------------------------------------

FdWatch::FdWatch(Port& port, int fd) : port_(port), fd_(fd) {
    port_.Add(fd_, this, EPOLLIN | EPOLLRDHUP | EPOLLET);
}

FdWatch::~FdWatch() {
    port_.Remove(fd_);
}

void FdWatch::Register(bool write) {
    writeInterest_ = write;
    port_.Modify(fd_, this, EPOLLIN | EPOLLRDHUP | EPOLLET | (write ? EPOLLOUT : 0u));
}

kj::Promise<void> FdWatch::WhenReadable() {
    // An edge that came while nobody waited is not announced again.
    if (readPending_ || readClosed_) {
        readPending_ = false;
        return Kept();
    }
    auto paf = kj::newPromiseAndFulfiller<void>();
    readable_ = kj::mv(paf.fulfiller);
    return kj::mv(paf.promise);
}

kj::Promise<void> FdWatch::WhenWritable() {
    if (hungUp_) return Kept();  // the write that follows fails and says why
    auto paf = kj::newPromiseAndFulfiller<void>();
    writable_ = kj::mv(paf.fulfiller);
    // Re-registering reports the descriptor at once if it became writable meanwhile.
    Register(true);
    return kj::mv(paf.promise);
}

kj::Promise<void> FdWatch::WhenHungUp() {
    if (hungUp_) return kj::READY_NOW;
    auto paf = kj::newPromiseAndFulfiller<void>();
    hangup_ = kj::mv(paf.fulfiller);
    return kj::mv(paf.promise);
}

void FdWatch::Fire(std::uint32_t events) {
    auto fulfill = [](kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>>& slot) {
        KJ_IF_MAYBE (f, slot) {
            auto taken = kj::mv(*f);
            slot = nullptr;
            taken->fulfill();
            return true;
        }
        return false;
    };
    // The set is edge-triggered: an edge that finds no reader waiting is kept for the
    // next one. A served peer's reading pauses while its window is full, and a peer
    // that floods calls and then goes away sends its last edges exactly then; lost,
    // they left the connection watched for ever.
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readClosed_ = true;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        if (!fulfill(readable_)) readPending_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
        fulfill(writable_);
        if (writeInterest_ && writable_ == nullptr) Register(false);
    }
    if (events & (EPOLLHUP | EPOLLERR)) {
        hungUp_ = true;
        fulfill(hangup_);
    }
}

// ---------------------------------------------------------------------------------
// Port
// ---------------------------------------------------------------------------------

Port::Port()
    : ep_(epoll_create1(EPOLL_CLOEXEC)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timer_(Clock().now()) {
    IgnoreSigpipe();
    if (ep_ >= 0 && wake_ >= 0) {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLET;
        e.data.ptr = nullptr;  // the wake-up
        epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &e);
    }
}

Port::~Port() noexcept(false) {
    if (ep_ >= 0) close(ep_);
    if (wake_ >= 0) close(wake_);
}

bool Port::wait() {
    return WaitFor(TimeoutMs());
}

bool Port::poll() {
    if (paused_ || quiet_) return false;
    return WaitFor(0);
}

void Port::DispatchReady() {
    epoll_event events[32];
    Dispatch(events, Collect(events, 32, 0));
}

void Port::wake() const {
    eventfd_write(wake_, 1);
}

bool Port::WaitFor(int timeoutMs) {
    epoll_event events[32];
    int n = Collect(events, 32, timeoutMs);
    Dispatch(events, n);
    bool woken = woken_;
    woken_ = false;
    return woken;
}

int WaitPolling(int ep, epoll_event* events, int max, int timeoutMs, bool busy) {
    if (busy && timeoutMs != 0) {
        const auto until = std::chrono::steady_clock::now() + kBusyPoll;
        do {
            const int n = epoll_wait(ep, events, max, 0);
            if (n != 0) return n;
        } while (std::chrono::steady_clock::now() < until);
    }
    return epoll_wait(ep, events, max, timeoutMs);
}

int Port::Collect(epoll_event* events, int max, int timeoutMs) const {
    int n = epoll_wait(ep_, events, max, timeoutMs);
    return n < 0 ? 0 : n;  // EINTR: nothing collected, the caller looks again
}

void Port::Dispatch(const epoll_event* events, int count) {
    for (int i = 0; i < count; ++i) {
        if (events[i].data.ptr == nullptr) {
            eventfd_t drained;
            (void)eventfd_read(wake_, &drained);
            woken_ = true;
        } else {
            static_cast<FdWatch*>(events[i].data.ptr)->Fire(events[i].events);
        }
    }
    timer_.advanceTo(Clock().now());
}

int Port::TimeoutMs() {
    KJ_IF_MAYBE (next, timer_.nextEvent()) {
        kj::TimePoint now = Clock().now();
        if (*next <= now) return 0;
        std::int64_t ms = (*next - now + 999999 * kj::NANOSECONDS) / kj::MILLISECONDS;
        return int(std::min<std::int64_t>(ms, INT_MAX));
    }
    return -1;
}

std::int64_t Port::NextTimerNs() {
    KJ_IF_MAYBE (next, timer_.nextEvent()) {
        return (*next - kj::origin<kj::TimePoint>()) / kj::NANOSECONDS;
    }
    return INT64_MAX;
}

void Port::Add(int fd, FdWatch* watch, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = watch;
    KJ_SYSCALL(epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e));
}

void Port::Modify(int fd, FdWatch* watch, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = watch;
    KJ_SYSCALL(epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &e));
}

void Port::Remove(int fd) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
}

// ---------------------------------------------------------------------------------
// SocketStream
// ---------------------------------------------------------------------------------

SocketStream::SocketStream(Port& port, int fd)
    : fd_(fd), watch_(std::make_unique<FdWatch>(port, fd)) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

SocketStream::~SocketStream() noexcept(false) {
    flushing_ = nullptr;
    // Out of the set first, so that a number reused once closed is never in it.
    watch_.reset();
    close(fd_);
}

kj::Promise<size_t> SocketStream::tryRead(void* buffer, size_t minBytes, size_t maxBytes) {
    return ReadFrom(static_cast<kj::byte*>(buffer), minBytes, maxBytes, 0);
}

kj::Promise<size_t> SocketStream::ReadFrom(kj::byte* out, size_t minBytes, size_t maxBytes,
                                           size_t got) {
    for (;;) {
        if (begin_ < end_) {
            size_t n = std::min(end_ - begin_, maxBytes - got);
            std::memcpy(out + got, buffer_.data() + begin_, n);
            begin_ += n;
            got += n;
            if (got >= minBytes || got == maxBytes) return got;
            continue;
        }
        if (eof_) return got;
        // A read that returned less than it asked for emptied the socket: wait for the
        // next edge instead of asking again only to hear EAGAIN.
        if (drained_)
            return watch_->WhenReadable().then([this, out, minBytes, maxBytes, got] {
                drained_ = false;
                return ReadFrom(out, minBytes, maxBytes, got);
            });
        ssize_t n;
        const bool direct = maxBytes - got >= kBufferBytes;
        const size_t asked = direct ? maxBytes - got : kBufferBytes;
        if (direct) {
            n = ::read(fd_, out + got, asked);
        } else {
            if (buffer_.empty()) buffer_.resize(kBufferBytes);
            n = ::read(fd_, buffer_.data(), asked);
        }
        if (n > 0) {
            drained_ = size_t(n) < asked;
            if (direct) {
                got += size_t(n);
                if (got >= minBytes) return got;
            } else {
                begin_ = 0;
                end_ = size_t(n);
            }
            continue;
        }
        if (n == 0) {
            eof_ = true;
            return got;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return watch_->WhenReadable().then([this, out, minBytes, maxBytes, got] {
                return ReadFrom(out, minBytes, maxBytes, got);
            });
        KJ_FAIL_SYSCALL("read", errno);
    }
}

kj::Promise<void> SocketStream::write(const void* buffer, size_t size) {
    const kj::ArrayPtr<const kj::byte> piece(static_cast<const kj::byte*>(buffer), size);
    if (Gather(kj::arrayPtr(&piece, 1))) return kj::READY_NOW;
    std::vector<iovec> pieces;
    if (size) pieces.push_back(iovec{const_cast<void*>(buffer), size});
    return Write(kj::mv(pieces));
}

kj::Promise<void> SocketStream::write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) {
    if (Gather(pieces)) return kj::READY_NOW;
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (auto& p : pieces)
        if (p.size()) iov.push_back(iovec{const_cast<kj::byte*>(p.begin()), p.size()});
    return Write(kj::mv(iov));
}

bool SocketStream::Gather(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) {
    if (!corked_) return false;
    std::lock_guard lock(outMu_);
    if (full_) return false;
    for (auto& p : pieces) out_.insert(out_.end(), p.begin(), p.end());
    return true;
}

kj::Promise<void> SocketStream::Write(std::vector<iovec> pieces) {
    if (!corked_) return WriteFrom(kj::mv(pieces), 0);
    {
        std::lock_guard lock(outMu_);
        if (!full_) {
            for (auto& p : pieces) {
                auto* b = static_cast<const kj::byte*>(p.iov_base);
                out_.insert(out_.end(), b, b + p.iov_len);
            }
            return kj::READY_NOW;
        }
    }
    // Behind a full socket: the writer waits as it would for the socket itself.
    auto paf = kj::newPromiseAndFulfiller<void>();
    waiters_.push_back(kj::mv(paf.fulfiller));
    return paf.promise.then(
        [this, pieces = kj::mv(pieces)]() mutable { return Write(kj::mv(pieces)); });
}

bool SocketStream::TakeSendDuty() {
    std::lock_guard lock(outMu_);
    if (sending_ || full_ || out_.empty()) return false;
    sending_ = true;
    return true;
}

void SocketStream::ReturnSendDuty() {
    std::lock_guard lock(outMu_);
    sending_ = false;
}

bool SocketStream::Sending() {
    std::lock_guard lock(outMu_);
    return sending_;
}

bool SocketStream::SendGathered() {
    // The buffers change places and keep their room: gathering and sending allocate
    // nothing once they have grown to what a turn writes.
    std::vector<kj::byte>& chunk = sendBuffer_;
    for (;;) {
        {
            std::lock_guard lock(outMu_);
            if (out_.empty()) {
                sending_ = false;
                return true;
            }
            chunk.swap(out_);
        }
        size_t sent = 0;
        while (sent < chunk.size()) {
            ssize_t n = send(fd_, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(outMu_);
            sending_ = false;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The rest goes before what was gathered meanwhile, by the loop.
                out_.insert(out_.begin(), chunk.begin() + std::ptrdiff_t(sent), chunk.end());
                chunk.clear();
                full_ = true;
                return false;
            }
            // A broken connection: the reader sees it too and ends the connection;
            // what was gathered is dropped.
            out_.clear();
            chunk.clear();
            return true;
        }
        chunk.clear();
        // What a large message needed is not kept for the connection's life.
        if (chunk.capacity() > kBufferBytes) std::vector<kj::byte>().swap(chunk);
    }
}

void SocketStream::WatchWritable() {
    flushing_->add(watch_->WhenWritable().then([this] { SendWhileFull(); }));
}

// In the loop, while the socket is full (no thread sends outside it).
void SocketStream::SendWhileFull() {
    std::unique_lock lock(outMu_);
    size_t sent = 0;
    while (sent < out_.size()) {
        ssize_t n = send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            out_.erase(out_.begin(), out_.begin() + std::ptrdiff_t(sent));
            lock.unlock();
            WatchWritable();
            return;
        }
        break;  // broken: as above
    }
    out_.clear();
    full_ = false;
    lock.unlock();
    for (auto& w : waiters_) w->fulfill();
    waiters_.clear();
}

kj::Promise<void> SocketStream::WriteFrom(std::vector<iovec> pieces, size_t first) {
    while (first < pieces.size()) {
        msghdr m{};
        m.msg_iov = pieces.data() + first;
        m.msg_iovlen = std::min<size_t>(pieces.size() - first, IOV_MAX);
        ssize_t n = sendmsg(fd_, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return watch_->WhenWritable().then(
                    [this, pieces = kj::mv(pieces), first]() mutable {
                        return WriteFrom(kj::mv(pieces), first);
                    });
            KJ_FAIL_SYSCALL("sendmsg", errno);
        }
        size_t left = size_t(n);
        while (left > 0 && first < pieces.size()) {
            iovec& p = pieces[first];
            if (left >= p.iov_len) {
                left -= p.iov_len;
                ++first;
            } else {
                p.iov_base = static_cast<kj::byte*>(p.iov_base) + left;
                p.iov_len -= left;
                left = 0;
            }
        }
    }
    return kj::READY_NOW;
}

kj::Promise<void> SocketStream::whenWriteDisconnected() {
    return watch_->WhenHungUp();
}

void SocketStream::shutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

void SocketStream::abortRead() {
    ::shutdown(fd_, SHUT_RD);
}

}  // namespace platform::rpc::internal
