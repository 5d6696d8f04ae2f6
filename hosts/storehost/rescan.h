// The background rescan as the store learns of it: the plug-in's side raises the
// "Version" value of the store's scanning registry key (platform/vsapi.h), and every
// message the store holds is then shown to the plug-in again. The watch reads the
// value once a second and calls back once per raise seen; when "BackgroundScanHours"
// named a limit at that raise, it calls back again once the limit has passed, for
// what is left of the rescan to be given up.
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

// The value now; 0 when the key or the value is missing.
DWORD RescanVersion();

// The limit now, in hours; 0 when none is set.
DWORD RescanHours();

// Whether the store's protection is switched off: the key's "Enabled" holds 0 (a
// missing key or value leaves it on). The console's protection switch writes it on the
// running system; it is read again at most once a second.
bool ScanningSwitchedOff();

// The scanning thread count as the console's Advanced page sets it on the running
// system: the key's "ScanningThreads"; 0 when it is missing or out of 1 to 64. The
// host reads it after each look of the watch below and hands a new count to its pool
// (StoreHost::SetThreads).
unsigned RegisteredThreads();

class RescanWatch {
public:
    // `hour`: how long an hour of the limit lasts (shorter in tests).
    explicit RescanWatch(std::chrono::milliseconds hour = std::chrono::hours(1)) : m_hour(hour) {}
    ~RescanWatch() { Stop(); }
    // The version read now is the one already served. onLimit runs when the limit of
    // the latest rescan has passed (a newer rescan sets its own).
    void Start(std::function<void()> onRescan, std::function<void()> onLimit = {});
    // Runs after each look, for other values of the key followed as often (set before
    // Start).
    void AlsoOnEachLook(std::function<void()> onLook) { m_onLook = std::move(onLook); }
    void Stop();

private:
    std::chrono::milliseconds m_hour;
    std::function<void()> m_onLook;
    std::mutex m_mu;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::jthread m_thread;
};

}  // namespace storehost
