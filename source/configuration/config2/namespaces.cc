// Namespaces, aliases and subset definitions (see namespaces.h).
#include "configuration/config2/namespaces.h"

#include <algorithm>
#include <cstring>

#include "configuration/config2/cfgevents.h"
#include "platform/text.h"

namespace Config {

// Holds the namespaces, aliases and subset definitions in memory, hands out COM objects on single
// namespaces, and writes the model as settings XML or merges loaded settings into it. Records are
// shared pointers, so an open object edits the very record the manager lists. The open count stops
// DeleteNamespace, and the removed flag makes calls on an object fail once a merge has dropped its
// record. Object setters signal the change callback before they take the record lock. Subset
// definitions live apart, under a lock of their own.
bool GuidBytesLess(const GUID& a, const GUID& b) {
    // Compares memory order, not numeric order: on a little-endian machine a first field of
    // 0x00000100 (bytes 00 01 00 00) sorts before 0x00000001 (bytes 01 00 00 00).
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
}

namespace {

// The COM object of one open namespace.
class CCfgNamespaceObj final : public ICfgNamespace {
public:
    // The reference count starts at zero, so the creator must call AddRef before anything that may
    // call Release. The object takes a reference on the owner and counts itself in the record; the
    // destructor undoes both.
    CCfgNamespaceObj(NamespacePtr rec, IUnknown* owner, std::function<void()> changed)
        : m_rec(std::move(rec)), m_owner(owner), m_changed(std::move(changed)) {
        m_owner->AddRef();
        m_rec->openCount.fetch_add(1);
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_INVALIDARG;
        if (riid == IID_IUnknown || riid == IID_ICfgNamespace) {
            *ppv = static_cast<ICfgNamespace*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(m_refs.fetch_add(1) + 1); }
    ULONG Release() override {
        // fetch_sub returns the count before the subtraction, so the last holder sees 1 and gets
        // 0. The result is kept in a local because no member may be read after the delete.
        const long left = m_refs.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    HRESULT GetName(BSTR* name) override {
        return CfgBoundary(cfgerr::kGetName, [&] {
            CheckWritePtr(name);
            std::lock_guard<std::mutex> g(m_rec->lock);
            CheckRemoved();
            *name = AllocBstrChecked(m_rec->name);
            return S_OK;
        });
    }
    HRESULT GetParent(BSTR* parent) override {
        return CfgBoundary(cfgerr::kGetParent, [&] {
            CheckWritePtr(parent);
            std::lock_guard<std::mutex> g(m_rec->lock);
            CheckRemoved();
            *parent = AllocBstrChecked(m_rec->parent);
            return S_OK;
        });
    }
    HRESULT SetParent(BSTR parent) override {
        return CfgBoundary(cfgerr::kSetParent, [&] {
            CheckReadPtr(parent);
            // Only the characters are checked here. Whether a namespace of that name exists is
            // not, so a parent may name one that is not in the list.
            if (!xml::StorableName(BstrView(parent))) return E_INVALIDARG;
            Changed();
            std::lock_guard<std::mutex> g(m_rec->lock);
            CheckRemoved();
            m_rec->parent = std::u16string(BstrView(parent));
            return S_OK;
        });
    }
    HRESULT GetBindings(GUID** subsets, DWORD* count) override {
        // Both outputs are cleared ahead of the pointer checks, so a failure further on leaves a
        // null array and a count of 0 in whichever pointer was given.
        if (subsets) *subsets = nullptr;
        if (count) *count = 0;
        return CfgBoundary(cfgerr::kGetBindings, [&] {
            CheckWritePtr(subsets);
            CheckWritePtr(count);
            std::lock_guard<std::mutex> g(m_rec->lock);
            CheckRemoved();
            // A namespace without bindings is a success with a null array and a count of 0.
            // Otherwise the caller owns the array and frees it with CoTaskMemFree.
            if (m_rec->bindings.empty()) return S_OK;
            auto* arr = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * m_rec->bindings.size()));
            if (!arr) throw FW::Exception(E_OUTOFMEMORY);
            for (size_t i = 0; i < m_rec->bindings.size(); ++i) arr[i] = m_rec->bindings[i].subset;
            *subsets = arr;
            *count = static_cast<DWORD>(m_rec->bindings.size());
            return S_OK;
        });
    }
    HRESULT BindSubset(const GUID* subset, DWORD persistent) override {
        return CfgBoundary(cfgerr::kBindSubset, [&] {
            CheckReadPtr(subset);
            Changed();
            std::lock_guard<std::mutex> g(m_rec->lock);
            CheckRemoved();
            // Binding a subset twice succeeds and keeps the first binding whole: its data
            // identifier stays, and a different persistent argument is ignored.
            for (auto& b : m_rec->bindings)
                if (b.subset == *subset) return S_OK;
            CCfgBinding b;
            b.subset = *subset;
            // Each new binding gets a fresh data identifier, so unbinding a subset and binding it
            // again does not lead back to the earlier data item.
            ThrowIfFailed(CoCreateGuid(&b.data));
            b.persistent = persistent != 0;
            m_rec->bindings.push_back(b);
            return S_OK;
        });
    }
    HRESULT UnbindSubset(const GUID* subset) override {
        return CfgBoundary(cfgerr::kUnbindSubset, [&] {
            CheckReadPtr(subset);
            Changed();
            std::lock_guard<std::mutex> g(m_rec->lock);
            CheckRemoved();
            auto& v = m_rec->bindings;
            auto it = std::find_if(v.begin(), v.end(),
                                   [&](const CCfgBinding& b) { return b.subset == *subset; });
            // A subset that is not bound is no error. Only the binding goes; the data item it
            // pointed to is not touched here.
            if (it != v.end()) v.erase(it);
            return S_OK;
        });
    }

private:
    ~CCfgNamespaceObj() {
        m_rec->openCount.fetch_sub(1);
        m_owner->Release();
    }
    // Called with the record lock held, before any field is read or changed. The flag is set by
    // RemoveNamespaceRecordLocked, and the object's shared pointer keeps the record itself valid
    // after that.
    void CheckRemoved() const {
        if (m_rec->removed.load()) throw CfgMgrError(cfgerr::kNamespaceDeleted);
    }
    // A binding or parent is part of the manager's settings: without this the change
    // would wait for an unrelated save, or be lost at shutdown with its data orphaned.
    // Called before the change, with no record lock held (the manager's lock comes
    // first): a reload of the manager's own last save, which runs under that lock,
    // then either ends before the change or is skipped as older than it.
    void Changed() {
        if (m_changed) m_changed();
    }

    std::atomic<long> m_refs{0};
    NamespacePtr m_rec;
    IUnknown* m_owner;
    std::function<void()> m_changed;
};

// Writes a leading space, so calls can follow an element name or one another directly. Only the
// value is escaped; the name must already be a valid attribute name.
void AppendAttr(std::u16string& out, std::u16string_view name, std::u16string_view value) {
    out += u' ';
    out += name;
    out += u"=\"";
    out += xml::EscapeAttribute(value);
    out += u'"';
}

}  // namespace

// The owner is stored without a reference and must outlive this manager; each namespace object
// takes its own reference when it is opened.
CCfgNamespaceMgr::CCfgNamespaceMgr(IUnknown* owner, std::u16string systemId)
    : m_owner(owner), m_systemId(std::move(systemId)) {
    m_namespaces.reserve(20);
}

// The caller holds the manager lock and no record lock, because the final scan locks each record
// in turn and a std::mutex cannot be taken twice by one thread. If "x" is a local alias for A, a
// global alias for B and also a namespace name, the result is A.
NamespacePtr CCfgNamespaceMgr::FindLocked(std::u16string_view name) const {
    const CCfgAlias* found = nullptr;
    for (auto& a : m_aliases)
        if (a.local && a.name == name && a.systemId == m_systemId) {
            found = &a;
            break;
        }
    if (!found)
        for (auto& a : m_aliases)
            if (!a.local && a.systemId.empty() && a.name == name) {
                found = &a;
                break;
            }
    if (found) {
        // An alias holds its own pointer to the record and so can outlast the record's place in
        // the list. The lookup then ends with null and does not go on to a namespace that bears
        // the alias's name.
        auto it = std::find(m_namespaces.begin(), m_namespaces.end(), found->ns);
        return it == m_namespaces.end() ? nullptr : *it;
    }
    for (auto& ns : m_namespaces) {
        std::lock_guard<std::mutex> g(ns->lock);
        if (ns->name == name) return ns;
    }
    return nullptr;
}

NamespacePtr CCfgNamespaceMgr::FindNamespace(std::u16string_view name) const {
    std::lock_guard<platform::CriticalSection> g(m_lock);
    return FindLocked(name);
}

HRESULT CCfgNamespaceMgr::OpenRecord(const NamespacePtr& ns, ICfgNamespace** out) {
    // The callback is copied into the object, so one set later does not reach objects that are
    // already open.
    auto* obj = new CCfgNamespaceObj(ns, m_owner, m_changed);
    // This reference keeps the object alive through QueryInterface. On success the count goes 1,
    // 2, then 1 for the caller; on failure the Release below brings it to 0 and deletes the
    // object.
    obj->AddRef();
    HRESULT hr = obj->QueryInterface(IID_ICfgNamespace, reinterpret_cast<void**>(out));
    obj->Release();
    ThrowIfFailed(hr);
    return S_OK;
}

HRESULT CCfgNamespaceMgr::OpenNamespace(std::u16string_view name, ICfgNamespace** out) {
    std::lock_guard<platform::CriticalSection> g(m_lock);
    NamespacePtr ns = FindLocked(name);
    if (!ns) return cfgerr::kNamespaceNotFound;
    return OpenRecord(ns, out);
}

HRESULT CCfgNamespaceMgr::CreateNamespace(std::u16string_view name, std::u16string_view base,
                                          ICfgNamespace** out) {
    std::lock_guard<platform::CriticalSection> g(m_lock);
    // A name the file cannot hold would make every later settings save fail.
    if (!xml::StorableName(name)) return E_INVALIDARG;
    // Aliases count as existing names, so creating a name that is an alias opens its target.
    // S_FALSE tells the caller that nothing was created, and the base is not looked at in that
    // case.
    if (NamespacePtr existing = FindLocked(name)) {
        ThrowIfFailed(OpenRecord(existing, out));
        return S_FALSE;
    }
    std::u16string parent(base);
    if (!base.empty()) {
        NamespacePtr b = FindLocked(base);
        if (!b) return cfgerr::kNamespaceNotFound;
        std::lock_guard<std::mutex> bg(b->lock);
        // The record's own name is stored, not the text passed in: if "b" is an alias of "Main",
        // the parent becomes "Main". The base record's lock is released at the end of this block,
        // before the new record is opened.
        parent = b->name;
    }
    auto rec = std::make_shared<CCfgNamespace>();
    rec->name = std::u16string(name);
    rec->parent = std::move(parent);
    // The identifier is made before the record joins the list, so a failure here leaves the list
    // as it was.
    ThrowIfFailed(CoCreateGuid(&rec->id));
    m_namespaces.push_back(rec);
    return OpenRecord(rec, out);
}

HRESULT CCfgNamespaceMgr::DeleteNamespace(std::u16string_view name) {
    std::lock_guard<platform::CriticalSection> g(m_lock);
    NamespacePtr ns = FindLocked(name);
    if (!ns) return S_FALSE;
    // The local pointer is declared before this guard and so is destroyed after it. That keeps the
    // record and its mutex alive until the unlock, even though the erase below drops the list's
    // reference.
    std::lock_guard<std::mutex> ng(ns->lock);
    if (ns->openCount.load() != 0) return cfgerr::kNamespaceOpen;
    if (!ns->bindings.empty()) return cfgerr::kNamespaceHasBindings;
    m_namespaces.erase(std::find(m_namespaces.begin(), m_namespaces.end(), ns));
    return S_OK;
}

HRESULT CCfgNamespaceMgr::CreateAlias(std::u16string_view ns, std::u16string_view alias,
                                      DWORD local) {
    std::lock_guard<platform::CriticalSection> g(m_lock);
    if (!xml::StorableName(alias)) return E_INVALIDARG;
    // Only the value 1 makes a local alias; every other value, not just 0, makes a global one.
    const bool isLocal = local == 1;
    // A clash counts only within the same kind, so a local and a global alias may share a name. A
    // repeat returns S_FALSE even if it asks for another namespace, and the existing target stays.
    for (auto& a : m_aliases) {
        if (a.name != alias) continue;
        if (isLocal && a.local && a.systemId == m_systemId) return S_FALSE;
        if (!isLocal && !a.local && a.systemId.empty()) return S_FALSE;
    }
    // The target may itself be given by an alias. The new alias then points straight at the
    // record, so no chains of aliases arise.
    NamespacePtr rec = FindLocked(ns);
    if (!rec) return cfgerr::kNamespaceNotFound;
    m_aliases.push_back(
        {rec, std::u16string(alias), isLocal, isLocal ? m_systemId : std::u16string()});
    return S_OK;
}

void CCfgNamespaceMgr::RemoveSubsetBindings(const GUID& subset) {
    std::lock_guard<platform::CriticalSection> g(m_lock);
    for (auto& ns : m_namespaces) {
        std::lock_guard<std::mutex> ng(ns->lock);
        auto& v = ns->bindings;
        auto it = std::find_if(v.begin(), v.end(),
                               [&](const CCfgBinding& b) { return b.subset == subset; });
        if (it != v.end()) v.erase(it);
    }
}

// The caller holds the manager lock but not the record's lock, which is taken here for an open
// namespace. It must pass a pointer from a copy of the list, since the erase shifts the elements
// of the list itself.
void CCfgNamespaceMgr::RemoveNamespaceRecordLocked(const NamespacePtr& ns) {
    auto it = std::find(m_namespaces.begin(), m_namespaces.end(), ns);
    if (it == m_namespaces.end()) return;
    if (ns->openCount.load() != 0) {
        // Objects are still open on the record, so it is kept in a second list and marked removed.
        // Their next calls then fail with kNamespaceDeleted instead of changing a record that is
        // no longer saved.
        m_removed.push_back(ns);
        std::u16string name;
        {
            // The name is copied in a short scope so that the record lock is not held while the
            // event is reported.
            std::lock_guard<std::mutex> ng(ns->lock);
            name = ns->name;
        }
        ReportConfigEvent(ev::kOpenNamespaceRemoved, {CfgEventArg::Text(name)});
        ns->removed.store(true);
    }
    m_namespaces.erase(it);
}

void CCfgNamespaceMgr::SaveNamespaces(std::u16string& out) const {
    std::lock_guard<platform::CriticalSection> g(m_lock);
    for (auto& ns : m_namespaces) {
        std::lock_guard<std::mutex> ng(ns->lock);
        out += u"<namespace";
        AppendAttr(out, u"name", ns->name);
        AppendAttr(out, u"parent", ns->parent);
        AppendAttr(out, u"id", platform::GuidToBracedUpper(ns->id));
        // A namespace without bindings becomes a single closed element; otherwise one data element
        // per binding is nested inside it.
        if (ns->bindings.empty()) {
            out += u"/>";
            continue;
        }
        out += u">";
        for (auto& b : ns->bindings) {
            out += u"<data";
            AppendAttr(out, u"subsetId", platform::GuidToBracedUpper(b.subset));
            AppendAttr(out, u"bindToNSId", platform::GuidToBracedUpper(b.data));
            AppendAttr(out, u"Persistent", b.persistent ? u"yes" : u"no");
            out += u"/>";
        }
        out += u"</namespace>";
    }
    for (auto& a : m_aliases) {
        std::u16string target;
        {
            // The target's name is read at the time of saving, so an alias follows a namespace
            // that a merge has renamed.
            std::lock_guard<std::mutex> ng(a.ns->lock);
            target = a.ns->name;
        }
        out += u"<alias";
        AppendAttr(out, u"name", a.name);
        AppendAttr(out, u"namespace", target);
        AppendAttr(out, u"uniqueSystemId", a.systemId);
        out += u"/>";
    }
}

void CCfgNamespaceMgr::ApplyNamespaces(const LoadedSettings& loaded) {
    std::lock_guard<platform::CriticalSection> g(m_lock);
    if (loaded.namespaces.empty()) {
        // Works on a copy, because each removal erases from the list and would invalidate a loop
        // over it.
        auto all = m_namespaces;
        for (auto& ns : all) RemoveNamespaceRecordLocked(ns);
        return;
    }
    // Records that keep their identifier keep their identity, so open objects on them
    // see the new name, parent and bindings.
    std::vector<NamespacePtr> fresh;
    for (auto& l : loaded.namespaces) {
        // Records are matched by identifier, not by name, so a namespace renamed in the file is
        // updated in place and not taken for a removed one and a new one.
        auto it = std::find_if(m_namespaces.begin(), m_namespaces.end(),
                               [&](const NamespacePtr& n) { return n->id == l.id; });
        if (it != m_namespaces.end()) {
            std::lock_guard<std::mutex> ng((*it)->lock);
            (*it)->name = l.name;
            (*it)->parent = l.parent;
            (*it)->bindings = l.bindings;
            continue;
        }
        auto rec = std::make_shared<CCfgNamespace>();
        rec->name = l.name;
        rec->parent = l.parent;
        rec->id = l.id;
        rec->bindings = l.bindings;
        fresh.push_back(rec);
    }
    auto byId = [](const NamespacePtr& a, const NamespacePtr& b) {
        return GuidBytesLess(a->id, b->id);
    };
    // This sets the order in which lookups scan and saving writes the records. New records are
    // sorted separately and appended, so the whole list is not in identifier order after a merge
    // that adds some.
    std::stable_sort(m_namespaces.begin(), m_namespaces.end(), byId);
    // std::unique drops only neighbours, so equal identifiers must be brought together first. The
    // sort must be stable: with B1, A, B2 loaded, where B1 and B2 share an identifier, it gives A,
    // B1, B2, and B1 is the one kept.
    std::stable_sort(fresh.begin(), fresh.end(), byId);
    // Two loaded namespaces with one identifier: the first one counts.
    fresh.erase(
        std::unique(fresh.begin(), fresh.end(),
                    [](const NamespacePtr& a, const NamespacePtr& b) { return a->id == b->id; }),
        fresh.end());
    // Candidates are gathered first and removed afterwards, because removal changes the list being
    // walked.
    std::vector<NamespacePtr> gone;
    for (auto& n : m_namespaces) {
        bool kept = std::any_of(loaded.namespaces.begin(), loaded.namespaces.end(),
                                [&](const LoadedSettings::Ns& l) { return l.id == n->id; });
        if (!kept) gone.push_back(n);
    }
    m_namespaces.insert(m_namespaces.end(), fresh.begin(), fresh.end());
    for (auto& n : gone) RemoveNamespaceRecordLocked(n);

    std::vector<CCfgAlias> aliases;
    // Runs after the removals, so no alias can be tied to a record that was just dropped. A
    // non-empty system identifier marks the alias as local; one from another system is kept for
    // the next save although lookups here pass over it.
    for (auto& a : loaded.aliases) {
        NamespacePtr target = FindLocked(a.ns);
        if (!target) continue;  // an alias that names nothing is dropped
        aliases.push_back({target, a.name, !a.systemId.empty(), a.systemId});
    }
    m_aliases = std::move(aliases);
}

// Returns a copy, so the caller can walk the definitions without the lock and does not see later
// changes.
std::vector<CCfgSubsetDef> CCfgSubsetMgr::Snapshot() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_defs;
}

bool CCfgSubsetMgr::Find(const GUID& id, CCfgSubsetDef& out) const {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& d : m_defs)
        if (d.id == id) {
            out = d;
            return true;
        }
    return false;
}

// Overwrites the name and class of the first definition with this identifier, keeping its place in
// the list, or appends a new one.
void CCfgSubsetMgr::Set(const CCfgSubsetDef& def) {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& d : m_defs)
        if (d.id == def.id) {
            d.name = def.name;
            d.clsid = def.clsid;
            return;
        }
    m_defs.push_back(def);
}

void CCfgSubsetMgr::Remove(const GUID& id) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = std::find_if(m_defs.begin(), m_defs.end(),
                           [&](const CCfgSubsetDef& d) { return d.id == id; });
    if (it != m_defs.end()) m_defs.erase(it);
}

void CCfgSubsetMgr::SaveSubsetDefs(std::u16string& out) const {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& d : m_defs) {
        out += u"<subset";
        AppendAttr(out, u"id", platform::GuidToBracedUpper(d.id));
        AppendAttr(out, u"coclassid", platform::GuidToBracedUpper(d.clsid));
        AppendAttr(out, u"name", d.name);
        out += u"/>";
    }
}

void CCfgSubsetMgr::Replace(std::vector<CCfgSubsetDef> defs) {
    std::lock_guard<std::mutex> g(m_lock);
    m_defs = std::move(defs);
}

}  // namespace Config
