// Config::CfgMgr2, the configuration manager: one object owns a system's whole
// configuration (the file store, the namespaces, aliases and subset definitions, the
// object cache, the change registrations) and two threads: "CfgCh", which calls the
// registered change sinks, and "Cache", which writes committed data and changed
// settings to the file about 10 seconds later, and everything at shutdown.
//
// Thread-safety: free-threaded; any method from any thread. Lock order: main lock,
// namespace manager, namespace record; main lock, cache lock; the registration lock is
// taken after the cache lock is released; the delivery lock before the registration
// lock and never with the main or cache lock held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config/cfgmgr.h"
#include "configuration/config2/cfgcom.h"
#include "configuration/config2/cfgfilestore.h"
#include "configuration/config2/cfgtime.h"
#include "configuration/config2/namespaces.h"
#include "configuration/config2/objectcache.h"
#include "platform/comobj.h"
#include "platform/sync.h"

namespace Config {

class [[gnu::visibility("hidden")]] CfgMgr2 final
    : public platform::ComObject<CfgMgr2, ICfgMgr, ICfgMgrControl, ICfgNamespaces, ICfgSubsetDefs>,
      private CCfgStoreSink {
public:
    // The manager's delays run on `clock` (the system clock by default).
    explicit CfgMgr2(std::shared_ptr<CfgClock> clock = nullptr);
    HRESULT FinalConstruct();
    ~CfgMgr2() override;

    // ICfgMgr
    HRESULT RequestObject(BSTR ns, REFIID subset, BOOL forWrite, IUnknown * *section,
                          FILETIME * timestamp) override;
    HRESULT FillObject(BSTR ns, REFIID subset, BOOL forWrite, IUnknown * section) override;
    HRESULT CommitObject(BSTR ns, IUnknown * section, FILETIME * timestamp) override;
    HRESULT CopyObject(REFIID subset, BSTR toNs, BSTR fromNs) override;
    HRESULT RegNotification(BSTR ns, REFIID subset, IUnknown * sink, DWORD * cookie) override;
    HRESULT UnregNotification(DWORD cookie) override;
    // ICfgMgrControl
    HRESULT Initialize(VARIANT * configFilePath) override;
    HRESULT Shutdown(BOOL wait, BOOL * flushed) override;
    // ICfgNamespaces
    HRESULT CreateNamespace(BSTR name, BSTR baseNs, ICfgNamespace * *ns) override;
    HRESULT DeleteNamespace(BSTR name) override;
    HRESULT OpenNamespace(BSTR name, ICfgNamespace * *ns) override;
    HRESULT CreateAlias(BSTR ns, BSTR alias, DWORD local) override;
    // ICfgSubsetDefs
    HRESULT GetSubsetDefs(SubsetDefT * *defs, DWORD * count) override;
    HRESULT SetSubsetDef(SubsetDefT * def) override;
    HRESULT RemoveSubset(REFGUID subset) override;

    using PrimaryInterface = ICfgMgr;

    // For tests and benchmarks: the state word and the host path of the open file.
    LONG State() const {
        return m_state.load();
    }
    std::string ConfigHostPath() const {
        return m_store ? m_store->HostFilePath() : std::string();
    }

private:
    friend class CallGuard;
    struct Registration {
        std::u16string ns;
        CCfgBinding binding;
        IUnknown* sink = nullptr;
        DWORD cookie = 0;
    };
    struct ChangeItem {
        DWORD cookie;
        FILETIME time;
    };
    struct Resolved {
        NamespacePtr ns;
        CCfgSubsetDef def;
        CCfgBinding binding;
    };
    struct SubsetData {
        Resolved where;
        std::shared_ptr<const std::u16string> text;
        ULONGLONG timestamp = 0;
        platform::xml::Node node;  // set only when the data was read from the store
        CacheEntry entry;
    };

    // State and calls in progress.
    void EnterCall();
    void LeaveCall();
    void CheckState() const;
    void MarkSettingsDirty(HRESULT hr);

    // Section requests.
    HRESULT ResolveBinding(std::u16string_view name, const GUID& subset, bool walk,
                           NamespacePtr& ns, CCfgBinding& binding);
    Resolved ResolveSubset(std::u16string_view name, const GUID& subset, bool walk);
    HRESULT GetSubsetData(std::u16string_view name, const GUID& subset, bool walk, SubsetData& out);
    ComPtr<IUnknown> CreateSectionObject(const CCfgSubsetDef& def, bool forWrite,
                                         const std::u16string* text,
                                         const platform::xml::Node& node = {});

    // Settings.
    HRESULT SaveCfgMgrSettings();
    HRESULT LoadCfgMgrSettings();
    HRESULT ReloadSettingsIfNewer(const FILETIME& time);
    HRESULT ReloadItem(const GUID& item, const FILETIME& time);
    void ItemWritten(const GUID* item, const FILETIME* time) override;

    // Registrations and threads.
    void QueueChangeNotifications(const GUID& data, ULONGLONG time);
    HRESULT DeliverChange(DWORD cookie, const FILETIME& time);
    void ReleaseAllRegistrations();
    HRESULT FlushCfgCache(bool all);
    void CacheThreadBody();
    void CfgChThreadBody();
    HRESULT StartThreads();
    bool StopCfgCh(bool wait);
    bool StopCache(bool wait);
    void ArmCacheTimer(LONGLONG delay, std::optional<ULONGLONG> from = std::nullopt);
    void ArmSettingsTimer(LONGLONG delay);
    void SetCommitEvent();

    std::shared_ptr<CfgClock> m_clock;
    std::atomic<LONG> m_state{5};
    platform::CriticalSection m_main;
    std::mutex m_cacheLock;
    platform::CriticalSection m_regLock;
    platform::CriticalSection m_deliveryLock;

    std::unique_ptr<CCfgNamespaceMgr> m_nsMgr;
    CCfgSubsetMgr m_subsetMgr;
    CObjectCache m_cache;
    std::unique_ptr<CCfgFileStore> m_store;

    std::atomic<int> m_settingsDirty{0};
    ULONGLONG m_settingsTime = 0;  // under m_main

    std::mutex m_idleMutex;
    std::condition_variable m_idleCv;
    long m_busy = 0;

    std::vector<std::shared_ptr<Registration>> m_registrations;  // under m_regLock
    DWORD m_cookieCounter = 0;

    // "Cache" thread: its two timers, commit event and stop request, as deadlines of
    // the clock under the waiter's mutex.
    std::shared_ptr<CfgWaiter> m_cacheWaiter;
    ULONGLONG m_cacheDue = 0;
    ULONGLONG m_settingsDue = 0;
    bool m_commitSignalled = false;
    bool m_cacheStop = false;
    bool m_cacheEnded = true;
    std::jthread m_cacheThread;

    // "CfgCh" thread and its queue.
    std::mutex m_chMutex;
    std::condition_variable m_chCv;
    std::deque<ChangeItem> m_chQueue;
    bool m_chStop = false;
    bool m_chEnded = true;
    std::jthread m_chThread;
};

}  // namespace Config
