// The event source of one connection: an epoll set holding the connection's socket
// and its stop signal, a timer, and a wake-up, with no thread of its own. Whichever
// thread holds the connection's loop turns it (see Connection in connection.h); a thread
// may also wait on the set without the loop and hand what it collected to the loop
// afterwards, so that the thread that waits for a reply is the thread it wakes.
//
// Thread-safety: Wake() and Collect() may be called from any thread; everything else
// only by the thread that holds the connection's loop.
#pragma once

#include <kj/async-io.h>
#include <kj/async.h>
#include <kj/timer.h>
#include <sys/epoll.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::rpc::internal {

// epoll_wait on `ep`, after polling it for up to kBusyPoll when `busy` (and the wait
// may block). On a virtual machine a sleeping thread is woken through the hypervisor,
// tens of microseconds before it runs again; on a connection that is busy the next
// message is usually closer than that, and a thread that polls meets it awake.
inline constexpr std::chrono::microseconds kBusyPoll{250};
int WaitPolling(int ep, epoll_event* events, int max, int timeoutMs, bool busy);

class Port;

// Edge-triggered readiness of one descriptor in a port. Interest in writing is
// registered only while a write waits, so that a peer reading what was sent does not
// wake whoever waits on the port.
class FdWatch {
public:
    FdWatch(Port& port, int fd);
    ~FdWatch();
    FdWatch(const FdWatch&) = delete;
    FdWatch& operator=(const FdWatch&) = delete;

    kj::Promise<void> WhenReadable();
    kj::Promise<void> WhenWritable();
    kj::Promise<void> WhenHungUp();
    void Fire(std::uint32_t events);

private:
    void Register(bool write);

    Port& port_;
    int fd_;
    bool writeInterest_ = false;
    bool hungUp_ = false;
    bool readPending_ = false;  // an edge came while no reader waited
    bool readClosed_ = false;   // the peer's end is closed: reading never waits again
    kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> readable_, writable_, hangup_;
};

class Port final : public kj::EventPort {
public:
    Port();
    ~Port() noexcept(false);
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    bool Ok() const { return ep_ >= 0 && wake_ >= 0; }
    int Fd() const { return ep_; }

    // kj::EventPort: a blocking wait (only while no other thread waits on the set),
    // a poll, and a wake-up from another thread.
    bool wait() override;
    bool poll() override;
    void wake() const override;

    // Waits for events without touching the loop; the events are handed to Dispatch
    // by the same thread once it holds the loop again.
    int Collect(epoll_event* events, int max, int timeoutMs) const;
    void Dispatch(const epoll_event* events, int count);
    // While another thread waits on the set, poll() leaves the set to it.
    void SetPaused(bool paused) { paused_ = paused; }
    // From now on poll() looks at nothing: the threads that wait on the set collect
    // its events (a turn of the loop then costs no system call to look).
    void SetQuiet() { quiet_ = true; }
    // Collects what is ready now and hands it to the loop.
    void DispatchReady();

    kj::Timer& Timer() { return timer_; }
    // Milliseconds until the next timer is due (-1: none), and its time.
    int TimeoutMs();
    std::int64_t NextTimerNs();  // INT64_MAX: none

    void Add(int fd, FdWatch* watch, std::uint32_t events);
    void Modify(int fd, FdWatch* watch, std::uint32_t events);
    void Remove(int fd);

private:
    bool WaitFor(int timeoutMs);

    int ep_ = -1;
    int wake_ = -1;
    bool woken_ = false;
    bool paused_ = false;
    bool quiet_ = false;
    kj::TimerImpl timer_;
};

// A connected, non-blocking socket as a kj stream on a port. Reads are buffered, so
// that a message and the ones behind it cost one system call. Once corked, writes
// are gathered during a turn of the loop and sent afterwards by the thread that made
// the turn, once it has let the loop go (TakeSendDuty, SendGathered): the system call
// that wakes the peer is not made while others wait for the loop, and what several
// turns gather meanwhile leaves together. While the socket is full the loop sends the
// rest itself and later writes wait for it, so a peer that does not read still holds
// back its writers. Writes never raise SIGPIPE.
//
// Thread-safety: SendGathered is the one member called without the loop.
class SocketStream final : public kj::AsyncIoStream, private kj::TaskSet::ErrorHandler {
public:
    SocketStream(Port& port, int fd);  // takes ownership of fd
    ~SocketStream() noexcept(false);

    kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override;
    kj::Promise<void> write(const void* buffer, size_t size) override;
    kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override;
    kj::Promise<void> whenWriteDisconnected() override;
    void shutdownWrite() override;
    void abortRead() override;
    kj::Maybe<int> getFd() const override { return fd_; }

    // Gathers writes from now on (not while something waits for the peer inside a
    // turn, as a handshake does).
    void Cork() { corked_ = true; }
    // At the end of a turn: whether this thread is to send what was gathered once it
    // has let the loop go (no other thread is sending).
    bool TakeSendDuty();
    // Gives the duty back unused: the next turn's thread sends it all.
    void ReturnSendDuty();
    // Without the loop: sends what was gathered, and what is gathered meanwhile. False
    // when the socket took no more: the loop must then WatchWritable().
    bool SendGathered();
    void WatchWritable();
    // Whether a thread sends outside the loop now (the stream must not go until not).
    bool Sending();

private:
    kj::Promise<size_t> ReadFrom(kj::byte* buffer, size_t minBytes, size_t maxBytes, size_t got);
    kj::Promise<void> WriteFrom(std::vector<iovec> pieces, size_t first);
    kj::Promise<void> Write(std::vector<iovec> pieces);
    // Once corked and while the socket takes more: appends to what the turn gathered.
    bool Gather(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces);
    void SendWhileFull();
    void taskFailed(kj::Exception&&) override {}  // the reader sees a broken socket

    static constexpr size_t kBufferBytes = 64 * 1024;
    int fd_;
    std::unique_ptr<FdWatch> watch_;
    std::vector<kj::byte> buffer_;
    size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    bool drained_ = false;  // the last read emptied the socket
    bool corked_ = false;

    std::mutex outMu_;                  // between the loop and the thread sending outside it
    std::vector<kj::byte> out_;         // gathered, not yet taken by a sender
    std::vector<kj::byte> sendBuffer_;  // the sender's (the thread holding the send duty)
    bool sending_ = false;              // a thread sends outside the loop
    bool full_ = false;                 // the socket took no more: the loop sends the rest

    kj::Own<kj::TaskSet> flushing_ =
        kj::heap<kj::TaskSet>(static_cast<kj::TaskSet::ErrorHandler&>(*this));
    std::vector<kj::Own<kj::PromiseFulfiller<void>>> waiters_;  // writes behind a full socket
};

}  // namespace platform::rpc::internal
