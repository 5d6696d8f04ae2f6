// Proxies: one identity object per remote object and connection, one facet per
// interface with a table laid out as the compiler lays out a class's, whose slots
// call through the connection.
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "connection.h"

namespace platform::rpc {
namespace internal {
namespace {

// Proxy tables live as long as the process (proxies may outlive static destruction).
std::mutex g_vtableMu;
auto& g_vtables = *new std::unordered_map<GUID, void**, GuidHash>;
auto& g_vtableSet = *new std::unordered_set<void**>;

}  // namespace

HRESULT ProxyIdentity::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
        AddRef();
        *ppv = static_cast<IUnknown*>(this);
        return S_OK;
    }
    {
        std::lock_guard lock(mu_);
        for (auto& f : facets_) {
            if (f->entry->iid == riid) {
                AddRef();
                *ppv = f.get();
                return S_OK;
            }
        }
    }
    if (riid == IID_IMarshalByValue) return E_NOINTERFACE;  // state stays remote
    const InterfaceEntry* entry = FindInterface(riid);
    if (!entry) return E_NOINTERFACE;  // no table: cannot cross processes
    HRESULT hr = conn_->QueryRemote(this, riid);
    if (hr != S_OK) return FAILED(hr) ? hr : E_NOINTERFACE;
    std::lock_guard lock(mu_);
    for (auto& f : facets_) {
        if (f->entry->iid == riid) {
            AddRef();
            *ppv = f.get();
            return S_OK;
        }
    }
    auto facet = std::make_unique<Facet>(Facet{VtableFor(entry), this, entry});
    *ppv = facet.get();
    facets_.push_back(std::move(facet));
    AddRef();
    return S_OK;
}

ULONG ProxyIdentity::Release() {
    long left = refs_.fetch_sub(1) - 1;
    if (left == 0) {
        // Forgetting a proxy turns its connection's loop, which a thread turning
        // another connection's loop cannot do.
        if (t_driving && t_driving != conn_.get())
            PostWork([this] { delete this; });
        else
            delete this;
    }
    return ULONG(left);
}

ProxyIdentity::~ProxyIdentity() {
    conn_->ForgetProxy(this);
}

namespace {

HRESULT FacetQueryInterface(void* self, REFIID riid, void** ppv) {
    return static_cast<Facet*>(self)->owner->QueryInterface(riid, ppv);
}
ULONG FacetAddRef(void* self) {
    return static_cast<Facet*>(self)->owner->AddRef();
}
ULONG FacetRelease(void* self) {
    return static_cast<Facet*>(self)->owner->Release();
}
HRESULT FacetGetTypeInfoCount(void*, UINT* n) {
    if (n) *n = 0;
    return E_NOTIMPL;
}
HRESULT FacetGetTypeInfo(void*, UINT, LCID, ITypeInfo** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
}
HRESULT FacetGetIDsOfNames(void*, REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
    return E_NOTIMPL;
}
HRESULT FacetInvoke(void*, DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    return E_NOTIMPL;
}
[[noreturn]] void FacetTrap() {
    std::fprintf(stderr, "rpc proxy: call through a slot its table does not describe\n");
    std::abort();
}

}  // namespace

void** ProxyIdentity::VtableFor(const InterfaceEntry* entry) {
    std::lock_guard lock(g_vtableMu);
    auto& vt = g_vtables[entry->iid];
    if (vt) return vt;
    std::size_t first = entry->dual ? 7 : 3;
    std::size_t slots = first + entry->methods.size();
    // Laid out as the compiler lays out a class's table: offset to top, type
    // information, then one entry per virtual function.
    void** table = new void*[2 + slots];
    table[0] = nullptr;
    table[1] = const_cast<std::type_info*>(entry->shape);
    void** v = table + 2;
    for (std::size_t i = 0; i < slots; ++i) v[i] = reinterpret_cast<void*>(&FacetTrap);
    v[0] = reinterpret_cast<void*>(&FacetQueryInterface);
    v[1] = reinterpret_cast<void*>(&FacetAddRef);
    v[2] = reinterpret_cast<void*>(&FacetRelease);
    if (entry->dual) {
        v[3] = reinterpret_cast<void*>(&FacetGetTypeInfoCount);
        v[4] = reinterpret_cast<void*>(&FacetGetTypeInfo);
        v[5] = reinterpret_cast<void*>(&FacetGetIDsOfNames);
        v[6] = reinterpret_cast<void*>(&FacetInvoke);
    }
    for (auto& m : entry->methods) v[m.slot] = m.thunk;
    vt = v;
    g_vtableSet.insert(v);
    return v;
}

// The identity behind a proxy (one of its facets or the identity itself); null for
// anything else. A facet's table is ours, not a C++ one: it is recognised before any
// use of the object's type information.
ProxyIdentity* ProxyOf(IUnknown* object) {
    if (!object) return nullptr;
    void** vptr = *reinterpret_cast<void***>(object);
    {
        std::lock_guard lock(g_vtableMu);
        if (g_vtableSet.count(vptr)) return static_cast<Facet*>(static_cast<void*>(object))->owner;
    }
    return typeid(*object) == typeid(ProxyIdentity) ? static_cast<ProxyIdentity*>(object) : nullptr;
}

bool IsProxy(IUnknown* object) {
    return ProxyOf(object) != nullptr;
}

void Connection::ForgetProxy(ProxyIdentity* proxy) {
    auto forget = [&] {
        auto it = imports_.find(proxy->id());
        if (it != imports_.end() && it->second == proxy) imports_.erase(it);
        proxies_.erase(proxy);
        proxy->cap() = nullptr;
    };
    if (t_driving == this) {
        forget();
        return;
    }
    std::unique_lock lock(loopMu_);
    // Once the loop has gone it walks the proxies no more (the end dropped them all).
    if (!loop_) return;
    {
        Drive drive(*this);
        forget();
        drive.Poll();  // the release leaves here
    }
    AfterDrive(nullptr);
}

}  // namespace internal

HRESULT ProxyConnectionState(IUnknown* object) {
    if (!object) return E_POINTER;
    internal::ProxyIdentity* proxy = internal::ProxyOf(object);
    if (!proxy) return S_FALSE;
    return proxy->conn()->Alive() ? S_OK : RPC_E_DISCONNECTED;
}

HRESULT ProxyCall(void* facet, std::size_t slot, ValList&& in, ValList* out) {
    auto* f = static_cast<internal::Facet*>(facet);
    const std::size_t first = f->entry->dual ? 7 : 3;
    const bool plain = slot >= first && slot - first < f->entry->methods.size() &&
                       f->entry->methods[slot - first].plain;
    return f->owner->conn()->Call(f->owner, f->entry->iid, slot, in, out, plain);
}

}  // namespace platform::rpc
