// The object cache (see objectcache.h).
#include "configuration/config2/objectcache.h"

#include <algorithm>

namespace Config {

// Keeps cache entries in a plain list searched by data identifier, with no locking of its own. Add
// inserts or replaces an entry, CollectDue hands out copies of dirty entries to be written, and
// MarkClean then clears the dirty flag if the entry has not been restamped meanwhile.
CObjectCache::CObjectCache() {
    m_entries.reserve(50);
}
CObjectCache::~CObjectCache() = default;

std::vector<std::shared_ptr<CacheEntry>>::const_iterator CObjectCache::Find(
    const GUID& data) const {
    return std::find_if(
        m_entries.begin(), m_entries.end(),
        [&](const std::shared_ptr<CacheEntry>& e) { return e->binding.data == data; });
}

int CObjectCache::Lookup(const GUID& data, CacheEntry& out) const {
    auto it = Find(data);
    if (it == m_entries.end()) return 1;
    out = **it;
    return 0;
}

HRESULT CObjectCache::Add(const CacheEntry& entry, ULONGLONG* stamp) {
    try {
        if (stamp) *stamp = 0;
        auto it = Find(entry.binding.data);
        if (it == m_entries.end()) {
            m_entries.push_back(std::make_shared<CacheEntry>(entry));
            if (stamp) *stamp = entry.timestamp;
            return S_OK;
        }
        CacheEntry& cached = **it;
        // Exact comparison: two texts are the same only when every character is.
        const bool same = cached.text && entry.text && *cached.text == *entry.text;
        // A missing text never counts as the same, not even when both are missing.
        if (!same) {
            cached = entry;
            if (stamp) *stamp = entry.timestamp;
            return S_OK;
        }
        // Keeping stamp and delay stops repeated commits of one text from postponing its flush:
        // stamp 100 with delay 50 stays due at 150.
        const ULONGLONG oldStamp = cached.timestamp;
        const LONGLONG oldDelay = cached.delay;
        cached = entry;
        cached.timestamp = oldStamp;
        cached.delay = oldDelay;
        if (stamp) *stamp = oldStamp;
        return kSameText;
    } catch (const std::bad_alloc&) {
        throw ErrCacheAdd(E_OUTOFMEMORY);
    } catch (const CfgMgrError& e) {
        throw ErrCacheAdd(e.GetHResult());
    }
}

HRESULT CObjectCache::CollectDue(std::vector<CacheEntry>& list, LONGLONG& next, bool all,
                                 ULONGLONG now) const {
    list.clear();
    next = kNever;
    if (all) {
        for (auto& e : m_entries)
            if (e->dirty) list.push_back(*e);
        return S_OK;
    }
    for (auto& e : m_entries) {
        // The unsigned sum may wrap, and the cast makes overdue entries negative: 1000 + 500 -
        // 1600 gives -100, so due now; at 1200, 300 remain.
        const LONGLONG remaining =
            static_cast<LONGLONG>(e->timestamp + static_cast<ULONGLONG>(e->delay) - now);
        const LONGLONG left = remaining > 0 ? remaining : 0;
        if (!e->dirty) continue;
        if (left == 0)
            list.push_back(*e);
        else if (left < next)
            next = left;
    }
    return S_OK;
}

int CObjectCache::MarkClean(const CacheEntry& written) {
    auto it = Find(written.binding.data);
    // A different stamp means the entry was replaced after it was collected, so it stays dirty for
    // the next pass.
    if (it == m_entries.end() || (*it)->timestamp != written.timestamp) return 1;
    (*it)->dirty = false;
    return 0;
}

int CObjectCache::Remove(const GUID& data) {
    auto it = Find(data);
    if (it != m_entries.end()) m_entries.erase(it);
    return 0;
}

int CObjectCache::Clear() {
    m_entries.clear();
    return 0;
}

}  // namespace Config
