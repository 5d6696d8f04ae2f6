// Namespaces, their bindings and aliases of the configuration manager, the COM object
// of one open namespace, and the subset definitions.
//
// A namespace is a named set of bindings (subset -> file item holding its data) with an
// optional parent name; an alias is a second name for a namespace record, either for
// every system (global) or for the system that made it (local). Names are compared
// exactly, character for character.
//
// Thread-safety: the managers have one lock each; a namespace record has its own lock
// for its fields. Lock order: configuration manager's main lock, namespace manager,
// namespace record; the subset manager's lock is never held with the others.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/cfgmgr.h"
#include "configuration/config2/cfgcom.h"
#include "configuration/config2/cfgxml.h"
#include "configuration/config2/objectcache.h"
#include "platform/sync.h"

namespace Config {

struct CCfgNamespace {
    mutable std::mutex lock;
    std::u16string name;
    std::u16string parent;
    GUID id{};
    std::vector<CCfgBinding> bindings;
    std::atomic<long> openCount{0};
    std::atomic<bool> removed{false};
};
using NamespacePtr = std::shared_ptr<CCfgNamespace>;

struct CCfgAlias {
    NamespacePtr ns;
    std::u16string name;
    bool local = false;
    std::u16string systemId;
};

// The order of GUIDs as 16 raw bytes.
bool GuidBytesLess(const GUID& a, const GUID& b);

// What a settings element holds, read and checked before anything is changed.
struct LoadedSettings {
    struct Ns {
        std::u16string name, parent;
        GUID id{};
        std::vector<CCfgBinding> bindings;
    };
    struct Alias {
        std::u16string name, ns, systemId;
    };
    struct Def {
        std::u16string name;
        GUID id{}, clsid{};
    };
    std::vector<Ns> namespaces;
    std::vector<Alias> aliases;
    std::vector<Def> defs;
};
// Reads a settings element. Failures (missing attributes, a bad Persistent value, a
// subset definition whose ids are no GUIDs) are raised; nothing is applied here.
LoadedSettings ReadSettingsElement(const xml::Element& settings);

class CCfgNamespaceMgr {
public:
    CCfgNamespaceMgr(IUnknown* owner, std::u16string systemId);

    // The namespace a name stands for: a local alias of this system, then a global
    // alias, then a namespace of that name. Null when none.
    NamespacePtr FindNamespace(std::u16string_view name) const;

    HRESULT CreateNamespace(std::u16string_view name, std::u16string_view base,
                            ICfgNamespace** out);
    HRESULT DeleteNamespace(std::u16string_view name);
    HRESULT OpenNamespace(std::u16string_view name, ICfgNamespace** out);
    HRESULT OpenRecord(const NamespacePtr& ns, ICfgNamespace** out);
    HRESULT CreateAlias(std::u16string_view ns, std::u16string_view alias, DWORD local);
    void RemoveSubsetBindings(const GUID& subset);

    // Appends the namespace and alias elements of the settings element.
    void SaveNamespaces(std::u16string& out) const;
    // Merges loaded namespaces and aliases into the model (cannot fail).
    void ApplyNamespaces(const LoadedSettings& loaded);

    const std::u16string& SystemId() const { return m_systemId; }
    // Called after a namespace object changed a binding or a parent. Set once, before
    // any namespace is opened.
    void SetChangeCallback(std::function<void()> changed) { m_changed = std::move(changed); }

private:
    void RemoveNamespaceRecordLocked(const NamespacePtr& ns);
    NamespacePtr FindLocked(std::u16string_view name) const;

    mutable platform::CriticalSection m_lock;
    std::vector<NamespacePtr> m_namespaces;
    IUnknown* m_owner;
    std::vector<CCfgAlias> m_aliases;
    std::vector<NamespacePtr> m_removed;
    std::u16string m_systemId;
    std::function<void()> m_changed;
};

struct CCfgSubsetDef {
    std::u16string name;
    GUID id{};
    GUID clsid{};
};

class CCfgSubsetMgr {
public:
    std::vector<CCfgSubsetDef> Snapshot() const;
    // The first definition of the subset; false when there is none.
    bool Find(const GUID& id, CCfgSubsetDef& out) const;
    void Set(const CCfgSubsetDef& def);
    void Remove(const GUID& id);
    void SaveSubsetDefs(std::u16string& out) const;
    void Replace(std::vector<CCfgSubsetDef> defs);

private:
    mutable std::mutex m_lock;
    std::vector<CCfgSubsetDef> m_defs;
};

}  // namespace Config
