// Scans compared on one CPU. Two CPUs of a virtual machine can differ by 15% and more
// on the same scan (a busy neighbour on the host's core or cache), and the CPUs that
// a bare scan and the product's scan each happened to land on decided a comparison,
// either way, from run to run. The one-caller runs of the scanning benchmarks
// therefore put both on one CPU, the same for every run: TVG_BENCH_CPU names it, by
// default the last one the benchmark may use.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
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

}  // namespace bench
