// Following the store's scanning thread count.
#include "poolsize.h"

#include "platform/registry.h"
#include "platform/vsapi.h"
#include "storehost.h"

namespace storehost {

// 0 stands for no usable setting: key or value absent, wrong type, or above kMaxThreads.
unsigned RegisteredThreads() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, vsapi::kVirusScanKey, 0, KEY_QUERY_VALUE, &key) != 0)
        return 0;
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegQueryValueExW(key, u"ScanningThreads", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &size) != 0 ||
        type != REG_DWORD || value > kMaxThreads)
        value = 0;
    RegCloseKey(key);
    return unsigned(value);
}

void ThreadCountWatch::Start(unsigned current, std::function<void(unsigned)> onChange) {
    // Assigning to a joinable std::thread ends the process, so an earlier watcher is joined first.
    Stop();
    m_stop = false;
    m_thread = std::thread([this, current, onChange = std::move(onChange)]() mutable {
        std::unique_lock lock(m_mu);
        while (!m_wake.wait_for(lock, m_tick, [&] { return m_stop; })) {
            // Unlocked so that Stop can set its flag during a callback; Stop still joins, so
            // onChange must not call it.
            lock.unlock();
            const unsigned now = RegisteredThreads();
            // Starting from 4, a registered 8 is reported once; a later 0 keeps 8.
            if (now != 0 && now != current) {
                current = now;
                onChange(now);
            }
            lock.lock();
        }
    });
}

void ThreadCountWatch::Stop() {
    {
        // Set under the lock, so the watcher cannot miss the wake between its check and its wait.
        std::lock_guard lock(m_mu);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace storehost
