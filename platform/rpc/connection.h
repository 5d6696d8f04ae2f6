// The transport of cross-process calls over Cap'n Proto RPC, as its parts see it:
// the loop lock, the connection with the state its threads share, proxies and
// exported objects. Internal to platform/rpc; the rest of the layer uses engine.h.
//
// Each connection has its own event loop but no thread of its own: the thread that
// makes a call turns the loop itself, sends the request and waits for the reply on
// the connection's socket, and an incoming call runs on the thread that read it (see
// Connection). Interface references are capabilities; COM identity is kept by
// per-connection tables: exported objects by identity pointer and id, imported ones
// by the exporter's id.
//
// Where each part lives: connection.cc the set-up of a connection, flow.cc the flow
// control of a served peer, tls.cc TLS, registry.cc the process's connections,
// loop.cc who turns the loop (the loop lock, the watcher, the standby, queued runs,
// the end), calls.cc outgoing calls, proxy.cc proxies, serve.cc incoming calls,
// gateway.cc the first capability, values.cc values on the wire and the identity
// tables, raw.cc messages handled without a connection, pool.cc the worker pool.
// Each is an object of its own (no unity files): together they instantiate more of
// kj's and capnp's templates than one debug object should hold.
#pragma once

#include <capnp/rpc-twoparty.h>
#include <kj/async.h>
#include <kj/function.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "comrpc.capnp.h"
#include "engine.h"
#include "port.h"
#include "rpc_internal.h"

namespace kj {
class TlsContext;
}

namespace platform::rpc::internal {

inline GUID GuidFrom(capnp::Data::Reader d) {
    GUID g{};
    if (d.size() == sizeof g) std::memcpy(&g, d.begin(), sizeof g);
    return g;
}
inline kj::ArrayPtr<const kj::byte> GuidBytes(const GUID& g) {
    return kj::arrayPtr(reinterpret_cast<const kj::byte*>(&g), sizeof g);
}

// About the words and capabilities a message of these values takes, so that its first
// segment is allocated to fit (the default is 8 KiB, zeroed, for every message).
capnp::MessageSize EncodedSize(const ValList& values, std::uint64_t overhead = 32);

HRESULT MapException(const kj::Exception& e);

// What is left of the values one message may still decode to (see
// Connection::BeginDecode).
struct DecodeBudget {
    std::uint64_t left = UINT64_MAX;
    bool overran = false;
    void Begin(capnp::MessageSize size) {
        left = size.wordCount + 1;
        overran = false;
    }
};
// Values that travel without a connection's identity tables (a direct link): a
// reference encodes as none, and one that arrives makes the message invalid.
void EncodePlain(const Val& v, Value::Builder b);
bool DecodePlainList(capnp::List<Value>::Reader in, ValList* out, DecodeBudget& budget);
Val DecodePlain(Value::Reader r, DecodeBudget& budget);
// The callee's error information left on this thread, as a value (none without it),
// and the same made the caller's (cleared without it).
Val TakeErrorInfo();
void GiveErrorInfo(const Val& v);
// Whether the values hold a local object (anywhere in their lists).
bool HoldsObject(const ValList& values);
// Waits (up to `limit`) until the worker pool has nothing queued or running, then
// joins its workers.
bool DrainWorkers(std::chrono::milliseconds limit);

class Connection;
class ProxyIdentity;
class ObjectServer;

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
extern constinit thread_local Connection* t_driving;
extern constinit thread_local std::function<void()>* t_nextRun;
// Whether the run picked up there is a call that ends with a reply (Complete).
extern constinit thread_local bool t_nextAnswers;
// The connection whose watcher this thread is while it runs a call it read.
extern constinit thread_local Connection* t_watcherOf;

// How long a call may hold up its thread, or wait for one, before another thread is
// involved; and how long a client's port may go unwatched after its last caller led.
inline constexpr std::chrono::microseconds kPatience{1000};
// How long a client waits for a direct link's token and for the link to be admitted.
inline constexpr unsigned kLinkSetupMs = 2000;

// Runs a decoded call and then every call its completion picked up, on this thread,
// without growing the stack.
void RunTask(std::function<void()> task);

// What a watcher's set reports.
constexpr std::uint32_t kWatchPort = 0, kWatchStop = 1;
// RPC_E_CANTCALLOUT_ININPUTSYNCCALL: a call from code that runs while a loop turns.
constexpr HRESULT kCantCallOut = HRESULT(0x8001010DL);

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

    // `plain`: the method's values can hold no reference (it may take a direct link).
    HRESULT Call(ProxyIdentity* proxy, REFIID iid, std::size_t slot, ValList& in, ValList* out,
                 bool plain = false);
    HRESULT QueryRemote(ProxyIdentity* proxy, REFIID iid);
    HRESULT Activate(REFCLSID clsid, REFIID iid, bool instance, Val* out);
    void ForgetProxy(ProxyIdentity* proxy);  // from the proxy's destructor

    // The callers' handle (proxies made here hold it; it stops the connection when
    // the last one goes).
    void SetHandle(const ConnectionPtr& handle) { handle_ = handle; }

    // Only while driving the loop.
    void Encode(const Val& v, Value::Builder b);
    Val Decode(Value::Reader r);
    // The values decoded from one message may not outnumber its words: every value of
    // a sender that encodes them as they are takes a word at least, while a list of
    // zero-sized elements costs nothing however long it claims to be. BeginDecode
    // sets the budget from the part of the message about to be decoded; once it is
    // spent, what is left decodes as empty and DecodeOverran answers true.
    void BeginDecode(capnp::MessageSize size) { budget_.Begin(size); }
    bool DecodeOverran() const { return budget_.overran; }
    // Decodes a list of values within the budget; false (and `out` empty) past it.
    bool DecodeList(capnp::List<Value>::Reader in, ValList* out);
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
        // The time-out (none: 0) counts from the moment the request is built; when it
        // is up, *timedOut becomes RPC_E_TIMEOUT and the call ends.
        unsigned timeoutMs = 0;
        HRESULT* timedOut = nullptr;
        kj::TimePoint deadline = kj::origin<kj::TimePoint>();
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

    void EncodeObject(IUnknown* unk, Value::Builder b);
    void DecodeObject(::ObjectRef::Reader ref, Val* v);
    // Direct links (direct.cc). A client's call of a plain method goes over its
    // thread's link when it has one or can make one (false: use the connection).
    bool CallDirect(ProxyIdentity* proxy, REFIID iid, std::size_t slot, const ValList& in,
                    ValList* out, HRESULT* result);
    HRESULT AskDirectToken(std::string* token);
    // The end of the connection ends its links (a server's: their reads fail).
    void EndDirectLinks();

    void Run(int fd);
    HRESULT Setup(kj::WaitScope& scope, int& fd);
    // Replaces `stream` by its TLS stream once the handshake is done (E_ACCESSDENIED:
    // refused or failed).
    HRESULT Secure(kj::WaitScope& scope, kj::Own<kj::AsyncIoStream>& stream,
                   kj::ForkedPromise<void>& stopped);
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
    HRESULT RoundTrip(unsigned timeoutMs, HRESULT* timedOut, Build&& build);
    // One timer per connection keeps the calls' time-outs: it is due at the earliest
    // deadline of the calls sent (or earlier), and ends those whose time is up.
    void WatchDeadline(PendingCall& call);
    kj::Promise<void> ExpireCalls();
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
    // Lets a reader held back by the window go on once the window is open again.
    void ReleaseReaderIfOpen();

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
    // A server's watcher that found work within kBusyPoll of starting to wait polls
    // before it sleeps next (WaitPolling).
    bool watchBusy_ = false;
    bool covered_ = false;  // the standby watches while the watcher runs a call
    std::int64_t watchDeadline_ = INT64_MAX;
    std::vector<PendingCall*> calls_;
    kj::Maybe<kj::Promise<void>> deadlineWatch_;
    kj::Maybe<kj::TimePoint> armedDeadline_;  // when deadlineWatch_ is due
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
    DecodeBudget budget_;        // see BeginDecode
    kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> readWaiter_;

    // Direct links. A client asks once for the token that admits them; a server keeps
    // the sockets of the links it serves, to end them with the connection.
    std::mutex directMu_;
    enum class DirectState { Unasked, Offered, Refused } directState_ = DirectState::Unasked;
    std::string directToken_;
    int directLinks_ = 0;         // made (client) or served (server), now
    std::vector<int> directFds_;  // server: the links' sockets
    // Server: the exports by id, for links (a link's thread finds its object without
    // the loop); each identity stays held by its export until that leaves here.
    std::unordered_map<std::uint64_t, IUnknown*> linkExports_;
    bool directEnded_ = false;

public:
    // Server: the token that admits direct links of this connection's peer (made on
    // first request; empty when its peer may have none).
    std::string OfferDirectLinks();
    // Server: takes in a direct link's socket (false: not admitted, the caller closes
    // it); `link` reserves it until ServeLink ends it.
    bool AdmitLink(int fd);
    void LinkEnded(int fd);
    // Server: the object exported as `id`, with a reference for the caller (null when
    // there is none).
    IUnknown* ExportedObject(std::uint64_t id);
};

// ---------------------------------------------------------------------------------
// Proxies: one identity object per remote object, one facet per interface
// ---------------------------------------------------------------------------------

struct Facet {
    void** vptr;
    ProxyIdentity* owner;
    const InterfaceEntry* entry;
};

class ProxyIdentity final : public IUnknown {
public:
    ProxyIdentity(ConnectionPtr conn, std::uint64_t id, Object::Client cap)
        : conn_(std::move(conn)), id_(id), cap_(kj::mv(cap)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return ULONG(refs_.fetch_add(1) + 1); }
    ULONG Release() override;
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
    ~ProxyIdentity();

    std::atomic<long> refs_{1};
    ConnectionPtr conn_;
    std::uint64_t id_;
    kj::Maybe<Object::Client> cap_;  // while driving the loop only
    std::mutex mu_;
    std::vector<std::unique_ptr<Facet>> facets_;
};

// ---------------------------------------------------------------------------------
// Exported objects
// ---------------------------------------------------------------------------------

// A local object as a capability of one connection; it holds the object's identity.
class ObjectServer final : public Object::Server {
public:
    ObjectServer(Connection* conn, std::uint64_t id, IUnknown* identity);
    ~ObjectServer();
    std::uint64_t id() const { return id_; }
    IUnknown* identity() const { return identity_; }
    Object::Client Cap() { return thisCap().castAs<Object>(); }

protected:
    kj::Promise<void> invoke(InvokeContext context) override;
    kj::Promise<void> queryInterface(QueryInterfaceContext context) override;

public:
    // Calls the table's stub of `slot` on `target`'s interface `iid`.
    static HRESULT Dispatch(IUnknown* target, const GUID& iid, std::size_t slot, const ValList& in,
                            ValList* out);

private:
    Connection* conn_;
    std::uint64_t id_;
    IUnknown* identity_;
};

// ---------------------------------------------------------------------------------
// Serving calls off the loop
// ---------------------------------------------------------------------------------

// The caller of the call this thread serves.
extern constinit thread_local const CallerIdentity* t_caller;

// What a served call answers.
struct Reply {
    HRESULT hr = S_OK;
    ValList out;
    Val error;  // the callee's error information, for a failed call
};

// Local objects must not be released while a loop turns: their last Release may run
// a destructor that waits for a call on that very connection. They go with the
// connection's queued calls (which gain no thread for them unless calls wait).
void DisposeOffLoop(Connection& conn, ValList&& values);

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

// A served peer's stream, read only while the connection's window is open.
kj::Own<kj::AsyncIoStream> Guard(kj::Own<kj::AsyncIoStream> inner, Connection& conn);

// The first capability of a connection a server hands out.
Gateway::Client MakeGateway(Connection* conn);

}  // namespace platform::rpc::internal
