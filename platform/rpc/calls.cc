// Outgoing calls: the submission of a call to the loop, the caller that leads (waits
// on the port for the replies) and those that sleep behind it, per-call time-outs,
// the callee's error information and the ends of replies.
#include <algorithm>

#include "connection.h"
#include "platform/rpctimeout.h"

namespace platform::rpc {
namespace {

std::atomic<unsigned> g_callTimeoutMs{120000};
thread_local bool t_scoped = false;
thread_local unsigned t_scopedMs = 0;

}  // namespace

void SetCallTimeout(unsigned ms) {
    g_callTimeoutMs.store(ms);
}
unsigned CallTimeout() {
    return t_scoped ? t_scopedMs : g_callTimeoutMs.load();
}

CallTimeoutScope::CallTimeoutScope(unsigned milliseconds)
    : previous_(t_scopedMs), hadPrevious_(t_scoped) {
    t_scoped = true;
    t_scopedMs = milliseconds;
}

CallTimeoutScope::~CallTimeoutScope() {
    t_scoped = hadPrevious_;
    t_scopedMs = previous_;
}

namespace internal {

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
                if (call.timeoutMs) WatchDeadline(call);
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

void Connection::WatchDeadline(PendingCall& call) {
    kj::Timer& timer = port_->Timer();
    call.deadline = timer.now() + call.timeoutMs * kj::MILLISECONDS;
    KJ_IF_MAYBE (armed, armedDeadline_) {
        if (*armed <= call.deadline) return;
    }
    armedDeadline_ = call.deadline;
    deadlineWatch_ =
        timer.atTime(call.deadline).then([this] { return ExpireCalls(); }).eagerlyEvaluate(nullptr);
}

kj::Promise<void> Connection::ExpireCalls() {
    const kj::TimePoint now = port_->Timer().now();
    kj::Maybe<kj::TimePoint> next;
    for (std::size_t i = 0; i < calls_.size();) {
        PendingCall& call = *calls_[i];
        if (call.timeoutMs && call.deadline <= now) {
            *call.timedOut = RPC_E_TIMEOUT;
            call.promise = nullptr;  // the request is cancelled
            Finish(call, S_OK);      // it leaves calls_
            continue;
        }
        if (call.timeoutMs) {
            KJ_IF_MAYBE (n, next) {
                if (call.deadline < *n) next = call.deadline;
            } else {
                next = call.deadline;
            }
        }
        ++i;
    }
    armedDeadline_ = next;
    KJ_IF_MAYBE (n, next) {
        return port_->Timer().atTime(*n).then([this] { return ExpireCalls(); });
    }
    return kj::READY_NOW;
}

template <class Build>
HRESULT Connection::RoundTrip(unsigned timeoutMs, HRESULT* timedOut, Build&& build) {
    // Code that runs while a loop turns must not wait for a peer: it would stall
    // every call of that connection.
    if (t_driving) return kCantCallOut;
    PendingCall call;
    call.build = [](void* context) -> kj::Promise<void> {
        return (*static_cast<std::remove_reference_t<Build>*>(context))();
    };
    call.buildContext = &build;
    call.timeoutMs = timeoutMs;
    call.timedOut = timedOut;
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
                         ValList* out, bool plain) {
    HRESULT hr = S_OK;
    if (plain && !HoldsObject(in) && CallDirect(proxy, iid, slot, in, out, &hr)) return hr;
    Val error;
    unsigned timeout = CallTimeout();
    HRESULT transport = RoundTrip(timeout, &hr, [&]() -> kj::Promise<void> {
        KJ_IF_MAYBE (cap, proxy->cap()) {
            auto req = cap->invokeRequest(EncodedSize(in));
            req.setIid(GuidBytes(iid));
            req.setSlot(std::uint16_t(slot));
            auto args = req.initArgs(unsigned(in.size()));
            for (unsigned i = 0; i < in.size(); ++i) Encode(in[i], args[i]);
            kj::Promise<void> p = req.send().then(
                [this, &hr, &error, out](capnp::Response<Object::InvokeResults>&& r) {
                    hr = r.getHr();
                    BeginDecode(r.totalSize());
                    if (DecodeList(r.getOuts(), out) && r.hasError()) error = Decode(r.getError());
                    if (DecodeOverran()) {
                        hr = RPC_E_INVALID_DATA;
                        out->clear();
                        error = Val();
                    }
                    // A reply that brought references ends now: it holds them, and
                    // their release must not wait for another call.
                    if (!HoldsObject(*out)) Linger(kj::mv(r));
                });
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
    HRESULT transport = RoundTrip(timeout, &hr, [&]() -> kj::Promise<void> {
        KJ_IF_MAYBE (cap, proxy->cap()) {
            auto req = cap->queryInterfaceRequest(capnp::MessageSize{16, 0});
            req.setIid(GuidBytes(iid));
            kj::Promise<void> p = req.send().then([&hr](auto&& r) { hr = r.getHr(); });
            return p;
        }
        return KJ_EXCEPTION(DISCONNECTED, "connection closed");
    });
    return FAILED(transport) ? transport : hr;
}

HRESULT Connection::AskDirectToken(std::string* token) {
    HRESULT hr = S_OK;
    HRESULT transport = RoundTrip(kLinkSetupMs, &hr, [&]() -> kj::Promise<void> {
        KJ_IF_MAYBE (gw, gateway_) {
            return gw->directLinkRequest(capnp::MessageSize{4, 0}).send().then([token](auto&& r) {
                auto t = r.getToken();
                token->assign(reinterpret_cast<const char*>(t.begin()), t.size());
            });
        }
        return KJ_EXCEPTION(DISCONNECTED, "connection closed");
    });
    return FAILED(transport) ? transport : hr;
}

HRESULT Connection::Activate(REFCLSID clsid, REFIID iid, bool instance, Val* out) {
    HRESULT hr = S_OK;
    unsigned timeout = CallTimeout();
    HRESULT transport = RoundTrip(timeout, &hr, [&]() -> kj::Promise<void> {
        KJ_IF_MAYBE (gw, gateway_) {
            auto req = gw->activateRequest();
            req.setClsid(GuidBytes(clsid));
            req.setIid(GuidBytes(iid));
            req.setInstance(instance);
            kj::Promise<void> p = req.send().then([this, &hr, out](auto&& r) {
                hr = r.getHr();
                BeginDecode(r.totalSize());
                *out = Decode(r.getObj());
                if (DecodeOverran()) {
                    hr = RPC_E_INVALID_DATA;
                    *out = Val();
                }
            });
            return p;
        }
        return KJ_EXCEPTION(DISCONNECTED, "connection closed");
    });
    return FAILED(transport) ? transport : hr;
}

}  // namespace internal

}  // namespace platform::rpc
