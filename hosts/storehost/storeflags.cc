// The stores' protection flags as the store's registry holds them (see storeflags.h).
#include "storeflags.h"

#include "platform/localstores.h"

namespace storehost {

bool StoreFlags::Protected(size_t store) {
    if (store >= m_stores.size()) return true;
    std::lock_guard lock(m_mu);
    const auto now = std::chrono::steady_clock::now();
    if (m_protected.empty() || now - m_readAt >= m_maxAge) {
        m_protected.assign(m_stores.size(), true);
        for (size_t i = 0; i < m_stores.size(); ++i)
            m_protected[i] = platform::stores::StoreProtected(m_server, m_stores[i]);
        m_readAt = now;
    }
    return m_protected[store];
}

}  // namespace storehost
