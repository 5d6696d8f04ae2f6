// The scanning thread count as the console's Advanced page sets it on the running
// system: the DWORD "ScanningThreads" of the store's scanning registry key. The watch
// reads it once a second and hands each new count to the pool.
//
// Thread-safety: Start and Stop from one thread; the callback runs on the watch's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/types.h"

namespace storehost {

// The count now; 0 when the key or the value is missing, is no DWORD, or is out of
// 1 to kMaxThreads.
unsigned RegisteredThreads();

class ThreadCountWatch {
public:
    explicit ThreadCountWatch(std::chrono::milliseconds tick = std::chrono::seconds(1))
        : m_tick(tick) {}
    ~ThreadCountWatch() { Stop(); }
    // `current`: the count the pool runs with; onChange gets every other count read.
    void Start(unsigned current, std::function<void(unsigned)> onChange);
    void Stop();

private:
    std::chrono::milliseconds m_tick;
    std::mutex m_mu;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace storehost
