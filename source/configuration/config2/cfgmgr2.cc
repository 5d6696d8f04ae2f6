// The configuration manager object (see cfgmgr2.h): its life, threads and settings; its
// change registrations, section requests, namespaces and subset definitions are in
// cfgrequests.cc.
#include "configuration/config2/cfgmgr2.h"

#include <algorithm>

#include "config/xmldomnode.h"
#include "configuration/config2/cfgevents.h"
#include "configuration/config2/cfgmgr2_shared.h"
#include "configuration/config2/cfgrt.h"
#include "configuration/config2/cfgxml.h"
#include "platform/text.h"

namespace Config {

namespace {

// Runs the manager's life cycle: construction, start, shutdown, two worker threads, and the
// settings item kept in the store. The cache thread sleeps until a due time, a commit signal or a
// stop, then writes cache entries or settings through the store; the other thread takes queued
// changes and delivers them. m_main guards the settings and state transitions, m_cacheLock the
// cache, and the waiter's mutex the due times and flags of the cache thread. Initialize must
// succeed before CheckState lets calls through, and Shutdown stops the threads before it takes
// m_main, because saving settings needs that lock.
ULONGLONG AddSaturating(ULONGLONG a, LONGLONG d) {
    // A negative delay counts as zero, which makes the timer due at once.
    const ULONGLONG delta = d > 0 ? static_cast<ULONGLONG>(d) : 0;
    // Compared before adding, since the sum could wrap round to a time in the past: with a five
    // below the maximum and a delay of 10, the result is the maximum.
    return a > ~0ULL - delta ? ~0ULL : a + delta;
}

}  // namespace

// Null stands for no content, which stays distinct from an empty text.
std::shared_ptr<const std::u16string> ShareText(const std::optional<std::u16string>& t) {
    return t ? std::make_shared<const std::u16string>(*t) : nullptr;
}

// An empty node covers null text, text that does not parse, a missing subset element and any
// exception, so callers have a single case to test.
platform::xml::Node ParseSectionXml(const std::u16string* text) {
    if (!text) return {};
    try {
        platform::xml::Document doc;
        // Compared with S_OK because S_FALSE is also a success code and would pass a SUCCEEDED
        // test.
        if (doc.loadXML(*text) != S_OK) return {};
        platform::xml::Node node;
        if (doc.selectSingleNode(u"subset", &node) != S_OK) return {};
        return node;
    } catch (...) {
        return {};
    }
}

// ---- Construction, state ---------------------------------------------------------

CfgMgr2::CfgMgr2(std::shared_ptr<CfgClock> clock)
    : m_clock(clock ? std::move(clock) : SystemCfgClock()) {}

HRESULT CfgMgr2::FinalConstruct() {
    // State 5 holds until everything below has been built, so an exception on the way needs no
    // clean-up of the state.
    m_state.store(5);
    try {
        m_cacheWaiter = std::make_shared<CfgWaiter>();
        m_store = std::make_unique<CCfgFileStore>(m_clock);
        Bstr systemId;
        std::u16string id;
        if (SUCCEEDED(m_store->GetUniqueSystemId(systemId.put()))) id = systemId.str();
        m_nsMgr = std::make_unique<CCfgNamespaceMgr>(static_cast<ICfgMgr*>(this), id);
        // The callback takes m_main itself, since MarkSettingsDirty changes m_settingsTime, which
        // saving and loading use under that lock.
        m_nsMgr->SetChangeCallback([this] {
            std::lock_guard<platform::CriticalSection> g(m_main);
            MarkSettingsDirty(S_OK);
        });
        const ULONGLONG now = m_clock->Now();
        // Both timers start far in the future; nothing is due until a change arms them.
        m_cacheDue = AddSaturating(now, kNever);
        m_settingsDue = AddSaturating(now, kNever);
    } catch (...) {
        // The object exists but answers every call with the construction failure.
        return S_OK;
    }
    m_state.store(2);
    return S_OK;
}

CfgMgr2::~CfgMgr2() {
    BOOL flushed = FALSE;
    // In state 5 construction stopped partway, so the objects a shutdown works with may not exist.
    if (m_state.load() != 5) Shutdown(TRUE, &flushed);
}

// Pairs with LeaveCall. A call that is counted in but never out keeps a waiting Shutdown from
// returning.
void CfgMgr2::EnterCall() {
    std::lock_guard<std::mutex> g(m_idleMutex);
    ++m_busy;
}

void CfgMgr2::LeaveCall() {
    std::lock_guard<std::mutex> g(m_idleMutex);
    if (--m_busy == 0) m_idleCv.notify_all();
}

// Returns in state 1 only. States 2 to 5 are not initialised, shutting down, shut down and failed
// construction, each with its own code.
void CfgMgr2::CheckState() const {
    const LONG s = m_state.load();
    switch (s) {
        case 1:
            return;
        case 2:
            throw ErrCfgMgrState(cfgerr::kNotInitialized, s);
        case 3:
            throw ErrCfgMgrState(cfgerr::kShuttingDown, s);
        case 4:
            throw ErrCfgMgrState(cfgerr::kShutDown, s);
        case 5:
            throw ErrCfgMgrState(cfgerr::kConstructionFailed, s);
        default:
            throw ErrCfgMgrState(cfgerr::kBadState, s);
    }
}

void CfgMgr2::MarkSettingsDirty(HRESULT hr) {
    // S_FALSE is ignored as well as failures.
    if (hr != S_OK) return;
    m_settingsDirty.store(1);
    // The time of the change makes LoadCfgMgrSettings pass over a stored item that is older than
    // the settings in memory.
    m_settingsTime = m_clock->Now();
    ArmSettingsTimer(kFlushDelay);
}

// ---- Control ---------------------------------------------------------------------

HRESULT CfgMgr2::Initialize(VARIANT* configFilePath) {
    // Threads left running by a shutdown that did not wait finish their last writes
    // (which take the main lock) before the file is opened again.
    if (m_state.load() == 4) {
        StopCfgCh(true);
        StopCache(true);
    }
    std::lock_guard<platform::CriticalSection> g(m_main);
    const LONG s = m_state.load();
    // Already running: the path argument is not looked at.
    if (s == 1) return S_OK;
    if (s == 3) return cfgerr::kShuttingDown;
    if (s == 5) return cfgerr::kConstructionFailed;
    if (s != 2 && s != 4) return cfgerr::kBadState;
    HRESULT hr = FW::GuardedCall(cfgerr::kInitialize, [&]() -> HRESULT {
        try {
            // This failure is reported twice, here as a failed open and below as a failed start,
            // because it is raised again.
            ThrowIfFailed<ErrCfgLoader>(m_store->Open(configFilePath));
        } catch (const ErrCfgLoader& e) {
            ReportConfigEvent(ev::kStoreOpenFailed, {CfgEventArg::Hr(e.GetHResult())});
            throw;
        }
        // The result is not checked: a new file has no settings item, so the load fails, and the
        // manager still starts.
        LoadCfgMgrSettings();
        ThrowIfFailed<CfgMgrError>(m_store->SetChangeSink(this));
        // Has to follow Open, which clears the store's watch flags. A failed watch is reported but
        // does not stop the start.
        HRESULT watch = m_store->WatchItem(&CFG_SETTINGS_ITEM_ID);
        if (SUCCEEDED(watch))
            ReportConfigEvent(ev::kSettingsWatched, {CfgEventArg::Guid(CFG_SETTINGS_ITEM_ID)});
        else
            ReportConfigEvent(ev::kSettingsWatchFailed,
                              {CfgEventArg::Guid(CFG_SETTINGS_ITEM_ID), CfgEventArg::Hr(watch)});
        ThrowIfFailed<CfgMgrError>(StartThreads());
        // Set last, so that calls are refused until the store and both threads are ready.
        m_state.store(1);
        ReportConfigEvent(ev::kStarted);
        return S_OK;
    });
    if (FAILED(hr)) ReportConfigEvent(ev::kStartFailed, {CfgEventArg::Hr(hr)});
    return MapFailure(hr, cfgerr::kInitialize);
}

HRESULT CfgMgr2::Shutdown(BOOL wait, BOOL* flushed) {
    // Done before m_main is taken: the cache thread saves the settings on its way out and needs
    // that lock, so joining it with the lock held would deadlock.
    const bool chStopped = StopCfgCh(wait != FALSE);
    const bool cacheStopped = StopCache(wait != FALSE);

    std::lock_guard<platform::CriticalSection> g(m_main);
    const LONG s = m_state.load();
    // Nothing is running, and *flushed is left unwritten.
    if (s == 2 || s == 4) return S_OK;
    if (s == 5) return cfgerr::kConstructionFailed;
    if (s != 1 && s != 3) return cfgerr::kBadState;
    bool didFlush = false;
    HRESULT saved = S_OK;
    HRESULT hr = FW::GuardedCall(cfgerr::kShutdown, [&]() -> HRESULT {
        CheckWritePtr<CfgMgrError>(flushed);
        // From here CheckState refuses new calls, while those already counted by EnterCall may
        // finish.
        m_state.store(3);
        if (wait) {
            std::unique_lock<std::mutex> lk(m_idleMutex);
            m_idleCv.wait(lk, [&] { return m_busy == 0; });
        }
        ReleaseAllRegistrations();
        m_store->SetChangeSink(nullptr);
        // With a thread still running the store stays open, because the cache thread may yet be
        // writing its last entries to it.
        if (chStopped && cacheStopped) {
            saved = SaveCfgMgrSettings();
            if (FAILED(saved)) ReportConfigEvent(ev::kSettingsSaveFailed, {CfgEventArg::Hr(saved)});
            m_store->Close();
            {
                std::lock_guard<std::mutex> cg(m_cacheLock);
                m_cache.Clear();
            }
            didFlush = true;
        }
        // Settings that never reached the file are not "flushed", and the caller hears
        // of the failed save instead of a success.
        *flushed = didFlush && SUCCEEDED(saved) ? TRUE : FALSE;
        return saved;
    });
    // Also set after a failed save; Initialize accepts state 4 and can open the store again.
    m_state.store(4);
    if (didFlush)
        ReportConfigEvent(ev::kStopped);
    else
        ReportConfigEvent(wait ? ev::kStoppedNotFlushed : ev::kStoppedThreadsRunning);
    return MapFailure(hr, cfgerr::kShutdown);
}

// ---- Threads ---------------------------------------------------------------------

HRESULT CfgMgr2::StartThreads() {
    try {
        {
            std::lock_guard<std::mutex> g(m_chMutex);
            // The flags still hold the values of the last run. They are reset before the thread
            // exists, or its body would see the old stop and end at once.
            m_chStop = false;
            m_chEnded = false;
            m_chQueue.clear();
        }
        m_chThread = std::jthread([this] { CfgChThreadBody(); });
    } catch (const std::system_error& e) {
        HRESULT hr = HRESULT_FROM_WIN32(platform::SetLastErrorFromErrno(e.code().value()));
        ReportConfigEvent(ev::kCfgChStartFailed, {CfgEventArg::Hr(hr)});
        return hr;
    }
    try {
        {
            std::lock_guard<std::mutex> g(m_cacheWaiter->mutex);
            m_cacheStop = false;
            m_cacheEnded = false;
            m_commitSignalled = false;
        }
        // Attached before the thread starts; the thread detaches the waiter itself when it ends,
        // and the handler below does so when it never started.
        m_clock->Attach(m_cacheWaiter);
        m_cacheThread = std::jthread([this] { CacheThreadBody(); });
    } catch (const std::system_error& e) {
        m_clock->Detach(m_cacheWaiter);
        HRESULT hr = HRESULT_FROM_WIN32(platform::SetLastErrorFromErrno(e.code().value()));
        ReportConfigEvent(ev::kCacheStartFailed, {CfgEventArg::Hr(hr)});
        // Undoes the first half, so a failed start leaves neither thread running.
        StopCfgCh(true);
        return hr;
    }
    return S_OK;
}

// Returns whether the thread has ended. Without wait it only asks for the stop, and a later call
// can join. The thread id tests keep a shutdown that runs on this very thread from joining itself.
bool CfgMgr2::StopCfgCh(bool wait) {
    {
        std::lock_guard<std::mutex> g(m_chMutex);
        m_chStop = true;
        m_chQueue.clear();  // queued notifications are dropped at shutdown
        m_chCv.notify_all();
    }
    if (wait && m_chThread.joinable() && m_chThread.get_id() != std::this_thread::get_id())
        m_chThread.join();
    std::lock_guard<std::mutex> g(m_chMutex);
    // Joining under the mutex cannot block on it: setting m_chEnded is the last thing the body
    // does with the mutex held.
    if (m_chEnded && m_chThread.joinable() && m_chThread.get_id() != std::this_thread::get_id())
        m_chThread.join();
    return m_chEnded;
}

bool CfgMgr2::StopCache(bool wait) {
    {
        std::lock_guard<std::mutex> g(m_cacheWaiter->mutex);
        m_cacheStop = true;
        m_cacheWaiter->cv.notify_all();
    }
    if (wait && m_cacheThread.joinable() && m_cacheThread.get_id() != std::this_thread::get_id())
        m_cacheThread.join();
    bool ended;
    {
        std::lock_guard<std::mutex> g(m_cacheWaiter->mutex);
        ended = m_cacheEnded;
    }
    if (ended && m_cacheThread.joinable() && m_cacheThread.get_id() != std::this_thread::get_id())
        m_cacheThread.join();
    return ended;
}

void CfgMgr2::ArmCacheTimer(LONGLONG delay, std::optional<ULONGLONG> from) {
    std::lock_guard<std::mutex> g(m_cacheWaiter->mutex);
    // Counting from an earlier moment keeps slow writes from shifting the schedule: from 1000 with
    // a delay of 300 gives 1300, even if the clock already shows 1200.
    m_cacheDue = AddSaturating(from ? *from : m_clock->Now(), delay);
    m_cacheWaiter->cv.notify_all();
}

void CfgMgr2::ArmSettingsTimer(LONGLONG delay) {
    std::lock_guard<std::mutex> g(m_cacheWaiter->mutex);
    // Replaces the previous due time, so a second change four seconds after the first moves the
    // save back by four seconds.
    m_settingsDue = AddSaturating(m_clock->Now(), delay);
    m_cacheWaiter->cv.notify_all();
}

void CfgMgr2::SetCommitEvent() {
    std::lock_guard<std::mutex> g(m_cacheWaiter->mutex);
    // The flag stays set until the cache thread takes it, so a signal sent during a flush is not
    // lost, and several signals lead to one flush.
    m_commitSignalled = true;
    m_cacheWaiter->cv.notify_all();
}

void CfgMgr2::CacheThreadBody() {
    rt::NameCurrentThread("Cache");
    enum class Action { kFlush, kSave, kStop };
    for (;;) {
        // The action is chosen under the waiter's mutex and carried out after its release, as the
        // flush and the save arm timers through the same mutex.
        Action action;
        {
            std::unique_lock<std::mutex> lk(m_cacheWaiter->mutex);
            for (;;) {
                const ULONGLONG now = m_clock->Now();
                if (m_cacheDue <= now) {
                    m_cacheDue = ~0ULL;  // fired; the flush arms it again
                    action = Action::kFlush;
                    break;
                }
                if (m_settingsDue <= now) {
                    m_settingsDue = ~0ULL;  // fired; the save arms it again
                    action = Action::kSave;
                    break;
                }
                if (m_commitSignalled) {
                    m_commitSignalled = false;
                    action = Action::kFlush;
                    break;
                }
                // Tested last, so work that is already due or signalled is done before the thread
                // stops.
                if (m_cacheStop) {
                    action = Action::kStop;
                    break;
                }
                // Both due times are later than now at this point, so the subtraction cannot wrap:
                // due at 500 and 800 with now at 200 waits for 300. After any wake-up the loop
                // looks at everything again.
                m_clock->Wait(*m_cacheWaiter, lk, std::min(m_cacheDue, m_settingsDue) - now);
            }
        }
        if (action == Action::kFlush) {
            FlushCfgCache(false);
        } else if (action == Action::kSave) {
            // Retried ten seconds later; said now, as nobody waits for the result.
            HRESULT hr = SaveCfgMgrSettings();
            if (FAILED(hr)) ReportConfigEvent(ev::kSettingsSaveFailed, {CfgEventArg::Hr(hr)});
        } else {
            // The last write-behind: every dirty entry and changed settings reach the
            // file here, whether or not the caller of the shutdown waits for it.
            FlushCfgCache(true);
            SaveCfgMgrSettings();
            break;
        }
    }
    m_clock->Detach(m_cacheWaiter);
    // Set after the last writes, as StopCache reports the thread as ended, and Shutdown closes the
    // store, on the strength of this flag.
    std::lock_guard<std::mutex> g(m_cacheWaiter->mutex);
    m_cacheEnded = true;
}

void CfgMgr2::CfgChThreadBody() {
    rt::NameCurrentThread("CfgCh");
    HRESULT init = rt::EnterMultithreadedApartment();
    if (init == S_OK) {
        for (;;) {
            ChangeItem item;
            {
                std::unique_lock<std::mutex> lk(m_chMutex);
                m_chCv.wait(lk, [&] { return m_chStop || !m_chQueue.empty(); });
                // The stop wins over a queue that still has entries.
                if (m_chStop) break;
                item = m_chQueue.front();
                m_chQueue.pop_front();
            }
            // Delivered without m_chMutex, so changes can be queued and a stop requested
            // meanwhile.
            DeliverChange(item.cookie, item.time);
        }
        rt::LeaveApartment();
    } else if (SUCCEEDED(init)) {
        rt::LeaveApartment();
    }
    std::lock_guard<std::mutex> g(m_chMutex);
    m_chEnded = true;
}

// Copies the due entries under m_cacheLock and writes them without it, so the cache stays usable
// during file access. With all set, CollectDue is asked for more than the entries whose time has
// come, and the timer is then switched off.
HRESULT CfgMgr2::FlushCfgCache(bool all) {
    std::vector<CacheEntry> due;
    LONGLONG next = kNever;
    // The next due time counts from the moment the entries were looked at, however
    // long the writes take.
    const ULONGLONG now = m_clock->Now();
    {
        std::lock_guard<std::mutex> g(m_cacheLock);
        if (m_cache.Size() == 0) {
            ArmCacheTimer(kNever);
            return S_OK;
        }
        m_cache.CollectDue(due, next, all, now);
    }
    for (auto& e : due) {
        // Exceptions become a code here, so one entry that fails does not keep the others from
        // being written.
        HRESULT hr = FW::GuardedCall(E_FAIL, [&] {
            const FILETIME ft = TicksToFileTime(e.timestamp);
            return m_store->WriteItem(&e.binding.data, &ft, e.text ? *e.text : std::u16string());
        });
        if (SUCCEEDED(hr)) {
            {
                std::lock_guard<std::mutex> g(m_cacheLock);
                m_cache.MarkClean(e);
            }
            ReportConfigEvent(ev::kItemWritten,
                              {CfgEventArg::Text(platform::GuidToBracedUpper(e.binding.data))});
            // Watched after the write, so the first write of an item not yet watched is not
            // announced back to this manager.
            HRESULT w = m_store->WatchItem(&e.binding.data);
            if (SUCCEEDED(w))
                ReportConfigEvent(ev::kItemWatched, {CfgEventArg::Guid(e.binding.data)});
            else
                ReportConfigEvent(ev::kItemWatchFailed,
                                  {CfgEventArg::Guid(e.binding.data), CfgEventArg::Hr(w)});
        } else if (hr == cfgerr::kStoreRefused) {
            {
                std::lock_guard<std::mutex> g(m_cacheLock);
                // A refused item is dropped from the cache; after other failures the entry is kept
                // and not marked clean.
                m_cache.Remove(e.binding.data);
            }
            ReportConfigEvent(ev::kItemRefused, {CfgEventArg::Guid(e.binding.data)});
        } else {
            ReportConfigEvent(ev::kItemWriteFailed,
                              {CfgEventArg::Guid(e.binding.subset), CfgEventArg::Hr(hr)});
        }
    }
    {
        // Release the collected copies under the cache lock, as every other copy is.
        std::lock_guard<std::mutex> g(m_cacheLock);
        due.clear();
    }
    ArmCacheTimer(all ? kNever : next, now);
    return S_OK;
}

// ---- Settings --------------------------------------------------------------------

HRESULT CfgMgr2::SaveCfgMgrSettings() {
    // Held across the write and the clearing of the flag, so a change reported by the namespace
    // callback cannot slip in between and be marked as saved.
    std::lock_guard<platform::CriticalSection> g(m_main);
    if (!m_settingsDirty.load()) return S_OK;
    HRESULT hr = FW::GuardedCall(cfgerr::kSaveSettings, [&]() -> HRESULT {
        std::u16string text = u"<cfgMgrSettings schemaversion=\"1.0\">";
        m_nsMgr->SaveNamespaces(text);
        m_subsetMgr.SaveSubsetDefs(text);
        text += u"</cfgMgrSettings>";
        const FILETIME now = TicksToFileTime(m_clock->Now());
        ThrowIfFailed<CfgMgrError>(m_store->WriteItem(&CFG_SETTINGS_ITEM_ID, &now, text));
        return S_OK;
    });
    if (SUCCEEDED(hr)) {
        m_settingsDirty.store(0);
        ArmSettingsTimer(kNever);
        return S_OK;
    }
    // Still unsaved, whatever a reload in between did: retried ten seconds later.
    m_settingsDirty.store(1);
    ArmSettingsTimer(kFlushDelay);
    return MapFailure(hr, cfgerr::kSaveSettings);
}

HRESULT CfgMgr2::LoadCfgMgrSettings() {
    std::lock_guard<platform::CriticalSection> g(m_main);
    HRESULT hr = FW::GuardedCall(cfgerr::kLoadSettings, [&]() -> HRESULT {
        FILETIME ft{};
        std::optional<std::u16string> text;
        ThrowIfFailed<CfgMgrError>(m_store->ReadItem(&CFG_SETTINGS_ITEM_ID, &ft, &text));
        // An equal time is not older and is loaded: with 500 in memory, an item stamped 400 gives
        // S_FALSE and one stamped 500 is read. S_FALSE is no failure, so no event is reported.
        if (FileTimeToTicks(ft) < m_settingsTime) return S_FALSE;
        std::optional<xml::Element> root;
        if (text) root = xml::ParseText(*text);
        // Reached for an item without content as well as for text that does not parse.
        if (!root) throw ErrXML(E_FAIL);
        if (root->name != u"cfgMgrSettings") {
            ReportConfigEvent(ev::kNoSettingsElement);
            throw ErrXML(E_FAIL);
        }
        const std::u16string* version = root->Attribute(u"schemaversion");
        if (!version) throw helpers::Misc::VariantTypeError(VT_BSTR, VT_NULL);
        if (*version != u"1.0") {
            ReportConfigEvent(ev::kSchemaVersion,
                              {CfgEventArg::TextCopy(u"1.0"), CfgEventArg::Text(*version)});
            throw CfgMgrError(cfgerr::kSchemaVersion);
        }
        // Everything is read and checked first; only a complete, valid element changes
        // the model.
        LoadedSettings loaded = ReadSettingsElement(*root);
        m_nsMgr->ApplyNamespaces(loaded);
        // Settings without subset definitions leave the present ones in place instead of emptying
        // them.
        if (!loaded.defs.empty()) {
            std::vector<CCfgSubsetDef> defs;
            for (auto& d : loaded.defs) defs.push_back({d.name, d.id, d.clsid});
            m_subsetMgr.Replace(std::move(defs));
        }
        // Taken over only after the model has changed, so a load that fails earlier does not make
        // the same item look outdated next time.
        m_settingsTime = FileTimeToTicks(ft);
        m_settingsDirty.store(0);
        return S_OK;
    });
    if (FAILED(hr)) ReportConfigEvent(ev::kSettingsLoadFailed, {CfgEventArg::Hr(hr)});
    return MapFailure(hr, cfgerr::kLoadSettings);
}

}  // namespace Config
