// The worker pool of the cross-process layer: incoming calls that no watcher runs
// itself, releases of local objects, the set-up and watch of each connection.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "connection.h"

namespace platform::rpc::internal {
namespace {

class Pool {
public:
    void Post(std::function<void()> task) {
        std::vector<std::jthread> finished;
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
        std::vector<std::jthread> joinable;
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
            std::jthread([this] { Monitor(); }).detach();
        }
        monitorCv_.notify_one();
    }
    void Start(std::chrono::steady_clock::time_point now) {
        ++threads_;
        lastStart_ = now;
        // The generation is the one the thread was made in: a drain that comes before it
        // first looks still ends it.
        std::jthread t([this, generation = generation_] { Run(generation); });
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
    std::map<std::thread::id, std::jthread> workers_;
    std::vector<std::jthread> finished_;  // ended on their own, not yet joined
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

}  // namespace

bool DrainWorkers(std::chrono::milliseconds limit) {
    return Workers().DrainAndJoin(limit);
}

void Pool::QuiesceAtExit() {
    CloseAllConnections(std::chrono::seconds(10));
}

void PostWork(std::function<void()> task) {
    Workers().Post(std::move(task));
}

}  // namespace platform::rpc::internal
