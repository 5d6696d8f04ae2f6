// Small COM helpers of the configuration manager: an owning interface pointer, BSTR
// ownership, and the identity test of two interface pointers.
//
// Thread-safety: values belong to their owner; the helpers are stateless.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "configuration/config2/cfgerrors.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace Config {

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes over a reference the caller already owns.
    static ComPtr Attach(T* p) {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    // Adds a reference of its own.
    static ComPtr Share(T* p) {
        if (p) p->AddRef();
        return Attach(p);
    }
    ComPtr(const ComPtr& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() { reset(); }
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        reset();
        return &p_;
    }
    T* detach() { return std::exchange(p_, nullptr); }
    // QueryInterface into another pointer type.
    template <class U>
    HRESULT As(ComPtr<U>& out) const {
        if (!p_) return E_POINTER;
        return p_->QueryInterface(InterfaceId<U>::value(), reinterpret_cast<void**>(out.put()));
    }

private:
    T* p_ = nullptr;
};

// An owned BSTR.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(std::u16string_view s) {
        p_ = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        if (!p_) throw std::bad_alloc();
    }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    Bstr(Bstr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Bstr& operator=(Bstr&& o) noexcept {
        if (this != &o) {
            SysFreeString(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Bstr() { SysFreeString(p_); }
    BSTR get() const { return p_; }
    BSTR* put() {
        SysFreeString(p_);
        p_ = nullptr;
        return &p_;
    }
    BSTR detach() { return std::exchange(p_, nullptr); }
    std::u16string str() const { return p_ ? std::u16string(p_, SysStringLen(p_)) : std::u16string(); }

private:
    BSTR p_ = nullptr;
};

// A new BSTR copy, E_OUTOFMEMORY raised when none can be made.
inline BSTR AllocBstrChecked(std::u16string_view s) {
    BSTR b = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    if (!b) throw FW::Exception(E_OUTOFMEMORY);
    return b;
}

// A caller's string argument as text; a null BSTR is the empty string.
inline std::u16string_view BstrView(BSTR s) {
    return s ? std::u16string_view(s, SysStringLen(s)) : std::u16string_view();
}

// Whether two interface pointers belong to one COM object.
inline bool IsSameObject(IUnknown* a, IUnknown* b) {
    CheckReadPtr(a);
    CheckReadPtr(b);
    ComPtr<IUnknown> ua, ub;
    ThrowIfFailed(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(ua.put())));
    ThrowIfFailed(b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(ub.put())));
    return ua.get() == ub.get();
}

}  // namespace Config
