// The configuration manager's change registrations, section requests, namespaces and
// subset definitions (the rest of the object is in cfgmgr2.cc).
#include <algorithm>

#include "config/xmldomnode.h"
#include "configuration/config2/cfgevents.h"
#include "configuration/config2/cfgmgr2.h"
#include "configuration/config2/cfgmgr2_shared.h"
#include "configuration/config2/cfgrt.h"
#include "configuration/config2/cfgxml.h"
#include "platform/text.h"

namespace Config {

// ---- Change registrations --------------------------------------------------------

HRESULT CfgMgr2::RegNotification(BSTR ns, REFIID subset, IUnknown* sink, DWORD* cookie) {
    // Set when the store refuses to watch the item. It lets that E_FAIL reach the caller as it is,
    // where other failures except out of memory go through MapFailure at the end.
    bool watchFailed = false;
    HRESULT hr = FW::GuardedCall(cfgerr::kRegNotification, [&]() -> HRESULT {
        CheckReadPtr<ErrRegNotification>(ns);
        CheckReadPtr<ErrRegNotification>(sink);
        CheckWritePtr<ErrRegNotification>(cookie);
        std::lock_guard<platform::CriticalSection> g(m_main);
        CallGuard guard(*this);
        NamespacePtr where;
        CCfgBinding binding;
        // The walk goes up the parents, so a namespace without a binding of its own registers for
        // the data it inherits. A subset bound nowhere on the way ends here with the code from
        // ResolveBinding and no registration.
        HRESULT r = ResolveBinding(BstrView(ns), subset, true, where, binding);
        if (r != S_OK) return r;
        std::lock_guard<platform::CriticalSection> rg(m_regLock);
        // The same sink on the same data gets its existing cookie back, even when it asks through
        // another namespace that leads to that data. Nothing is counted, so a single
        // UnregNotification ends the registration for both callers, and the sink keeps being told
        // the namespace name of the first call.
        for (auto& reg : m_registrations)
            if (reg->binding.data == binding.data && reg->sink && IsSameObject(reg->sink, sink)) {
                *cookie = reg->cookie;
                return S_OK;
            }
        auto reg = std::make_shared<Registration>();
        // Data that is not persistent has no item in the store to watch; its changes come from
        // commits in this manager. The watch is set before the registration is listed, so a
        // failure leaves nothing to undo.
        if (binding.persistent) {
            HRESULT w = m_store->WatchItem(&binding.data);
            if (FAILED(w)) {
                ReportConfigEvent(ev::kItemWatchFailed,
                                  {CfgEventArg::Guid(binding.data), CfgEventArg::Hr(w)});
                watchFailed = true;
                return E_FAIL;
            }
        }
        ReportConfigEvent(ev::kItemWatched, {CfgEventArg::Guid(binding.data)});
        // This is the name the caller used, not the namespace where the binding was found, and
        // DeliverChange hands it to the sink.
        reg->ns = std::u16string(BstrView(ns));
        reg->binding = binding;
        // The registration owns this reference until UnregNotification or ReleaseAllRegistrations
        // gives it back.
        sink->AddRef();
        reg->sink = sink;
        // The counter is raised before use, so the first cookie is 1.
        reg->cookie = ++m_cookieCounter;
        m_registrations.push_back(reg);
        *cookie = reg->cookie;
        return S_OK;
    });
    if (watchFailed || hr == E_OUTOFMEMORY) return hr;
    return MapFailure(hr, cfgerr::kRegNotification);
}

// Takes neither the main lock nor a CallGuard, so a registration can be removed whatever state the
// manager is in. An unknown or already removed cookie gives S_FALSE.
HRESULT CfgMgr2::UnregNotification(DWORD cookie) {
    return CfgBoundary(cfgerr::kUnregNotification, [&]() -> HRESULT {
        std::shared_ptr<Registration> reg;
        {
            std::lock_guard<platform::CriticalSection> rg(m_regLock);
            auto it = std::find_if(m_registrations.begin(), m_registrations.end(),
                                   [&](const auto& r) { return r->cookie == cookie; });
            if (it == m_registrations.end()) return S_FALSE;
            reg = *it;
            // Erasing under the registration lock means that, of two threads with the same cookie,
            // just one gets the record and releases the sink.
            m_registrations.erase(it);
        }
        // Release can run the sink's own destructor, so it is called after the registration lock
        // has been given up.
        if (IUnknown* sink = std::exchange(reg->sink, nullptr)) sink->Release();
        // A delivery to this registration in progress on "CfgCh" has ended once the
        // delivery lock can be taken; later ones do not find the cookie.
        std::lock_guard<platform::CriticalSection> dg(m_deliveryLock);
        return S_OK;
    });
}

// Turns a change of one data item into a queue entry for each registration on it, and wakes
// "CfgCh". The queue holds cookies instead of sink pointers, so a registration removed before its
// turn is simply not found by DeliverChange. Once the thread has been told to stop, changes are
// dropped.
void CfgMgr2::QueueChangeNotifications(const GUID& data, ULONGLONG time) {
    std::lock_guard<platform::CriticalSection> rg(m_regLock);
    std::lock_guard<std::mutex> g(m_chMutex);
    if (m_chStop) return;
    // The match is on the data id, not on the namespace. If a child namespace inherits its
    // parent's binding, a commit through either one notifies the registrations made through both.
    for (auto& reg : m_registrations)
        if (reg->binding.data == data) m_chQueue.push_back({reg->cookie, TicksToFileTime(time)});
    m_chCv.notify_all();
}

// Calls one sink for one queued change and returns the sink's own result, S_FALSE when the
// registration is gone, or E_FAIL when the call throws. The delivery lock is held for the whole
// call, which is what UnregNotification waits on.
HRESULT CfgMgr2::DeliverChange(DWORD cookie, const FILETIME& time) {
    std::lock_guard<platform::CriticalSection> dg(m_deliveryLock);
    ComPtr<IUnknown> sink;
    GUID subset;
    std::u16string ns;
    {
        // What the call needs is copied out here so that the sink runs without the registration
        // lock; otherwise a slow sink would block new registrations and the queueing of changes.
        std::lock_guard<platform::CriticalSection> rg(m_regLock);
        auto it = std::find_if(m_registrations.begin(), m_registrations.end(),
                               [&](const auto& r) { return r->cookie == cookie; });
        if (it == m_registrations.end() || !(*it)->sink) return S_FALSE;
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

// Takes the registrations off one at a time from the back and gives up the lock around each
// Release. The list can change while the lock is free, so the loop tests it afresh each time
// instead of keeping an iterator.
void CfgMgr2::ReleaseAllRegistrations() {
    std::unique_lock<platform::CriticalSection> rg(m_regLock);
    while (!m_registrations.empty()) {
        auto reg = m_registrations.back();
        m_registrations.pop_back();
        rg.unlock();
        // An exception from a sink's Release is reported and swallowed, so that the lock is taken
        // again and the remaining sinks are still released.
        try {
            if (IUnknown* sink = std::exchange(reg->sink, nullptr)) sink->Release();
        } catch (...) {
            ReportConfigEvent(ev::kSinkReleaseFailed);
        }
        rg.lock();
    }
}

// Called by the file store when an item has been written. The settings item leads to a reload of
// the settings, any other item to a refresh of its cache entry and to change notifications.
void CfgMgr2::ItemWritten(const GUID* item, const FILETIME* time) {
    // A write made while the manager is stopping (its own last write-behind) needs no
    // reload, and must not stop the write from reaching the file.
    if (m_state.load() != 1) return;
    // The state can change between the test above and the guard, whose constructor throws when
    // CheckState does. There is no caller to return a failure to, so an FW::Exception ends here
    // and the manager keeps what it has.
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
    std::lock_guard<platform::CriticalSection> g(m_main);
    // An equal time counts as already loaded. The comparison needs the main lock, which guards
    // m_settingsTime.
    if (FileTimeToTicks(time) <= m_settingsTime) return S_OK;
    ReportConfigEvent(ev::kSettingsReloaded);
    return LoadCfgMgrSettings();
}

// Brings a cached item up to date after a write to the file. An item that is not cached needs no
// refresh, as the next request reads it from the store, but its registrations are still notified,
// with the time passed in, and the result is S_FALSE.
HRESULT CfgMgr2::ReloadItem(const GUID& item, const FILETIME& time) {
    ULONGLONG changeTime = FileTimeToTicks(time);
    HRESULT result = S_OK;
    {
        // The lock stays held from the lookup through the read to the Add, so a commit cannot put
        // newer text into the cache in between and then be overwritten by what was read.
        std::lock_guard<std::mutex> g(m_cacheLock);
        CacheEntry e;
        if (m_cache.Lookup(item, e) == 0) {
            // With a cached timestamp of 100, a write stamped 100 or 99 is dropped without a
            // notification; one stamped 101 goes on to the read.
            if (FileTimeToTicks(time) <= e.timestamp) {
                ReportConfigEvent(ev::kItemNotNewer, {CfgEventArg::Guid(item)});
                return S_OK;
            }
            FILETIME ft{};
            std::optional<std::u16string> text;
            HRESULT hr = m_store->ReadItem(&item, &ft, &text);
            // On a failed read the old entry stays in the cache and nobody is notified.
            if (FAILED(hr)) {
                ReportConfigEvent(ev::kItemReadFailed,
                                  {CfgEventArg::Guid(item), CfgEventArg::Hr(hr)});
                return hr;
            }
            // The entry found by the lookup is reused, so its binding carries over while text,
            // node and timestamp are replaced together.
            e.text = ShareText(text);
            e.node = ParseSectionXml(e.text.get());
            e.timestamp = FileTimeToTicks(ft);
            // The shared section object was built from the old text. Dropping it makes
            // GetSubsetData build a new one on the next request; readers that hold the old object
            // keep it unchanged by this reload.
            e.object.reset();
            m_cache.Add(e);
            // The item may have been written again since the notification, so the sinks get the
            // time of the text actually read.
            changeTime = e.timestamp;
        } else {
            result = S_FALSE;
        }
    }
    QueueChangeNotifications(item, changeTime);
    return result;
}

// ---- Section requests ------------------------------------------------------------

HRESULT CfgMgr2::ResolveBinding(std::u16string_view name, const GUID& subset, bool walk,
                                NamespacePtr& ns, CCfgBinding& binding) {
    // Looks for the subset in the named namespace and, with walk, in its parents, and takes the
    // first match, so a namespace's own binding hides an inherited one. Reaching the top without a
    // match returns kNoBinding; a name that does not exist, the first or a parent's, throws. On
    // both ways out ns is null.
    ns.reset();
    std::u16string current(name);
    // With parents A to B and B back to A, the list holds A and B when the third lookup finds A
    // again, and the walk throws. The pointers serve for comparison alone and are not followed.
    std::vector<const CCfgNamespace*> visited;
    for (;;) {
        NamespacePtr rec = m_nsMgr->FindNamespace(current);
        if (!rec) throw ErrFindSubsetNS(cfgerr::kNamespaceNotFound);
        // Parent names are resolved like any name, so they can lead back to a namespace
        // already seen; such a chain is refused instead of followed for ever.
        if (std::find(visited.begin(), visited.end(), rec.get()) != visited.end())
            throw ErrFindSubsetNS(cfgerr::kNamespaceCycle);
        visited.push_back(rec.get());
        std::u16string parent;
        {
            // The record's lock covers the bindings and the parent name, and ends before the next
            // FindNamespace, because the namespace manager comes before a record in the lock
            // order.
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

// Looks up the definition before the binding, so a subset without a definition fails with
// kNoSubsetDef even if a namespace still binds it. Every result other than S_OK is thrown, so a
// returned Resolved has all three parts filled in.
CfgMgr2::Resolved CfgMgr2::ResolveSubset(std::u16string_view name, const GUID& subset, bool walk) {
    Resolved r;
    if (!m_subsetMgr.Find(subset, r.def)) throw ErrFindSubset(cfgerr::kNoSubsetDef);
    HRESULT hr = ResolveBinding(name, subset, walk, r.ns, r.binding);
    if (hr != S_OK) throw ErrFindSubset(hr);
    return r;
}

// Finds the data of a subset in the cache, or else reads it from the store and caches it. It
// returns S_OK or kNoData and throws on other failures. The callers hold the main lock.
HRESULT CfgMgr2::GetSubsetData(std::u16string_view name, const GUID& subset, bool walk,
                               SubsetData& out) {
    // Filled in before the data is looked for, so that on kNoData the caller still has the
    // definition, from which RequestObject makes an empty section.
    out.where = ResolveSubset(name, subset, walk);
    const CCfgBinding& b = out.where.binding;
    {
        std::lock_guard<std::mutex> g(m_cacheLock);
        CacheEntry e;
        if (m_cache.Lookup(b.data, e) == 0) {
            // An entry added by a commit or a copy, or refreshed by ReloadItem, has no object yet.
            // It is built on the first request, read-only, as this object is handed to several
            // readers.
            if (!e.object) {
                e.object = CreateSectionObject(out.where.def, false, e.text.get(), e.node);
                m_cache.Add(e);
            }
            // The node is left unset on a cache hit, so a writable section made from a cached
            // entry is loaded from the text.
            out.text = e.text;
            out.timestamp = e.timestamp;
            out.entry = std::move(e);
            return S_OK;
        }
        // Data that is not persistent exists in the cache alone; when it is not there, the store
        // has nothing to add.
        if (!b.persistent) return cfgerr::kNoData;
        FILETIME ft{};
        std::optional<std::u16string> text;
        HRESULT hr = m_store->ReadItem(&b.data, &ft, &text);
        // Missing data is a normal result and is not cached, so the next request asks the store
        // again.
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
        // The entry equals what the file holds, so it starts clean and without a delay; marked
        // dirty, it would be written back for nothing.
        e.binding = b;
        e.text = ShareText(text);
        e.node = ParseSectionXml(e.text.get());
        e.timestamp = FileTimeToTicks(ft);
        e.delay = 0;
        e.dirty = false;
        // Built before the Add: if the section cannot be created or loaded, the exception leaves
        // the cache without this entry and the next request starts again from the store.
        e.object = CreateSectionObject(out.where.def, false, e.text.get(), e.node);
        m_cache.Add(e);
        out.text = e.text;
        out.node = e.node;
        out.timestamp = e.timestamp;
        out.entry = std::move(e);
    }
    // The watch lets ItemWritten refresh the new entry when the file changes. A failure is
    // reported but does not fail the request, since the data itself was read; RegNotification,
    // which depends on the watch, does fail.
    HRESULT w = m_store->WatchItem(&b.data);
    if (SUCCEEDED(w))
        ReportConfigEvent(ev::kItemWatched, {CfgEventArg::Guid(b.data)});
    else
        ReportConfigEvent(ev::kItemWatchFailed, {CfgEventArg::Guid(b.data), CfgEventArg::Hr(w)});
    return S_OK;
}

// Creates the section object of a definition, sets its flags and loads it. With neither node nor
// text it returns an empty section. Each failure is reported with its underlying HRESULT and
// thrown as a configuration code for the step that failed.
ComPtr<IUnknown> CfgMgr2::CreateSectionObject(const CCfgSubsetDef& def, bool forWrite,
                                              const std::u16string* text,
                                              const platform::xml::Node& node) {
    auto report = [&](DWORD id, HRESULT hr) {
        ReportConfigEvent(id, {CfgEventArg::Text(def.name), CfgEventArg::Guid(def.id),
                               CfgEventArg::Guid(def.clsid), CfgEventArg::Hr(hr)});
    };
    ComPtr<IUnknown> obj;
    HRESULT hr = rt::CreateInproc(def.clsid, obj.put());
    // A creation that succeeds but yields no object is a failure too, reported as E_POINTER
    // because there is no failing HRESULT to show.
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
    // The first argument is 0 for a section to be written and 1 for one to be read; CommitObject
    // later asks the section for its read-only state and refuses it if set.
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
        // The carrier lives on the stack and is valid during this call alone, so a section must
        // take what it needs from it before returning.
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

// Readers get the object shared through the cache, writers a new one of their own. Missing data is
// no error here: the caller gets an empty section, S_OK and a zero timestamp, which is how it can
// tell that nothing was stored.
HRESULT CfgMgr2::RequestObject(BSTR ns, REFIID subset, BOOL forWrite, IUnknown** section,
                               FILETIME* timestamp) {
    return CfgBoundary(cfgerr::kRequestObject, [&]() -> HRESULT {
        CheckReadPtr<ErrRequestObject>(ns);
        CheckWritePtr<ErrRequestObject>(section);
        // Both outputs are cleared before anything can fail, so a caller that ignores an error
        // finds a null section. The timestamp is optional.
        if (timestamp) *timestamp = FILETIME{};
        *section = nullptr;
        std::lock_guard<platform::CriticalSection> g(m_main);
        CallGuard guard(*this);
        SubsetData data;
        HRESULT hr = GetSubsetData(BstrView(ns), subset, true, data);
        if (hr != S_OK && hr != cfgerr::kNoData) throw ErrRequestObject(hr);
        ComPtr<IUnknown> out;
        // A writer's changes must not show up in the object other callers are reading, so its
        // section is separate and reaches the cache through CommitObject.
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

// Loads the data into a section the caller already has. Unlike RequestObject, it returns kNoData
// to the caller, and the section is then left untouched.
HRESULT CfgMgr2::FillObject(BSTR ns, REFIID subset, BOOL forWrite, IUnknown* section) {
    return CfgBoundary(cfgerr::kFillObject, [&]() -> HRESULT {
        CheckReadPtr<ErrFillObject>(ns);
        CheckReadPtr<ErrFillObject>(section);
        std::lock_guard<platform::CriticalSection> g(m_main);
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
        // A null text is passed on as a null pointer, which keeps "no text" distinct from an empty
        // one.
        Bstr xml(data.text ? *data.text : std::u16string());
        hr = target->LoadXml(data.text ? xml.get() : nullptr);
        if (FAILED(hr)) {
            report(ev::kLoadObjectFailed, hr);
            return cfgerr::kLoadSection;
        }
        return S_OK;
    });
}

// Takes the section's text into the cache, and leaves the file to the "Cache" thread. The section
// itself names its subset; the namespace given decides which data item that means.
HRESULT CfgMgr2::CommitObject(BSTR ns, IUnknown* section, FILETIME* timestamp) {
    return CfgBoundary(cfgerr::kCommitObject, [&]() -> HRESULT {
        CheckReadPtr<ErrCommitObject>(ns);
        CheckReadPtr<ErrCommitObject>(section);
        std::lock_guard<platform::CriticalSection> g(m_main);
        CallGuard guard(*this);
        ComPtr<ICfgSubset> subset;
        ThrowIfFailed<ErrCommitObject>(
            section->QueryInterface(IID_ICfgSubset, reinterpret_cast<void**>(subset.put())));
        GUID id{};
        ThrowIfFailed<ErrCommitObject>(subset->GetSubsetId(&id));
        // The walk means that a commit through a namespace that merely inherits the binding
        // changes the shared item. If a child has no binding and its parent binds item X,
        // committing in the child rewrites X for the parent as well.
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
        e.timestamp = m_clock->Now();
        // Data that is not persistent is kept in the cache but has nothing to be written to the
        // file.
        e.dirty = where.binding.persistent;
        e.delay = kFlushDelay;
        ULONGLONG stamp = 0;
        HRESULT added;
        {
            std::lock_guard<std::mutex> cg(m_cacheLock);
            // The stamp reported by Add, not e.timestamp, goes to both the caller and the sinks,
            // so that they agree.
            added = m_cache.Add(e, &stamp);
        }
        if (timestamp) *timestamp = TicksToFileTime(stamp);
        // Committing the text that is already there wakes no thread and notifies no sink. The
        // caller's timestamp has been set by then.
        if (added == CObjectCache::kSameText) return cfgerr::kUnchanged;
        SetCommitEvent();
        QueueChangeNotifications(where.binding.data, stamp);
        return S_OK;
    });
}

// Copies the source's text to the data item the target namespace resolves to. A source without
// data returns its kNoData and changes nothing.
HRESULT CfgMgr2::CopyObject(REFIID subset, BSTR toNs, BSTR fromNs) {
    return CfgBoundary(cfgerr::kCopyObject, [&]() -> HRESULT {
        CheckReadPtr<ErrCopyObject>(toNs);
        CheckReadPtr<ErrCopyObject>(fromNs);
        // Equal names copy nothing, in any state. Names are compared exactly, as every
        // other lookup compares them: "A" and "a" are two namespaces.
        if (BstrView(toNs) == BstrView(fromNs)) return S_FALSE;
        std::lock_guard<platform::CriticalSection> g(m_main);
        CallGuard guard(*this);
        SubsetData source;
        HRESULT hr = GetSubsetData(BstrView(fromNs), subset, true, source);
        if (hr != S_OK) return hr;
        if (!m_nsMgr->FindNamespace(BstrView(fromNs))) return cfgerr::kNamespaceNotFound;
        // The target is resolved through its parents too, so a target without its own binding has
        // the data it inherits overwritten, for all namespaces that share it.
        Resolved target = ResolveSubset(BstrView(toNs), subset, true);
        CacheEntry e;
        e.binding = target.binding;
        // The text is immutable and reference-counted, so both entries can share one string.
        e.text = source.text;
        e.timestamp = m_clock->Now();
        e.dirty = true;
        e.delay = kFlushDelay;
        std::lock_guard<std::mutex> cg(m_cacheLock);
        m_cache.Add(e);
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
        std::lock_guard<platform::CriticalSection> g(m_main);
        CallGuard guard(*this);
        HRESULT hr = m_nsMgr->CreateNamespace(BstrView(name), BstrView(baseNs), ns);
        // The call's result is passed along, and the main lock is still held, so the change and
        // its mark are one step to other callers of the manager.
        MarkSettingsDirty(hr);
        return hr;
    });
}

HRESULT CfgMgr2::DeleteNamespace(BSTR name) {
    return CfgBoundary(cfgerr::kDeleteNamespace, [&]() -> HRESULT {
        CheckReadPtr(name);
        std::lock_guard<platform::CriticalSection> g(m_main);
        CallGuard guard(*this);
        HRESULT hr = m_nsMgr->DeleteNamespace(BstrView(name));
        MarkSettingsDirty(hr);
        return hr;
    });
}

// Opening changes nothing, so unlike the calls that create or delete, this one does not mark the
// settings dirty.
HRESULT CfgMgr2::OpenNamespace(BSTR name, ICfgNamespace** ns) {
    return CfgBoundary(cfgerr::kOpenNamespace, [&]() -> HRESULT {
        CheckReadPtr(name);
        CheckWritePtr(ns);
        *ns = nullptr;
        std::lock_guard<platform::CriticalSection> g(m_main);
        CallGuard guard(*this);
        return m_nsMgr->OpenNamespace(BstrView(name), ns);
    });
}

HRESULT CfgMgr2::CreateAlias(BSTR ns, BSTR alias, DWORD local) {
    return CfgBoundary(cfgerr::kCreateAlias, [&]() -> HRESULT {
        CheckReadPtr(ns);
        CheckReadPtr(alias);
        std::lock_guard<platform::CriticalSection> g(m_main);
        CallGuard guard(*this);
        HRESULT hr = m_nsMgr->CreateAlias(BstrView(ns), BstrView(alias), local);
        MarkSettingsDirty(hr);
        return hr;
    });
}

// Returns a copy that the caller owns: each bsName is to be freed with SysFreeString, then the
// array with CoTaskMemFree. With no definitions the result is S_FALSE, a null array and a count of
// 0.
HRESULT CfgMgr2::GetSubsetDefs(SubsetDefT** defs, DWORD* count) {
    return CfgBoundary(cfgerr::kGetSubsetDefs, [&]() -> HRESULT {
        std::lock_guard<platform::CriticalSection> g(m_main);
        CallGuard guard(*this);
        // Failures in here pass through a boundary with a code of their own first; one from the
        // guard above goes through the outer boundary alone.
        return CfgBoundary(cfgerr::kGetSubsetDefsInner, [&]() -> HRESULT {
            CheckWritePtr<CfgMgrError>(defs);
            CheckWritePtr<CfgMgrError>(count);
            *defs = nullptr;
            *count = 0;
            auto list = m_subsetMgr.Snapshot();
            if (list.empty()) return S_FALSE;
            auto* arr = static_cast<SubsetDefT*>(CoTaskMemAlloc(sizeof(SubsetDefT) * list.size()));
            if (!arr) return E_OUTOFMEMORY;
            size_t filled = 0;
            // CoTaskMemAlloc does not initialise the array, so cleanup must stop at the entries
            // that are complete. If the name at index 2 cannot be allocated, filled is 2, names 0
            // and 1 are freed, and the unset pointer at 2 is not touched.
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
        // The name is tested before the lock and before any change, so a refused one leaves both
        // the definitions and the settings as they were.
        if (!xml::StorableName(BstrView(def->bsName))) return E_INVALIDARG;
        std::lock_guard<platform::CriticalSection> g(m_main);
        CallGuard guard(*this);
        m_subsetMgr.Set({std::u16string(BstrView(def->bsName)), def->id, def->clsid});
        MarkSettingsDirty(S_OK);
        return S_OK;
    });
}

// Removes the bindings first and the definition after them. If removing the bindings throws, the
// definition is kept, so that bindings still in place do not lose the definition ResolveSubset
// needs.
HRESULT CfgMgr2::RemoveSubset(REFGUID subset) {
    return CfgBoundary(cfgerr::kRemoveSubset, [&]() -> HRESULT {
        std::lock_guard<platform::CriticalSection> g(m_main);
        CallGuard guard(*this);
        try {
            m_nsMgr->RemoveSubsetBindings(subset);
        } catch (const FW::Exception& e) {
            // Changes the exception type to the one for this call and keeps the HRESULT.
            throw ErrRemoveSubset(e.GetHResult());
        }
        m_subsetMgr.Remove(subset);
        MarkSettingsDirty(S_OK);
        return S_OK;
    });
}

}  // namespace Config
