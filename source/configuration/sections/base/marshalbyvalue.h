// Sections requested for reading cross processes by value: the section answers
// IMarshalByValue with its class and its section XML, and the receiving process
// rebuilds it as a local object of the same class, marked read-only. A reader then
// pays one round trip for the whole section instead of one per getter.
//
// Only read-only sections, and only as the answer to a call from a local process:
// - a writable section's setters may act on the server (registry, SMTP binding), so
//   it stays a reference;
// - a caller on another computer (the console over TLS) reads through a reference,
//   since a copy would read machine state (store lists, the SMTP binding) of the
//   wrong computer and would need the section library installed there;
// - an object a client hands to the server (FillObject) stays a reference, so the
//   server fills the client's own object, not a copy.
//
// The class is the section class's kClassId when it names one; otherwise the class
// whose ProgID the section library's name forms ("<Name>.<Name>", the name being the
// library's string 100), once checked to serve the same subset. A section whose class
// cannot be found crosses by reference.
//
// Plugged into the section base by one line in CCfgSubsetImpl::QueryExtra:
//   if (CCfgMarshalByValue<Impl>::Query(static_cast<Impl*>(this), riid, ppv)) return true;
//
// Thread-safety: free-threaded; the class is resolved once per section class and
// process, without the object's lock.
#pragma once

#include <atomic>
#include <new>
#include <optional>
#include <string>

#include "config/cfgmgr.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/resource.h"
#include "platform/rpc.h"

namespace cfgsection {

// The class registered under the ProgID formed from this library's name, when an
// object of it serves `subsetId`. Hidden: each section library resolves its own.
[[gnu::visibility("hidden")]] inline std::optional<CLSID> ResolveSectionClass(REFIID subsetId) {
    WCHAR name[128] = {};
    int n = LoadStringW(platform::ThisModule(), 100, name, int(std::size(name)));
    if (n <= 0) return std::nullopt;
    std::u16string base(name, std::size_t(n));
    std::u16string progId = base + u"." + base;
    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(progId.c_str(), &clsid))) return std::nullopt;
    platform::ComPtr<ICfgSubset> probe;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ICfgSubset,
                                probe.put_void())) ||
        !probe)
        return std::nullopt;
    GUID served{};
    if (FAILED(probe->GetSubsetId(&served)) || served != subsetId) return std::nullopt;
    return clsid;
}

}  // namespace cfgsection

// The by-value half of a section, a tear-off: made on each QueryInterface for
// IID_IMarshalByValue, it keeps its section alive and answers every other interface
// (IUnknown included) from the section, so identity is the section's.
template <class Impl>
class [[gnu::visibility("hidden")]] CCfgMarshalByValue final : public IMarshalByValue {
public:
    // For the section's QueryExtra: a new tear-off, not yet counted (the caller's
    // QueryInterface adds the reference it hands out).
    static bool Query(Impl * section, REFIID riid, void** ppv) {
        if (riid != IID_IMarshalByValue) return false;
        auto* tearOff = new (std::nothrow) CCfgMarshalByValue(section);
        if (!tearOff) return false;
        *ppv = static_cast<IMarshalByValue*>(tearOff);
        return true;
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IMarshalByValue) {
            *ppv = static_cast<IMarshalByValue*>(this);
            AddRef();
            return S_OK;
        }
        return m_section->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override {
        return m_refs.fetch_add(1) + 1;
    }
    ULONG Release() override {
        ULONG left = m_refs.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

    HRESULT GetValueClass(CLSID * clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = CLSID{};
        DWORD readOnly = 0;
        if (FAILED(m_section->GetReadOnly(&readOnly)) || !readOnly) return S_FALSE;
        platform::rpc::CallerIdentity caller = platform::rpc::CurrentCaller();
        if (!caller.valid || caller.remote) return S_FALSE;
        const std::optional<CLSID>& resolved = SectionClass();
        if (!resolved) return S_FALSE;
        *clsid = *resolved;
        return S_OK;
    }
    HRESULT SaveValue(BSTR * state) override {
        if (!state) return E_POINTER;
        *state = nullptr;
        return m_section->SaveXml(state);
    }
    // The copy is what a reader gets from the manager: read-only and created.
    HRESULT LoadValue(BSTR state) override {
        HRESULT hr = m_section->LoadXml(state);
        if (FAILED(hr)) return hr;
        return m_section->SetFlags(1, 1);
    }

private:
    explicit CCfgMarshalByValue(Impl * section) : m_section(section) {
        m_section->AddRef();
    }
    ~CCfgMarshalByValue() {
        m_section->Release();
    }

    static const std::optional<CLSID>& SectionClass() {
        static const std::optional<CLSID> clsid = []() -> std::optional<CLSID> {
            if constexpr (requires { Impl::kClassId; })
                return CLSID(Impl::kClassId);
            else
                return cfgsection::ResolveSectionClass(Impl::kSubsetId);
        }();
        return clsid;
    }

    Impl* m_section;
    std::atomic<ULONG> m_refs{0};
};
