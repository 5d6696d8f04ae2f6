// The common half of every section object: the section's data under one lock, the
// two flags, and ICfgSubset / ICfgSubsetNode (load and save as a "subset" element).
//
//   class CFooCfg : public platform::ComObject<CFooCfg, platform::DispatchImpl<CFooCfg, IFooCfg>,
//                                              CCfgSubsetImpl<CFooCfg, FooRoot>> {
//     public:
//       static constexpr const IID& kSubsetId = IID_IFooCfg;
//       ... typed methods take `CfgLock lock(m_data);` and use m_data.root ...
//   };
//
// A section may add hooks, found by name:
//   HRESULT BeforeLoadXml();   run under the lock before the text is parsed
//   HRESULT BeforeSave();      run under the lock before SaveXml / SaveToNode write
//
// Thread-safety: free-threaded. Every method but the four flag methods holds the
// object's lock from start to end; the flags are atomic.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "cfgfields.h"
#include "config/cfgmgr.h"
#include "config/xmldomnode.h"
#include "marshalbyvalue.h"
#include "platform/oleauto.h"
#include "platform/sync.h"

template <class Root>
struct CCfgSubsetData {
    platform::CriticalSection cs;
    Root root;
};

using CfgLock = std::lock_guard<platform::CriticalSection>;

namespace cfgsection {
// The section's XML as a "subset" element's text.
HRESULT SaveRecordXml(CCfgRecord& root, BSTR* xml);
// Parses the text and loads the record from the document element (whatever its
// name). E_FAIL for an empty or malformed text or one without an element; the
// record is untouched then.
HRESULT LoadRecordXml(CCfgRecord& root, BSTR xml);
}  // namespace cfgsection

template <class Impl, class Root>
class CCfgSubsetImpl : public ICfgSubsetNode {
public:
    // ComObject answers IID_ICfgSubset through this (ICfgSubsetNode is found by the
    // interface table).
    using Interface = ICfgSubsetNode;
    bool QueryExtra(REFIID riid, void** ppv) {
        if (CCfgMarshalByValue<Impl>::Query(static_cast<Impl*>(this), riid, ppv)) return true;
        if (riid != IID_ICfgSubset) return false;
        *ppv = static_cast<ICfgSubset*>(this);
        return true;
    }

    HRESULT SetFlags(DWORD readOnly, DWORD created) override {
        m_readOnly.store(readOnly);
        m_created.store(created);
        return S_OK;
    }
    HRESULT GetSubsetId(GUID* id) override {
        if (!id) return E_POINTER;
        *id = Impl::kSubsetId;
        return S_OK;
    }
    HRESULT GetReadOnly(DWORD* value) override {
        if (!value) return E_POINTER;
        *value = m_readOnly.load();
        return S_OK;
    }
    HRESULT GetCreated(DWORD* value) override {
        if (!value) return E_POINTER;
        *value = m_created.load();
        return S_OK;
    }

    HRESULT LoadXml(BSTR xml) override {
        CfgLock lock(m_data.cs);
        if constexpr (requires(Impl * i) { i->BeforeLoadXml(); }) self()->BeforeLoadXml();
        return cfgsection::LoadRecordXml(m_data.root, xml);
    }
    HRESULT SaveXml(BSTR* xml) override {
        if (!xml) return E_POINTER;
        CfgLock lock(m_data.cs);
        if constexpr (requires(Impl * i) { i->BeforeSave(); }) {
            HRESULT hr = self()->BeforeSave();
            if (FAILED(hr)) return hr;
        }
        return cfgsection::SaveRecordXml(m_data.root, xml);
    }
    HRESULT LoadFromNode(IXMLDOMNode* node) override {
        if (!node) return E_POINTER;
        CfgLock lock(m_data.cs);
        return m_data.root.Load(node->node);
    }
    HRESULT SaveToNode(IXMLDOMNode* node) override {
        if (!node) return E_POINTER;
        CfgLock lock(m_data.cs);
        if constexpr (requires(Impl * i) { i->BeforeSave(); }) {
            HRESULT hr = self()->BeforeSave();
            if (FAILED(hr)) return hr;
        }
        return m_data.root.Save(node->node);
    }

protected:
    DWORD ReadOnlyFlag() const { return m_readOnly.load(); }
    CCfgSubsetData<Root> m_data;

private:
    Impl* self() { return static_cast<Impl*>(this); }
    std::atomic<DWORD> m_readOnly{0};
    std::atomic<DWORD> m_created{0};
};

// Field accessors shared by every section, the system's and the outside components'.
// One rule for texts: a null BSTR argument is the empty text (platform::BstrView),
// unless the section refuses it (NullText::kRefused, E_POINTER); a getter whose copy
// cannot be allocated still succeeds with a null BSTR (CopyString), while a text copied
// into a record or an array that cannot be allocated fails the call with
// E_OUTOFMEMORY (CopyOut).
namespace cfgsection {

inline BSTR CopyString(std::u16string_view s) {
    return SysAllocStringLen(s.data(), UINT(s.size()));
}

inline HRESULT CopyOut(std::u16string_view s, BSTR* out) {
    if (!out) return E_POINTER;
    *out = CopyString(s);
    return *out ? S_OK : E_OUTOFMEMORY;
}

enum class NullText { kEmpty, kRefused };

// The getter of one field under the section's lock; `nullOut` is the section's
// answer to a null out-pointer.
template <class Root, class Field, class T>
HRESULT GetField(CCfgSubsetData<Root>& data, const Field& field, T* out,
                 HRESULT nullOut = E_POINTER) {
    CfgLock lock(data.cs);
    if (!out) return nullOut;
    if constexpr (std::is_same_v<T, BSTR>)
        *out = CopyString(field.Get());
    else
        *out = field.Get();
    return S_OK;
}

// The setter of one field under the section's lock.
template <class Root, class Field, class T>
HRESULT SetField(CCfgSubsetData<Root>& data, Field& field, T value,
                 NullText null = NullText::kEmpty) {
    CfgLock lock(data.cs);
    if constexpr (std::is_same_v<T, BSTR>) {
        if (!value && null == NullText::kRefused) return E_POINTER;
        return field.SetBstr(value);
    } else {
        field.Set(value);
        return S_OK;
    }
}

}  // namespace cfgsection
