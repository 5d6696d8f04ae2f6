// The configuration file store: a flat collection of items, each a GUID, a time stamp
// and one XML element of content, kept in one Windows-1251 XML file. Reads are served
// from memory; every write rewrites the whole file through a temporary file that is
// renamed over the old one, so the file on disk is always a complete version.
//
// Thread-safety: every operation may be called from any thread; one lock serialises
// them. The change sink is called outside that lock, on the writing thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "configuration/config2/cfgtime.h"
#include "platform/guid.h"
#include "platform/oleauto.h"

namespace Config {

// Told when a watched item has been written (before the file is saved).
class CCfgStoreSink {
public:
    virtual void ItemWritten(const GUID* item, const FILETIME* time) = 0;

protected:
    ~CCfgStoreSink() = default;
};

class CCfgStore {
public:
    virtual ~CCfgStore() = default;
    virtual HRESULT Open(const VARIANT* path) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT GetUniqueSystemId(BSTR* id) = 0;
    virtual HRESULT WriteItem(const GUID* item, const FILETIME* time,
                              const std::u16string& content) = 0;
    // S_OK with the time and text (nullopt: the item has no content); kNoData when absent.
    virtual HRESULT ReadItem(const GUID* item, FILETIME* time,
                             std::optional<std::u16string>* content) = 0;
    virtual HRESULT SetChangeSink(CCfgStoreSink* sink) = 0;
    virtual HRESULT WatchItem(const GUID* item) = 0;
    virtual HRESULT UnwatchItem(const GUID* item) = 0;
};

class CCfgFileStore final : public CCfgStore {
public:
    explicit CCfgFileStore(std::shared_ptr<CfgClock> clock);
    ~CCfgFileStore() override;

    // A missing (or empty) file starts a new document that is written at the first save.
    // A file that exists but is not a configuration file (not XML, not a `root`
    // document) is refused with cfgerr::kBadConfigFile and left untouched; an item whose
    // guid is not a GUID fails with the RPC status 0x800106A9.
    HRESULT Open(const VARIANT* path) override;
    HRESULT Close() override;
    HRESULT GetUniqueSystemId(BSTR* id) override;  // always E_FAIL
    HRESULT WriteItem(const GUID* item, const FILETIME* time,
                      const std::u16string& content) override;
    HRESULT ReadItem(const GUID* item, FILETIME* time,
                     std::optional<std::u16string>* content) override;
    HRESULT SetChangeSink(CCfgStoreSink* sink) override;
    HRESULT WatchItem(const GUID* item) override;
    HRESULT UnwatchItem(const GUID* item) override;

    // The host path of the open file; empty while closed. For tests and tools.
    std::string HostFilePath() const;

private:
    struct Record {
        bool watched = false;
        bool present = false;  // an element in the document
        size_t chunk = 0;      // its place among the document's children
        FILETIME time{};
        std::optional<std::u16string> text;
    };
    void ResetLocked();
    HRESULT SaveLocked();

    mutable std::mutex m_mutex;
    std::shared_ptr<CfgClock> m_clock;
    bool m_open = false;
    std::u16string m_path;  // full platform path of the open file
    std::string m_hostPath;
    std::vector<std::pair<std::u16string, std::u16string>> m_rootAttributes;
    // The children of `root` in document order, each serialised.
    std::vector<std::u16string> m_chunks;
    std::map<GUID, Record, platform::GuidLess> m_items;
    CCfgStoreSink* m_sink = nullptr;
};

// The RPC status of a text that is not a GUID, as an HRESULT.
inline constexpr HRESULT kRpcInvalidStringUuid = TVG_HR(0x800106A9);

}  // namespace Config
