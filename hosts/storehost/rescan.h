// The background rescan as the store learns of it: the plug-in's side raises the
// "Version" value of the store's scanning registry key (platform/vsapi.h), and every
// message the store holds is then shown to the plug-in again. The watch reads the
// value once a second and calls back once per raise seen.
//
// Thread-safety: Start and Stop from one thread; the callback runs on the watch's own.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/types.h"

namespace storehost {

// The value now; 0 when the key or the value is missing.
DWORD RescanVersion();

class RescanWatch {
public:
    ~RescanWatch() { Stop(); }
    // The version read now is the one already served.
    void Start(std::function<void()> onRescan);
    void Stop();

private:
    std::mutex m_mu;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace storehost
