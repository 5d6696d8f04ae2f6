// The generic value layer of cross-process calls: the table of remotable
// interfaces, objects as values (by reference or by value) and VARIANTs.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/guid.h"
#include "rpc_internal.h"

namespace platform::rpc {
namespace {

// Lookups share the lock and only a registration takes it alone. Entries are added but never
// replaced or erased, so a pointer got from the map stays good after the lock is released.
struct Registry {
    std::shared_mutex mu;
    std::unordered_map<GUID, InterfaceEntry*, internal::GuidHash> byIid;
};
// Built on first use, because registrations such as g_classFactoryRegistered run while statics are
// being initialized, in an order that differs between source files.
Registry& Interfaces() {
    static Registry* r = new Registry;  // outlives every static that may still call
    return *r;
}

}  // namespace

Val::Val() noexcept = default;
Val::Val(const Val& o) = default;
Val::Val(Val&& o) noexcept = default;
Val& Val::operator=(const Val& o) = default;
Val& Val::operator=(Val&& o) noexcept = default;
Val::~Val() = default;
void Val::SetNone() {
    v = std::monostate{};
}
void Val::SetInt(std::int64_t x) {
    v = x;
}
// Signed and unsigned numbers are different alternatives, and readers may insist on one:
// VariantFromValAt takes a type number only as unsigned and an array's lower bound only as signed.
void Val::SetUnsigned(std::uint64_t x) {
    v = x;
}
void Val::SetReal(double x) {
    v = x;
}
void Val::SetText(std::u16string text) {
    v = std::move(text);
}
void Val::SetGuid(const GUID& g) {
    v = g;
}
void Val::SetList(ValList list) {
    v = std::move(list);
}

void RegisterInterface(const InterfaceEntry& entry) {
    // The proxy's table is built from the slots the compiler gives the members, so a
    // table out of order or with a gap is caught here rather than as a wrong call.
    std::size_t first = entry.dual ? 7 : 3;
    // The first 3 slots are IUnknown's, and a dual interface has 4 more from IDispatch. Row 2 of a
    // plain interface must therefore be slot 5, and row 2 of a dual one slot 9.
    for (std::size_t i = 0; i < entry.methods.size(); ++i) {
        if (entry.methods[i].slot != first + i) {
            std::fprintf(stderr, "rpc table %s: row %zu is slot %zu, expected %zu\n", entry.name, i,
                         entry.methods[i].slot, first + i);
            std::abort();
        }
    }
    Registry& r = Interfaces();
    std::unique_lock lock(r.mu);
    // The lookup creates a null entry for a new IID, so a null here means not registered yet. The
    // first registration wins and later ones are dropped without a comparison.
    auto& slot = r.byIid[entry.iid];
    if (slot) return;  // the same header seen by several libraries of one process
    // A copy on the heap, so the caller's entry need not outlive this call. It is never freed,
    // which is what lets FindInterface hand out bare pointers.
    slot = new InterfaceEntry(entry);
}

// Returns null for an interface nobody registered.
const InterfaceEntry* FindInterface(REFIID iid) {
    Registry& r = Interfaces();
    std::shared_lock lock(r.mu);
    auto it = r.byIid.find(iid);
    return it == r.byIid.end() ? nullptr : it->second;
}

// Class objects handed out by CoGetClassObject cross like any object.
using ClassFactoryRpc =
    Interface<IClassFactory, Method<&IClassFactory::CreateInstance, In, In, IidIs<1>>,
              Method<&IClassFactory::LockServer>>;
// Nothing reads the value: it exists so that its initializer registers the interface when the
// library is loaded.
[[maybe_unused]] const bool g_classFactoryRegistered = Register<ClassFactoryRpc>("ClassFactoryRpc");

namespace detail {
std::size_t SlotOfRaw(const void* memberPointer, std::size_t size) {
    // A pointer to a virtual member holds 1 + the byte offset of its vtable entry.
    std::uintptr_t raw = 0;
    std::memcpy(&raw, memberPointer, sizeof raw);
    if (size < sizeof raw || !(raw & 1)) {
        std::fprintf(stderr, "rpc table: a row names a non-virtual member\n");
        std::abort();
    }
    // With 8-byte pointers a raw value of 25 is byte offset 24, hence slot 3, the first one after
    // IUnknown's. The count includes inherited slots, as RegisterInterface expects.
    return (raw - 1) / sizeof(void*);
}
}  // namespace detail

// A null object becomes an empty value and still succeeds. Otherwise the object goes by value if
// it offers that, and by reference if not.
HRESULT ObjectToVal(IUnknown* object, Val* out) {
    out->v = std::monostate{};
    if (!object) return S_OK;
    // A proxy goes by reference without being asked whether it can be copied.
    if (!internal::IsProxy(object)) {
        ComPtr<IMarshalByValue> byValue;
        if (SUCCEEDED(object->QueryInterface(IID_IMarshalByValue, byValue.put_void())) && byValue) {
            CLSID clsid{};
            // Only S_OK will do: an object that answers S_FALSE or an error here is still sent by
            // reference. Once it has named a class, though, a failing SaveValue fails the whole
            // conversion.
            if (byValue->GetValueClass(&clsid) == S_OK) {
                BSTR state = nullptr;
                HRESULT hr = byValue->SaveValue(&state);
                if (FAILED(hr)) return hr;
                // The length comes from the BSTR and not from a terminator, so state with embedded
                // zeros survives. A null state is sent as empty text, for which SysStringLen gives
                // 0.
                out->v = ByValue{clsid, std::u16string(state ? state : u"", SysStringLen(state))};
                SysFreeString(state);
                return S_OK;
            }
        }
    }
    out->v = ComPtr<IUnknown>(object);
    return S_OK;
}

// The inverse of ObjectToVal. On success the caller owns the reference in `out`, which may be null
// when no object was sent; a value that is no object at all gives kBadValue.
HRESULT ObjectFromVal(const Val& in, REFIID iid, void** out) {
    *out = nullptr;
    if (in.IsNone()) return S_OK;
    if (auto* obj = std::get_if<ComPtr<IUnknown>>(&in.v)) {
        if (!*obj) return S_OK;
        return (*obj)->QueryInterface(iid, out);
    }
    if (auto* bv = std::get_if<ByValue>(&in.v)) {
        // The copy is made in this process and loaded before anyone sees it. `local` drops its own
        // reference on return, so after a failed load or query the half-made object goes with it.
        ComPtr<IMarshalByValue> local;
        HRESULT hr = CoCreateInstance(bv->clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMarshalByValue,
                                      local.put_void());
        if (FAILED(hr)) return hr;
        BSTR state = SysAllocStringLen(bv->state.data(), UINT(bv->state.size()));
        if (!state) return E_OUTOFMEMORY;
        hr = local->LoadValue(state);
        SysFreeString(state);
        if (FAILED(hr)) return hr;
        return local->QueryInterface(iid, out);
    }
    return kBadValue;
}

// ---- VARIANT: a list of (type, payload) ----

namespace {

// A VARIANT holds another VARIANT only as an element of a SAFEARRAY (the platform
// also allows one behind VT_BYREF, which never crosses); arrays of VARIANTs may nest,
// but no call needs more than a few levels.
constexpr int kMaxVariantDepth = 8;

// Declared early because the scalar and VARIANT conversions call each other: a VARIANT converts
// its elements, and an element may be a VARIANT again.
HRESULT VariantToValAt(const VARIANT& v, Val* out, int depth);

// Must name the same types as ScalarToVal and ScalarFromVal, apart from VT_EMPTY and VT_NULL. A
// type added only there would cross alone but be refused on arrival inside an array.
bool ArrayElementType(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_I2:
        case VT_BOOL:
        case VT_I4:
        case VT_INT:
        case VT_ERROR:
        case VT_I8:
        case VT_CY:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_UINT:
        case VT_UI8:
        case VT_R4:
        case VT_R8:
        case VT_DATE:
        case VT_BSTR:
        case VT_UNKNOWN:
        case VT_DISPATCH:
        case VT_VARIANT:
            return true;
        default:
            return false;
    }
}
HRESULT VariantFromValAt(const Val& in, VARIANT* out, int depth);

// `p` points to one value of type `vt`: a VARIANT's payload, or an array element.
HRESULT ScalarToVal(VARTYPE vt, const void* p, Val* out, int depth) {
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            // Both carry no payload; the type number sent beside it tells them apart.
            out->v = std::monostate{};
            return S_OK;
        case VT_I1:
            out->v = std::int64_t(*static_cast<const signed char*>(p));
            return S_OK;
        case VT_I2:
            out->v = std::int64_t(*static_cast<const SHORT*>(p));
            return S_OK;
        case VT_BOOL:
            // The number is kept as it is, so VARIANT_TRUE crosses as -1 and not as 1.
            out->v = std::int64_t(*static_cast<const VARIANT_BOOL*>(p));
            return S_OK;
        case VT_I4:
        case VT_INT:
        case VT_ERROR:
            out->v = std::int64_t(*static_cast<const LONG*>(p));
            return S_OK;
        case VT_I8:
        case VT_CY:
            // A currency crosses as its scaled integer: 1.5 is 15000, with no rounding through a
            // double.
            out->v = std::int64_t(*static_cast<const LONGLONG*>(p));
            return S_OK;
        case VT_UI1:
            out->v = std::uint64_t(*static_cast<const BYTE*>(p));
            return S_OK;
        case VT_UI2:
            out->v = std::uint64_t(*static_cast<const USHORT*>(p));
            return S_OK;
        case VT_UI4:
        case VT_UINT:
            out->v = std::uint64_t(*static_cast<const ULONG*>(p));
            return S_OK;
        case VT_UI8:
            out->v = std::uint64_t(*static_cast<const ULONGLONG*>(p));
            return S_OK;
        case VT_R4:
            out->v = double(*static_cast<const float*>(p));
            return S_OK;
        case VT_R8:
        case VT_DATE:
            out->v = *static_cast<const double*>(p);
            return S_OK;
        case VT_BSTR: {
            // A null BSTR becomes an empty value and a zero-length one becomes empty text, so the
            // two stay distinct in the Val.
            BSTR s = *static_cast<const BSTR*>(p);
            if (s)
                out->v = std::u16string(s, SysStringLen(s));
            else
                out->v = std::monostate{};
            return S_OK;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return ObjectToVal(*static_cast<IUnknown* const*>(p), out);
        case VT_VARIANT:
            // Reached only for array elements, as VariantToValAt refuses a bare VT_VARIANT. This
            // is where the depth grows.
            return VariantToValAt(*static_cast<const VARIANT*>(p), out, depth + 1);
        default:
            return DISP_E_BADVARTYPE;
    }
}

// Takes the target type from the pointer, so each case below picks its codec by its cast alone.
template <class T>
HRESULT Num(const Val& v, T* out) {
    return Codec<T>::FromVal(v, out);
}

// `p` must point to room for one value of type `vt`. The cases mirror ScalarToVal, and a type
// handled there needs its counterpart here.
HRESULT ScalarFromVal(VARTYPE vt, const Val& in, void* p, int depth) {
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            return S_OK;
        case VT_I1:
            return Num(in, static_cast<signed char*>(p));
        case VT_I2:
            return Num(in, static_cast<SHORT*>(p));
        case VT_BOOL:
            return Num(in, static_cast<VARIANT_BOOL*>(p));
        case VT_I4:
        case VT_INT:
        case VT_ERROR:
            return Num(in, static_cast<LONG*>(p));
        case VT_I8:
        case VT_CY:
            return Num(in, static_cast<LONGLONG*>(p));
        case VT_UI1:
            return Num(in, static_cast<BYTE*>(p));
        case VT_UI2:
            return Num(in, static_cast<USHORT*>(p));
        case VT_UI4:
        case VT_UINT:
            return Num(in, static_cast<ULONG*>(p));
        case VT_UI8:
            return Num(in, static_cast<ULONGLONG*>(p));
        case VT_R4:
            return Num(in, static_cast<float*>(p));
        case VT_R8:
        case VT_DATE:
            return Num(in, static_cast<double*>(p));
        case VT_BSTR:
            return Codec<WCHAR*>::FromVal(in, static_cast<BSTR*>(p));
        case VT_UNKNOWN:
            return ObjectFromVal(in, IID_IUnknown, static_cast<void**>(p));
        case VT_DISPATCH:
            return ObjectFromVal(in, IID_IDispatch, static_cast<void**>(p));
        case VT_VARIANT:
            return VariantFromValAt(in, static_cast<VARIANT*>(p), depth + 1);
        default:
            return DISP_E_BADVARTYPE;
    }
}

// A LONG array with lower bound 1 holding 10 and 20 becomes (8195, (1, (10, 20))), 8195 being
// VT_ARRAY | VT_I4. A null array keeps its type with an empty payload. `out` is written only on
// success.
HRESULT VariantToValAt(const VARIANT& v, Val* out, int depth) {
    // The outermost VARIANT is depth 0, so depth 8 still passes and depth 9 is refused.
    if (depth > kMaxVariantDepth) return DISP_E_BADVARTYPE;
    ValList parts(2);
    parts[0].v = std::uint64_t(v.vt);
    if (v.vt & VT_BYREF) return DISP_E_BADVARTYPE;
    if (v.vt & VT_ARRAY) {
        SAFEARRAY* sa = v.parray;
        if (sa) {
            if (SafeArrayGetDim(sa) != 1) return DISP_E_BADVARTYPE;
            VARTYPE elem = VARTYPE(v.vt & ~VT_ARRAY);
            // These defaults describe an empty array: -1 - 0 + 1 gives no items.
            LONG lo = 0, hi = -1;
            SafeArrayGetLBound(sa, 1, &lo);
            SafeArrayGetUBound(sa, 1, &hi);
            void* data = nullptr;
            if (HRESULT hr = SafeArrayAccessData(sa, &data); FAILED(hr)) return hr;
            UINT size = SafeArrayGetElemsize(sa);
            ValList items(std::size_t(hi - lo + 1));
            HRESULT hr = S_OK;
            for (std::size_t i = 0; i < items.size() && SUCCEEDED(hr); ++i)
                hr = ScalarToVal(elem, static_cast<char*>(data) + i * size, &items[i], depth);
            // Reached after a failed element too, since every successful SafeArrayAccessData needs
            // its release; that is why `hr` is looked at only afterwards.
            SafeArrayUnaccessData(sa);
            if (FAILED(hr)) return hr;
            ValList arr(2);
            arr[0].v = std::int64_t(lo);
            arr[1].v = std::move(items);
            parts[1].v = std::move(arr);
        }
    } else if (v.vt == VT_VARIANT) {
        return DISP_E_BADVARTYPE;  // a VARIANT by value holds no VARIANT
    } else if (HRESULT hr = ScalarToVal(v.vt, &v.llVal, &parts[1], depth); FAILED(hr)) {
        return hr;
    }
    out->v = std::move(parts);
    return S_OK;
}

HRESULT VariantFromValAt(const Val& in, VARIANT* out, int depth) {
    // Comes before the checks, so that a refused value leaves a valid VT_EMPTY behind. An outer
    // array that is cleared because this element failed relies on that.
    VariantInit(out);
    if (depth > kMaxVariantDepth) return kBadValue;
    if (in.IsNone()) return S_OK;
    auto* parts = std::get_if<ValList>(&in.v);
    if (!parts || parts->size() != 2) return kBadValue;
    auto* vtp = std::get_if<std::uint64_t>(&(*parts)[0].v);
    // The upper bits are tested before the cast to 16 bits: 0x10003 would otherwise be cut down to
    // 3 and pass for VT_I4.
    if (!vtp || (*vtp & ~std::uint64_t(0xFFFF)) || (*vtp & VT_BYREF)) return kBadValue;
    VARTYPE vt = VARTYPE(*vtp);
    if (vt & VT_ARRAY) {
        const Val& payload = (*parts)[1];
        VARTYPE elem = VARTYPE(vt & ~VT_ARRAY);
        // Only element types the encoder produces: a scalar, text, an object or a
        // VARIANT (never an array flag twice, never VT_EMPTY or VT_NULL elements).
        if (!ArrayElementType(elem)) return kBadValue;
        out->vt = vt;
        out->parray = nullptr;
        if (payload.IsNone()) return S_OK;
        auto* arr = std::get_if<ValList>(&payload.v);
        if (!arr || arr->size() != 2) {
            // `parray` is still null here, so resetting the type is enough and there is nothing to
            // free.
            out->vt = VT_EMPTY;
            return kBadValue;
        }
        auto* lo = std::get_if<std::int64_t>(&(*arr)[0].v);
        auto* items = std::get_if<ValList>(&(*arr)[1].v);
        // The lower bound arrives as 64 bits but a LONG holds 32, so it is checked before the cast
        // below.
        if (!lo || !items || *lo < INT32_MIN || *lo > INT32_MAX || items->size() > 0x7FFFFFFF) {
            out->vt = VT_EMPTY;
            return kBadValue;
        }
        // The new vector's elements start zeroed, so if decoding stops halfway the rest are null
        // strings, null objects or empty VARIANTs that VariantClear can pass over.
        SAFEARRAY* sa = SafeArrayCreateVector(elem, LONG(*lo), ULONG(items->size()));
        if (!sa) {
            out->vt = VT_EMPTY;
            return E_OUTOFMEMORY;
        }
        // From here `out` owns the array, and a later failure frees it together with the elements
        // already decoded.
        out->parray = sa;
        void* data = nullptr;
        if (HRESULT hr = SafeArrayAccessData(sa, &data); FAILED(hr) || !data) {
            VariantClear(out);
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
        }
        UINT size = SafeArrayGetElemsize(sa);
        HRESULT hr = S_OK;
        for (std::size_t i = 0; i < items->size() && SUCCEEDED(hr); ++i)
            hr = ScalarFromVal(elem, (*items)[i], static_cast<char*>(data) + i * size, depth);
        // Must come before VariantClear, which cannot destroy an array that is still locked.
        SafeArrayUnaccessData(sa);
        if (FAILED(hr)) VariantClear(out);
        return hr;
    }
    if (vt == VT_VARIANT) return kBadValue;  // a VARIANT by value holds no VARIANT
    out->vt = vt;
    // VariantInit sets only the type. Clearing all 8 bytes keeps stale ones out of the payload
    // when a narrower type, such as a 2-byte VT_I2, is written.
    out->llVal = 0;
    HRESULT hr = ScalarFromVal(vt, (*parts)[1], &out->llVal, depth);
    if (FAILED(hr)) {
        out->vt = VT_EMPTY;
        out->llVal = 0;
    }
    return hr;
}

}  // namespace

HRESULT VariantToVal(const VARIANT& v, Val* out) {
    return VariantToValAt(v, out, 0);
}

// An empty value and the pair (0, empty) both decode to VT_EMPTY. On failure `out` is left as
// VT_EMPTY, so the caller has nothing to release.
HRESULT VariantFromVal(const Val& in, VARIANT* out) {
    return VariantFromValAt(in, out, 0);
}

}  // namespace platform::rpc
