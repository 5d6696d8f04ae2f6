// The COM server scaffolding of the TVGAdmin library: class factories that are made
// on first request and kept for the module's life (so a second request for a class
// hands out the same factory), and the registration of both classes with the type
// library.
//
// A cached factory keeps the module locked while a client holds it: the module holds
// the factory's first reference, the first reference beyond it locks the module and
// the release back to it unlocks.
//
// Thread-safety: factories are made once under a static initialiser; counts are
// atomic.
#pragma once

#include <atomic>

#include "platform/com.h"
#include "platform/comobj.h"

namespace console {

template <class Impl>
class [[gnu::visibility("hidden")]] CachedClassFactory final : public IClassFactory {
public:
    static CachedClassFactory& Instance() {
        static CachedClassFactory factory;
        return factory;
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override {
        long n = m_refs.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (n == 2) platform::ModuleLock();
        return ULONG(n);
    }
    ULONG Release() override {
        long n = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 1) platform::ModuleUnlock();
        return ULONG(n);
    }
    // With an outer object: CLASS_E_NOAGGREGATION; a null result pointer: E_POINTER;
    // otherwise the object is built, its final construction runs, and it is asked for
    // riid; any failure destroys it.
    HRESULT CreateInstance(IUnknown * outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return Impl::Create(nullptr, riid, ppv);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            platform::ModuleLock();
        else
            platform::ModuleUnlock();
        return S_OK;
    }

private:
    CachedClassFactory() = default;
    std::atomic<long> m_refs{1};
};

template <class Impl>
[[gnu::visibility("hidden")]] HRESULT CachedFactory(REFIID riid, void** ppv) {
    return CachedClassFactory<Impl>::Instance().QueryInterface(riid, ppv);
}

// Both registration scripts, then the type library; the first failure is returned.
HRESULT RegisterServer(HMODULE module);
HRESULT UnregisterServer(HMODULE module);

}  // namespace console
