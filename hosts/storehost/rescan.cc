// Watching the store's scanning registry key for background rescans.
#include "rescan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "platform/registry.h"
#include "platform/vsapi.h"
#include "storehost.h"

namespace storehost {

namespace {

// Opens the key afresh on each call, so a key created later is found. A failed open, a failed
// query and a stored 0 all return 0, and callers cannot tell them apart.
DWORD ReadValue(const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, vsapi::kVirusScanKey, 0, KEY_QUERY_VALUE, &key) != 0)
        return 0;
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != 0 ||
        type != REG_DWORD)
        value = 0;
    RegCloseKey(key);
    return value;
}

}  // namespace

DWORD RescanVersion() {
    return ReadValue(vsapi::kVirusScanVersion);
}

DWORD RescanHours() {
    return ReadValue(vsapi::kBackgroundScanHours);
}

unsigned RegisteredThreads() {
    // A count of 64 is returned as it is; 65 becomes 0, the same answer as for a missing value.
    const DWORD n = ReadValue(u"ScanningThreads");
    return n <= kMaxThreads ? unsigned(n) : 0;
}

bool ScanningSwitchedOff() {
    using Clock = std::chrono::steady_clock;
    static std::atomic<Clock::rep> readAt{0};
    static std::atomic<bool> off{false};
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep last = readAt.load();
    // A readAt of 0 means nothing has been read yet, so the first call goes to the registry.
    if (last != 0 &&
        now - last < std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count())
        return off.load();
    bool switchedOff = false;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, vsapi::kVirusScanKey, 0, KEY_QUERY_VALUE, &key) == 0) {
        DWORD value = 1, type = 0, size = sizeof value;
        switchedOff = RegQueryValueExW(key, u"Enabled", nullptr, &type,
                                       reinterpret_cast<BYTE*>(&value), &size) == 0 &&
                      type == REG_DWORD && value == 0;
        RegCloseKey(key);
    }
    // The flag is stored before its time, so a thread that sees the new time also sees the flag
    // belonging to it.
    off.store(switchedOff);
    readAt.store(now);
    return switchedOff;
}

void RescanWatch::Start(std::function<void()> onRescan, std::function<void()> onLimit) {
    Stop();
    m_stop = false;
    // Read before the thread exists, so a change made between Start and the first look still
    // counts as new.
    DWORD served = RescanVersion();
    m_thread = std::jthread(
        [this, served, onRescan = std::move(onRescan), onLimit = std::move(onLimit)]() mutable {
            std::optional<std::chrono::steady_clock::time_point> limit;
            std::unique_lock lock(m_mu);
            // With an hour shortened to 50 ms the watch looks every 50 ms; a full second would
            // overshoot the limit.
            auto tick = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), m_hour);
            while (!m_wake.wait_for(lock, tick, [&] { return m_stop; })) {
                // Callbacks run without the mutex, so Stop can set its flag meanwhile.
                lock.unlock();
                DWORD now = RescanVersion();
                // Any difference counts, a lowered or removed value too; going from 3 to 5 between
                // two looks gives one callback.
                if (now != served) {
                    served = now;
                    DWORD hours = RescanHours();
                    limit.reset();
                    // The limit runs from before onRescan, so time spent in that callback counts
                    // towards it.
                    if (hours) limit = std::chrono::steady_clock::now() + hours * m_hour;
                    onRescan();
                }
                if (limit && std::chrono::steady_clock::now() >= *limit) {
                    limit.reset();
                    if (onLimit) onLimit();
                }
                if (m_onLook) m_onLook();
                lock.lock();
            }
        });
}

void RescanWatch::Stop() {
    {
        std::lock_guard lock(m_mu);
        m_stop = true;
    }
    m_wake.notify_all();
    // Waits for a callback under way, so Stop must not be called from one.
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace storehost
