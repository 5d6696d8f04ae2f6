// Which of the host's stores the protection covers: the flag "VirusScanEnabled" of
// each store's key (platform/localstores.h), which the store protection section writes
// when the console's store list is committed. A store whose key or value is missing
// stays protected. The flags are read again at most once a second, so a change reaches
// the running host without a restart.
//
// Thread-safety: Protected may be called from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/types.h"

namespace storehost {

class StoreFlags {
public:
    StoreFlags(std::u16string server, std::vector<GUID> stores,
               std::chrono::milliseconds maxAge = std::chrono::seconds(1))
        : m_server(std::move(server)), m_stores(std::move(stores)), m_maxAge(maxAge) {}
    // A store the host does not have counts as protected.
    bool Protected(size_t store);

private:
    const std::u16string m_server;
    const std::vector<GUID> m_stores;
    const std::chrono::milliseconds m_maxAge;
    std::mutex m_mu;
    std::vector<bool> m_protected;
    std::chrono::steady_clock::time_point m_readAt;
};

}  // namespace storehost
