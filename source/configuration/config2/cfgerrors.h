// The configuration manager's failure classes, the helpers that raise them, and the
// mapping every interface method applies to the failure it caught.
//
// Errors travel inside the manager only: each interface method catches FW::Exception
// (and so the whole family) at its boundary and returns MapFailure(hr, itsDefault).
//
// Thread-safety: stateless.
#pragma once

#include "common/fwexception.h"
#include "config/cfgmgr.h"
#include "platform/oleauto.h"

namespace Config {

#define TVG_CFG_ERROR(Name, Base)                        \
    class Name : public Base {                           \
    public:                                              \
        explicit Name(HRESULT hr) noexcept : Base(hr) {} \
    }

TVG_CFG_ERROR(CfgMgrError, FW::Exception);
TVG_CFG_ERROR(ErrCache, CfgMgrError);
TVG_CFG_ERROR(ErrCacheLookup, ErrCache);
TVG_CFG_ERROR(ErrCacheAdd, ErrCache);
TVG_CFG_ERROR(ErrRegNotification, CfgMgrError);
TVG_CFG_ERROR(ErrCfgLoader, CfgMgrError);
TVG_CFG_ERROR(ErrCommitObject, CfgMgrError);
TVG_CFG_ERROR(ErrXML, CfgMgrError);
TVG_CFG_ERROR(ErrRemoveSubset, CfgMgrError);
TVG_CFG_ERROR(ErrFindSubset, CfgMgrError);
TVG_CFG_ERROR(ErrFindSubsetDef, CfgMgrError);
TVG_CFG_ERROR(ErrFindSubsetNS, CfgMgrError);
TVG_CFG_ERROR(ErrGetSubsetData, CfgMgrError);
TVG_CFG_ERROR(ErrRequestObject, CfgMgrError);
TVG_CFG_ERROR(ErrFillObject, CfgMgrError);
TVG_CFG_ERROR(ErrCopyObject, CfgMgrError);
TVG_CFG_ERROR(ErrSubsetMgr, CfgMgrError);

// The state check of every interface method; carries the state it found.
class ErrCfgMgrState : public CfgMgrError {
public:
    ErrCfgMgrState(HRESULT hr, LONG state) noexcept : CfgMgrError(hr), m_state(state) {}
    LONG State() const noexcept { return m_state; }

private:
    LONG m_state;
};

// Raises E with hr when hr is a failure; returns it otherwise.
template <class E = FW::Exception>
HRESULT ThrowIfFailed(HRESULT hr) {
    if (FAILED(hr)) throw E(hr);
    return hr;
}

// Pointer checks: a null pointer raises E with E_POINTER before anything changes.
template <class E = FW::Exception, class T>
void CheckReadPtr(const T* p) {
    if (!p) throw E(E_POINTER);
}
template <class E = FW::Exception, class T>
void CheckWritePtr(T* p) {
    if (!p) throw E(E_POINTER);
}

// What an interface method returns for a failure it caught: interface-facility codes,
// E_OUTOFMEMORY and E_INVALIDARG pass unchanged, success passes unchanged, every other
// failure becomes the method's default code.
constexpr HRESULT MapFailure(HRESULT hr, HRESULT defaultCode) {
    if (SUCCEEDED(hr)) return hr;
    if (HRESULT_FACILITY(hr) == FACILITY_ITF) return hr;
    if (hr == E_OUTOFMEMORY || hr == E_INVALIDARG) return hr;
    return defaultCode;
}

// The boundary of an interface method: body's HRESULT, or the code of what it raised
// (bad_alloc is E_OUTOFMEMORY), mapped with the method's default.
template <class F>
HRESULT CfgBoundary(HRESULT defaultCode, F&& body) noexcept {
    return MapFailure(FW::GuardedCall(defaultCode, std::forward<F>(body)), defaultCode);
}

}  // namespace Config

namespace helpers {
namespace msxml {
class MSXMLError : public FW::Exception {
public:
    explicit MSXMLError(HRESULT hr) noexcept : FW::Exception(hr) {}
};
inline HRESULT ThrowIfXmlFailed(HRESULT hr) {
    return Config::ThrowIfFailed<MSXMLError>(hr);
}
}  // namespace msxml
namespace Misc {
class VariantError : public FW::Exception {
public:
    explicit VariantError(HRESULT hr) noexcept : FW::Exception(hr) {}
};
class VariantTypeError : public VariantError {
public:
    VariantTypeError(VARTYPE expected, VARTYPE actual) noexcept
        : VariantError(E_FAIL), m_expected(expected), m_actual(actual) {}
    VARTYPE Expected() const noexcept { return m_expected; }
    VARTYPE Actual() const noexcept { return m_actual; }

private:
    VARTYPE m_expected;
    VARTYPE m_actual;
};
inline void CheckVariantType(const VARIANT& v, VARTYPE expected) {
    if (v.vt != expected) throw VariantTypeError(expected, v.vt);
}
}  // namespace Misc
}  // namespace helpers
