// Automation types: BSTR, VARIANT, one-dimensional SAFEARRAY and the task allocator.
// Implementation: platform/text. Not thread-safe per value (as on the platform);
// the allocators are thread-safe.
//
// Ownership follows the platform: a VARIANT owns its BSTR, array and one reference
// to its interface; VariantClear releases them, VariantCopy duplicates them. A
// SAFEARRAY of BSTR, VARIANT or interfaces owns its elements the same way.
//
// platform::Bstr owns one BSTR; platform::BstrView reads a caller's BSTR, a null one
// as the empty string (the one rule for null BSTRs everywhere).
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/hresult.h"
#include "platform/types.h"
#include "platform/unknown.h"

// Task allocator: a 0-byte request returns a non-null block.
LPVOID CoTaskMemAlloc(SIZE_T cb);
LPVOID CoTaskMemRealloc(LPVOID p, SIZE_T cb);
void CoTaskMemFree(LPVOID p);

// BSTR: length-prefixed (32-bit byte count before the text), NUL-terminated UTF-16.
// A null BSTR counts as the empty string everywhere.
BSTR SysAllocString(const OLECHAR* s);
BSTR SysAllocStringLen(const OLECHAR* s, UINT cch);  // s may be null: uninitialised text
BSTR SysAllocStringByteLen(LPCSTR s, UINT cb);
INT SysReAllocString(BSTR* pbstr, const OLECHAR* s);
INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* s, UINT cch);
void SysFreeString(BSTR s);
UINT SysStringLen(BSTR s);
UINT SysStringByteLen(BSTR s);

using VARTYPE = USHORT;
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_RECORD = 36,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    USHORT cDims;  // always 1 here
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
    VARTYPE vt;  // element type (kept in the array itself, as the platform does)
};
inline constexpr USHORT FADF_BSTR = 0x100;
inline constexpr USHORT FADF_UNKNOWN = 0x200;
inline constexpr USHORT FADF_DISPATCH = 0x400;
inline constexpr USHORT FADF_VARIANT = 0x800;

struct tagVARIANT {
    VARTYPE vt;
    WORD wReserved1, wReserved2, wReserved3;
    union {
        LONGLONG llVal;
        ULONGLONG ullVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        char cVal;
        USHORT uiVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        tagVARIANT* pvarVal;
        void* byref;
    };
};
using VARIANTARG = VARIANT;

struct DISPPARAMS {
    VARIANTARG* rgvarg;  // arguments in reverse order, as on the platform
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

inline constexpr WORD DISPATCH_METHOD = 1;
inline constexpr WORD DISPATCH_PROPERTYGET = 2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 8;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

inline constexpr HRESULT DISP_E_ARRAYISLOCKED = TVG_HR(0x8002000D);

void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);
// Conversions the system relies on: decimal text to and from the integer types
// (empty or non-numeric text gives DISP_E_TYPEMISMATCH, out of range
// DISP_E_OVERFLOW), integers and floating point between each other (fractions round
// half to even), bool (true is -1; text "True"/"False" or a number), dates (text
// "dd.MM.yyyy[ H:mm[:ss]]" or "yyyy-MM-dd[ HH:mm[:ss]]"), VT_EMPTY to numbers (0)
// and text (""), VT_NULL to anything but VT_NULL gives DISP_E_TYPEMISMATCH, and
// VT_UNKNOWN/VT_DISPATCH between each other through QueryInterface. Numbers are
// written with '.' as decimal point whatever the locale. dst may equal src; on
// failure dst is left as it was.
inline constexpr USHORT VARIANT_NOVALUEPROP = 0x1;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x2;
HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, USHORT flags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANT* dst, const VARIANT* src, LCID lcid, USHORT flags, VARTYPE vt);

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG count);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indices,
                            void* out);  // copies (BSTR, VARIANT, AddRef)
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* in);  // copies
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* out);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* out);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out);
HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* newBound);

// OLE automation dates (days since 1899-12-30; for dates before that the fraction
// still counts forward from midnight) <-> SYSTEMTIME, years 100 to 9999, whole
// seconds (milliseconds are ignored on the way in, rounded away on the way out).
// Both return FALSE for impossible values.
INT SystemTimeToVariantTime(SYSTEMTIME* st, DATE* out);
INT VariantTimeToSystemTime(DATE d, SYSTEMTIME* out);

namespace platform {

// The text of a BSTR argument; a null BSTR is the empty string.
inline std::u16string_view BstrView(BSTR s) {
    return s ? std::u16string_view(s, SysStringLen(s)) : std::u16string_view();
}

// Owner of one BSTR, freed when replaced or destroyed. Move-only.
class Bstr {
public:
    Bstr() = default;
    // A copy of `s`; std::bad_alloc when none can be made.
    explicit Bstr(std::u16string_view s) : p_(SysAllocStringLen(s.data(), UINT(s.size()))) {
        if (!p_) throw std::bad_alloc();
    }
    // A copy of `s`, or a null string when none can be made (never throws).
    static Bstr Copy(std::u16string_view s) noexcept {
        Bstr b;
        b.p_ = SysAllocStringLen(s.data(), UINT(s.size()));
        return b;
    }
    // Takes over a BSTR the caller owns.
    static Bstr Attach(BSTR s) {
        Bstr b;
        b.p_ = s;
        return b;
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
    // Frees the current string and hands out the slot for an out-parameter.
    BSTR* put() {
        reset();
        return &p_;
    }
    BSTR detach() { return std::exchange(p_, nullptr); }
    void reset() { SysFreeString(std::exchange(p_, nullptr)); }
    std::u16string_view view() const { return BstrView(p_); }
    std::u16string str() const { return std::u16string(view()); }

private:
    BSTR p_ = nullptr;
};

}  // namespace platform
