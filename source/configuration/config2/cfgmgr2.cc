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

ULONGLONG AddSaturating(ULONGLONG a, LONGLONG d) {
    const ULONGLONG delta = d > 0 ? static_cast<ULONGLONG>(d) : 0;
    return a > ~0ULL - delta ? ~0ULL : a + delta;
}

}  // namespace

std::shared_ptr<const std::u16string> ShareText(const std::optional<std::u16string>& t) {
    return t ? std::make_shared<const std::u16string>(*t) : nullptr;
}

platform::xml::Node ParseSectionXml(const std::u16string* text) {
    if (!text) return {};
    try {
        platform::xml::Document doc;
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
    : clock_(clock ? std::move(clock) : SystemCfgClock()) {}

HRESULT CfgMgr2::FinalConstruct() {
    state_.store(5);
    try {
        cacheWaiter_ = std::make_shared<CfgWaiter>();
        store_ = std::make_unique<CCfgFileStore>(clock_);
        Bstr systemId;
        std::u16string id;
        if (SUCCEEDED(store_->GetUniqueSystemId(systemId.put()))) id = systemId.str();
        nsMgr_ = std::make_unique<CCfgNamespaceMgr>(static_cast<ICfgMgr*>(this), id);
        nsMgr_->SetChangeCallback([this] {
            std::lock_guard<platform::CriticalSection> g(main_);
            MarkSettingsDirty(S_OK);
        });
        const ULONGLONG now = clock_->Now();
        cacheDue_ = AddSaturating(now, kNever);
        settingsDue_ = AddSaturating(now, kNever);
    } catch (...) {
        // The object exists but answers every call with the construction failure.
        return S_OK;
    }
    state_.store(2);
    return S_OK;
}

CfgMgr2::~CfgMgr2() {
    BOOL flushed = FALSE;
    if (state_.load() != 5) Shutdown(TRUE, &flushed);
}

void CfgMgr2::EnterCall() {
    std::lock_guard<std::mutex> g(idleMutex_);
    ++busy_;
}

void CfgMgr2::LeaveCall() {
    std::lock_guard<std::mutex> g(idleMutex_);
    if (--busy_ == 0) idleCv_.notify_all();
}

void CfgMgr2::CheckState() const {
    const LONG s = state_.load();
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
    if (hr != S_OK) return;
    settingsDirty_.store(1);
    settingsTime_ = clock_->Now();
    ArmSettingsTimer(kFlushDelay);
}

// ---- Control ---------------------------------------------------------------------

HRESULT CfgMgr2::Initialize(VARIANT* configFilePath) {
    // Threads left running by a shutdown that did not wait finish their last writes
    // (which take the main lock) before the file is opened again.
    if (state_.load() == 4) {
        StopCfgCh(true);
        StopCache(true);
    }
    std::lock_guard<platform::CriticalSection> g(main_);
    const LONG s = state_.load();
    if (s == 1) return S_OK;
    if (s == 3) return cfgerr::kShuttingDown;
    if (s == 5) return cfgerr::kConstructionFailed;
    if (s != 2 && s != 4) return cfgerr::kBadState;
    HRESULT hr = FW::GuardedCall(cfgerr::kInitialize, [&]() -> HRESULT {
        try {
            ThrowIfFailed<ErrCfgLoader>(store_->Open(configFilePath));
        } catch (const ErrCfgLoader& e) {
            ReportConfigEvent(ev::kStoreOpenFailed, {CfgEventArg::Hr(e.GetHResult())});
            throw;
        }
        LoadCfgMgrSettings();
        ThrowIfFailed<CfgMgrError>(store_->SetChangeSink(this));
        HRESULT watch = store_->WatchItem(&CFG_SETTINGS_ITEM_ID);
        if (SUCCEEDED(watch))
            ReportConfigEvent(ev::kSettingsWatched, {CfgEventArg::Guid(CFG_SETTINGS_ITEM_ID)});
        else
            ReportConfigEvent(ev::kSettingsWatchFailed,
                              {CfgEventArg::Guid(CFG_SETTINGS_ITEM_ID), CfgEventArg::Hr(watch)});
        ThrowIfFailed<CfgMgrError>(StartThreads());
        state_.store(1);
        ReportConfigEvent(ev::kStarted);
        return S_OK;
    });
    if (FAILED(hr)) ReportConfigEvent(ev::kStartFailed, {CfgEventArg::Hr(hr)});
    return MapFailure(hr, cfgerr::kInitialize);
}

HRESULT CfgMgr2::Shutdown(BOOL wait, BOOL* flushed) {
    const bool chStopped = StopCfgCh(wait != FALSE);
    const bool cacheStopped = StopCache(wait != FALSE);

    std::lock_guard<platform::CriticalSection> g(main_);
    const LONG s = state_.load();
    if (s == 2 || s == 4) return S_OK;
    if (s == 5) return cfgerr::kConstructionFailed;
    if (s != 1 && s != 3) return cfgerr::kBadState;
    bool didFlush = false;
    HRESULT saved = S_OK;
    HRESULT hr = FW::GuardedCall(cfgerr::kShutdown, [&]() -> HRESULT {
        CheckWritePtr<CfgMgrError>(flushed);
        state_.store(3);
        if (wait) {
            std::unique_lock<std::mutex> lk(idleMutex_);
            idleCv_.wait(lk, [&] { return busy_ == 0; });
        }
        ReleaseAllRegistrations();
        store_->SetChangeSink(nullptr);
        if (chStopped && cacheStopped) {
            saved = SaveCfgMgrSettings();
            if (FAILED(saved)) ReportConfigEvent(ev::kSettingsSaveFailed, {CfgEventArg::Hr(saved)});
            store_->Close();
            {
                std::lock_guard<std::mutex> cg(cacheLock_);
                cache_.Clear();
            }
            didFlush = true;
        }
        // Settings that never reached the file are not "flushed", and the caller hears
        // of the failed save instead of a success.
        *flushed = didFlush && SUCCEEDED(saved) ? TRUE : FALSE;
        return saved;
    });
    state_.store(4);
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
            std::lock_guard<std::mutex> g(chMutex_);
            chStop_ = false;
            chEnded_ = false;
            chQueue_.clear();
        }
        chThread_ = std::jthread([this] { CfgChThreadBody(); });
    } catch (const std::system_error& e) {
        HRESULT hr = HRESULT_FROM_WIN32(platform::SetLastErrorFromErrno(e.code().value()));
        ReportConfigEvent(ev::kCfgChStartFailed, {CfgEventArg::Hr(hr)});
        return hr;
    }
    try {
        {
            std::lock_guard<std::mutex> g(cacheWaiter_->mutex);
            cacheStop_ = false;
            cacheEnded_ = false;
            commitSignalled_ = false;
        }
        clock_->Attach(cacheWaiter_);
        cacheThread_ = std::jthread([this] { CacheThreadBody(); });
    } catch (const std::system_error& e) {
        clock_->Detach(cacheWaiter_);
        HRESULT hr = HRESULT_FROM_WIN32(platform::SetLastErrorFromErrno(e.code().value()));
        ReportConfigEvent(ev::kCacheStartFailed, {CfgEventArg::Hr(hr)});
        StopCfgCh(true);
        return hr;
    }
    return S_OK;
}

bool CfgMgr2::StopCfgCh(bool wait) {
    {
        std::lock_guard<std::mutex> g(chMutex_);
        chStop_ = true;
        chQueue_.clear();  // queued notifications are dropped at shutdown
        chCv_.notify_all();
    }
    if (wait && chThread_.joinable() && chThread_.get_id() != std::this_thread::get_id())
        chThread_.join();
    std::lock_guard<std::mutex> g(chMutex_);
    if (chEnded_ && chThread_.joinable() && chThread_.get_id() != std::this_thread::get_id())
        chThread_.join();
    return chEnded_;
}

bool CfgMgr2::StopCache(bool wait) {
    {
        std::lock_guard<std::mutex> g(cacheWaiter_->mutex);
        cacheStop_ = true;
        cacheWaiter_->cv.notify_all();
    }
    if (wait && cacheThread_.joinable() && cacheThread_.get_id() != std::this_thread::get_id())
        cacheThread_.join();
    bool ended;
    {
        std::lock_guard<std::mutex> g(cacheWaiter_->mutex);
        ended = cacheEnded_;
    }
    if (ended && cacheThread_.joinable() && cacheThread_.get_id() != std::this_thread::get_id())
        cacheThread_.join();
    return ended;
}

void CfgMgr2::ArmCacheTimer(LONGLONG delay, std::optional<ULONGLONG> from) {
    std::lock_guard<std::mutex> g(cacheWaiter_->mutex);
    cacheDue_ = AddSaturating(from ? *from : clock_->Now(), delay);
    cacheWaiter_->cv.notify_all();
}

void CfgMgr2::ArmSettingsTimer(LONGLONG delay) {
    std::lock_guard<std::mutex> g(cacheWaiter_->mutex);
    settingsDue_ = AddSaturating(clock_->Now(), delay);
    cacheWaiter_->cv.notify_all();
}

void CfgMgr2::SetCommitEvent() {
    std::lock_guard<std::mutex> g(cacheWaiter_->mutex);
    commitSignalled_ = true;
    cacheWaiter_->cv.notify_all();
}

void CfgMgr2::CacheThreadBody() {
    rt::NameCurrentThread("Cache");
    enum class Action { kFlush, kSave, kStop };
    for (;;) {
        Action action;
        {
            std::unique_lock<std::mutex> lk(cacheWaiter_->mutex);
            for (;;) {
                const ULONGLONG now = clock_->Now();
                if (cacheDue_ <= now) {
                    cacheDue_ = ~0ULL;  // fired; the flush arms it again
                    action = Action::kFlush;
                    break;
                }
                if (settingsDue_ <= now) {
                    settingsDue_ = ~0ULL;  // fired; the save arms it again
                    action = Action::kSave;
                    break;
                }
                if (commitSignalled_) {
                    commitSignalled_ = false;
                    action = Action::kFlush;
                    break;
                }
                if (cacheStop_) {
                    action = Action::kStop;
                    break;
                }
                clock_->Wait(*cacheWaiter_, lk, std::min(cacheDue_, settingsDue_) - now);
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
    clock_->Detach(cacheWaiter_);
    std::lock_guard<std::mutex> g(cacheWaiter_->mutex);
    cacheEnded_ = true;
}

void CfgMgr2::CfgChThreadBody() {
    rt::NameCurrentThread("CfgCh");
    HRESULT init = rt::EnterMultithreadedApartment();
    if (init == S_OK) {
        for (;;) {
            ChangeItem item;
            {
                std::unique_lock<std::mutex> lk(chMutex_);
                chCv_.wait(lk, [&] { return chStop_ || !chQueue_.empty(); });
                if (chStop_) break;
                item = chQueue_.front();
                chQueue_.pop_front();
            }
            DeliverChange(item.cookie, item.time);
        }
        rt::LeaveApartment();
    } else if (SUCCEEDED(init)) {
        rt::LeaveApartment();
    }
    std::lock_guard<std::mutex> g(chMutex_);
    chEnded_ = true;
}

HRESULT CfgMgr2::FlushCfgCache(bool all) {
    std::vector<CacheEntry> due;
    LONGLONG next = kNever;
    // The next due time counts from the moment the entries were looked at, however
    // long the writes take.
    const ULONGLONG now = clock_->Now();
    {
        std::lock_guard<std::mutex> g(cacheLock_);
        if (cache_.Size() == 0) {
            ArmCacheTimer(kNever);
            return S_OK;
        }
        cache_.CollectDue(due, next, all, now);
    }
    for (auto& e : due) {
        HRESULT hr = FW::GuardedCall(E_FAIL, [&] {
            const FILETIME ft = TicksToFileTime(e.timestamp);
            return store_->WriteItem(&e.binding.data, &ft, e.text ? *e.text : std::u16string());
        });
        if (SUCCEEDED(hr)) {
            {
                std::lock_guard<std::mutex> g(cacheLock_);
                cache_.MarkClean(e);
            }
            ReportConfigEvent(ev::kItemWritten,
                              {CfgEventArg::Text(platform::GuidToBracedUpper(e.binding.data))});
            HRESULT w = store_->WatchItem(&e.binding.data);
            if (SUCCEEDED(w))
                ReportConfigEvent(ev::kItemWatched, {CfgEventArg::Guid(e.binding.data)});
            else
                ReportConfigEvent(ev::kItemWatchFailed,
                                  {CfgEventArg::Guid(e.binding.data), CfgEventArg::Hr(w)});
        } else if (hr == cfgerr::kStoreRefused) {
            {
                std::lock_guard<std::mutex> g(cacheLock_);
                cache_.Remove(e.binding.data);
            }
            ReportConfigEvent(ev::kItemRefused, {CfgEventArg::Guid(e.binding.data)});
        } else {
            ReportConfigEvent(ev::kItemWriteFailed,
                              {CfgEventArg::Guid(e.binding.subset), CfgEventArg::Hr(hr)});
        }
    }
    {
        // Release the collected copies under the cache lock, as every other copy is.
        std::lock_guard<std::mutex> g(cacheLock_);
        due.clear();
    }
    ArmCacheTimer(all ? kNever : next, now);
    return S_OK;
}

// ---- Settings --------------------------------------------------------------------

HRESULT CfgMgr2::SaveCfgMgrSettings() {
    std::lock_guard<platform::CriticalSection> g(main_);
    if (!settingsDirty_.load()) return S_OK;
    HRESULT hr = FW::GuardedCall(cfgerr::kSaveSettings, [&]() -> HRESULT {
        std::u16string text = u"<cfgMgrSettings schemaversion=\"1.0\">";
        nsMgr_->SaveNamespaces(text);
        subsetMgr_.SaveSubsetDefs(text);
        text += u"</cfgMgrSettings>";
        const FILETIME now = TicksToFileTime(clock_->Now());
        ThrowIfFailed<CfgMgrError>(store_->WriteItem(&CFG_SETTINGS_ITEM_ID, &now, text));
        return S_OK;
    });
    if (SUCCEEDED(hr)) {
        settingsDirty_.store(0);
        ArmSettingsTimer(kNever);
        return S_OK;
    }
    // Still unsaved, whatever a reload in between did: retried ten seconds later.
    settingsDirty_.store(1);
    ArmSettingsTimer(kFlushDelay);
    return MapFailure(hr, cfgerr::kSaveSettings);
}

HRESULT CfgMgr2::LoadCfgMgrSettings() {
    std::lock_guard<platform::CriticalSection> g(main_);
    HRESULT hr = FW::GuardedCall(cfgerr::kLoadSettings, [&]() -> HRESULT {
        FILETIME ft{};
        std::optional<std::u16string> text;
        ThrowIfFailed<CfgMgrError>(store_->ReadItem(&CFG_SETTINGS_ITEM_ID, &ft, &text));
        if (FileTimeToTicks(ft) < settingsTime_) return S_FALSE;
        std::optional<xml::Element> root;
        if (text) root = xml::ParseText(*text);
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
        nsMgr_->ApplyNamespaces(loaded);
        if (!loaded.defs.empty()) {
            std::vector<CCfgSubsetDef> defs;
            for (auto& d : loaded.defs) defs.push_back({d.name, d.id, d.clsid});
            subsetMgr_.Replace(std::move(defs));
        }
        settingsTime_ = FileTimeToTicks(ft);
        settingsDirty_.store(0);
        return S_OK;
    });
    if (FAILED(hr)) ReportConfigEvent(ev::kSettingsLoadFailed, {CfgEventArg::Hr(hr)});
    return MapFailure(hr, cfgerr::kLoadSettings);
}

}  // namespace Config
