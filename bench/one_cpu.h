// Scans compared on one CPU. Two CPUs of a virtual machine can differ by 15% and more
// on the same scan (a busy neighbour on the host's core or cache), and the CPUs that
// a bare scan and the product's scan each happened to land on decided a comparison,
// either way, from run to run. The one-caller runs of the scanning benchmarks
// therefore put both on one CPU, the same for every run: TVG_BENCH_CPU names it, by
// default the last one the benchmark may use.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The CPUs the benchmark started with (taken at the first call).
inline const cpu_set_t& StartingCpus() {
    static const cpu_set_t set = [] {
        cpu_set_t s;
        CPU_ZERO(&s);
        if (sched_getaffinity(0, sizeof s, &s) != 0) {
            std::fprintf(stderr, "the benchmark's CPUs cannot be read\n");
            std::abort();
        }
        return s;
    }();
    return set;
}

inline int ScanCpu() {
    static const int cpu = [] {
        const cpu_set_t& allowed = StartingCpus();
        if (const char* named = std::getenv("TVG_BENCH_CPU")) {
            int n = std::atoi(named);
            if (n >= 0 && n < CPU_SETSIZE && CPU_ISSET(n, &allowed)) return n;
        }
        for (int n = CPU_SETSIZE - 1; n > 0; --n)
            if (CPU_ISSET(n, &allowed)) return n;
        return 0;
    }();
    return cpu;
}

// Every thread of each process (0: this one) on `set`; a thread or process that ended
// meanwhile is simply gone.
inline void MoveThreads(const std::vector<pid_t>& processes, const cpu_set_t& set) {
    for (pid_t pid : processes) {
        std::error_code ec;
        const std::string tasks =
            pid ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            const pid_t tid = pid_t(std::atoi(task.path().filename().c_str()));
            if (tid > 0) sched_setaffinity(tid, sizeof set, &set);
        }
    }
}

// While it lives, every thread of the given processes runs on ScanCpu(); afterwards
// on the CPUs the benchmark started with.
class ThreadsOnScanCpu {
public:
    explicit ThreadsOnScanCpu(std::vector<pid_t> processes) : processes_(std::move(processes)) {
        StartingCpus();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(ScanCpu(), &one);
        MoveThreads(processes_, one);
    }
    ~ThreadsOnScanCpu() { MoveThreads(processes_, StartingCpus()); }
    ThreadsOnScanCpu(const ThreadsOnScanCpu&) = delete;
    ThreadsOnScanCpu& operator=(const ThreadsOnScanCpu&) = delete;

private:
    std::vector<pid_t> processes_;
};

// While it lives, the calling thread alone runs on ScanCpu(): a bare scan in this
// process, whose other threads (the plug-in's, idle meanwhile) stay where they were.
class ThisThreadOnScanCpu {
public:
    ThisThreadOnScanCpu() {
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(ScanCpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    ~ThisThreadOnScanCpu() { sched_setaffinity(0, sizeof before_, &before_); }
    ThisThreadOnScanCpu(const ThisThreadOnScanCpu&) = delete;
    ThisThreadOnScanCpu& operator=(const ThisThreadOnScanCpu&) = delete;

private:
    cpu_set_t before_;
};

// While it lives, this process's threads of a given name (their comm) run on
// ScanCpu(); afterwards on the CPUs the benchmark started with.
class NamedThreadsOnScanCpu {
public:
    explicit NamedThreadsOnScanCpu(const std::string& name) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(ScanCpu(), &one);
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string seen;
            std::getline(comm, seen);
            const pid_t tid = pid_t(std::atoi(task.path().filename().c_str()));
            if (seen == name && tid > 0 && sched_setaffinity(tid, sizeof one, &one) == 0)
                moved_.push_back(tid);
        }
    }
    ~NamedThreadsOnScanCpu() {
        for (pid_t tid : moved_) sched_setaffinity(tid, sizeof(cpu_set_t), &StartingCpus());
    }
    NamedThreadsOnScanCpu(const NamedThreadsOnScanCpu&) = delete;
    NamedThreadsOnScanCpu& operator=(const NamedThreadsOnScanCpu&) = delete;

private:
    std::vector<pid_t> moved_;
};

// CPU ticks (user and system) of a process or thread, read from its /proc stat file;
// -1 when it cannot be read (the process has ended).
inline long StatTicks(const std::filesystem::path& stat) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // After the name: state, then 10 fields, then utime and stime.
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
}

// CPU ticks of every thread of a process, by thread id.
inline std::map<pid_t, long> ThreadTicks(pid_t pid) {
    std::map<pid_t, long> out;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        long ticks = StatTicks(task.path() / "stat");
        if (ticks >= 0) out[pid_t(std::atoi(task.path().filename().c_str()))] = ticks;
    }
    return out;
}

// While it lives, the thread of each process that scans runs on ScanCpu() and the
// process's other threads on the other CPUs the benchmark started with; afterwards
// all of them on the CPUs it started with. An engine host scans on whichever thread
// of its transport took the call, so the scanning thread is found by its CPU time
// (the one that gained most since the last look, every 20 ms). Only the scan is
// compared with the bare one: the transport's threads that wait for calls and watch
// connections are the road's cost and run, as they would unpinned, beside the scan
// rather than in its place.
class ScanningThreadsOnScanCpu {
public:
    explicit ScanningThreadsOnScanCpu(std::vector<pid_t> processes)
        : processes_(std::move(processes)), watcher_([this] { Watch(); }) {}
    ~ScanningThreadsOnScanCpu() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        watcher_.join();
        MoveThreads(processes_, StartingCpus());
    }
    ScanningThreadsOnScanCpu(const ScanningThreadsOnScanCpu&) = delete;
    ScanningThreadsOnScanCpu& operator=(const ScanningThreadsOnScanCpu&) = delete;

private:
    void Watch() {
        cpu_set_t one, rest = StartingCpus();
        CPU_ZERO(&one);
        CPU_SET(ScanCpu(), &one);
        CPU_CLR(ScanCpu(), &rest);
        if (CPU_COUNT(&rest) == 0) rest = one;
        std::map<pid_t, long> last;
        std::map<pid_t, pid_t> scanning;  // by process
        std::unique_lock lock(mu_);
        for (bool first = true; !stop_; first = false) {
            for (pid_t pid : processes_) {
                pid_t busiest = 0;
                long gained = 0;
                const auto ticks = ThreadTicks(pid);
                for (const auto& [tid, t] : ticks) {
                    auto seen = last.find(tid);
                    long d = seen == last.end() ? t : t - seen->second;
                    last[tid] = t;
                    if (d > gained) {
                        gained = d;
                        busiest = tid;
                    }
                }
                if (busiest) scanning[pid] = busiest;
                // The thread last seen scanning keeps the CPU until another scans.
                const pid_t keep = scanning.count(pid) ? scanning[pid] : 0;
                if (!first && !busiest) continue;  // nothing scanned: nothing to move
                for (const auto& [tid, t] : ticks)
                    sched_setaffinity(tid, sizeof one, tid == keep ? &one : &rest);
            }
            cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stop_; });
        }
    }

    std::vector<pid_t> processes_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::jthread watcher_;
};

}  // namespace bench
