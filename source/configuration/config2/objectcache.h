// The configuration manager's object cache: one entry per section data item read or
// committed since the manager started, with the data's text, the read-only section
// object built from it, its time stamp and, for data still to reach the file, a dirty
// flag and a flush delay. The cache is write-behind: the "Cache" thread collects the
// entries that are due and writes them to the file store.
//
// Thread-safety: none of its own; every call is made under the manager's cache lock.
// Collected entries are copies that share only immutable text and reference-counted
// objects, so they may be used after the lock is released.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "configuration/config2/cfgcom.h"
#include "configuration/config2/cfgtime.h"
#include "platform/xml.h"

namespace Config {

// Where a namespace keeps one subset's data: the file item (the data identifier) and
// whether that data is stored in the file at all.
struct CCfgBinding {
    GUID subset{};
    GUID data{};
    bool persistent = false;
};

struct CacheEntry {
    CCfgBinding binding;
    std::shared_ptr<const std::u16string> text;  // null: no text
    platform::xml::Node node;                    // the text's "subset" element; null: none
    ULONGLONG timestamp = 0;
    bool dirty = false;
    LONGLONG delay = 0;
    ComPtr<IUnknown> object;  // the shared read-only section object, once built
};

class CObjectCache {
public:
    CObjectCache();
    virtual ~CObjectCache();

    // 0 with a copy of the entry, 1 when there is none (out untouched).
    int Lookup(const GUID& data, CacheEntry& out) const;
    // S_OK, or kSameText (0x00040800) when the text equals the cached one (the cached
    // time stamp and delay are kept, every other field taken). `stamp` receives the
    // entry's resulting time stamp.
    HRESULT Add(const CacheEntry& entry, ULONGLONG* stamp = nullptr);
    // The dirty entries that are due at `now` (all of them with `all`), and the time
    // until the next one falls due (kNever when none is waiting).
    HRESULT CollectDue(std::vector<CacheEntry>& list, LONGLONG& next, bool all,
                       ULONGLONG now) const;
    // 0 when the cached entry still has the written time stamp and is now clean; 1 else.
    int MarkClean(const CacheEntry& written);
    int Remove(const GUID& data);
    int Clear();
    size_t Size() const { return m_entries.size(); }

    static constexpr HRESULT kSameText = TVG_HR(0x00040800);

private:
    std::vector<std::shared_ptr<CacheEntry>>::const_iterator Find(const GUID& data) const;
    std::vector<std::shared_ptr<CacheEntry>> m_entries;
};

}  // namespace Config
