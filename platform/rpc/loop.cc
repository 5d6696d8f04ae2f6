// Who turns a connection's loop: the loop lock as it is let go, the watcher that
// sleeps on the port while no caller leads and runs the calls it reads, the process's
// standby that covers a watcher held up by a call, the calls queued for threads, and
// the end, torn down by whichever of them notices it first.
#include <kj/compat/tls.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "connection.h"

namespace platform::rpc::internal {

constinit thread_local Connection* t_driving = nullptr;
constinit thread_local std::function<void()>* t_nextRun = nullptr;
constinit thread_local bool t_nextAnswers = false;
constinit thread_local Connection* t_watcherOf = nullptr;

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
        std::jthread([this] { Loop(); }).detach();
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
            // A timer that went off is disarmed already: leaving it so costs no call.
            if (next == std::chrono::steady_clock::time_point::max() && armed_ <= now)
                armed_ = next;
            else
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
        const bool poll =
            watchBusy_ && !leader_ && linksServed_.load(std::memory_order_relaxed) == 0;
        lock.unlock();
        epoll_event events[4];
        const auto waitFrom = std::chrono::steady_clock::now();
        const int n = WaitPolling(watchSet_, events, 4, timeout, poll);
        const bool found = n > 0 && std::chrono::steady_clock::now() - waitFrom <= kBusyPoll;
        lock.lock();
        watchBusy_ = found && options_.side == Side::Server;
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

void Connection::ReleaseDescriptors() {
    if (!finished_ || watching_ || covered_ || leader_ || !port_) return;
    port_.reset();
    close(watchSet_);
    watchSet_ = -1;
}

void Connection::Teardown() {
    tearingDown_ = true;
    ended_ = true;
    dead_.store(true);
    EndDirectLinks();
    if (loop_) {
        kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions([&] {
            Drive drive(*this);
            // Drop every capability this side holds and every call still waiting,
            // before the loop goes.
            for (ProxyIdentity* p : proxies_) p->cap() = nullptr;
            gateway_ = nullptr;
            while (!calls_.empty()) Finish(*calls_.back(), RPC_E_DISCONNECTED);
            deadlineWatch_ = nullptr;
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
    if (options_.side == Side::Server) PostWork(ReapServedConnections);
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

}  // namespace platform::rpc::internal
