// Building blocks for the system's COM classes:
//   ComObject<Impl, I1, I2, ...>   IUnknown with an atomic count and a QueryInterface
//                                  table of the listed interfaces (IUnknown and
//                                  IDispatch answered by the first that fits); Impl may
//                                  add `bool QueryExtra(REFIID, void**)` for more.
//   ClassFactory<Impl>             a new object per CreateInstance.
//   SingletonClassFactory<Impl>    one object per library, made on first request; its
//                                  creation result is remembered.
//   ComPtr<I>                      a move-aware owning interface pointer.
//   TVG_COM_SERVER(table, rgsId)   the four exports of an in-process server library.
//
// Module lock: every live object and factory of a library, plus LockServer(TRUE),
// counts in that library's own count (hidden symbols, so each shared library and
// the program keep their own); DllCanUnloadNow answers S_OK only at zero. A class
// that must not keep its library loaded (a singleton held by its factory) declares
// `static constexpr bool kCountsInModule = false;`.
//
// Aggregation is refused with CLASS_E_NOAGGREGATION.
// An Impl may define `HRESULT FinalConstruct()`; a failure makes the creation fail.
//
// Thread-safety: counts are atomic; the singleton factory creates under a lock.
// Everything else is the Impl's business.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <mutex>
#include <new>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/unknown.h"

namespace platform {

namespace detail {
[[gnu::visibility("hidden")]] inline std::atomic<long> module_lock_count{0};
}
[[gnu::visibility("hidden")]] inline void ModuleLock() {
    detail::module_lock_count.fetch_add(1, std::memory_order_relaxed);
}
[[gnu::visibility("hidden")]] inline void ModuleUnlock() {
    detail::module_lock_count.fetch_sub(1, std::memory_order_acq_rel);
}
[[gnu::visibility("hidden")]] inline long ModuleLockCount() {
    return detail::module_lock_count.load(std::memory_order_acquire);
}

template <class T>
concept HasFinalConstruct = requires(T t) {
    { t.FinalConstruct() } -> std::same_as<HRESULT>;
};
template <class T>
concept HasQueryExtra = requires(T t, void** pp) {
    { t.QueryExtra(IID_IUnknown, pp) } -> std::same_as<bool>;
};
template <class T>
constexpr bool CountsInModule() {
    if constexpr (requires { T::kCountsInModule; })
        return T::kCountsInModule;
    else
        return true;
}

// The interface a base stands for: itself, or the dual interface a helper base
// (such as DispatchImpl) implements, named by its member type `Interface`.
template <class I>
struct InterfaceOf {
    using type = I;
};
template <class I>
requires requires {
    typename I::Interface;
}
struct InterfaceOf<I> {
    using type = typename I::Interface;
};

template <class Impl, class... Interfaces>
class [[gnu::visibility("hidden")]] ComObject : public Interfaces... {
    static_assert(sizeof...(Interfaces) > 0, "a COM object implements at least one interface");
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

public:
    ComObject() {
        if constexpr (CountsInModule<Impl>()) ModuleLock();
    }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
        } else if (!(FindExact<Interfaces>(riid, ppv) || ...)) {
            if (riid == IID_IDispatch) (FindDispatch<Interfaces>(ppv) || ...);
        }
        if (!*ppv) {
            if constexpr (HasQueryExtra<Impl>) static_cast<Impl*>(this)->QueryExtra(riid, ppv);
        }
        if (!*ppv) return E_NOINTERFACE;
        static_cast<IUnknown*>(*ppv)->AddRef();
        return S_OK;
    }
    ULONG AddRef() override {
        return ULONG(refs_.fetch_add(1, std::memory_order_relaxed) + 1);
    }
    ULONG Release() override {
        long left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete static_cast<Impl*>(this);
        return ULONG(left);
    }

    // A new object with one reference held by *out.
    template <class... Args>
    static HRESULT CreateObject(Impl * *out, Args && ... args) {
        if (!out) return E_POINTER;
        *out = nullptr;
        Impl* p = new (std::nothrow) Impl(std::forward<Args>(args)...);
        if (!p) return E_OUTOFMEMORY;
        p->refs_.store(1, std::memory_order_relaxed);
        if constexpr (HasFinalConstruct<Impl>) {
            HRESULT hr = p->FinalConstruct();
            if (FAILED(hr)) {
                p->Release();
                return hr;
            }
        }
        *out = p;
        return S_OK;
    }

    // The class-factory entry: aggregation refused, then a new object asked for riid.
    static HRESULT Create(IUnknown * outer, REFIID riid, void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        Impl* p = nullptr;
        HRESULT hr = CreateObject(&p);
        if (FAILED(hr)) return hr;
        hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }

protected:
    virtual ~ComObject() {
        if constexpr (CountsInModule<Impl>()) ModuleUnlock();
    }
    long RefCount() const {
        return refs_.load(std::memory_order_relaxed);
    }

private:
    template <class I>
    bool FindExact(REFIID riid, void** ppv) {
        if (riid != InterfaceId<typename InterfaceOf<I>::type>::value()) return false;
        *ppv = static_cast<I*>(this);
        return true;
    }
    template <class I>
    bool FindDispatch(void** ppv) {
        if constexpr (std::is_base_of_v<IDispatch, I>) {
            *ppv = static_cast<IDispatch*>(static_cast<I*>(this));
            return true;
        } else {
            return false;
        }
    }

    std::atomic<long> refs_{0};
};

// Owning interface pointer. ComPtr(p) and Share(p) add a reference of their own;
// ComPtr(p, false) and Attach(p) take over the one the caller holds.
template <class I>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    explicit ComPtr(I* p, bool addRef = true) : p_(p) {
        if (p_ && addRef) p_->AddRef();
    }
    static ComPtr Attach(I* p) { return ComPtr(p, false); }
    static ComPtr Share(I* p) { return ComPtr(p, true); }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() { reset(); }
    void reset() {
        if (auto* p = std::exchange(p_, nullptr)) p->Release();
    }
    I* get() const { return p_; }
    I* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    I** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    I* detach() { return std::exchange(p_, nullptr); }
    template <class J>
    HRESULT As(ComPtr<J>* out) const {
        if (!p_) return E_POINTER;
        return p_->QueryInterface(InterfaceId<J>::value(), out->put_void());
    }

private:
    I* p_ = nullptr;
};

template <class Impl>
class [[gnu::visibility("hidden")]] ClassFactory
    : public ComObject<ClassFactory<Impl>, IClassFactory>{public : HRESULT CreateInstance(
          IUnknown * outer, REFIID riid, void** ppv) override{return Impl::Create(outer, riid, ppv);
}  // namespace platform
HRESULT LockServer(BOOL lock) override {
    if (lock)
        ModuleLock();
    else
        ModuleUnlock();
    return S_OK;
}
}
;

// One object per library. The factory itself is a static object of the library;
// its references lock the module like any object's.
template <class Impl>
class [[gnu::visibility("hidden")]] SingletonClassFactory final : public IClassFactory {
public:
    static SingletonClassFactory& Instance() {
        static SingletonClassFactory factory;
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
        ModuleLock();
        return 2;
    }
    ULONG Release() override {
        ModuleUnlock();
        return 1;
    }
    HRESULT CreateInstance(IUnknown * outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        IUnknown* obj = nullptr;
        {
            std::lock_guard lock(mu_);
            if (!made_) {
                made_ = true;
                Impl* p = nullptr;
                result_ = Impl::CreateObject(&p);
                if (SUCCEEDED(result_)) {
                    result_ = p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&object_));
                    p->Release();
                }
            }
            if (FAILED(result_)) return result_;
            obj = object_;
            obj->AddRef();
        }
        HRESULT hr = obj->QueryInterface(riid, ppv);
        obj->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            ModuleLock();
        else
            ModuleUnlock();
        return S_OK;
    }

private:
    SingletonClassFactory() = default;
    ~SingletonClassFactory() {
        if (object_) object_->Release();
    }
    std::mutex mu_;
    bool made_ = false;
    HRESULT result_ = S_OK;
    IUnknown* object_ = nullptr;
};

// One row of a library's class table.
struct ClassEntry {
    const CLSID* clsid;
    HRESULT (*getClassObject)(REFIID riid, void** ppv);
};

template <class Impl>
[[gnu::visibility("hidden")]] HRESULT NewFactory(REFIID riid, void** ppv) {
    ClassFactory<Impl>* f = nullptr;
    HRESULT hr = ClassFactory<Impl>::CreateObject(&f);
    if (FAILED(hr)) return hr;
    hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
}
// For a class whose objects a function makes (hidden implementation, extra
// arguments): the factory entry refuses aggregation and asks the new object for riid.
template <class I, HRESULT (*Make)(I**)>
struct MadeBy {
    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        I* object = nullptr;
        HRESULT hr = Make(&object);
        if (FAILED(hr)) return hr;
        hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
};

template <class Impl>
[[gnu::visibility("hidden")]] HRESULT SingletonFactory(REFIID riid, void** ppv) {
    return SingletonClassFactory<Impl>::Instance().QueryInterface(riid, ppv);
}

// DllGetClassObject over a class table: CLASS_E_CLASSNOTAVAILABLE for other classes.
[[gnu::visibility("hidden")]] inline HRESULT ServeClassObject(std::span<const ClassEntry> table,
                                                              REFCLSID clsid, REFIID riid,
                                                              void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (const auto& e : table)
        if (*e.clsid == clsid) return e.getClassObject(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace platform

// Applies (or removes) the library's registration script; declared in
// platform/regscript.h, repeated here so the export macro needs one include.
namespace platform {
HRESULT UpdateRegistryFromResource(HMODULE module, UINT resourceId, bool doRegister);
}

#define TVG_COM_SERVER(classTable, registryResourceId)                            \
    extern "C" [[gnu::visibility("default")]] HRESULT DllGetClassObject(          \
        REFCLSID clsid, REFIID riid, LPVOID* ppv) {                               \
        return ::platform::ServeClassObject(classTable, clsid, riid, ppv);        \
    }                                                                             \
    extern "C" [[gnu::visibility("default")]] HRESULT DllCanUnloadNow() {         \
        return ::platform::ModuleLockCount() == 0 ? S_OK : S_FALSE;               \
    }                                                                             \
    extern "C" [[gnu::visibility("default")]] HRESULT DllRegisterServer() {       \
        return ::platform::UpdateRegistryFromResource(::platform::ThisModule(),   \
                                                      registryResourceId, true);  \
    }                                                                             \
    extern "C" [[gnu::visibility("default")]] HRESULT DllUnregisterServer() {     \
        return ::platform::UpdateRegistryFromResource(::platform::ThisModule(),   \
                                                      registryResourceId, false); \
    }
