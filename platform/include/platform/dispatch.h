// IDispatch from a table of members, for the dual interfaces of the system's classes:
//
//   class CFoo : public platform::ComObject<CFoo, IFoo>, ... {
//     public:
//       static std::span<const platform::DispMember<CFoo>> DispatchMembers() {
//           static const platform::DispMember<CFoo> kMembers[] = {
//               TVG_DISP_MEMBER(CFoo, u"getEnabled", 0x60020000, getEnabled),
//               TVG_DISP_MEMBER(CFoo, u"setEnabled", 0x60020001, setEnabled)};
//           return kMembers;
//       }
//   };
// and derive IFoo's IDispatch part from platform::DispatchImpl<CFoo, IFoo> instead of
// IFoo. Names compare without case; GetIDsOfNames answers DISP_E_UNKNOWNNAME for
// unknown names. Invoke converts each argument (DISPPARAMS holds them last first)
// with VariantChangeType to the parameter's type; a trailing pointer parameter
// (other than BSTR, IUnknown*, IDispatch*) is the [out, retval] and becomes the
// result VARIANT. A member that fails gives DISP_E_EXCEPTION with the failure in
// EXCEPINFO::scode (and the thread's error information, if any), or the failure
// itself when the caller passed no EXCEPINFO. No type information is offered.
//
// Thread-safety: the table is immutable; calls are as thread-safe as the members.
#pragma once

#include <span>
#include <tuple>
#include <type_traits>

#include "platform/com.h"
#include "platform/oleauto.h"

inline constexpr HRESULT DISP_E_NONAMEDARGS = TVG_HR(0x80020007);
inline constexpr IID IID_NULL = GUID_NULL;

namespace platform {

template <class Impl>
struct DispMember {
    const char16_t* name;
    DISPID id;
    WORD kinds;  // DISPATCH_METHOD | DISPATCH_PROPERTYGET | ...
    HRESULT (*invoke)(Impl* self, DISPPARAMS* params, VARIANT* result, UINT* argErr);
};

// Common parts, implemented once in the platform library.
namespace dispatch {
// Index into the names of a table (by name, without case), or -1.
int FindName(const char16_t* const* names, std::size_t count, const char16_t* want);
// Argument `index` (declaration order) converted to vt into *out (VariantInit'ed by
// the caller, cleared by the caller). On failure *argErr names the position.
HRESULT Argument(DISPPARAMS* params, UINT index, VARTYPE vt, VARIANT* out, UINT* argErr);
// Turns a member's failure into Invoke's answer.
HRESULT Failure(HRESULT hr, EXCEPINFO* excep);
}  // namespace dispatch

template <class T>
struct DispType;  // VARTYPE and VARIANT field for each supported parameter type
#define TVG_DISP_TYPE(T, VT, FIELD)                        \
    template <>                                            \
    struct DispType<T> {                                   \
        static constexpr VARTYPE vt = VT;                  \
        static T Get(const VARIANT& v) { return v.FIELD; } \
        static void Put(VARIANT* v, T x) {                 \
            v->vt = VT;                                    \
            v->FIELD = x;                                  \
        }                                                  \
    }
TVG_DISP_TYPE(LONG, VT_I4, lVal);
TVG_DISP_TYPE(ULONG, VT_UI4, ulVal);
TVG_DISP_TYPE(SHORT, VT_I2, iVal);
TVG_DISP_TYPE(USHORT, VT_UI2, uiVal);
TVG_DISP_TYPE(BYTE, VT_UI1, bVal);
TVG_DISP_TYPE(LONGLONG, VT_I8, llVal);
TVG_DISP_TYPE(ULONGLONG, VT_UI8, ullVal);
TVG_DISP_TYPE(double, VT_R8, dblVal);
TVG_DISP_TYPE(float, VT_R4, fltVal);
TVG_DISP_TYPE(BSTR, VT_BSTR, bstrVal);
TVG_DISP_TYPE(IUnknown*, VT_UNKNOWN, punkVal);
TVG_DISP_TYPE(IDispatch*, VT_DISPATCH, pdispVal);
#undef TVG_DISP_TYPE
template <>
struct DispType<VARIANT> {
    static constexpr VARTYPE vt = VT_VARIANT;
};

template <class T>
constexpr bool IsRetval() {
    return std::is_pointer_v<T> && !std::is_same_v<T, BSTR> && !std::is_same_v<T, IUnknown*> &&
           !std::is_same_v<T, IDispatch*>;
}

template <class Args, bool Retval>
struct RetvalOf {
    using type = int;  // unused
};
template <class Args>
struct RetvalOf<Args, true> {
    using type = std::remove_pointer_t<std::tuple_element_t<std::tuple_size_v<Args> - 1, Args>>;
};

template <class Args>
constexpr bool HasRetval() {
    if constexpr (std::tuple_size_v<Args> == 0)
        return false;
    else
        return IsRetval<std::tuple_element_t<std::tuple_size_v<Args> - 1, Args>>();
}

template <class Impl, auto Method>
struct DispThunk;

template <class Impl, class C, class... A, HRESULT (C::*Method)(A...)>
struct DispThunk<Impl, Method> {
    using Args = std::tuple<A...>;
    static constexpr std::size_t N = sizeof...(A);
    static constexpr bool kRetval = HasRetval<Args>();
    static constexpr UINT kIn = UINT(kRetval ? N - 1 : N);
    using Out = typename RetvalOf<Args, kRetval>::type;

    template <std::size_t I>
    static auto Arg(VARIANT* in, Out* out) {
        using T = std::tuple_element_t<I, Args>;
        if constexpr (kRetval && I == N - 1) {
            return out;
        } else if constexpr (std::is_same_v<T, VARIANT>) {
            return in[I];
        } else {
            return DispType<T>::Get(in[I]);
        }
    }

    static HRESULT Invoke(Impl* self, DISPPARAMS* params, VARIANT* result, UINT* argErr) {
        if ((params ? params->cArgs : 0) != kIn) return DISP_E_BADPARAMCOUNT;
        VARIANT in[kIn > 0 ? kIn : 1];
        for (auto& v : in) VariantInit(&v);
        HRESULT hr = S_OK;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((hr = SUCCEEDED(hr) ? Convert<I>(params, &in[I], argErr) : hr), ...);
        }
        (std::make_index_sequence<kIn>());
        if (SUCCEEDED(hr)) {
            if constexpr (kRetval) {
                using R = Out;
                R out{};
                hr = [&]<std::size_t... I>(std::index_sequence<I...>) {
                    return (self->*Method)(Arg<I>(in, &out)...);
                }
                (std::make_index_sequence<N>());
                if (SUCCEEDED(hr)) {
                    if (result) {
                        VariantClear(result);
                        if constexpr (std::is_same_v<R, VARIANT>)
                            *result = out;
                        else
                            DispType<R>::Put(result, out);
                    } else {
                        VARIANT drop;
                        VariantInit(&drop);
                        if constexpr (std::is_same_v<R, VARIANT>)
                            drop = out;
                        else
                            DispType<R>::Put(&drop, out);
                        VariantClear(&drop);
                    }
                }
            } else {
                hr = [&]<std::size_t... I>(std::index_sequence<I...>) {
                    return (self->*Method)(Arg<I>(in, static_cast<Out*>(nullptr))...);
                }
                (std::make_index_sequence<N>());
            }
        }
        for (auto& v : in) VariantClear(&v);
        return hr;
    }

    template <std::size_t I>
    static HRESULT Convert(DISPPARAMS* params, VARIANT* out, UINT* argErr) {
        using T = std::tuple_element_t<I, Args>;
        return dispatch::Argument(params, UINT(I), DispType<T>::vt, out, argErr);
    }
};

#define TVG_DISP_MEMBER(Impl, name, id, method)                 \
    ::platform::DispMember<Impl> {                              \
        name, id, WORD(DISPATCH_METHOD | DISPATCH_PROPERTYGET), \
            &::platform::DispThunk<Impl, &Impl::method>::Invoke \
    }

// The IDispatch half of a dual interface `Dual`, served from Impl::DispatchMembers().
template <class Impl, class Dual>
class DispatchImpl : public Dual {
public:
    using Interface = Dual;
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** out) override {
        if (out) *out = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        if (!names || !ids || count == 0) return E_INVALIDARG;
        auto members = Impl::DispatchMembers();
        HRESULT hr = S_OK;
        ids[0] = DISPID_UNKNOWN;
        for (const auto& m : members)
            if (dispatch::FindName(&m.name, 1, names[0]) == 0) {
                ids[0] = m.id;
                break;
            }
        if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
        for (UINT i = 1; i < count; ++i) {  // parameter names are not known
            ids[i] = DISPID_UNKNOWN;
            hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* argErr) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        if (params && params->cNamedArgs &&
            !((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) &&
              params->cNamedArgs == 1 && params->rgdispidNamedArgs &&
              params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT))
            return DISP_E_NONAMEDARGS;
        for (const auto& m : Impl::DispatchMembers()) {
            if (m.id != id || !(m.kinds & flags)) continue;
            HRESULT hr = m.invoke(static_cast<Impl*>(this), params, result, argErr);
            if (hr == DISP_E_BADPARAMCOUNT || hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW ||
                hr == DISP_E_PARAMNOTFOUND)
                return hr;
            return FAILED(hr) ? dispatch::Failure(hr, excep) : hr;
        }
        return DISP_E_MEMBERNOTFOUND;
    }
};

}  // namespace platform
