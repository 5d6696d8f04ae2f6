// Watching the store's scanning registry key for background rescans.
#include "rescan.h"

#include <chrono>

#include "platform/registry.h"
#include "platform/vsapi.h"

namespace storehost {

DWORD RescanVersion() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, vsapi::kVirusScanKey, 0, KEY_QUERY_VALUE, &key) != 0)
        return 0;
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegQueryValueExW(key, vsapi::kVirusScanVersion, nullptr, &type,
                         reinterpret_cast<BYTE*>(&value), &size) != 0 ||
        type != REG_DWORD)
        value = 0;
    RegCloseKey(key);
    return value;
}

void RescanWatch::Start(std::function<void()> onRescan) {
    Stop();
    m_stop = false;
    DWORD served = RescanVersion();
    m_thread = std::thread([this, served, onRescan = std::move(onRescan)]() mutable {
        std::unique_lock lock(m_mu);
        while (!m_wake.wait_for(lock, std::chrono::seconds(1), [&] { return m_stop; })) {
            lock.unlock();
            DWORD now = RescanVersion();
            if (now != served) {
                served = now;
                onRescan();
            }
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
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace storehost
