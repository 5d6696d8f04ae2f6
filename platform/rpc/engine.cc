// The transport of cross-process calls over Cap'n Proto RPC.
//
// Each connection has its own event loop but no thread of its own: the thread that
// makes a call turns the loop itself, sends the request and waits for the reply on
// the connection's socket, and an incoming call runs on the thread that read it (see
// Connection). Interface references are capabilities; COM identity is kept by
// per-connection tables: exported objects by identity pointer and id, imported ones
// by the exporter's id.
#include "engine.h"

#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <kj/async-io.h>
#include <kj/async.h>
#include <kj/compat/tls.h>
#include <kj/function.h>
#include <kj/timer.h>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include "comrpc.capnp.h"
#include "port.h"

namespace platform::rpc {
namespace {

std::atomic<unsigned> g_callTimeoutMs{120000};
thread_local const CallerIdentity* t_caller = nullptr;

}  // namespace

void SetCallTimeout(unsigned ms) {
    g_callTimeoutMs.store(ms);
}
unsigned CallTimeout() {
    return g_callTimeoutMs.load();
}
CallerIdentity CurrentCaller() {
    return t_caller ? *t_caller : CallerIdentity{};
}

namespace internal {
namespace {

// ---------------------------------------------------------------------------------
// Worker pool
// ---------------------------------------------------------------------------------

class Pool {
public:
    void Post(std::function<void()> task) {
        std::vector<std::thread> finished;
        {
            std::unique_lock lock(mu_);
            queue_.push_back(std::move(task));
            finished.swap(finished_);
            // Each idle worker takes one queued task (a woken one counts as idle until
            // it has taken it); a task beyond them needs a new worker.
            if (queue_.size() <= std::size_t(idle_) || threads_ >= kMaxThreads)
                cv_.notify_one();
            else
                Grow(lock);
        }
        for (auto& t : finished) t.join();
    }

    // Waits until nothing is queued or running, then ends and joins every worker (the
    // pool starts new ones for later work). Gives up at the deadline, leaving the
    // workers that still run a task to finish it; returns whether it drained.
    bool DrainAndJoin(std::chrono::milliseconds limit) {
        std::vector<std::thread> joinable;
        bool drained;
        {
            std::unique_lock lock(mu_);
            const int self = t_worker ? 1 : 0;
            drained =
                doneCv_.wait_for(lock, limit, [&] { return queue_.empty() && running_ <= self; });
            if (!drained) return false;
            ++generation_;
            cv_.notify_all();
            for (auto it = workers_.begin(); it != workers_.end();) {
                if (it->first == std::this_thread::get_id()) {
                    ++it;
                    continue;
                }
                joinable.push_back(std::move(it->second));
                it = workers_.erase(it);
            }
            for (auto& t : finished_) joinable.push_back(std::move(t));
            finished_.clear();
        }
        for (auto& t : joinable) t.join();
        return drained;
    }

    static void QuiesceAtExit();

private:
    void Run(std::uint64_t generation) {
        t_worker = true;
        // Calls are served in the multithreaded apartment, as on the platform.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        RunTasks(generation);
        CoUninitialize();
    }
    void RunTasks(const std::uint64_t generation) {
        std::unique_lock lock(mu_);
        for (;;) {
            while (queue_.empty()) {
                if (generation_ != generation) {
                    // Drained: the drainer joins this thread.
                    --threads_;
                    return;
                }
                ++idle_;
                bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [&] {
                    return !queue_.empty() || generation_ != generation;
                });
                --idle_;
                if (!woke) {
                    // Idle too long: the next Post (or drain) joins this thread.
                    --threads_;
                    auto it = workers_.find(std::this_thread::get_id());
                    if (it != workers_.end()) {
                        finished_.push_back(std::move(it->second));
                        workers_.erase(it);
                    }
                    return;
                }
            }
            auto task = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            --running_;
            if (queue_.empty() && running_ <= 1) doneCv_.notify_all();
        }
    }

    // Work waits for a worker: one more starts now, unless one started a moment ago;
    // then the tasks the busy workers have not taken by the end of that moment get one
    // (the monitor). Quick tasks that arrive in a burst are taken by the workers that
    // finish theirs, and a worker that waits (a call that calls back) never holds up
    // the queue for longer than that moment.
    void Grow(std::unique_lock<std::mutex>&) {
        const auto now = std::chrono::steady_clock::now();
        if (threads_ == 0 || now - lastStart_ >= kStartInterval) {
            Start(now);
            return;
        }
        if (!monitor_) {
            monitor_ = true;
            std::thread([this] { Monitor(); }).detach();
        }
        monitorCv_.notify_one();
    }
    void Start(std::chrono::steady_clock::time_point now) {
        ++threads_;
        lastStart_ = now;
        // The generation is the one the thread was made in: a drain that comes before it
        // first looks still ends it.
        std::thread t([this, generation = generation_] { Run(generation); });
        workers_.emplace(t.get_id(), std::move(t));
        if (!atExitRegistered_) {
            // Registered after the statics of whoever posted work, so it runs before they
            // are destroyed: no worker may run their code during that.
            atExitRegistered_ = true;
            std::atexit(&QuiesceAtExit);
        }
    }
    void Monitor() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (queue_.size() <= std::size_t(idle_) || threads_ >= kMaxThreads) {
                monitorCv_.wait(lock);
                continue;
            }
            const auto due = lastStart_ + kStartInterval;
            if (std::chrono::steady_clock::now() >= due)
                Start(std::chrono::steady_clock::now());
            else
                monitorCv_.wait_until(lock, due);
        }
    }

    // Enough for deep callback chains from many peers; past it, work queues.
    static constexpr int kMaxThreads = 1024;
    static constexpr std::chrono::milliseconds kStartInterval{2};
    static thread_local bool t_worker;
    std::mutex mu_;
    std::condition_variable cv_, doneCv_, monitorCv_;
    std::chrono::steady_clock::time_point lastStart_;
    bool monitor_ = false;  // started once, waits while nothing waits for a worker
    std::deque<std::function<void()>> queue_;
    std::map<std::thread::id, std::thread> workers_;
    std::vector<std::thread> finished_;  // ended on their own, not yet joined
    std::uint64_t generation_ = 0;
    int idle_ = 0;
    int threads_ = 0;
    int running_ = 0;
    bool atExitRegistered_ = false;
};
thread_local bool Pool::t_worker = false;

Pool& Workers() {
    static Pool* pool = new Pool;  // lives as long as the process; joined by DrainAndJoin
    return *pool;
}

struct GuidHash {
    std::size_t operator()(const GUID& g) const {
        std::uint64_t a, b;
        std::memcpy(&a, &g, 8);
        std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
        return std::size_t(a * 0x9E3779B97F4A7C15ull ^ b);
    }
};

GUID GuidFrom(capnp::Data::Reader d) {
    GUID g{};
    if (d.size() == sizeof g) std::memcpy(&g, d.begin(), sizeof g);
    return g;
}
kj::ArrayPtr<const kj::byte> GuidBytes(const GUID& g) {
    return kj::arrayPtr(reinterpret_cast<const kj::byte*>(&g), sizeof g);
}

// About the words and capabilities a message of these values takes, so that its first
// segment is allocated to fit (the default is 8 KiB, zeroed, for every message).
capnp::MessageSize EncodedSize(const ValList& values, std::uint64_t overhead = 32) {
    capnp::MessageSize size{overhead, 0};
    auto words = [](std::size_t bytes) { return std::uint64_t((bytes + 7) / 8); };
    std::function<void(const Val&)> add = [&](const Val& v) {
        size.wordCount += 3;  // the Value itself
        switch (v.v.index()) {
            case 4:
                size.wordCount += words(std::get<4>(v.v).size() * 2);
                break;
            case 5:
                size.wordCount += 2;
                break;
            case 6:
                size.wordCount += words(std::get<6>(v.v).data.size());
                break;
            case 7:
                size.wordCount += 1;
                for (const Val& e : std::get<7>(v.v)) add(e);
                break;
            case 8:
                size.wordCount += 3;
                size.capCount += 1;
                break;
            case 9:
                size.wordCount += 4 + words(std::get<9>(v.v).state.size() * 2);
                break;
            default:
                break;
        }
    };
    for (const Val& v : values) add(v);
    return size;
}

HRESULT MapException(const kj::Exception& e) {
    if (e.getType() == kj::Exception::Type::DISCONNECTED) return RPC_E_DISCONNECTED;
    if (strstr(e.getDescription().cStr(), kRefusedReason)) return E_ACCESSDENIED;
    if (strstr(e.getDescription().cStr(), kTooManyReason)) return kServerTooBusy;
    return RPC_E_SERVERFAULT;
}

class ProxyIdentity;
class ObjectServer;

}  // namespace

// ---------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------

namespace {

// A connection's loop is held for microseconds at a time: a thread that finds it
// taken tries again for about as long before it sleeps, which costs two system calls
// and a wake-up. What the holder leaves to do once it lets go, it does then: waking
// the threads that wait for calls it ended (so that they do not wake only to wait
// for the loop again), and sending what its turns wrote.
class LoopMutex {
public:
    explicit LoopMutex(Connection* owner) : owner_(owner) {}
    void lock() {
        for (int i = 0; i < 200; ++i) {
            if (mu_.try_lock()) return;
#if defined(__x86_64__)
            __builtin_ia32_pause();
#endif
        }
        mu_.lock();
    }
    bool try_lock() {
        return mu_.try_lock();
    }
    void unlock() {
        for (;;) {
            if (wakes_.empty() && !sendOn_) {
                mu_.unlock();
            } else {
                std::vector<Wake> wakes;
                wakes.swap(wakes_);
                SocketStream* send = std::exchange(sendOn_, nullptr);
                mu_.unlock();
                for (const Wake& w : wakes) {
                    w.word->fetch_add(1, std::memory_order_seq_cst);
                    // A waiter that has not gone to sleep yet sees the new value and never
                    // does.
                    if (w.sleeping->load(std::memory_order_seq_cst))
                        syscall(SYS_futex, w.word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
                    w.waking->fetch_sub(1, std::memory_order_release);  // the waiter may go now
                }
                if (send) SendAfterUnlock(send);
            }
            // A caller that found the loop taken left its call to be sent by whoever
            // held it: the holder looks once it has let go (after the caller's look at
            // the lock, so no call is left behind), and sends what came meanwhile.
            if (!HasSubmissions() || !mu_.try_lock()) return;
            SendSubmissions();
        }
    }
    // With the lock held: this thread sends what the socket gathered once it lets go.
    void SendOnUnlock(SocketStream* socket, Connection* conn) {
        sendOn_ = socket;
        conn_ = conn;
    }
    // The send this thread would make (the end of the connection drops it).
    SocketStream* PendingSend() const {
        return sendOn_;
    }
    void DropSend() {
        sendOn_ = nullptr;
    }
    // With the lock held: wakes the thread that sleeps on `word` once the lock is let
    // go; `waking` (a count: two holders in turn may each have a wake-up for it on
    // their way) holds the waiter's thread back from ending until then.
    struct Wake {
        std::atomic<std::uint32_t>* word;
        std::atomic<int>* waking;
        const std::atomic<bool>* sleeping;  // the waiter is (about to be) in the kernel
    };
    void WakeOnUnlock(Wake w) {
        w.waking->fetch_add(1, std::memory_order_relaxed);
        wakes_.push_back(w);
    }

private:
    void SendAfterUnlock(SocketStream* socket);
    bool HasSubmissions() const;
    void SendSubmissions();

    Connection* const owner_;
    std::mutex mu_;
    std::vector<Wake> wakes_;
    SocketStream* sendOn_ = nullptr;
    Connection* conn_ = nullptr;
};
using LoopLock = std::unique_lock<LoopMutex>;

// The connection a thread is turning the loop of (one at most), and where a thread
// that runs decoded calls keeps the next one it picked up.
thread_local Connection* t_driving = nullptr;
thread_local std::function<void()>* t_nextRun = nullptr;
// Whether the run picked up there is a call that ends with a reply (Complete).
thread_local bool t_nextAnswers = false;
// The connection whose watcher this thread is while it runs a call it read.
thread_local Connection* t_watcherOf = nullptr;

// How long a call may hold up its thread, or wait for one, before another thread is
// involved; and how long a client's port may go unwatched after its last caller led.
constexpr std::chrono::microseconds kPatience{1000};

// Runs a decoded call and then every call its completion picked up, on this thread,
// without growing the stack.
void RunTask(std::function<void()> task) {
    std::function<void()> next;
    std::function<void()>* saved = t_nextRun;
    t_nextRun = &next;
    while (task) {
        task();
        task = std::move(next);
        next = nullptr;
    }
    t_nextRun = saved;
}

}  // namespace

// One connection's loop has no thread of its own: whoever needs it turns it while
// holding loopMu_, briefly. A caller sends its request itself and then, if no other
// caller does, waits on the connection's port itself (the leader), so that the reply
// wakes the thread that waits for it. Other callers sleep until their reply has been
// read or the leader leaves. While no caller leads, a watcher (a pool thread)
// sleeps on the port; an incoming call it reads, it runs itself, and a thread that
// completes a call runs the next one queued meanwhile. Should a call hold its thread
// for a moment, the process's standby watches the port instead, and calls that wait
// for a thread get one. The thread that notices the end tears the loop down.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(const ConnectionOptions& options);
    ~Connection();

    HRESULT Start(int fd);
    // Asks the connection to end; never waits (it may already have ended).
    void Stop();
    // Waits until the connection has ended and its loop is gone.
    void Join();
    bool Alive() const { return !dead_.load(); }

    HRESULT Call(ProxyIdentity* proxy, REFIID iid, std::size_t slot, ValList& in, ValList* out);
    HRESULT QueryRemote(ProxyIdentity* proxy, REFIID iid);
    HRESULT Activate(REFCLSID clsid, REFIID iid, bool instance, Val* out);
    void ForgetProxy(ProxyIdentity* proxy);  // from the proxy's destructor

    // The callers' handle (proxies made here hold it; it stops the connection when
    // the last one goes).
    void SetHandle(const ConnectionPtr& handle) { handle_ = handle; }

    // Only while driving the loop.
    void Encode(const Val& v, Value::Builder b);
    Val Decode(Value::Reader r);
    void ForgetExport(ObjectServer* server);
    // Flow control of a served connection: a call holds a place in the window until
    // its reply is handed to the transport.
    void CallStarted();
    void CallEnded();
    kj::Promise<void> WhenReadable();
    void WriteStarted() { ++writesPending_; }
    void WriteEnded();
    // A decoded call (`answers`: it ends with Complete) or a release, to run off the
    // loop once this turn is over.
    void QueueRun(std::function<void()> run, bool answers = false) {
        if (runs_.empty()) runsWaitingSince_ = std::chrono::steady_clock::now();
        runs_.push_back({std::move(run), answers});
    }
    // A pool thread that takes the next queued call.
    void Help();
    void Remembered();

    // From any thread that is not driving a loop: runs `fulfill` on the loop (with
    // false when the connection has ended and its loop is gone) and sends what it
    // produced.
    void Complete(kj::FunctionParam<void(bool alive)> fulfill);

    const ConnectionOptions& Options() const { return options_; }
    // A local peer's user, fixed before the connection starts: the accepting thread
    // reads it while a remote peer's identity is still being learnt (its handshake,
    // on the thread that sets the connection up).
    std::optional<std::uint32_t> LocalUser() const { return localUser_; }
    // Without the loop: sends what the socket gathered (the thread whose turn
    // gathered it, once it has let the loop go).
    void SendGathered(SocketStream* socket);
    // For the loop lock as it is let go: whether calls wait to be built, and (with it
    // held again) building and sending them; `watch`: and seeing that someone waits
    // for their replies (the thread that lets go does not).
    bool HasSubmitted() const { return submitted_.load(std::memory_order_seq_cst) != nullptr; }
    void SendSubmitted(bool watch);

private:
    friend class ProxyIdentity;
    friend HRESULT ServeRawMessage(kj::ArrayPtr<const kj::byte>, IUnknown*);
    // What a calling thread sleeps on. There is one per thread, not per call, so that
    // a wake-up still on its way once the call has ended (the waker is inside the
    // system call) touches memory that stays: the call returns at once, and its
    // thread's next wait may merely see a spurious wake-up and look again.
    struct Sleeper {
        std::atomic<std::uint32_t> signal{0};
        std::atomic<bool> sleeping{false};
        std::atomic<int> waking{0};
        ~Sleeper() {
            // At the thread's end: a wake-up may still be on its way.
            while (waking.load(std::memory_order_acquire) > 0) std::this_thread::yield();
        }
        // Sleeps until the signal moves on from `seen`, without the spinning of a
        // portable wait: a caller here waits for a peer.
        void Wait(std::uint32_t seen) {
            while (signal.load(std::memory_order_acquire) == seen) {
                // Announced before the last look: a signal that comes after it wakes.
                sleeping.store(true, std::memory_order_seq_cst);
                if (signal.load(std::memory_order_seq_cst) == seen)
                    syscall(SYS_futex, &signal, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
                sleeping.store(false, std::memory_order_relaxed);
            }
        }
        static Sleeper& Mine() {
            thread_local Sleeper sleeper;
            return sleeper;
        }
    };
    // A call waiting for its reply. A caller behind the leader sleeps on its thread's
    // Sleeper and, once its call has ended, leaves without taking the loop again: the
    // thread that ended the call unregistered it and keeps its promise until the next
    // turn.
    struct PendingCall {
        // Builds the request on the loop (whichever thread turns it); the caller's
        // stack holds what it refers to until the call has ended.
        kj::Promise<void> (*build)(void* context) = nullptr;
        void* buildContext = nullptr;
        PendingCall* nextSubmitted = nullptr;  // in submitted_
        kj::Maybe<kj::Promise<void>> promise;
        HRESULT transport = S_OK;
        std::atomic<bool> done{false};
        std::atomic<bool> promoted{false};  // asked to lead
        Sleeper& sleeper = Sleeper::Mine();
        const std::thread::id thread = std::this_thread::get_id();
        LoopMutex::Wake Waker() { return {&sleeper.signal, &sleeper.waking, &sleeper.sleeping}; }
    };
    // Makes this thread the one turning the loop (loopMu_ held).
    class Drive {
    public:
        explicit Drive(Connection& conn) : conn_(conn), scope_(*conn.loop_) { t_driving = &conn; }
        ~Drive() { t_driving = nullptr; }
        // Runs what is due, then sends what the turn wrote.
        void Poll() {
            scope_.poll();
            if (conn_.socket_ && conn_.socket_->TakeSendDuty())
                conn_.loopMu_.SendOnUnlock(conn_.socket_, &conn_);
        }
        kj::WaitScope& Scope() { return scope_; }

    private:
        Connection& conn_;
        kj::WaitScope scope_;
    };

    void Run(int fd);
    HRESULT Setup(kj::WaitScope& scope, int& fd);
    void Watch(LoopLock& lock);
    void RunHere(std::function<void()> run, LoopLock& lock);
    void StandbyTurn();
    void Cover(bool covered);  // the standby watches while the watcher runs a call
    void StartedRunning();
    // Asks the standby to call Remembered at `when` (or earlier: once for all).
    void RemindAt(std::chrono::steady_clock::time_point when);
    friend class Standby;
    void Teardown();
    template <class Build>
    HRESULT RoundTrip(Build&& build);
    // A caller hands its call to the loop without waiting for it: whoever holds the
    // loop, or takes it next, builds and sends it (SendSubmitted).
    void Submit(PendingCall& call);
    void Refuse(PendingCall& call, HRESULT hr);
    // True when this thread led or was asked to: it holds the loop lock then.
    bool Await(PendingCall& call, LoopLock& lock);
    // After a turn: hands out the calls it decoded (the first to `mine`, when this
    // thread is free to run it) and wakes whoever must look at the port sooner.
    void AfterDrive(std::function<void()>* mine);
    // Someone must wait on the port once a leader has gone: a waiting caller or the
    // watcher.
    void EnsureWatched();
    void ArmWatch(bool armed);
    // Once the loop has gone and no thread waits on them, the port and the watchers'
    // set close (the stop signal stays: Stop() may still be called).
    void ReleaseDescriptors();
    void Finish(PendingCall& call, HRESULT hr);
    void Linger(capnp::Response<Object::InvokeResults>&& reply);
    void SignalStart(HRESULT hr);
    bool WindowOpen() const { return writesPending_ == 0 && inFlight_ < kMaxCallsInFlight; }

    ConnectionOptions options_;
    const std::optional<std::uint32_t> localUser_;
    std::weak_ptr<Connection> handle_;
    std::mutex startMu_;
    std::condition_variable startCv_;
    bool started_ = false;
    HRESULT startResult_ = S_OK;
    std::atomic<bool> dead_{false};
    std::atomic<bool> stopRequested_{false};
    bool launched_ = false;
    int wake_ = -1;      // eventfd: Stop() makes it readable for good
    int watchSet_ = -1;  // what watchers sleep on: the port's set and the stop
    std::unique_ptr<Port> port_;

    LoopMutex loopMu_{this};  // held by the thread turning the loop
    // Calls submitted and not yet built, the last first (a stack: taken whole).
    std::atomic<PendingCall*> submitted_{nullptr};
    std::condition_variable_any finishedCv_;
    // Everything below: loopMu_ only.
    std::unique_ptr<kj::EventLoop> loop_;  // null before the start and after the end
    kj::Maybe<kj::Own<kj::TlsContext>> tls_;
    std::unique_ptr<FdWatch> stopWatch_;
    kj::Own<kj::AsyncIoStream> stream_;
    SocketStream* socket_ = nullptr;  // the socket under stream_
    kj::Own<capnp::TwoPartyVatNetwork> network_;
    kj::Maybe<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> rpc_;
    kj::Maybe<kj::ForkedPromise<void>> stopped_;
    kj::Maybe<kj::Promise<void>> endWatch_;
    bool ended_ = false;  // failed or stopped: the next thread to notice tears down
    bool tearingDown_ = false;
    bool finished_ = false;
    bool leader_ = false;  // a caller waits on the port, without loopMu_
    PendingCall* leaderCall_ = nullptr;
    std::int64_t leaderDeadline_ = INT64_MAX;
    bool watchArmed_ = true;      // the port's set wakes watchers (not while a caller leads)
    bool watching_ = false;       // the watcher is in its loop (not gone)
    bool watcherAsleep_ = false;  // it waits on watchSet_
    bool covered_ = false;        // the standby watches while the watcher runs a call
    std::int64_t watchDeadline_ = INT64_MAX;
    std::vector<PendingCall*> calls_;
    std::vector<kj::Promise<void>> settled_;  // promises of ended calls, dropped next turn
    // Replies read and decoded whose end the peer has not been told yet: dropping one
    // writes that message (a Finish), which then leaves with the next request instead
    // of waking the peer on its own. Dropped by the next call that is sent, or once
    // the connection has been idle for a moment (Remembered).
    std::vector<capnp::Response<Object::InvokeResults>> lingering_;
    std::chrono::steady_clock::time_point lingeringSince_;
    // Decoded calls no thread has taken yet, and the pool threads asked to take one.
    // A helper asks for the next only once it runs: threads are added while calls
    // wait, one at a time, instead of one per call of a burst.
    struct QueuedRun {
        std::function<void()> run;
        bool answers;  // a call, which ends with its reply (Complete)
    };
    std::deque<QueuedRun> runs_;
    std::chrono::steady_clock::time_point runsWaitingSince_;
    int helpers_ = 0;
    bool watcherRunning_ = false;  // the watcher runs a call it read
    // When the standby looks at this connection next (max: not asked to).
    std::chrono::steady_clock::time_point remindAt_ = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point runSince_;
    std::uint64_t nextExportId_ = 1;
    kj::Maybe<Gateway::Client> gateway_;
    std::unordered_map<IUnknown*, ObjectServer*> exports_;
    std::unordered_map<std::uint64_t, ObjectServer*> exportsById_;
    std::unordered_map<std::uint64_t, ProxyIdentity*> imports_;
    std::unordered_set<ProxyIdentity*> proxies_;
    int inFlight_ = 0;
    int writesPending_ = 0;
    bool decodeObjects_ = true;  // false: references arrive as none (no transport)
    kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> readWaiter_;
};

void LoopMutex::SendAfterUnlock(SocketStream* socket) {
    conn_->SendGathered(socket);
}

bool LoopMutex::HasSubmissions() const {
    return owner_->HasSubmitted();
}

void LoopMutex::SendSubmissions() {
    owner_->SendSubmitted(true);
}

void Connection::SendGathered(SocketStream* socket) {
    if (socket->SendGathered()) return;
    // The socket is full: the loop sends the rest when it can take more.
    LoopLock lock(loopMu_);
    if (socket_ != socket || !loop_) return;
    Drive drive(*this);
    socket->WatchWritable();
    drive.Poll();
}

// One thread for the whole process that watches the connections whose watcher is
// running a call it read, and asks for more threads where calls wait. It reads what
// arrives on a covered connection and hands the calls to other threads; it never runs
// one. Covering a connection costs its watcher two system
// calls, where a second watcher of its own would cost a thread per connection and a
// wake-up per call.
class Standby {
public:
    static Standby& Get() {
        static Standby* standby = new Standby;  // lives as long as the process
        return *standby;
    }
    // Both with the connection's loop lock held.
    void Cover(std::shared_ptr<Connection> conn, int watchSet) {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLET;
        e.data.ptr = conn.get();
        {
            std::lock_guard lock(mu_);
            covered_[conn.get()] = std::move(conn);
            Start();
        }
        // Adding it reports the set at once if it holds events already.
        epoll_ctl(ep_, EPOLL_CTL_ADD, watchSet, &e);
    }
    void Uncover(Connection* conn, int watchSet) {
        epoll_ctl(ep_, EPOLL_CTL_DEL, watchSet, nullptr);
        std::lock_guard lock(mu_);
        covered_.erase(conn);
    }
    // The connection looks at what may have waited too long (Remembered) at `when`:
    // a timer of the whole process, so that nothing here costs a system call per call.
    void Remind(std::shared_ptr<Connection> conn, std::chrono::steady_clock::time_point when) {
        std::lock_guard lock(mu_);
        Start();
        // An earlier reminder replaces a later one (the connection asks again for
        // whatever the earlier one does not settle).
        auto [it, fresh] = reminders_.try_emplace(conn.get(), conn, when);
        if (!fresh && when < it->second.second) it->second.second = when;
        if (when < armed_) Arm(when);
    }

private:
    Standby()
        : ep_(epoll_create1(EPOLL_CLOEXEC)), timer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = this;
        epoll_ctl(ep_, EPOLL_CTL_ADD, timer_, &e);
    }
    void Start() {
        if (started_) return;
        started_ = true;
        std::thread([this] { Loop(); }).detach();
    }
    void Arm(std::chrono::steady_clock::time_point when) {
        armed_ = when;
        itimerspec t{};
        if (when != std::chrono::steady_clock::time_point::max()) {
            // Both clocks are the monotonic clock on Linux.
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
            t.it_value.tv_sec = time_t(ns.count() / 1000000000);
            t.it_value.tv_nsec = long(ns.count() % 1000000000);
            if (t.it_value.tv_sec == 0 && t.it_value.tv_nsec == 0) t.it_value.tv_nsec = 1;
        }
        timerfd_settime(timer_, TFD_TIMER_ABSTIME, &t, nullptr);
    }
    void Remembering() {
        std::vector<std::shared_ptr<Connection>> due;
        {
            std::lock_guard lock(mu_);
            const auto now = std::chrono::steady_clock::now();
            auto next = std::chrono::steady_clock::time_point::max();
            for (auto it = reminders_.begin(); it != reminders_.end();) {
                if (it->second.second <= now) {
                    due.push_back(std::move(it->second.first));
                    it = reminders_.erase(it);
                } else {
                    next = std::min(next, it->second.second);
                    ++it;
                }
            }
            Arm(next);
        }
        for (auto& conn : due) conn->Remembered();
    }
    void Loop() {
        for (;;) {
            epoll_event events[16];
            int n = epoll_wait(ep_, events, 16, -1);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.ptr == this) {
                    std::uint64_t expirations;
                    (void)!read(timer_, &expirations, sizeof expirations);
                    Remembering();
                    continue;
                }
                std::shared_ptr<Connection> conn;
                {
                    std::lock_guard lock(mu_);
                    auto it = covered_.find(static_cast<Connection*>(events[i].data.ptr));
                    if (it != covered_.end()) conn = it->second;
                }
                if (conn) conn->StandbyTurn();
            }
        }
    }

    int ep_;
    int timer_;
    std::mutex mu_;
    std::unordered_map<Connection*, std::shared_ptr<Connection>> covered_;
    std::unordered_map<
        Connection*, std::pair<std::shared_ptr<Connection>, std::chrono::steady_clock::time_point>>
        reminders_;
    std::chrono::steady_clock::time_point armed_ = std::chrono::steady_clock::time_point::max();
    bool started_ = false;
};

namespace {

// ---------------------------------------------------------------------------------
// Proxies: one identity object per remote object, one facet per interface
// ---------------------------------------------------------------------------------

struct Facet {
    void** vptr;
    ProxyIdentity* owner;
    const InterfaceEntry* entry;
};

// Proxy tables live as long as the process (proxies may outlive static destruction).
std::mutex g_vtableMu;
auto& g_vtables = *new std::unordered_map<GUID, void**, GuidHash>;
auto& g_vtableSet = *new std::unordered_set<void**>;

class ProxyIdentity final : public IUnknown {
public:
    ProxyIdentity(ConnectionPtr conn, std::uint64_t id, Object::Client cap)
        : conn_(std::move(conn)), id_(id), cap_(kj::mv(cap)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            AddRef();
            *ppv = static_cast<IUnknown*>(this);
            return S_OK;
        }
        {
            std::lock_guard lock(mu_);
            for (auto& f : facets_) {
                if (f->entry->iid == riid) {
                    AddRef();
                    *ppv = f.get();
                    return S_OK;
                }
            }
        }
        if (riid == IID_IMarshalByValue) return E_NOINTERFACE;  // state stays remote
        const InterfaceEntry* entry = FindInterface(riid);
        if (!entry) return E_NOINTERFACE;  // no table: cannot cross processes
        HRESULT hr = conn_->QueryRemote(this, riid);
        if (hr != S_OK) return FAILED(hr) ? hr : E_NOINTERFACE;
        std::lock_guard lock(mu_);
        for (auto& f : facets_) {
            if (f->entry->iid == riid) {
                AddRef();
                *ppv = f.get();
                return S_OK;
            }
        }
        auto facet = std::make_unique<Facet>(Facet{VtableFor(entry), this, entry});
        *ppv = facet.get();
        facets_.push_back(std::move(facet));
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ULONG(refs_.fetch_add(1) + 1); }
    ULONG Release() override {
        long left = refs_.fetch_sub(1) - 1;
        if (left == 0) {
            // Forgetting a proxy turns its connection's loop, which a thread turning
            // another connection's loop cannot do.
            if (t_driving && t_driving != conn_.get())
                PostWork([this] { delete this; });
            else
                delete this;
        }
        return ULONG(left);
    }
    // For the import table: a proxy whose count already reached zero is dying.
    bool TryAddRef() {
        long n = refs_.load();
        while (n > 0)
            if (refs_.compare_exchange_weak(n, n + 1)) return true;
        return false;
    }

    Connection* conn() const { return conn_.get(); }
    std::uint64_t id() const { return id_; }
    kj::Maybe<Object::Client>& cap() { return cap_; }

    static void** VtableFor(const InterfaceEntry* entry);

private:
    ~ProxyIdentity() { conn_->ForgetProxy(this); }

    std::atomic<long> refs_{1};
    ConnectionPtr conn_;
    std::uint64_t id_;
    kj::Maybe<Object::Client> cap_;  // while driving the loop only
    std::mutex mu_;
    std::vector<std::unique_ptr<Facet>> facets_;
};

HRESULT FacetQueryInterface(void* self, REFIID riid, void** ppv) {
    return static_cast<Facet*>(self)->owner->QueryInterface(riid, ppv);
}
ULONG FacetAddRef(void* self) {
    return static_cast<Facet*>(self)->owner->AddRef();
}
ULONG FacetRelease(void* self) {
    return static_cast<Facet*>(self)->owner->Release();
}
HRESULT FacetGetTypeInfoCount(void*, UINT* n) {
    if (n) *n = 0;
    return E_NOTIMPL;
}
HRESULT FacetGetTypeInfo(void*, UINT, LCID, ITypeInfo** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
}
HRESULT FacetGetIDsOfNames(void*, REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
    return E_NOTIMPL;
}
HRESULT FacetInvoke(void*, DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    return E_NOTIMPL;
}
[[noreturn]] void FacetTrap() {
    std::fprintf(stderr, "rpc proxy: call through a slot its table does not describe\n");
    std::abort();
}

void** ProxyIdentity::VtableFor(const InterfaceEntry* entry) {
    std::lock_guard lock(g_vtableMu);
    auto& vt = g_vtables[entry->iid];
    if (vt) return vt;
    std::size_t first = entry->dual ? 7 : 3;
    std::size_t slots = first + entry->methods.size();
    // Laid out as the compiler lays out a class's table: offset to top, type
    // information, then one entry per virtual function.
    void** table = new void*[2 + slots];
    table[0] = nullptr;
    table[1] = const_cast<std::type_info*>(entry->shape);
    void** v = table + 2;
    for (std::size_t i = 0; i < slots; ++i) v[i] = reinterpret_cast<void*>(&FacetTrap);
    v[0] = reinterpret_cast<void*>(&FacetQueryInterface);
    v[1] = reinterpret_cast<void*>(&FacetAddRef);
    v[2] = reinterpret_cast<void*>(&FacetRelease);
    if (entry->dual) {
        v[3] = reinterpret_cast<void*>(&FacetGetTypeInfoCount);
        v[4] = reinterpret_cast<void*>(&FacetGetTypeInfo);
        v[5] = reinterpret_cast<void*>(&FacetGetIDsOfNames);
        v[6] = reinterpret_cast<void*>(&FacetInvoke);
    }
    for (auto& m : entry->methods) v[m.slot] = m.thunk;
    vt = v;
    g_vtableSet.insert(v);
    return v;
}

// ---------------------------------------------------------------------------------
// Exported objects
// ---------------------------------------------------------------------------------

std::atomic<long> g_exportCount{0};

struct Reply {
    HRESULT hr = S_OK;
    ValList out;
    Val error;  // the callee's error information, for a failed call
};

// The error information a failed call left on this thread, as a value.
Val TakeErrorInfo() {
    Val v;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return v;
    ValList parts(5);
    GUID g{};
    info->GetGUID(&g);
    parts[0].v = g;
    BSTR text = nullptr;
    for (int i = 0; i < 3; ++i) {
        HRESULT hr = i == 0   ? info->GetSource(&text)
                     : i == 1 ? info->GetDescription(&text)
                              : info->GetHelpFile(&text);
        if (SUCCEEDED(hr) && text) parts[1 + i].v = std::u16string(text, SysStringLen(text));
        SysFreeString(text);
        text = nullptr;
    }
    DWORD context = 0;
    info->GetHelpContext(&context);
    parts[4].v = std::uint64_t(context);
    info->Release();
    v.v = std::move(parts);
    return v;
}

// Makes the callee's error information the caller's, as a proxy does.
void GiveErrorInfo(const Val& v) {
    auto* parts = std::get_if<ValList>(&v.v);
    if (!parts || parts->size() != 5) {
        SetErrorInfo(0, nullptr);
        return;
    }
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)) || !create) return;
    if (auto* g = std::get_if<GUID>(&(*parts)[0].v)) create->SetGUID(*g);
    auto text = [&](int i) -> LPOLESTR {
        auto* t = std::get_if<std::u16string>(&(*parts)[i].v);
        return t ? const_cast<LPOLESTR>(t->c_str()) : nullptr;
    };
    create->SetSource(text(1));
    create->SetDescription(text(2));
    create->SetHelpFile(text(3));
    if (auto* c = std::get_if<std::uint64_t>(&(*parts)[4].v)) create->SetHelpContext(DWORD(*c));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
}

bool HoldsObject(const ValList& values) {
    for (auto& v : values) {
        if (auto* object = std::get_if<8>(&v.v); object && *object) return true;
        if (auto* list = std::get_if<7>(&v.v); list && HoldsObject(*list)) return true;
    }
    return false;
}

// Local objects must not be released while a loop turns: their last Release may run
// a destructor that waits for a call on that very connection. They go with the
// connection's queued calls (which gain no thread for them unless calls wait).
void DisposeOffLoop(Connection& conn, ValList&& values) {
    if (!HoldsObject(values)) return;
    auto holder = std::make_shared<ValList>(std::move(values));
    conn.QueueRun([holder] { holder->clear(); });
}
void ReleaseOffLoop(Connection& conn, IUnknown* object) {
    if (object) conn.QueueRun([object] { object->Release(); });
}

// Hands `work` to a thread off the loop; what it returns fulfils the promise returned
// here, back on the loop.
template <class T, class Work>
kj::Promise<T> RunOffLoop(Connection* conn, Work work) {
    auto paf = kj::newPromiseAndFulfiller<T>();
    auto fulfiller = std::make_shared<kj::Own<kj::PromiseFulfiller<T>>>(kj::mv(paf.fulfiller));
    auto run = [self = conn->shared_from_this(), fulfiller, work = std::move(work)]() mutable {
        T value = work();
        self->Complete([&](bool alive) {
            kj::Own<kj::PromiseFulfiller<T>> f = kj::mv(*fulfiller);
            if (alive)
                f->fulfill(kj::mv(value));
            else if (f->isWaiting())
                // The loop went while its promise still waits (never, as the loop
                // drops its promises first): touching it now would be worse.
                (void)new kj::Own<kj::PromiseFulfiller<T>>(kj::mv(f));
        });
    };
    conn->QueueRun(std::move(run), true);
    return kj::mv(paf.promise);
}

class ObjectServer final : public Object::Server {
public:
    ObjectServer(Connection* conn, std::uint64_t id, IUnknown* identity)
        : conn_(conn), id_(id), identity_(identity) {
        g_exportCount.fetch_add(1);
    }
    ~ObjectServer() {
        g_exportCount.fetch_sub(1);
        conn_->ForgetExport(this);
        ReleaseOffLoop(*conn_, identity_);
    }
    std::uint64_t id() const { return id_; }
    IUnknown* identity() const { return identity_; }
    Object::Client Cap() { return thisCap().castAs<Object>(); }

protected:
    kj::Promise<void> invoke(InvokeContext context) override {
        auto params = context.getParams();
        GUID iid = GuidFrom(params.getIid());
        std::size_t slot = params.getSlot();
        auto args = std::make_shared<ValList>();
        for (auto a : params.getArgs()) args->push_back(conn_->Decode(a));
        identity_->AddRef();
        IUnknown* target = identity_;
        conn_->CallStarted();
        const CallerIdentity* peer = &conn_->Options().peer;
        auto work = [peer, target, iid, slot, args] {
            Reply reply;
            {
                const CallerIdentity* saved = t_caller;
                t_caller = peer;
                SetErrorInfo(0, nullptr);  // nothing stale from an earlier call here
                reply.hr = Dispatch(target, iid, slot, *args, &reply.out);
                if (FAILED(reply.hr)) reply.error = TakeErrorInfo();
                SetErrorInfo(0, nullptr);
                t_caller = saved;
            }
            args->clear();
            target->Release();
            return reply;
        };
        return RunOffLoop<Reply>(conn_, std::move(work))
            .then([this, context](Reply&& reply) mutable {
                capnp::MessageSize size = EncodedSize(reply.out);
                if (!std::holds_alternative<std::monostate>(reply.error.v)) size.wordCount += 64;
                auto results = context.getResults(size);
                results.setHr(reply.hr);
                auto outs = results.initOuts(unsigned(reply.out.size()));
                for (unsigned i = 0; i < reply.out.size(); ++i)
                    conn_->Encode(reply.out[i], outs[i]);
                conn_->Encode(reply.error, results.initError());
                DisposeOffLoop(*conn_, std::move(reply.out));
            })
            .attach(kj::defer([conn = conn_] { conn->CallEnded(); }));
    }

    kj::Promise<void> queryInterface(QueryInterfaceContext context) override {
        GUID iid = GuidFrom(context.getParams().getIid());
        identity_->AddRef();
        IUnknown* target = identity_;
        conn_->CallStarted();
        auto work = [target, iid] {
            HRESULT hr = E_NOINTERFACE;
            if (FindInterface(iid)) {
                IUnknown* itf = nullptr;
                hr = target->QueryInterface(iid, reinterpret_cast<void**>(&itf));
                if (itf) itf->Release();
            }
            target->Release();
            return hr;
        };
        return RunOffLoop<HRESULT>(conn_, std::move(work))
            .then([context](HRESULT hr) mutable {
                context.getResults(capnp::MessageSize{8, 0}).setHr(hr);
            })
            .attach(kj::defer([conn = conn_] { conn->CallEnded(); }));
    }

public:
    // Calls the table's stub of `slot` on `target`'s interface `iid`.
    static HRESULT Dispatch(IUnknown* target, const GUID& iid, std::size_t slot, const ValList& in,
                            ValList* out) {
        const InterfaceEntry* entry = FindInterface(iid);
        if (!entry) return E_NOINTERFACE;
        std::size_t first = entry->dual ? 7 : 3;
        if (slot < first || slot - first >= entry->methods.size()) return RPC_E_SERVERFAULT;
        IUnknown* itf = nullptr;
        HRESULT hr = target->QueryInterface(iid, reinterpret_cast<void**>(&itf));
        if (FAILED(hr) || !itf) return FAILED(hr) ? hr : E_NOINTERFACE;
        hr = entry->methods[slot - first].stub(itf, in, out);
        itf->Release();
        return hr;
    }

private:
    Connection* conn_;
    std::uint64_t id_;
    IUnknown* identity_;
};

// ---------------------------------------------------------------------------------
// Gateway: the first capability of a connection
// ---------------------------------------------------------------------------------

thread_local bool t_inGateway = false;

class GatewayServer final : public Gateway::Server {
public:
    explicit GatewayServer(Connection* conn) : conn_(conn) {}

protected:
    kj::Promise<void> activate(ActivateContext context) override {
        if (!conn_->Options().allowed) return KJ_EXCEPTION(FAILED, kRefusedReason);
        auto params = context.getParams();
        GUID clsid = GuidFrom(params.getClsid());
        GUID iid = GuidFrom(params.getIid());
        bool instance = params.getInstance();
        conn_->CallStarted();
        ComPtr<IUnknown> fixed = conn_->Options().object;  // read here: the loop may drop it
        const CallerIdentity* peer = &conn_->Options().peer;
        auto work = [peer, fixed, clsid, iid, instance] {
            Reply reply;
            reply.out.resize(1);
            const CallerIdentity* saved = t_caller;
            t_caller = peer;
            reply.hr = Serve(fixed.get(), clsid, iid, instance, &reply.out[0]);
            t_caller = saved;
            return reply;
        };
        return RunOffLoop<Reply>(conn_, std::move(work))
            .then([this, context](Reply&& reply) mutable {
                auto results = context.getResults();
                results.setHr(reply.hr);
                conn_->Encode(reply.out[0], results.initObj());
                DisposeOffLoop(*conn_, std::move(reply.out));
            })
            .attach(kj::defer([conn = conn_] { conn->CallEnded(); }));
    }

private:
    static HRESULT Serve(IUnknown* fixed, const GUID& clsid, const GUID& iid, bool instance,
                         Val* out) {
        if (fixed && clsid == GUID{}) {
            IUnknown* obj = nullptr;
            HRESULT hr = fixed->QueryInterface(iid, reinterpret_cast<void**>(&obj));
            if (FAILED(hr)) return hr;
            hr = ObjectToVal(obj, out);
            obj->Release();
            return hr;
        }
        if (!IsPublished(clsid)) return REGDB_E_CLASSNOTREG;
        t_inGateway = true;
        IUnknown* factory = nullptr;
        HRESULT hr = CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, nullptr,
                                      instance ? IID_IClassFactory : iid,
                                      reinterpret_cast<void**>(&factory));
        t_inGateway = false;
        if (FAILED(hr)) return hr;
        IUnknown* obj = factory;
        if (instance) {
            obj = nullptr;
            hr = static_cast<IClassFactory*>(factory)->CreateInstance(
                nullptr, iid, reinterpret_cast<void**>(&obj));
            factory->Release();
            if (FAILED(hr)) return hr;
        }
        hr = ObjectToVal(obj, out);
        if (obj) obj->Release();
        return hr;
    }

    Connection* conn_;
};

}  // namespace

bool InGatewayActivation() {
    return t_inGateway;
}

bool IsProxy(IUnknown* object) {
    if (!object) return false;
    void** vptr = *reinterpret_cast<void***>(object);
    {
        std::lock_guard lock(g_vtableMu);
        if (g_vtableSet.count(vptr)) return true;
    }
    return typeid(*object) == typeid(ProxyIdentity);
}

// ---------------------------------------------------------------------------------
// Connection implementation
// ---------------------------------------------------------------------------------

namespace {

// Stops reading from a served peer while a reply to it is stuck unsent or while the
// window of its calls is full: a peer that never reads, or floods calls, then holds
// a bounded amount of this process's memory and blocks only itself.
class GuardedStream final : public kj::AsyncIoStream {
public:
    GuardedStream(kj::Own<kj::AsyncIoStream> inner, Connection& conn)
        : inner_(kj::mv(inner)), conn_(conn) {}

    kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
        return conn_.WhenReadable().then([this, buffer, minBytes, maxBytes] {
            return inner_->tryRead(buffer, minBytes, maxBytes);
        });
    }
    kj::Maybe<uint64_t> tryGetLength() override { return inner_->tryGetLength(); }
    kj::Promise<void> write(const void* buffer, size_t size) override {
        return Track(inner_->write(buffer, size));
    }
    kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
        return Track(inner_->write(pieces));
    }
    kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
    void shutdownWrite() override { inner_->shutdownWrite(); }
    void abortRead() override { inner_->abortRead(); }

private:
    kj::Promise<void> Track(kj::Promise<void> write) {
        conn_.WriteStarted();
        return write.attach(kj::defer([&conn = conn_] { conn.WriteEnded(); }));
    }
    kj::Own<kj::AsyncIoStream> inner_;
    Connection& conn_;
};

}  // namespace

namespace {

// What a watcher's set reports.
constexpr std::uint32_t kWatchPort = 0, kWatchStop = 1;
// RPC_E_CANTCALLOUT_ININPUTSYNCCALL: a call from code that runs while a loop turns.
constexpr HRESULT kCantCallOut = HRESULT(0x8001010DL);

}  // namespace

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

void Connection::CallStarted() {
    ++inFlight_;
}
void Connection::CallEnded() {
    --inFlight_;
    if (WindowOpen())
        KJ_IF_MAYBE (w, readWaiter_) {
            (*w)->fulfill();
            readWaiter_ = nullptr;
        }
}
void Connection::WriteEnded() {
    --writesPending_;
    if (WindowOpen())
        KJ_IF_MAYBE (w, readWaiter_) {
            (*w)->fulfill();
            readWaiter_ = nullptr;
        }
}
kj::Promise<void> Connection::WhenReadable() {
    if (WindowOpen()) return kj::READY_NOW;
    auto paf = kj::newPromiseAndFulfiller<void>();
    readWaiter_ = kj::mv(paf.fulfiller);
    return kj::mv(paf.promise);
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
        const TlsSettings& t = *options_.tls;
        kj::Vector<kj::TlsCertificate> trusted;
        if (!t.trustedPem.empty())
            trusted.add(kj::TlsCertificate(kj::StringPtr(t.trustedPem.c_str())));
        kj::Maybe<kj::TlsKeypair> keypair;
        if (!t.certificatePem.empty() && !t.keyPem.empty())
            keypair = kj::TlsKeypair{kj::TlsPrivateKey(kj::StringPtr(t.keyPem.c_str())),
                                     kj::TlsCertificate(kj::StringPtr(t.certificatePem.c_str()))};
        kj::TlsContext::Options o;
        o.useSystemTrustStore = false;
        o.verifyClients = server;
        o.trustedCertificates = trusted;
        KJ_IF_MAYBE (k, keypair) {
            o.defaultKeypair = *k;
        }
        auto ctx = kj::heap<kj::TlsContext>(kj::mv(o));
        kj::AuthenticatedStream plain{kj::mv(stream), kj::UnknownPeerIdentity::newInstance()};
        auto handshake = server ? ctx->wrapServer(kj::mv(plain))
                                : ctx->wrapClient(kj::mv(plain), t.hostname.c_str());
        auto secured =
            handshake
                .then(
                    [](kj::AuthenticatedStream&& s) -> kj::Maybe<kj::AuthenticatedStream> {
                        return kj::mv(s);
                    },
                    [](kj::Exception&&) -> kj::Maybe<kj::AuthenticatedStream> { return nullptr; })
                .exclusiveJoin(
                    timer.afterDelay(30 * kj::SECONDS)
                        .then([]() -> kj::Maybe<kj::AuthenticatedStream> { return nullptr; }))
                .exclusiveJoin(stopped.addBranch().then(
                    []() -> kj::Maybe<kj::AuthenticatedStream> { return nullptr; }))
                .wait(scope);
        KJ_IF_MAYBE (s, secured) {
            if (server) {
                auto& id = kj::downcast<kj::TlsPeerIdentity>(*s->peerIdentity);
                options_.peer.valid = true;
                options_.peer.remote = true;
                options_.peer.name = id.hasCertificate() ? id.getCommonName().cStr() : "";
                options_.allowed = options_.allowed && id.hasCertificate();
            }
            stream = kj::mv(s->stream);
        } else {
            // Refused or failed handshake: no object is ever handed out here.
            tls_ = kj::mv(ctx);
            return E_ACCESSDENIED;
        }
        tls_ = kj::mv(ctx);
    }
    if (server) stream = kj::heap<GuardedStream>(kj::mv(stream), *this);
    stream_ = kj::mv(stream);

    capnp::ReaderOptions reader;
    reader.traversalLimitInWords = kMaxMessageBytes / sizeof(capnp::word);
    reader.nestingLimit = kMessageNestingLimit;
    network_ = kj::heap<capnp::TwoPartyVatNetwork>(
        *stream_, server ? capnp::rpc::twoparty::Side::SERVER : capnp::rpc::twoparty::Side::CLIENT,
        reader);
    if (server) {
        rpc_ = capnp::makeRpcServer(*network_, kj::heap<GatewayServer>(this));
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

void Connection::Watch(LoopLock& lock) {
    watching_ = true;
    for (;;) {
        if (stopRequested_.load()) ended_ = true;
        if (ended_) break;
        // Calls read by a turn that handed out none (the setup's): no edge will
        // announce them again.
        if (!runs_.empty() && !leader_) {
            std::function<void()> mine;
            AfterDrive(&mine);
            if (mine) RunHere(std::move(mine), lock);
            continue;
        }
        if (!leader_) ArmWatch(true);
        // The watcher keeps the time even while a caller leads (which handles what is
        // due): a leader may leave while calls still wait, without waking it.
        int timeout = port_->TimeoutMs();
        if (leader_ && timeout == 0) timeout = 1;
        watchDeadline_ = port_->NextTimerNs();
        watcherAsleep_ = true;
        lock.unlock();
        epoll_event events[4];
        epoll_wait(watchSet_, events, 4, timeout);
        lock.lock();
        watcherAsleep_ = false;
        if (stopRequested_.load()) ended_ = true;
        if (ended_) break;
        if (leader_) continue;  // the caller waiting on the port takes what is there
        {
            Drive drive(*this);
            port_->DispatchReady();
            drive.Poll();
        }
        std::function<void()> mine;
        AfterDrive(&mine);
        if (mine) RunHere(std::move(mine), lock);
    }
    watching_ = false;
    if (!tearingDown_) Teardown();
    ReleaseDescriptors();
}

void Connection::ReleaseDescriptors() {
    if (!finished_ || watching_ || covered_ || leader_ || !port_) return;
    port_.reset();
    close(watchSet_);
    watchSet_ = -1;
}

// The watcher runs a call it read itself, on the thread that read it; meanwhile the
// process's standby watches the connection for it, so that a slow call holds up no
// other (the standby hands what it reads to other threads).
void Connection::RunHere(std::function<void()> run, LoopLock& lock) {
    StartedRunning();
    lock.unlock();
    Connection* const saved = t_watcherOf;
    t_watcherOf = this;
    RunTask(std::move(run));
    t_watcherOf = saved;
    lock.lock();
    watcherRunning_ = false;
    Cover(false);
}

// A call that is still running after a moment has the standby watch for its thread;
// a quick one never costs the standby anything.
void Connection::StartedRunning() {
    watcherRunning_ = true;
    runSince_ = std::chrono::steady_clock::now();
    RemindAt(runSince_ + kPatience);
}

void Connection::RemindAt(std::chrono::steady_clock::time_point when) {
    if (remindAt_ <= when) return;
    remindAt_ = when;
    Standby::Get().Remind(shared_from_this(), when);
}

void Connection::Cover(bool covered) {
    if (covered == covered_) return;
    if (covered)
        Standby::Get().Cover(shared_from_this(), watchSet_);
    else
        Standby::Get().Uncover(this, watchSet_);
    covered_ = covered;
}

// The standby's turn for this connection while its watcher runs a call.
void Connection::StandbyTurn() {
    std::unique_lock lock(loopMu_);
    if (!covered_) return;
    if (stopRequested_.load()) ended_ = true;
    if (ended_) {
        // The end does not wait for a call that may never return.
        if (!tearingDown_) Teardown();
        Cover(false);
        ReleaseDescriptors();
        return;
    }
    if (leader_) return;
    {
        Drive drive(*this);
        port_->DispatchReady();
        drive.Poll();
    }
    AfterDrive(nullptr);
}

void Connection::Teardown() {
    tearingDown_ = true;
    ended_ = true;
    dead_.store(true);
    if (loop_) {
        kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions([&] {
            Drive drive(*this);
            // Drop every capability this side holds and every call still waiting,
            // before the loop goes.
            for (ProxyIdentity* p : proxies_) p->cap() = nullptr;
            gateway_ = nullptr;
            while (!calls_.empty()) Finish(*calls_.back(), RPC_E_DISCONNECTED);
            settled_.clear();
            lingering_.clear();
            endWatch_ = nullptr;
            rpc_ = nullptr;
            drive.Poll();
            network_ = nullptr;
            // What this turn gathered goes with the connection; a thread sending
            // what an earlier one gathered finishes first.
            if (socket_ && loopMu_.PendingSend() == socket_) {
                loopMu_.DropSend();
                socket_->SendGathered();
            }
            while (socket_ && socket_->Sending()) std::this_thread::yield();
            socket_ = nullptr;
            stream_ = nullptr;
            stopped_ = nullptr;
            stopWatch_.reset();
            tls_ = nullptr;
            readWaiter_ = nullptr;
            drive.Poll();
        });
        KJ_IF_MAYBE (e, failure) {
            std::fprintf(stderr, "rpc: ending a connection: %s\n", e->getDescription().cStr());
        }
        proxies_.clear();
        imports_.clear();
        (void)kj::runCatchingExceptions([&] { loop_.reset(); });
        loop_ = nullptr;
    }
    // Calls decoded in the last turn still run (what they hold is released there);
    // their replies have nowhere to go.
    if (!runs_.empty() && helpers_ == 0) {
        ++helpers_;
        PostWork([self = shared_from_this()] { self->Help(); });
    }
    if (leader_) port_->wake();  // the leader's call has ended with the rest
    // The served object may hold proxies of this very connection: keeping it past the
    // end would keep the connection alive for ever.
    if (options_.object) PostWork([object = std::move(options_.object)] {});
    Stop();  // every other watcher wakes and goes
    finished_ = true;
    finishedCv_.notify_all();
    SignalStart(RPC_E_DISCONNECTED);
}

void Connection::AfterDrive(std::function<void()>* mine) {
    if (!settled_.empty() && loop_) {
        Drive drive(*this);
        settled_.clear();  // settled: dropping them sends nothing, as a rule
        if (loop_->isRunnable()) drive.Poll();
    }
    if (mine && !*mine && !runs_.empty()) {
        *mine = std::move(runs_.front().run);
        t_nextAnswers = runs_.front().answers;
        runs_.pop_front();
        // This thread takes the rest in turn: another is asked only if they wait.
        if (!runs_.empty() && helpers_ == 0) {
            runsWaitingSince_ = std::chrono::steady_clock::now();
            RemindAt(runsWaitingSince_ + kPatience);
        }
    } else if (!runs_.empty() && helpers_ == 0) {
        ++helpers_;
        PostWork([self = shared_from_this()] { self->Help(); });
    }
    // The end is noticed by a watcher (a stop is what wakes them all; once).
    if (ended_ && !tearingDown_ && !stopRequested_.load()) Stop();
    if (!loop_) return;
    // A timer due before whoever waits on the port would look: it looks now (a
    // watcher is reached through the port while no caller leads).
    const std::int64_t next = port_->NextTimerNs();
    if (leader_) {
        if (next < leaderDeadline_ || (leaderCall_ && leaderCall_->done.load())) port_->wake();
    } else if (watchArmed_ && watcherAsleep_ && next < watchDeadline_) {
        port_->wake();
    }
}

void Connection::Help() {
    std::unique_lock lock(loopMu_);
    --helpers_;
    while (!runs_.empty()) {
        std::function<void()> run = std::move(runs_.front().run);
        runs_.pop_front();
        if (!runs_.empty() && helpers_ == 0) {
            runsWaitingSince_ = std::chrono::steady_clock::now();
            RemindAt(runsWaitingSince_ + kPatience);
        }
        lock.unlock();
        RunTask(std::move(run));
        lock.lock();
    }
}

// What may have waited too long: the port unwatched after the last caller led, a
// watcher held up by the call it runs, calls queued behind busy threads.
void Connection::Remembered() {
    std::lock_guard lock(loopMu_);
    remindAt_ = std::chrono::steady_clock::time_point::max();
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    if (!runs_.empty() && helpers_ == 0) {
        if (now >= runsWaitingSince_ + kPatience || !loop_) {
            ++helpers_;
            PostWork([self = shared_from_this()] { self->Help(); });
        } else {
            next = runsWaitingSince_ + kPatience;
        }
    }
    if (!loop_ || ended_) return;
    // What a thread left gathered while it ran the next call of a batch.
    if (socket_ && socket_->TakeSendDuty()) loopMu_.SendOnUnlock(socket_, this);
    if (!lingering_.empty()) {
        if (now >= lingeringSince_ + kPatience) {
            // No request took their ends along: they leave on their own.
            Drive drive(*this);
            lingering_.clear();
            drive.Poll();
        } else {
            next = std::min(next, lingeringSince_ + kPatience);
        }
    }
    if (!leader_) ArmWatch(true);
    if (watcherRunning_ && !covered_) {
        if (now >= runSince_ + kPatience) {
            if (!leader_) ArmWatch(true);
            Cover(true);
        } else {
            next = std::min(next, runSince_ + kPatience);
        }
    }
    if (next != std::chrono::steady_clock::time_point::max()) RemindAt(next);
}

void Connection::EnsureWatched() {
    if (leader_ || !loop_) return;
    // Calls that wait to be sent: whoever sends them as it lets the loop go sees to it.
    if (HasSubmitted()) return;
    // Every registered call is still waiting (an ended one leaves the list).
    for (PendingCall* c : calls_)
        if (!c->promoted.load()) {
            if (options_.side == Side::Client && watcherAsleep_ && !covered_) {
                // The thread that led usually calls again at once and leads again;
                // until then the watcher reads what comes, instead of a caller woken
                // only to wait on the port. The watcher keeps the waiting calls' time.
                ArmWatch(true);
                if (port_->NextTimerNs() < watchDeadline_) port_->wake();
                return;
            }
            c->promoted.store(true);
            loopMu_.WakeOnUnlock(c->Waker());  // it leads from now on
            return;
        }
    if (covered_ || options_.side == Side::Server) {
        ArmWatch(true);  // the standby, or a server's watcher, reads what comes now
    } else if (watcherAsleep_) {
        // A client's caller usually calls again at once and takes the port itself: the
        // watcher gets it back only if none has after a moment (a callback or the
        // end of the connection is noticed that much later).
        RemindAt(std::chrono::steady_clock::now() + kPatience);
    }
    // Otherwise the watcher is awake and arms the port before it sleeps.
}

void Connection::ArmWatch(bool armed) {
    if (armed == watchArmed_) return;
    epoll_event e{};
    e.events = armed ? EPOLLIN | EPOLLET : 0;
    e.data.u32 = kWatchPort;
    // Re-arming reports the port at once if it holds events already.
    epoll_ctl(watchSet_, EPOLL_CTL_MOD, port_->Fd(), &e);
    watchArmed_ = armed;
}

void Connection::Finish(PendingCall& call, HRESULT hr) {
    calls_.erase(std::find(calls_.begin(), calls_.end(), &call));
    // The promise whose continuation runs now cannot be dropped here.
    KJ_IF_MAYBE (p, call.promise) {
        settled_.push_back(kj::mv(*p));
    }
    call.promise = nullptr;
    call.transport = hr;
    // The thread that waits for the call is woken, unless it is the one ending it.
    if (call.thread != std::this_thread::get_id()) loopMu_.WakeOnUnlock(call.Waker());
    call.done.store(true, std::memory_order_release);
}

void Connection::Linger(capnp::Response<Object::InvokeResults>&& reply) {
    // Bounded, should requests stop while replies still come in.
    if (lingering_.size() >= 64) lingering_.clear();
    if (lingering_.empty()) {
        lingeringSince_ = std::chrono::steady_clock::now();
        RemindAt(lingeringSince_ + kPatience);
    }
    lingering_.push_back(kj::mv(reply));
}

void Connection::Complete(kj::FunctionParam<void(bool alive)> fulfill) {
    std::unique_lock lock(loopMu_);
    if (!loop_) {
        fulfill(false);
        return;
    }
    // The watcher that ran the call watches again from here: what arrives once the
    // reply has left is its to read (the standby would hand it to another thread).
    const bool watcher = t_watcherOf == this;
    if (watcher) Cover(false);
    {
        Drive drive(*this);
        fulfill(true);
        drive.Poll();  // the reply leaves here
    }
    // This thread is free again: it runs the next call that arrived meanwhile.
    AfterDrive(t_nextRun);
    if (t_nextRun && *t_nextRun) {
        // Calls that arrived together answer together: this reply waits for the next
        // one's (should that call take a while, Remembered sends it after a moment).
        if (t_nextAnswers && socket_ && loopMu_.PendingSend() == socket_) {
            loopMu_.DropSend();
            socket_->ReturnSendDuty();
            RemindAt(std::chrono::steady_clock::now() + kPatience);
        }
        if (watcher) StartedRunning();
    }
}

void Connection::Submit(PendingCall& call) {
    PendingCall* head = submitted_.load(std::memory_order_relaxed);
    do {
        call.nextSubmitted = head;
    } while (!submitted_.compare_exchange_weak(head, &call, std::memory_order_seq_cst,
                                               std::memory_order_relaxed));
}

// Ends a call that was never sent.
void Connection::Refuse(PendingCall& call, HRESULT hr) {
    call.transport = hr;
    if (call.thread != std::this_thread::get_id()) loopMu_.WakeOnUnlock(call.Waker());
    call.done.store(true, std::memory_order_release);
}

void Connection::SendSubmitted(bool watch) {
    PendingCall* taken = submitted_.exchange(nullptr, std::memory_order_seq_cst);
    // In the order they came.
    PendingCall* first = nullptr;
    while (taken) {
        PendingCall* next = taken->nextSubmitted;
        taken->nextSubmitted = first;
        first = taken;
        taken = next;
    }
    if (!first) return;
    if (!loop_ || dead_.load()) {
        while (first) {
            PendingCall* next = first->nextSubmitted;  // read before the call may end
            Refuse(*first, RPC_E_DISCONNECTED);
            first = next;
        }
        return;
    }
    PendingCall* sent = nullptr;  // the last one sent for another thread
    {
        Drive drive(*this);
        lingering_.clear();  // their ends leave with these requests
        while (first) {
            PendingCall& call = *first;
            first = call.nextSubmitted;
            kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions([&] {
                calls_.push_back(&call);
                call.promise =
                    call.build(call.buildContext)
                        .then([this, &call] { Finish(call, S_OK); },
                              [this, &call](kj::Exception&& e) { Finish(call, MapException(e)); })
                        .eagerlyEvaluate(nullptr);
            });
            KJ_IF_MAYBE (e, failure) {
                calls_.erase(std::find(calls_.begin(), calls_.end(), &call));
                Refuse(call, MapException(*e));
            } else if (call.thread != std::this_thread::get_id()) {
                sent = &call;
            }
        }
        drive.Poll();  // the requests leave here, together
    }
    AfterDrive(nullptr);
    if (!watch || leader_ || !loop_) return;
    if (sent && !sent->done.load()) {
        // No caller waits on the port: the one that called last leads (it has most
        // likely not gone to sleep yet), so that the reply wakes the thread that waits
        // for it rather than the watcher.
        ArmWatch(false);
        sent->promoted.store(true);
        loopMu_.WakeOnUnlock(sent->Waker());
        return;
    }
    EnsureWatched();
}

template <class Build>
HRESULT Connection::RoundTrip(Build&& build) {
    // Code that runs while a loop turns must not wait for a peer: it would stall
    // every call of that connection.
    if (t_driving) return kCantCallOut;
    PendingCall call;
    call.build = [](void* context) -> kj::Promise<void> {
        return (*static_cast<std::remove_reference_t<Build>*>(context))();
    };
    call.buildContext = &build;
    std::uint32_t seen = call.sleeper.signal.load(std::memory_order_acquire);
    Submit(call);
    LoopLock lock(loopMu_, std::try_to_lock);
    bool mayLead = false;
    if (lock.owns_lock()) {
        // This thread will wait on the port itself unless another already does: the
        // reply must not wake the watcher, even when it comes before this thread waits.
        mayLead = !leader_ && loop_;
        if (mayLead) ArmWatch(false);
        SendSubmitted(false);  // this call, and those submitted meanwhile
    } else {
        // The thread holding the loop sends the call as it lets go, and asks this
        // thread to lead should no other caller wait on the port by then.
        for (;;) {
            if (call.promoted.load()) {
                lock.lock();
                break;
            }
            if (call.done.load(std::memory_order_acquire)) return call.transport;
            call.sleeper.Wait(seen);
            seen = call.sleeper.signal.load(std::memory_order_acquire);
        }
    }
    // A thread that led (or was asked to, or kept the watcher away for a reply that
    // came at once) passes the watch on as it goes.
    if (Await(call, lock) || mayLead) {
        if (!lock.owns_lock()) lock.lock();
        EnsureWatched();
    }
    return call.transport;
}

// Waits for the reply: on the port itself when no other caller does (the reply then
// wakes this thread and no other), else until a leader has read it or has gone.
bool Connection::Await(PendingCall& call, LoopLock& lock) {
    bool led = false;
    while (!call.done.load(std::memory_order_acquire)) {
        if (leader_ || !loop_) {
            call.promoted.store(false);  // another leads: the hand-off is its
            const std::uint32_t seen = call.sleeper.signal.load(std::memory_order_acquire);
            lock.unlock();
            call.sleeper.Wait(seen);
            if (call.done.load(std::memory_order_acquire) && !call.promoted.load()) return false;
            lock.lock();
            continue;
        }
        led = true;
        leader_ = true;
        leaderCall_ = &call;
        ArmWatch(false);
        port_->SetPaused(true);
        const int timeout = port_->TimeoutMs();
        leaderDeadline_ = port_->NextTimerNs();
        lock.unlock();
        epoll_event events[64];
        const int n = port_->Collect(events, 64, timeout);
        lock.lock();
        leader_ = false;
        leaderCall_ = nullptr;
        if (!loop_) {
            // The end finished every call and dropped what was read.
            ReleaseDescriptors();
            continue;
        }
        port_->SetPaused(false);
        {
            Drive drive(*this);
            port_->Dispatch(events, n);
            drive.Poll();
        }
        AfterDrive(nullptr);
    }
    if (!lock.owns_lock()) lock.lock();
    return led || call.promoted.load();
}

HRESULT Connection::Call(ProxyIdentity* proxy, REFIID iid, std::size_t slot, ValList& in,
                         ValList* out) {
    HRESULT hr = S_OK;
    Val error;
    unsigned timeout = CallTimeout();
    HRESULT transport = RoundTrip([&]() -> kj::Promise<void> {
        KJ_IF_MAYBE (cap, proxy->cap()) {
            auto req = cap->invokeRequest(EncodedSize(in));
            req.setIid(GuidBytes(iid));
            req.setSlot(std::uint16_t(slot));
            auto args = req.initArgs(unsigned(in.size()));
            for (unsigned i = 0; i < in.size(); ++i) Encode(in[i], args[i]);
            kj::Promise<void> p = req.send().then(
                [this, &hr, &error, out](capnp::Response<Object::InvokeResults>&& r) {
                    hr = r.getHr();
                    for (auto v : r.getOuts()) out->push_back(Decode(v));
                    if (r.hasError()) error = Decode(r.getError());
                    // A reply that brought references ends now: it holds them, and
                    // their release must not wait for another call.
                    if (!HoldsObject(*out)) Linger(kj::mv(r));
                });
            if (timeout)
                p = p.exclusiveJoin(
                    port_->Timer().afterDelay(timeout * kj::MILLISECONDS).then([&hr] {
                        hr = RPC_E_TIMEOUT;
                    }));
            return p;
        }
        return KJ_EXCEPTION(DISCONNECTED, "connection closed");
    });
    if (FAILED(transport)) return transport;
    if (FAILED(hr)) GiveErrorInfo(error);
    return hr;
}

HRESULT Connection::QueryRemote(ProxyIdentity* proxy, REFIID iid) {
    HRESULT hr = S_OK;
    unsigned timeout = CallTimeout();
    HRESULT transport = RoundTrip([&]() -> kj::Promise<void> {
        KJ_IF_MAYBE (cap, proxy->cap()) {
            auto req = cap->queryInterfaceRequest(capnp::MessageSize{16, 0});
            req.setIid(GuidBytes(iid));
            kj::Promise<void> p = req.send().then([&hr](auto&& r) { hr = r.getHr(); });
            if (timeout)
                p = p.exclusiveJoin(
                    port_->Timer().afterDelay(timeout * kj::MILLISECONDS).then([&hr] {
                        hr = RPC_E_TIMEOUT;
                    }));
            return p;
        }
        return KJ_EXCEPTION(DISCONNECTED, "connection closed");
    });
    return FAILED(transport) ? transport : hr;
}

HRESULT Connection::Activate(REFCLSID clsid, REFIID iid, bool instance, Val* out) {
    HRESULT hr = S_OK;
    unsigned timeout = CallTimeout();
    HRESULT transport = RoundTrip([&]() -> kj::Promise<void> {
        KJ_IF_MAYBE (gw, gateway_) {
            auto req = gw->activateRequest();
            req.setClsid(GuidBytes(clsid));
            req.setIid(GuidBytes(iid));
            req.setInstance(instance);
            kj::Promise<void> p = req.send().then([this, &hr, out](auto&& r) {
                hr = r.getHr();
                *out = Decode(r.getObj());
            });
            if (timeout)
                p = p.exclusiveJoin(
                    port_->Timer().afterDelay(timeout * kj::MILLISECONDS).then([&hr] {
                        hr = RPC_E_TIMEOUT;
                    }));
            return p;
        }
        return KJ_EXCEPTION(DISCONNECTED, "connection closed");
    });
    return FAILED(transport) ? transport : hr;
}

void Connection::ForgetProxy(ProxyIdentity* proxy) {
    auto forget = [&] {
        auto it = imports_.find(proxy->id());
        if (it != imports_.end() && it->second == proxy) imports_.erase(it);
        proxies_.erase(proxy);
        proxy->cap() = nullptr;
    };
    if (t_driving == this) {
        forget();
        return;
    }
    std::unique_lock lock(loopMu_);
    // Once the loop has gone it walks the proxies no more (the end dropped them all).
    if (!loop_) return;
    {
        Drive drive(*this);
        forget();
        drive.Poll();  // the release leaves here
    }
    AfterDrive(nullptr);
}

void Connection::ForgetExport(ObjectServer* server) {
    auto it = exports_.find(server->identity());
    if (it != exports_.end() && it->second == server) exports_.erase(it);
    exportsById_.erase(server->id());
}

void Connection::Encode(const Val& v, Value::Builder b) {
    switch (v.v.index()) {
        case 0:
            b.setNone();
            break;
        case 1:
            b.setInt(std::get<1>(v.v));
            break;
        case 2:
            b.setUint(std::get<2>(v.v));
            break;
        case 3:
            b.setReal(std::get<3>(v.v));
            break;
        case 4: {
            auto& s = std::get<4>(v.v);
            b.setText(kj::arrayPtr(reinterpret_cast<const kj::byte*>(s.data()), s.size() * 2));
            break;
        }
        case 5:
            b.setGuid(GuidBytes(std::get<5>(v.v)));
            break;
        case 6: {
            auto& s = std::get<6>(v.v).data;
            b.setBytes(kj::arrayPtr(reinterpret_cast<const kj::byte*>(s.data()), s.size()));
            break;
        }
        case 7: {
            auto& list = std::get<7>(v.v);
            auto l = b.initList(unsigned(list.size()));
            for (unsigned i = 0; i < list.size(); ++i) Encode(list[i], l[i]);
            break;
        }
        case 8: {
            IUnknown* unk = std::get<8>(v.v).get();
            if (!unk) {
                b.setNone();
                break;
            }
            IUnknown* identity = nullptr;
            if (FAILED(unk->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) ||
                !identity) {
                b.setNone();
                break;
            }
            auto ref = b.initObject();
            if (typeid(*identity) == typeid(ProxyIdentity) &&
                static_cast<ProxyIdentity*>(identity)->conn() == this) {
                auto* p = static_cast<ProxyIdentity*>(identity);
                ref.setYours(true);
                ref.setId(p->id());
                KJ_IF_MAYBE (cap, p->cap()) {
                    ref.setCap(*cap);
                }
                identity->Release();  // the value still holds the proxy
                break;
            }
            auto it = exports_.find(identity);
            if (it != exports_.end()) {
                ref.setId(it->second->id());
                ref.setCap(it->second->Cap());
                identity->Release();  // the value still holds the object
                break;
            }
            std::uint64_t id = nextExportId_++;
            auto server = kj::heap<ObjectServer>(this, id, identity);  // owns the identity ref
            ObjectServer* raw = server.get();
            exports_[identity] = raw;
            exportsById_[id] = raw;
            ref.setId(id);
            ref.setCap(Object::Client(kj::mv(server)));
            break;
        }
        case 9: {
            auto& bv = std::get<9>(v.v);
            auto r = b.initByValue();
            r.setClsid(GuidBytes(bv.clsid));
            r.setData(kj::arrayPtr(reinterpret_cast<const kj::byte*>(bv.state.data()),
                                   bv.state.size() * 2));
            break;
        }
    }
}

Val Connection::Decode(Value::Reader r) {
    Val v;
    switch (r.which()) {
        case Value::NONE:
            break;
        case Value::INT:
            v.v = std::int64_t(r.getInt());
            break;
        case Value::UINT:
            v.v = std::uint64_t(r.getUint());
            break;
        case Value::REAL:
            v.v = r.getReal();
            break;
        case Value::TEXT: {
            auto d = r.getText();
            std::u16string s(d.size() / 2, u'\0');
            if (!s.empty()) std::memcpy(s.data(), d.begin(), s.size() * 2);
            v.v = std::move(s);
            break;
        }
        case Value::GUID:
            v.v = GuidFrom(r.getGuid());
            break;
        case Value::BYTES: {
            auto d = r.getBytes();
            v.v = d.size() ? Bytes{std::string(reinterpret_cast<const char*>(d.begin()), d.size())}
                           : Bytes{};
            break;
        }
        case Value::LIST: {
            ValList list;
            for (auto e : r.getList()) list.push_back(Decode(e));
            v.v = std::move(list);
            break;
        }
        case Value::OBJECT: {
            if (!decodeObjects_) break;
            auto ref = r.getObject();
            if (ref.getYours()) {
                // Only what this connection exported can come back as "yours".
                auto it = exportsById_.find(ref.getId());
                if (it != exportsById_.end()) v.v = ComPtr<IUnknown>(it->second->identity());
                break;
            }
            auto it = imports_.find(ref.getId());
            if (it != imports_.end() && it->second->TryAddRef()) {
                v.v = ComPtr<IUnknown>(it->second, false);
                break;
            }
            ConnectionPtr handle = handle_.lock();
            if (!handle) break;  // the callers have let go: the connection is ending
            auto* p = new ProxyIdentity(std::move(handle), ref.getId(), ref.getCap());
            imports_[ref.getId()] = p;
            proxies_.insert(p);
            v.v = ComPtr<IUnknown>(p, false);
            break;
        }
        case Value::BY_VALUE: {
            auto bv = r.getByValue();
            ByValue out;
            out.clsid = GuidFrom(bv.getClsid());
            auto d = bv.getData();
            out.state.assign(d.size() / 2, u'\0');
            if (!out.state.empty()) std::memcpy(out.state.data(), d.begin(), out.state.size() * 2);
            v.v = std::move(out);
            break;
        }
        default:
            break;
    }
    return v;
}

// ---------------------------------------------------------------------------------
// Connection registry
// ---------------------------------------------------------------------------------

namespace {
std::mutex g_connMu;
std::set<ConnectionPtr>* g_served = new std::set<ConnectionPtr>;
std::set<std::weak_ptr<Connection>, std::owner_less<>>* g_all =
    new std::set<std::weak_ptr<Connection>, std::owner_less<>>;
}  // namespace

HRESULT StartConnection(int fd, const ConnectionOptions& options, ConnectionPtr* out) {
    auto core = std::make_shared<Connection>(options);
    // Callers hold a handle of their own: when the last one goes the connection ends,
    // while the threads still turning its loop keep it until they are done.
    ConnectionPtr handle(core.get(), [core](Connection* c) mutable {
        c->Stop();
        core.reset();
    });
    core->SetHandle(handle);
    HRESULT hr = core->Start(fd);
    if (FAILED(hr)) return hr;
    {
        std::lock_guard lock(g_connMu);
        g_all->insert(handle);
    }
    *out = std::move(handle);
    return S_OK;
}

HRESULT GatewayActivate(const ConnectionPtr& conn, REFCLSID clsid, REFIID iid, bool instance,
                        void** out) {
    *out = nullptr;
    Val v;
    HRESULT hr = conn->Activate(clsid, iid, instance, &v);
    if (FAILED(hr)) return hr;
    return ObjectFromVal(v, iid, out);
}

bool ConnectionAlive(const ConnectionPtr& conn) {
    return conn && conn->Alive();
}

void CloseConnection(const ConnectionPtr& conn) {
    if (conn) conn->Stop();
}

void AdoptServerConnection(ConnectionPtr conn) {
    std::lock_guard lock(g_connMu);
    // Reap the ones that ended (their threads have finished or are finishing).
    for (auto it = g_served->begin(); it != g_served->end();) {
        if (!(*it)->Alive()) {
            auto dead = *it;
            it = g_served->erase(it);
            PostWork([dead] {});
        } else {
            ++it;
        }
    }
    g_served->insert(std::move(conn));
}

namespace {
std::atomic<std::size_t> g_maxServed{kMaxServedConnections};
std::atomic<std::size_t> g_maxPerUser{kMaxConnectionsPerUser};
}  // namespace

void SetConnectionLimits(std::size_t total, std::size_t perUser) {
    g_maxServed = total ? total : kMaxServedConnections;
    g_maxPerUser = perUser ? perUser : kMaxConnectionsPerUser;
}

bool MayAcceptConnection(const std::uint32_t* uid) {
    std::size_t total = 0, mine = 0;
    std::lock_guard lock(g_connMu);
    for (auto& c : *g_served) {
        if (!c->Alive()) continue;
        ++total;
        const std::optional<std::uint32_t> user = c->LocalUser();
        if (uid && user && *user == *uid) ++mine;
    }
    return total < g_maxServed.load() && (!uid || mine < g_maxPerUser.load());
}

std::optional<std::string> AnswerRefusal(const std::string& received, const char* reason) {
    // Stream framing: segment count - 1, each segment's size in words, padding to a word.
    if (received.size() < 8) return std::nullopt;
    std::uint32_t first[2];
    std::memcpy(first, received.data(), 8);
    const std::size_t segments = std::size_t(first[0]) + 1;
    if (segments > 16) return std::string();
    const std::size_t headerBytes = (4 + 4 * segments + 7) / 8 * 8;
    if (received.size() < headerBytes) return std::nullopt;
    std::size_t words = 0;
    for (std::size_t i = 0; i < segments; ++i) {
        std::uint32_t size;
        std::memcpy(&size, received.data() + 4 + 4 * i, 4);
        words += size;
    }
    // A request for the gateway is a few dozen bytes.
    if (headerBytes + words * sizeof(capnp::word) > 4096) return std::string();
    if (received.size() < headerBytes + words * sizeof(capnp::word)) return std::nullopt;
    std::string answer;
    kj::runCatchingExceptions([&] {
        kj::Array<capnp::word> copy =
            kj::heapArray<capnp::word>(received.size() / sizeof(capnp::word));
        std::memcpy(copy.begin(), received.data(), copy.size() * sizeof(capnp::word));
        capnp::ReaderOptions options;
        options.traversalLimitInWords = words + 1;
        capnp::FlatArrayMessageReader request(copy, options);
        auto message = request.getRoot<capnp::rpc::Message>();
        if (message.which() != capnp::rpc::Message::BOOTSTRAP) return;
        capnp::MallocMessageBuilder builder;
        auto ret = builder.initRoot<capnp::rpc::Message>().initReturn();
        ret.setAnswerId(message.getBootstrap().getQuestionId());
        auto ex = ret.initException();
        ex.setReason(reason);
        ex.setType(capnp::rpc::Exception::Type::FAILED);
        auto bytes = capnp::messageToFlatArray(builder);
        answer.assign(reinterpret_cast<const char*>(bytes.begin()),
                      bytes.size() * sizeof(capnp::word));
    });
    return answer;
}

void CloseAllConnections(std::chrono::milliseconds limit) {
    std::vector<ConnectionPtr> all;
    {
        std::lock_guard lock(g_connMu);
        for (auto& w : *g_all)
            if (auto c = w.lock()) all.push_back(c);
        g_all->clear();
        g_served->clear();
    }
    for (auto& c : all) c->Stop();
    for (auto& c : all) c->Join();
    all.clear();
    // The loops have handed their last releases to the workers: let them finish, so
    // that no worker runs anyone's code once the caller goes on (or the process ends).
    if (!Workers().DrainAndJoin(limit))
        std::fprintf(stderr, "rpc: calls still running after %lld ms; their workers are left\n",
                     static_cast<long long>(limit.count()));
}

void Pool::QuiesceAtExit() {
    CloseAllConnections(std::chrono::seconds(10));
}

void PostWork(std::function<void()> task) {
    Workers().Post(std::move(task));
}

HRESULT ServeRawMessage(kj::ArrayPtr<const kj::byte> bytes, IUnknown* target) {
    HRESULT hr = S_FALSE;
    kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions([&] {
        kj::ArrayInputStream in(bytes);
        capnp::ReaderOptions options;
        options.traversalLimitInWords = kMaxMessageBytes / sizeof(capnp::word);
        options.nestingLimit = kMessageNestingLimit;
        capnp::InputStreamMessageReader reader(in, options);
        auto message = reader.getRoot<capnp::rpc::Message>();
        if (message.which() != capnp::rpc::Message::CALL) return;
        auto call = message.getCall();
        if (call.getInterfaceId() != capnp::typeId<Object>() || call.getMethodId() != 0) return;
        auto params = call.getParams().getContent().getAs<Object::InvokeParams>();
        ConnectionOptions none;
        Connection conn(none);
        conn.decodeObjects_ = false;
        ValList args, out;
        for (auto a : params.getArgs()) args.push_back(conn.Decode(a));
        hr =
            ObjectServer::Dispatch(target, GuidFrom(params.getIid()), params.getSlot(), args, &out);
    });
    return failure == nullptr ? hr : RPC_E_SERVERFAULT;
}

}  // namespace internal

HRESULT ProxyCall(void* facet, std::size_t slot, ValList&& in, ValList* out) {
    auto* f = static_cast<internal::Facet*>(facet);
    return f->owner->conn()->Call(f->owner, f->entry->iid, slot, in, out);
}

std::size_t ExportedObjectCount() {
    return std::size_t(internal::g_exportCount.load());
}

}  // namespace platform::rpc
