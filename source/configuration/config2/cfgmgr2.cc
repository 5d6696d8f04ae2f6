// The configuration manager object (see cfgmgr2.h).
#include "configuration/config2/cfgmgr2.h"

#include <algorithm>

#include "config/xmldomnode.h"
#include "configuration/config2/cfgevents.h"
#include "configuration/config2/cfgrt.h"
#include "configuration/config2/cfgxml.h"
#include "platform/text.h"

namespace Config {

// Counts an interface call in progress while the manager is running. Hidden like the
// manager it refers to.
class [[gnu::visibility("hidden")]] CallGuard {
public:
    explicit CallGuard(CfgMgr2 & m) : m_(m) {
        m_.EnterCall();
        try {
            m_.CheckState();
        } catch (...) {
            m_.LeaveCall();
            throw;
        }
    }
    ~CallGuard() {
        m_.LeaveCall();
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

private:
    CfgMgr2& m_;
};

namespace {

ULONGLONG AddSaturating(ULONGLONG a, LONGLONG d) {
    const ULONGLONG delta = d > 0 ? static_cast<ULONGLONG>(d) : 0;
    return a > ~0ULL - delta ? ~0ULL : a + delta;
}

std::shared_ptr<const std::u16string> ShareText(const std::optional<std::u16string>& t) {
    return t ? std::make_shared<const std::u16string>(*t) : nullptr;
}

// The "subset" element of a section text in a document of its own, or a null node when
// the text does not parse or holds no such element. Never fails otherwise.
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

}  // namespace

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
            std::lock_guard<std::recursive_mutex> g(main_);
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
    std::lock_guard<std::recursive_mutex> g(main_);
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

    std::lock_guard<std::recursive_mutex> g(main_);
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
        chThread_ = std::thread([this] { CfgChThreadBody(); });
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
        cacheThread_ = std::thread([this] { CacheThreadBody(); });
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

// ---- Change registrations --------------------------------------------------------

HRESULT CfgMgr2::RegNotification(BSTR ns, REFIID subset, IUnknown* sink, DWORD* cookie) {
    bool watchFailed = false;
    HRESULT hr = FW::GuardedCall(cfgerr::kRegNotification, [&]() -> HRESULT {
        CheckReadPtr<ErrRegNotification>(ns);
        CheckReadPtr<ErrRegNotification>(sink);
        CheckWritePtr<ErrRegNotification>(cookie);
        std::lock_guard<std::recursive_mutex> g(main_);
        CallGuard guard(*this);
        NamespacePtr where;
        CCfgBinding binding;
        HRESULT r = ResolveBinding(BstrView(ns), subset, true, where, binding);
        if (r != S_OK) return r;
        std::lock_guard<std::recursive_mutex> rg(regLock_);
        for (auto& reg : registrations_)
            if (reg->binding.data == binding.data && reg->sink && IsSameObject(reg->sink, sink)) {
                *cookie = reg->cookie;
                return S_OK;
            }
        auto reg = std::make_shared<Registration>();
        if (binding.persistent) {
            HRESULT w = store_->WatchItem(&binding.data);
            if (FAILED(w)) {
                ReportConfigEvent(ev::kItemWatchFailed,
                                  {CfgEventArg::Guid(binding.data), CfgEventArg::Hr(w)});
                watchFailed = true;
                return E_FAIL;
            }
        }
        ReportConfigEvent(ev::kItemWatched, {CfgEventArg::Guid(binding.data)});
        reg->ns = std::u16string(BstrView(ns));
        reg->binding = binding;
        sink->AddRef();
        reg->sink = sink;
        reg->cookie = ++cookieCounter_;
        registrations_.push_back(reg);
        *cookie = reg->cookie;
        return S_OK;
    });
    if (watchFailed || hr == E_OUTOFMEMORY) return hr;
    return MapFailure(hr, cfgerr::kRegNotification);
}

HRESULT CfgMgr2::UnregNotification(DWORD cookie) {
    return CfgBoundary(cfgerr::kUnregNotification, [&]() -> HRESULT {
        std::shared_ptr<Registration> reg;
        {
            std::lock_guard<std::recursive_mutex> rg(regLock_);
            auto it = std::find_if(registrations_.begin(), registrations_.end(),
                                   [&](const auto& r) { return r->cookie == cookie; });
            if (it == registrations_.end()) return S_FALSE;
            reg = *it;
            registrations_.erase(it);
        }
        if (IUnknown* sink = std::exchange(reg->sink, nullptr)) sink->Release();
        // A delivery to this registration in progress on "CfgCh" has ended once the
        // delivery lock can be taken; later ones do not find the cookie.
        std::lock_guard<std::recursive_mutex> dg(deliveryLock_);
        return S_OK;
    });
}

void CfgMgr2::QueueChangeNotifications(const GUID& data, ULONGLONG time) {
    std::lock_guard<std::recursive_mutex> rg(regLock_);
    std::lock_guard<std::mutex> g(chMutex_);
    if (chStop_) return;
    for (auto& reg : registrations_)
        if (reg->binding.data == data) chQueue_.push_back({reg->cookie, TicksToFileTime(time)});
    chCv_.notify_all();
}

HRESULT CfgMgr2::DeliverChange(DWORD cookie, const FILETIME& time) {
    std::lock_guard<std::recursive_mutex> dg(deliveryLock_);
    ComPtr<IUnknown> sink;
    GUID subset;
    std::u16string ns;
    {
        std::lock_guard<std::recursive_mutex> rg(regLock_);
        auto it = std::find_if(registrations_.begin(), registrations_.end(),
                               [&](const auto& r) { return r->cookie == cookie; });
        if (it == registrations_.end() || !(*it)->sink) return S_FALSE;
        sink = ComPtr<IUnknown>::Share((*it)->sink);
        subset = (*it)->binding.subset;
        ns = (*it)->ns;
    }
    try {
        Bstr nsCopy(ns);
        // The sink is called through the slot after IUnknown, whatever it was registered as.
        return reinterpret_cast<ICfgChangeSink*>(sink.get())
            ->OnCfgChange(nsCopy.get(), subset, &time);
    } catch (...) {
        return E_FAIL;
    }
}

void CfgMgr2::ReleaseAllRegistrations() {
    std::unique_lock<std::recursive_mutex> rg(regLock_);
    while (!registrations_.empty()) {
        auto reg = registrations_.back();
        registrations_.pop_back();
        rg.unlock();
        try {
            if (IUnknown* sink = std::exchange(reg->sink, nullptr)) sink->Release();
        } catch (...) {
            ReportConfigEvent(ev::kSinkReleaseFailed);
        }
        rg.lock();
    }
}

void CfgMgr2::ItemWritten(const GUID* item, const FILETIME* time) {
    // A write made while the manager is stopping (its own last write-behind) needs no
    // reload, and must not stop the write from reaching the file.
    if (state_.load() != 1) return;
    try {
        CallGuard guard(*this);
        if (*item == CFG_SETTINGS_ITEM_ID)
            ReloadSettingsIfNewer(*time);
        else
            ReloadItem(*item, *time);
    } catch (const FW::Exception&) {
    }
}

HRESULT CfgMgr2::ReloadSettingsIfNewer(const FILETIME& time) {
    std::lock_guard<std::recursive_mutex> g(main_);
    if (FileTimeToTicks(time) <= settingsTime_) return S_OK;
    ReportConfigEvent(ev::kSettingsReloaded);
    return LoadCfgMgrSettings();
}

HRESULT CfgMgr2::ReloadItem(const GUID& item, const FILETIME& time) {
    ULONGLONG changeTime = FileTimeToTicks(time);
    HRESULT result = S_OK;
    {
        std::lock_guard<std::mutex> g(cacheLock_);
        CacheEntry e;
        if (cache_.Lookup(item, e) == 0) {
            if (FileTimeToTicks(time) <= e.timestamp) {
                ReportConfigEvent(ev::kItemNotNewer, {CfgEventArg::Guid(item)});
                return S_OK;
            }
            FILETIME ft{};
            std::optional<std::u16string> text;
            HRESULT hr = store_->ReadItem(&item, &ft, &text);
            if (FAILED(hr)) {
                ReportConfigEvent(ev::kItemReadFailed,
                                  {CfgEventArg::Guid(item), CfgEventArg::Hr(hr)});
                return hr;
            }
            e.text = ShareText(text);
            e.node = ParseSectionXml(e.text.get());
            e.timestamp = FileTimeToTicks(ft);
            e.object.reset();
            cache_.Add(e);
            changeTime = e.timestamp;
        } else {
            result = S_FALSE;
        }
    }
    QueueChangeNotifications(item, changeTime);
    return result;
}

// ---- Settings --------------------------------------------------------------------

HRESULT CfgMgr2::SaveCfgMgrSettings() {
    std::lock_guard<std::recursive_mutex> g(main_);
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
    std::lock_guard<std::recursive_mutex> g(main_);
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

// ---- Section requests ------------------------------------------------------------

HRESULT CfgMgr2::ResolveBinding(std::u16string_view name, const GUID& subset, bool walk,
                                NamespacePtr& ns, CCfgBinding& binding) {
    ns.reset();
    std::u16string current(name);
    std::vector<const CCfgNamespace*> visited;
    for (;;) {
        NamespacePtr rec = nsMgr_->FindNamespace(current);
        if (!rec) throw ErrFindSubsetNS(cfgerr::kNamespaceNotFound);
        // Parent names are resolved like any name, so they can lead back to a namespace
        // already seen; such a chain is refused instead of followed for ever.
        if (std::find(visited.begin(), visited.end(), rec.get()) != visited.end())
            throw ErrFindSubsetNS(cfgerr::kNamespaceCycle);
        visited.push_back(rec.get());
        std::u16string parent;
        {
            std::lock_guard<std::mutex> g(rec->lock);
            for (auto& b : rec->bindings)
                if (b.subset == subset) {
                    binding = b;
                    ns = rec;
                    return S_OK;
                }
            parent = rec->parent;
        }
        if (!walk || parent.empty()) return cfgerr::kNoBinding;
        current = std::move(parent);
    }
}

CfgMgr2::Resolved CfgMgr2::ResolveSubset(std::u16string_view name, const GUID& subset, bool walk) {
    Resolved r;
    if (!subsetMgr_.Find(subset, r.def)) throw ErrFindSubset(cfgerr::kNoSubsetDef);
    HRESULT hr = ResolveBinding(name, subset, walk, r.ns, r.binding);
    if (hr != S_OK) throw ErrFindSubset(hr);
    return r;
}

HRESULT CfgMgr2::GetSubsetData(std::u16string_view name, const GUID& subset, bool walk,
                               SubsetData& out) {
    out.where = ResolveSubset(name, subset, walk);
    const CCfgBinding& b = out.where.binding;
    {
        std::lock_guard<std::mutex> g(cacheLock_);
        CacheEntry e;
        if (cache_.Lookup(b.data, e) == 0) {
            if (!e.object) {
                e.object = CreateSectionObject(out.where.def, false, e.text.get(), e.node);
                cache_.Add(e);
            }
            out.text = e.text;
            out.timestamp = e.timestamp;
            out.entry = std::move(e);
            return S_OK;
        }
        if (!b.persistent) return cfgerr::kNoData;
        FILETIME ft{};
        std::optional<std::u16string> text;
        HRESULT hr = store_->ReadItem(&b.data, &ft, &text);
        if (hr == cfgerr::kNoData) {
            std::u16string nsName;
            {
                std::lock_guard<std::mutex> ng(out.where.ns->lock);
                nsName = out.where.ns->name;
            }
            ReportConfigEvent(ev::kNoItemData,
                              {CfgEventArg::Text(nsName), CfgEventArg::Guid(subset)});
            return cfgerr::kNoData;
        }
        if (FAILED(hr)) {
            ReportConfigEvent(ev::kItemReadFailed,
                              {CfgEventArg::Guid(b.data), CfgEventArg::Hr(hr)});
            throw ErrGetSubsetData(hr);
        }
        e.binding = b;
        e.text = ShareText(text);
        e.node = ParseSectionXml(e.text.get());
        e.timestamp = FileTimeToTicks(ft);
        e.delay = 0;
        e.dirty = false;
        e.object = CreateSectionObject(out.where.def, false, e.text.get(), e.node);
        cache_.Add(e);
        out.text = e.text;
        out.node = e.node;
        out.timestamp = e.timestamp;
        out.entry = std::move(e);
    }
    HRESULT w = store_->WatchItem(&b.data);
    if (SUCCEEDED(w))
        ReportConfigEvent(ev::kItemWatched, {CfgEventArg::Guid(b.data)});
    else
        ReportConfigEvent(ev::kItemWatchFailed, {CfgEventArg::Guid(b.data), CfgEventArg::Hr(w)});
    return S_OK;
}

ComPtr<IUnknown> CfgMgr2::CreateSectionObject(const CCfgSubsetDef& def, bool forWrite,
                                              const std::u16string* text,
                                              const platform::xml::Node& node) {
    auto report = [&](DWORD id, HRESULT hr) {
        ReportConfigEvent(id, {CfgEventArg::Text(def.name), CfgEventArg::Guid(def.id),
                               CfgEventArg::Guid(def.clsid), CfgEventArg::Hr(hr)});
    };
    ComPtr<IUnknown> obj;
    HRESULT hr = rt::CreateInproc(def.clsid, obj.put());
    if (FAILED(hr) || !obj) {
        report(ev::kCreateObjectFailed, FAILED(hr) ? hr : E_POINTER);
        throw ErrRequestObject(cfgerr::kCreateSectionObject);
    }
    ComPtr<ICfgSubset> subset;
    hr = obj.As(&subset);
    // An object that is no section cannot be handed out as one.
    if (FAILED(hr) || !subset) {
        report(ev::kCreateObjectFailed, FAILED(hr) ? hr : E_NOINTERFACE);
        throw ErrRequestObject(cfgerr::kCreateSectionObject);
    }
    hr = subset->SetFlags(forWrite ? 0 : 1, 1);
    if (FAILED(hr)) {
        report(ev::kSetFlagsFailed, hr);
        throw ErrRequestObject(cfgerr::kSetFlags);
    }
    // A section that takes a DOM node is loaded from the parsed element when there is
    // one; the text is the fallback.
    bool loaded = false;
    ComPtr<ICfgSubsetNode> byNode;
    if (node && SUCCEEDED(obj.As(&byNode)) && byNode) {
        IXMLDOMNode carrier{node};
        loaded = SUCCEEDED(byNode->LoadFromNode(&carrier));
    }
    if (!loaded && text) {
        Bstr xml(*text);
        hr = subset->LoadXml(xml.get());
        if (FAILED(hr)) {
            report(ev::kLoadObjectFailed, hr);
            throw ErrRequestObject(cfgerr::kLoadSection);
        }
    }
    return obj;
}

HRESULT CfgMgr2::RequestObject(BSTR ns, REFIID subset, BOOL forWrite, IUnknown** section,
                               FILETIME* timestamp) {
    return CfgBoundary(cfgerr::kRequestObject, [&]() -> HRESULT {
        CheckReadPtr<ErrRequestObject>(ns);
        CheckWritePtr<ErrRequestObject>(section);
        if (timestamp) *timestamp = FILETIME{};
        *section = nullptr;
        std::lock_guard<std::recursive_mutex> g(main_);
        CallGuard guard(*this);
        SubsetData data;
        HRESULT hr = GetSubsetData(BstrView(ns), subset, true, data);
        if (hr != S_OK && hr != cfgerr::kNoData) throw ErrRequestObject(hr);
        ComPtr<IUnknown> out;
        if (forWrite)
            out = CreateSectionObject(data.where.def, true, hr == S_OK ? data.text.get() : nullptr,
                                      data.node);
        else if (hr == S_OK && data.entry.object)
            out = data.entry.object;
        else
            out = CreateSectionObject(data.where.def, false, nullptr);
        if (timestamp && hr == S_OK) *timestamp = TicksToFileTime(data.timestamp);
        *section = out.detach();
        return S_OK;
    });
}

HRESULT CfgMgr2::FillObject(BSTR ns, REFIID subset, BOOL forWrite, IUnknown* section) {
    return CfgBoundary(cfgerr::kFillObject, [&]() -> HRESULT {
        CheckReadPtr<ErrFillObject>(ns);
        CheckReadPtr<ErrFillObject>(section);
        std::lock_guard<std::recursive_mutex> g(main_);
        CallGuard guard(*this);
        SubsetData data;
        HRESULT hr = GetSubsetData(BstrView(ns), subset, true, data);
        if (hr != S_OK) return hr;
        ComPtr<ICfgSubset> target;
        ThrowIfFailed(
            section->QueryInterface(IID_ICfgSubset, reinterpret_cast<void**>(target.put())));
        auto report = [&](DWORD id, HRESULT failure) {
            ReportConfigEvent(
                id, {CfgEventArg::Text(data.where.def.name), CfgEventArg::Guid(data.where.def.id),
                     CfgEventArg::Guid(data.where.def.clsid), CfgEventArg::Hr(failure)});
        };
        hr = target->SetFlags(forWrite ? 0 : 1, 0);
        if (FAILED(hr)) {
            report(ev::kSetFlagsFailed, hr);
            return cfgerr::kSetFlags;
        }
        Bstr xml(data.text ? *data.text : std::u16string());
        hr = target->LoadXml(data.text ? xml.get() : nullptr);
        if (FAILED(hr)) {
            report(ev::kLoadObjectFailed, hr);
            return cfgerr::kLoadSection;
        }
        return S_OK;
    });
}

HRESULT CfgMgr2::CommitObject(BSTR ns, IUnknown* section, FILETIME* timestamp) {
    return CfgBoundary(cfgerr::kCommitObject, [&]() -> HRESULT {
        CheckReadPtr<ErrCommitObject>(ns);
        CheckReadPtr<ErrCommitObject>(section);
        std::lock_guard<std::recursive_mutex> g(main_);
        CallGuard guard(*this);
        ComPtr<ICfgSubset> subset;
        ThrowIfFailed<ErrCommitObject>(
            section->QueryInterface(IID_ICfgSubset, reinterpret_cast<void**>(subset.put())));
        GUID id{};
        ThrowIfFailed<ErrCommitObject>(subset->GetSubsetId(&id));
        Resolved where = ResolveSubset(BstrView(ns), id, true);
        DWORD readOnly = 0;
        ThrowIfFailed<ErrCommitObject>(subset->GetReadOnly(&readOnly));
        if (readOnly) return cfgerr::kReadOnlyCommit;
        Bstr xml;
        ThrowIfFailed<ErrCommitObject>(subset->SaveXml(xml.put()));
        CacheEntry e;
        e.binding = where.binding;
        e.text = std::make_shared<const std::u16string>(xml.str());
        e.node = ParseSectionXml(e.text.get());
        // A text that does not parse back would be refused by the store on every flush
        // and lost at shutdown: it is refused now, while the caller can still hear it.
        if (!e.node) return E_INVALIDARG;
        e.timestamp = clock_->Now();
        e.dirty = where.binding.persistent;
        e.delay = kFlushDelay;
        ULONGLONG stamp = 0;
        HRESULT added;
        {
            std::lock_guard<std::mutex> cg(cacheLock_);
            added = cache_.Add(e, &stamp);
        }
        if (timestamp) *timestamp = TicksToFileTime(stamp);
        if (added == CObjectCache::kSameText) return cfgerr::kUnchanged;
        SetCommitEvent();
        QueueChangeNotifications(where.binding.data, stamp);
        return S_OK;
    });
}

HRESULT CfgMgr2::CopyObject(REFIID subset, BSTR toNs, BSTR fromNs) {
    return CfgBoundary(cfgerr::kCopyObject, [&]() -> HRESULT {
        CheckReadPtr<ErrCopyObject>(toNs);
        CheckReadPtr<ErrCopyObject>(fromNs);
        // Equal names copy nothing, in any state. Names are compared exactly, as every
        // other lookup compares them: "A" and "a" are two namespaces.
        if (BstrView(toNs) == BstrView(fromNs)) return S_FALSE;
        std::lock_guard<std::recursive_mutex> g(main_);
        CallGuard guard(*this);
        SubsetData source;
        HRESULT hr = GetSubsetData(BstrView(fromNs), subset, true, source);
        if (hr != S_OK) return hr;
        if (!nsMgr_->FindNamespace(BstrView(fromNs))) return cfgerr::kNamespaceNotFound;
        Resolved target = ResolveSubset(BstrView(toNs), subset, true);
        CacheEntry e;
        e.binding = target.binding;
        e.text = source.text;
        e.timestamp = clock_->Now();
        e.dirty = true;
        e.delay = kFlushDelay;
        std::lock_guard<std::mutex> cg(cacheLock_);
        cache_.Add(e);
        // Only a target that inherits the very binding of the source copies nothing; any
        // other target has been given the source's data, equal to what it held or not.
        return target.binding.data == source.where.binding.data ? S_FALSE : S_OK;
    });
}

// ---- Namespaces and subset definitions --------------------------------------------

HRESULT CfgMgr2::CreateNamespace(BSTR name, BSTR baseNs, ICfgNamespace** ns) {
    return CfgBoundary(cfgerr::kCreateNamespace, [&]() -> HRESULT {
        CheckReadPtr(name);
        CheckReadPtr(baseNs);
        CheckWritePtr(ns);
        *ns = nullptr;
        std::lock_guard<std::recursive_mutex> g(main_);
        CallGuard guard(*this);
        HRESULT hr = nsMgr_->CreateNamespace(BstrView(name), BstrView(baseNs), ns);
        MarkSettingsDirty(hr);
        return hr;
    });
}

HRESULT CfgMgr2::DeleteNamespace(BSTR name) {
    return CfgBoundary(cfgerr::kDeleteNamespace, [&]() -> HRESULT {
        CheckReadPtr(name);
        std::lock_guard<std::recursive_mutex> g(main_);
        CallGuard guard(*this);
        HRESULT hr = nsMgr_->DeleteNamespace(BstrView(name));
        MarkSettingsDirty(hr);
        return hr;
    });
}

HRESULT CfgMgr2::OpenNamespace(BSTR name, ICfgNamespace** ns) {
    return CfgBoundary(cfgerr::kOpenNamespace, [&]() -> HRESULT {
        CheckReadPtr(name);
        CheckWritePtr(ns);
        *ns = nullptr;
        std::lock_guard<std::recursive_mutex> g(main_);
        CallGuard guard(*this);
        return nsMgr_->OpenNamespace(BstrView(name), ns);
    });
}

HRESULT CfgMgr2::CreateAlias(BSTR ns, BSTR alias, DWORD local) {
    return CfgBoundary(cfgerr::kCreateAlias, [&]() -> HRESULT {
        CheckReadPtr(ns);
        CheckReadPtr(alias);
        std::lock_guard<std::recursive_mutex> g(main_);
        CallGuard guard(*this);
        HRESULT hr = nsMgr_->CreateAlias(BstrView(ns), BstrView(alias), local);
        MarkSettingsDirty(hr);
        return hr;
    });
}

HRESULT CfgMgr2::GetSubsetDefs(SubsetDefT** defs, DWORD* count) {
    return CfgBoundary(cfgerr::kGetSubsetDefs, [&]() -> HRESULT {
        std::lock_guard<std::recursive_mutex> g(main_);
        CallGuard guard(*this);
        return CfgBoundary(cfgerr::kGetSubsetDefsInner, [&]() -> HRESULT {
            CheckWritePtr<CfgMgrError>(defs);
            CheckWritePtr<CfgMgrError>(count);
            *defs = nullptr;
            *count = 0;
            auto list = subsetMgr_.Snapshot();
            if (list.empty()) return S_FALSE;
            auto* arr = static_cast<SubsetDefT*>(CoTaskMemAlloc(sizeof(SubsetDefT) * list.size()));
            if (!arr) return E_OUTOFMEMORY;
            size_t filled = 0;
            try {
                for (; filled < list.size(); ++filled) {
                    arr[filled].bsName = AllocBstrChecked(list[filled].name);
                    arr[filled].id = list[filled].id;
                    arr[filled].clsid = list[filled].clsid;
                }
            } catch (...) {
                for (size_t i = 0; i < filled; ++i) SysFreeString(arr[i].bsName);
                CoTaskMemFree(arr);
                throw;
            }
            *defs = arr;
            *count = static_cast<DWORD>(list.size());
            return S_OK;
        });
    });
}

HRESULT CfgMgr2::SetSubsetDef(SubsetDefT* def) {
    return CfgBoundary(cfgerr::kSetSubsetDef, [&]() -> HRESULT {
        CheckReadPtr<CfgMgrError>(def);
        CheckReadPtr<CfgMgrError>(def->bsName);
        if (!xml::StorableName(BstrView(def->bsName))) return E_INVALIDARG;
        std::lock_guard<std::recursive_mutex> g(main_);
        CallGuard guard(*this);
        subsetMgr_.Set({std::u16string(BstrView(def->bsName)), def->id, def->clsid});
        MarkSettingsDirty(S_OK);
        return S_OK;
    });
}

HRESULT CfgMgr2::RemoveSubset(REFGUID subset) {
    return CfgBoundary(cfgerr::kRemoveSubset, [&]() -> HRESULT {
        std::lock_guard<std::recursive_mutex> g(main_);
        CallGuard guard(*this);
        try {
            nsMgr_->RemoveSubsetBindings(subset);
        } catch (const FW::Exception& e) {
            throw ErrRemoveSubset(e.GetHResult());
        }
        subsetMgr_.Remove(subset);
        MarkSettingsDirty(S_OK);
        return S_OK;
    });
}

}  // namespace Config
