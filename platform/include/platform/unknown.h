// The two root interfaces of the component model. Declared here, in the core, since
// VARIANT and the runtime both need them. The runtime itself is in platform/com.h.
#pragma once

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/types.h"

inline constexpr IID IID_IUnknown = platform::MakeGuid("00000000-0000-0000-c000-000000000046");
inline constexpr IID IID_IDispatch = platform::MakeGuid("00020400-0000-0000-c000-000000000046");

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct ITypeInfo;
struct DISPPARAMS;
struct EXCEPINFO;
struct tagVARIANT;
using VARIANT = tagVARIANT;

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excep, UINT* argErr) = 0;

protected:
    ~IDispatch() = default;
};

// Interface-id lookup by type, for templates: specialise for each interface with
// TVG_DECLARE_IID(IFoo, IID_IFoo).
template <class I>
struct InterfaceId;
#define TVG_DECLARE_IID(Iface, iid)                         \
    template <>                                             \
    struct InterfaceId<Iface> {                             \
        static constexpr const IID& value() { return iid; } \
    }
TVG_DECLARE_IID(IUnknown, IID_IUnknown);
TVG_DECLARE_IID(IDispatch, IID_IDispatch);
