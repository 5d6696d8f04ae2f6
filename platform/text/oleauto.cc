// The task allocator, BSTR, VARIANT (with VariantChangeType) and one-dimensional
// SAFEARRAY.
#include "platform/oleauto.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/format.h"
#include "platform/text.h"
#include "platform/wintime.h"

// ---- Task allocator ----

LPVOID CoTaskMemAlloc(SIZE_T cb) {
    return std::malloc(cb ? cb : 1);
}

// Acts as allocate, free or resize depending on its arguments. A null p allocates, and a zero cb
// frees p and returns null, so a null result means failure only when cb was nonzero. When realloc
// itself fails, the old block stays valid and still belongs to the caller.
LPVOID CoTaskMemRealloc(LPVOID p, SIZE_T cb) {
    if (!p) return CoTaskMemAlloc(cb);
    if (cb == 0) {
        std::free(p);
        return nullptr;
    }
    return std::realloc(p, cb);
}

void CoTaskMemFree(LPVOID p) {
    std::free(p);
}

// ---- BSTR ----

namespace {

// Distance from the start of the malloc block to the BSTR pointer. Code that frees a string or
// reads its length has to step back by this amount first.
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

// A block of cb bytes of text plus a NUL character, with the byte count in front.
BSTR AllocBytes(const void* src, std::size_t cb) {
    // The limit keeps the count within the 32-bit prefix and leaves room to add the prefix and
    // terminator without wrapping, even where size_t is 32 bits wide. For "Hi", cb is 4, the block
    // is 4 + 4 + 2 = 10 bytes, and the returned pointer is at offset 4.
    if (cb > 0xFFFFFFF0u) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + cb + sizeof(OLECHAR)));
    if (!block) return nullptr;
    const std::uint32_t len = std::uint32_t(cb);
    std::memcpy(block, &len, kPrefix);
    // A null src means the caller wants a zeroed buffer of this length to fill in later, not a
    // failure.
    if (src)
        std::memcpy(block + kPrefix, src, cb);
    else
        std::memset(block + kPrefix, 0, cb);
    // The terminator is written byte by byte because cb may be odd when the string comes from
    // SysAllocStringByteLen. It is not included in the stored length.
    block[kPrefix + cb] = 0;
    block[kPrefix + cb + 1] = 0;
    return reinterpret_cast<BSTR>(block + kPrefix);
}

// Needs a non-null pointer that came from AllocBytes; the public length functions test for null
// first. The stored count is in bytes, so embedded NUL characters do not shorten the string.
std::uint32_t ByteLen(BSTR s) {
    std::uint32_t len;
    std::memcpy(&len, reinterpret_cast<unsigned char*>(s) - kPrefix, kPrefix);
    return len;
}

}  // namespace

// The length runs to the first NUL, so text with embedded NULs has to go through
// SysAllocStringLen. Null in gives null out, which callers must tell apart from a failed
// allocation.
BSTR SysAllocString(const OLECHAR* s) {
    if (!s) return nullptr;
    return AllocBytes(s, std::char_traits<char16_t>::length(s) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* s, UINT cch) {
    // Checked before doubling so that the byte count still fits in 32 bits: 0x7FFFFFF0 characters
    // make 0xFFFFFFE0 bytes.
    if (cch > 0x7FFFFFF0u) return nullptr;
    return AllocBytes(s, std::size_t(cch) * sizeof(OLECHAR));
}

// Takes raw bytes without any character conversion. The copying code below uses it to duplicate a
// BSTR exactly, including an odd trailing byte.
BSTR SysAllocStringByteLen(LPCSTR s, UINT cb) {
    return AllocBytes(s, cb);
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* s) {
    if (!pbstr) return FALSE;
    // The new string is made before the old one is freed, so s may point into *pbstr, and a failed
    // allocation leaves *pbstr as it was.
    BSTR fresh = SysAllocString(s);
    // A null result counts as failure only when there was text to copy. A null s is a valid
    // request that frees the old string and stores null.
    if (s && !fresh) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* s, UINT cch) {
    if (!pbstr) return FALSE;
    // Allocated before the old string is freed, for the same reasons as in SysReAllocString. Here
    // a null s yields cch zeroed characters and not a null BSTR, so a null result does mean
    // failure.
    BSTR fresh = SysAllocStringLen(s, cch);
    if (!fresh) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR s) {
    if (s) std::free(reinterpret_cast<unsigned char*>(s) - kPrefix);
}

// Converts the stored byte count to characters, rounding down: a 5-byte string reports 2. A null
// BSTR counts as an empty string.
UINT SysStringLen(BSTR s) {
    return s ? ByteLen(s) / sizeof(OLECHAR) : 0;
}
UINT SysStringByteLen(BSTR s) {
    return s ? ByteLen(s) : 0;
}

// ---- SAFEARRAY ----

namespace {

// Bytes per array element, or 0 for a type that cannot be an element. SafeArrayCreate and
// Dereference both rely on that 0 to refuse unsupported types.
std::size_t ElementSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
            return 8;
        case VT_BSTR:
            return sizeof(BSTR);
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return sizeof(IUnknown*);
        case VT_VARIANT:
            return sizeof(VARIANT);
        case VT_DECIMAL:
            return 16;
        default:
            return 0;
    }
}

// Flags that describe what the elements own. They are stored in the descriptor for its users; the
// release and copy code here decides by psa->vt instead.
USHORT FeaturesFor(VARTYPE vt) {
    switch (vt) {
        case VT_BSTR:
            return FADF_BSTR;
        case VT_UNKNOWN:
            return FADF_UNKNOWN;
        case VT_DISPATCH:
            return FADF_DISPATCH;
        case VT_VARIANT:
            return FADF_VARIANT;
        default:
            return 0;
    }
}

// Takes a zero-based position, not a caller's index, and does no range check; IndexOf or the loop
// limits must have done that. The product is computed in size_t so a large array does not overflow
// 32 bits.
void* ElementAt(SAFEARRAY* psa, ULONG i) {
    return static_cast<unsigned char*>(psa->pvData) + std::size_t(i) * psa->cbElements;
}

// Releases what one element owns and zeroes it.
void ReleaseElement(SAFEARRAY* psa, void* e) {
    switch (psa->vt) {
        case VT_BSTR:
            SysFreeString(*static_cast<BSTR*>(e));
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (auto* u = *static_cast<IUnknown**>(e)) u->Release();
            break;
        case VT_VARIANT:
            VariantClear(static_cast<VARIANT*>(e));
            break;
        default:
            break;
    }
    // Zeroing makes the slot a valid empty element (null pointer, VT_EMPTY or 0), so releasing it
    // again does no harm.
    std::memset(e, 0, psa->cbElements);
}

// Copies one element into zeroed storage.
HRESULT CopyElement(VARTYPE vt, void* dst, const void* src, std::size_t size) {
    switch (vt) {
        case VT_BSTR: {
            BSTR s = *static_cast<const BSTR*>(src);
            // Copies by byte length to keep embedded NULs and odd lengths. A null string stays
            // null and does not turn into an empty one.
            BSTR c = s ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s), SysStringByteLen(s))
                       : nullptr;
            if (s && !c) return E_OUTOFMEMORY;
            *static_cast<BSTR*>(dst) = c;
            return S_OK;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            IUnknown* u = *static_cast<IUnknown* const*>(src);
            if (u) u->AddRef();
            *static_cast<IUnknown**>(dst) = u;
            return S_OK;
        }
        case VT_VARIANT:
            VariantInit(static_cast<VARIANT*>(dst));
            return VariantCopy(static_cast<VARIANT*>(dst), static_cast<const VARIANT*>(src));
        default:
            std::memcpy(dst, src, size);
            return S_OK;
    }
}

HRESULT IndexOf(SAFEARRAY* psa, const LONG* indices, ULONG* out) {
    if (!psa || !indices) return E_INVALIDARG;
    // The subtraction is done in 64 bits because an index and a lower bound of opposite sign can
    // overflow a LONG. With lower bound 5 and 3 elements, index 7 gives position 2 and index 8
    // gives DISP_E_BADINDEX.
    const long long i = (long long)indices[0] - psa->rgsabound[0].lLbound;
    if (i < 0 || i >= (long long)psa->rgsabound[0].cElements) return DISP_E_BADINDEX;
    *out = ULONG(i);
    return S_OK;
}

}  // namespace

// Builds the descriptor and its data as two separate blocks; SafeArrayDestroy frees both. Returns
// null for more than one dimension, an unsupported element type or lack of memory, without saying
// which.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* bounds) {
    if (cDims != 1 || !bounds) return nullptr;
    const std::size_t size = ElementSize(vt);
    if (size == 0) return nullptr;
    auto* psa = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
    if (!psa) return nullptr;
    psa->cDims = 1;
    psa->fFeatures = FeaturesFor(vt);
    psa->cbElements = ULONG(size);
    psa->rgsabound[0] = bounds[0];
    psa->vt = vt;
    const std::size_t bytes = std::size_t(bounds[0].cElements) * size;
    // calloc leaves the elements zeroed, and zero is a valid empty state for each supported type,
    // so a new array can be destroyed or assigned to at once. An empty array still gets one byte,
    // so that null can only mean failure.
    psa->pvData = std::calloc(bytes ? bytes : 1, 1);
    if (!psa->pvData) {
        std::free(psa);
        return nullptr;
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG count) {
    SAFEARRAYBOUND b{count, lbound};
    return SafeArrayCreate(vt, 1, &b);
}

// Releases what the elements own, then the data, then the descriptor. A locked array is refused
// untouched, because someone still holds the pointer from SafeArrayAccessData.
HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) ReleaseElement(psa, ElementAt(psa, i));
    std::free(psa->pvData);
    std::free(psa);
    return S_OK;
}

// Hands the caller an independent copy that the caller must release: a new BSTR, an added
// reference or a copied VARIANT. The previous contents of *out are overwritten, not freed.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indices, void* out) {
    ULONG i;
    if (HRESULT hr = IndexOf(psa, indices, &i); FAILED(hr)) return hr;
    if (!out) return E_INVALIDARG;
    if (psa->vt == VT_VARIANT) VariantInit(static_cast<VARIANT*>(out));
    return CopyElement(psa->vt, out, ElementAt(psa, i), psa->cbElements);
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* in) {
    ULONG i;
    if (HRESULT hr = IndexOf(psa, indices, &i); FAILED(hr)) return hr;
    // BSTR and interface elements are passed as the value itself, the rest by address.
    const void* src = in;
    // Taking the address of the parameter gives CopyElement the same "pointer to element" form for
    // both calling styles. A null BSTR or interface pointer is therefore a valid value to store,
    // while a null address for other types is an error.
    if (psa->vt == VT_BSTR || psa->vt == VT_UNKNOWN || psa->vt == VT_DISPATCH)
        src = &in;
    else if (!in)
        return E_INVALIDARG;
    // Sized and aligned for the largest element type, and zeroed because CopyElement expects empty
    // storage.
    alignas(16) unsigned char tmp[sizeof(VARIANT) > 16 ? sizeof(VARIANT) : 16] = {};
    // The copy is finished before the old element is released. A failed copy then leaves the array
    // unchanged, and an element may be assigned from itself.
    if (HRESULT hr = CopyElement(psa->vt, tmp, src, psa->cbElements); FAILED(hr)) return hr;
    void* e = ElementAt(psa, i);
    ReleaseElement(psa, e);
    // Moves ownership from tmp into the array, so tmp must not be released afterwards.
    std::memcpy(e, tmp, psa->cbElements);
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* out) {
    if (!psa || !out) return E_INVALIDARG;
    if (dim != 1) return DISP_E_BADINDEX;
    *out = psa->rgsabound[0].lLbound;
    return S_OK;
}

// The upper bound is inclusive, so an empty array reports one less than its lower bound: lower
// bound 0 with no elements gives -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* out) {
    if (!psa || !out) return E_INVALIDARG;
    if (dim != 1) return DISP_E_BADINDEX;
    *out = LONG((long long)psa->rgsabound[0].lLbound + psa->rgsabound[0].cElements - 1);
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) {
    return psa ? psa->cDims : 0;
}
UINT SafeArrayGetElemsize(SAFEARRAY* psa) {
    return psa ? psa->cbElements : 0;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
    if (!psa || !vt) return E_INVALIDARG;
    *vt = psa->vt;
    return S_OK;
}

// Gives direct access to the element storage and counts a lock. While the count is nonzero,
// SafeArrayDestroy and SafeArrayRedim refuse to run, which keeps the pointer valid. Each
// successful call needs a matching SafeArrayUnaccessData.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
    if (!psa || !data) return E_INVALIDARG;
    ++psa->cLocks;
    *data = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    // An unmatched call is reported here, because decrementing a zero count would leave the array
    // looking locked.
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

// Makes a deep copy with the same bounds and no locks. A null source is a success with a null
// result, so callers must not read a null *out as an error by itself.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!psa) return S_OK;
    SAFEARRAY* c = SafeArrayCreate(psa->vt, 1, psa->rgsabound);
    if (!c) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) {
        if (HRESULT hr = CopyElement(psa->vt, ElementAt(c, i), ElementAt(psa, i), psa->cbElements);
            FAILED(hr)) {
            // Elements not reached yet are still zero, so destroying the partial copy releases
            // just what was already copied.
            SafeArrayDestroy(c);
            return hr;
        }
    }
    *out = c;
    return S_OK;
}

// Changes the element count and lower bound while elements keep their position in storage. A new
// lower bound therefore changes the index under which an element is found. Pointers into the old
// data are invalid afterwards, hence the lock check.
HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* nb) {
    if (!psa || !nb) return E_INVALIDARG;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    const ULONG oldCount = psa->rgsabound[0].cElements, newCount = nb->cElements;
    // Elements past the new end must be released while their storage still exists; realloc would
    // drop their pointers without freeing what they own. The loop does nothing when the array
    // grows.
    for (ULONG i = newCount; i < oldCount; ++i) ReleaseElement(psa, ElementAt(psa, i));
    const std::size_t bytes = std::size_t(newCount) * psa->cbElements;
    void* data = std::realloc(psa->pvData, bytes ? bytes : 1);
    if (!data) return E_OUTOFMEMORY;
    psa->pvData = data;
    // realloc leaves the added bytes undefined, and a later release would treat them as pointers.
    // Growing from 2 to 5 elements clears 3, starting at position 2.
    if (newCount > oldCount)
        std::memset(ElementAt(psa, oldCount), 0,
                    std::size_t(newCount - oldCount) * psa->cbElements);
    psa->rgsabound[0] = *nb;
    return S_OK;
}

// ---- Automation dates ----

namespace {

// Day zero of the DATE type, expressed in the day numbering of the platform functions. It is
// subtracted when going to a DATE and added when coming back, so 1900-01-01 is DATE 2.
const long long kDays1899 = platform::DaysFromCivil(1899, 12, 30);
constexpr double kMinDate = -657434.0;           // 0100-01-01
constexpr double kMaxDateExclusive = 2958466.0;  // 10000-01-01

}  // namespace

// Validates the fields and combines them into days plus a fraction of a day. Milliseconds and the
// weekday are ignored. ParseDateText relies on this check to reject impossible dates such as 31
// February.
INT SystemTimeToVariantTime(SYSTEMTIME* st, DATE* out) {
    if (!st || !out) return FALSE;
    if (st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wDay > platform::DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59)
        return FALSE;
    const long long days = platform::DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kDays1899;
    const double frac = (st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond) / 86400.0;
    *out = days >= 0 ? double(days) + frac : double(days) - frac;
    return TRUE;
}

// Splits a DATE into calendar fields, rounded to the nearest second. The range test is written in
// negated form so that NaN fails it too.
INT VariantTimeToSystemTime(DATE d, SYSTEMTIME* out) {
    if (!out || !(d >= kMinDate && d < kMaxDateExclusive)) return FALSE;
    long long days = (long long)std::trunc(d);
    // The fraction counts forward from midnight even for negative dates, so its sign is dropped:
    // -1.25 is day -1 plus 21600 seconds, which is 06:00 on 29 December 1899.
    long long secs = std::llround(std::fabs(d - double(days)) * 86400.0);
    // Rounding can reach a full day, as with 1.999999, where 86400 seconds must become 00:00:00 of
    // day 2 and not hour 24.
    if (secs >= 86400) {
        secs -= 86400;
        days += 1;
    }
    long long y;
    unsigned m, dd;
    platform::CivilFromDays(days + kDays1899, &y, &m, &dd);
    // That carry can push the last moment of 9999 into year 10000, which the range test on d could
    // not foresee.
    if (y > 9999) return FALSE;
    out->wYear = WORD(y);
    out->wMonth = WORD(m);
    out->wDay = WORD(dd);
    out->wDayOfWeek = WORD(platform::DayOfWeekFromDays(days + kDays1899));
    out->wHour = WORD(secs / 3600);
    out->wMinute = WORD(secs % 3600 / 60);
    out->wSecond = WORD(secs % 60);
    out->wMilliseconds = 0;
    return TRUE;
}

// ---- VARIANT ----

namespace {

// The three ranges leave out the unassigned number between VT_DECIMAL and VT_I1 and those between
// VT_UINT and VT_RECORD.
bool KnownBaseType(VARTYPE vt) {
    return vt <= VT_DECIMAL || (vt >= VT_I1 && vt <= VT_UINT) || vt == VT_RECORD;
}

// Accepts a known base type, optionally combined with VT_ARRAY and VT_BYREF; other high bits are
// refused. An array of VT_EMPTY or VT_NULL is refused because such elements hold no data.
bool ValidType(VARTYPE vt) {
    const VARTYPE base = vt & ~(VT_ARRAY | VT_BYREF);
    if (vt & ~(VT_ARRAY | VT_BYREF | 0x0FFF)) return false;
    if (!KnownBaseType(base)) return false;
    if ((vt & VT_ARRAY) && (base == VT_EMPTY || base == VT_NULL)) return false;
    return true;
}

}  // namespace

// Meant for storage with no valid contents yet. It releases nothing, so calling it on a VARIANT
// that owns something leaks that; VariantClear is for those.
void VariantInit(VARIANT* v) {
    if (!v) return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

// Releases what the VARIANT owns and leaves it VT_EMPTY. By-reference values are only detached,
// since their target belongs to someone else. An unknown type or a locked array returns an error
// with *v unchanged.
HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    if (!ValidType(v->vt)) return DISP_E_BADVARTYPE;
    if (!(v->vt & VT_BYREF)) {
        if (v->vt & VT_ARRAY) {
            if (HRESULT hr = SafeArrayDestroy(v->parray); FAILED(hr)) return hr;
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        } else if (v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) {
            if (v->punkVal) v->punkVal->Release();
        }
    }
    v->vt = VT_EMPTY;
    // Clearing the payload as well as the type keeps a stale pointer from being picked up through
    // a later change of vt.
    v->llVal = 0;
    return S_OK;
}

// Builds the full copy in tmp before touching dst, so a failed allocation leaves dst as it was.
// By-reference values are copied as pointers and keep referring to the same target.
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
    if (!dst || !src) return E_INVALIDARG;
    // Without this, self-copy would do needless work.
    if (dst == src) return S_OK;
    if (!ValidType(src->vt)) return DISP_E_BADVARTYPE;
    // The bitwise copy borrows the source's pointers. Each owning type has to replace its pointer
    // or add a reference below before tmp may be cleared or stored.
    VARIANT tmp = *src;
    if (!(src->vt & VT_BYREF)) {
        if (src->vt & VT_ARRAY) {
            if (HRESULT hr = SafeArrayCopy(src->parray, &tmp.parray); FAILED(hr)) return hr;
        } else if (src->vt == VT_BSTR) {
            if (src->bstrVal) {
                tmp.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src->bstrVal),
                                                    SysStringByteLen(src->bstrVal));
                if (!tmp.bstrVal) return E_OUTOFMEMORY;
            }
        } else if (src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) {
            if (src->punkVal) src->punkVal->AddRef();
        }
    }
    // Clearing dst can fail, for example when it holds a locked array. The new copy then has no
    // owner and must be released here.
    if (HRESULT hr = VariantClear(dst); FAILED(hr)) {
        VariantClear(&tmp);
        return hr;
    }
    *dst = tmp;
    return S_OK;
}

namespace {

// A number on its way between types: an integer as sign and magnitude, or a double.
struct Num {
    bool real = false;
    bool neg = false;
    unsigned long long mag = 0;
    double d = 0;

    double AsDouble() const {
        if (real) return d;
        return neg ? -double(mag) : double(mag);
    }
};

Num FromSigned(long long v) {
    Num n;
    n.neg = v < 0;
    // Negates in unsigned arithmetic because -v overflows for the smallest value. For -2^63,
    // inverting the bits gives 2^63 - 1 and adding 1 gives the magnitude 2^63.
    n.mag = n.neg ? ~(unsigned long long)v + 1 : (unsigned long long)v;
    return n;
}
Num FromUnsigned(unsigned long long v) {
    Num n;
    n.mag = v;
    return n;
}
Num FromReal(double d) {
    Num n;
    n.real = true;
    n.d = d;
    return n;
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Decimal text: [sign] digits [. digits] [e [sign] digits], blanks around allowed.
bool ParseNumber(std::u16string_view text, Num* out) {
    std::u16string_view s = Trim(text);
    std::string ascii;
    for (char16_t c : s) {
        // Rejected before narrowing to char, where a wide character could otherwise turn into a
        // digit.
        if (c > 0x7F) return false;
        ascii.push_back(char(c));
    }
    std::size_t i = 0;
    bool neg = false;
    if (i < ascii.size() && (ascii[i] == '+' || ascii[i] == '-')) neg = ascii[i++] == '-';
    const std::size_t digitsFrom = i;
    while (i < ascii.size() && ascii[i] >= '0' && ascii[i] <= '9') ++i;
    const std::size_t intDigits = i - digitsFrom;
    bool isReal = false;
    std::size_t fracDigits = 0;
    if (i < ascii.size() && ascii[i] == '.') {
        isReal = true;
        ++i;
        const std::size_t f = i;
        while (i < ascii.size() && ascii[i] >= '0' && ascii[i] <= '9') ++i;
        fracDigits = i - f;
    }
    // One digit on either side of the point is enough: ".5" and "5." pass, while ".", "-" and
    // blank text fail.
    if (intDigits + fracDigits == 0) return false;
    if (i < ascii.size() && (ascii[i] == 'e' || ascii[i] == 'E')) {
        isReal = true;
        ++i;
        if (i < ascii.size() && (ascii[i] == '+' || ascii[i] == '-')) ++i;
        const std::size_t e = i;
        while (i < ascii.size() && ascii[i] >= '0' && ascii[i] <= '9') ++i;
        if (i == e) return false;
    }
    // The whole text has to be consumed, so "12abc" and "1,5" are not numbers.
    if (i != ascii.size()) return false;
    if (!isReal) {
        Num n;
        n.neg = neg;
        bool fits = true;
        for (std::size_t k = digitsFrom; k < digitsFrom + intDigits && fits; ++k) {
            const unsigned digit = unsigned(ascii[k] - '0');
            // Tests for overflow before multiplying. With the maximum 18446744073709551615, a
            // magnitude of 1844674407370955161 may still take the digit 5 but not 6.
            if (n.mag > (std::numeric_limits<unsigned long long>::max() - digit) / 10)
                fits = false;
            else
                n.mag = n.mag * 10 + digit;
        }
        if (fits) {
            *out = n;
            return true;
        }
        // Beyond 64 bits: still a number, as a double (integer targets then overflow).
    }
    double d = 0;
    // from_chars accepts a minus sign but no leading plus, so the plus is skipped. The digit check
    // above guarantees that ascii[0] exists.
    const char* b = ascii.data() + (ascii[0] == '+' ? 1 : 0);
    auto r = std::from_chars(b, ascii.data() + ascii.size(), d);
    if (r.ec == std::errc::invalid_argument) return false;
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves d alone here; tell overflow from underflow by the exponent.
        const std::size_t e = ascii.find_first_of("eE");
        long long exp10 = 0;
        if (e != std::string::npos) {
            std::from_chars(ascii.data() + e + 1 + (ascii[e + 1] == '+' ? 1 : 0),
                            ascii.data() + ascii.size(), exp10);
        }
        // The exponent plus the number of integer digits estimates the size: "1e999" gives 1000
        // and becomes infinity, "1e-999" gives -998 and becomes 0. Convert later reports the
        // infinity as an overflow.
        d = (exp10 + (long long)intDigits > 0) ? (neg ? -HUGE_VAL : HUGE_VAL) : 0.0;
    }
    *out = FromReal(d);
    return true;
}

// Integer range check and conversion; *out receives the value as a 64-bit pattern.
HRESULT ToInteger(const Num& n, __int128 lo, __int128 hi, __int128* out) {
    if (n.real) {
        if (std::isnan(n.d)) return DISP_E_OVERFLOW;
        // Under the default rounding mode 2.5 becomes 2 and 3.5 becomes 4. Rounding comes before
        // the range check, so 127.4 fits VT_I1 and 127.5 does not.
        const double r = std::nearbyint(n.d);  // round half to even
        // Tested as doubles first because casting an out-of-range double to an integer is
        // undefined. The largest 64-bit limits round up to a power of two as doubles, hence the
        // strict "less than" and the exact check after the cast.
        if (!(r >= double(lo) && r < double(hi) + 1.0)) return DISP_E_OVERFLOW;
        const __int128 v = (__int128)r;
        if (v < lo || v > hi) return DISP_E_OVERFLOW;
        *out = v;
        return S_OK;
    }
    const __int128 v = n.neg ? -(__int128)n.mag : (__int128)n.mag;
    if (v < lo || v > hi) return DISP_E_OVERFLOW;
    *out = v;
    return S_OK;
}

bool IsIntegerType(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_I2:
        case VT_I4:
        case VT_I8:
        case VT_INT:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_UI8:
        case VT_UINT:
            return true;
        default:
            return false;
    }
}

bool IsUnsignedType(VARTYPE vt) {
    return vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UI8 || vt == VT_UINT;
}

// Inclusive limits for an integer type. Other types get 0 to 0, and Convert filters them out with
// IsIntegerType before calling.
void Bounds(VARTYPE vt, __int128* lo, __int128* hi) {
    switch (vt) {
        case VT_I1:
            *lo = INT8_MIN, *hi = INT8_MAX;
            break;
        case VT_I2:
            *lo = INT16_MIN, *hi = INT16_MAX;
            break;
        case VT_I4:
        case VT_INT:
            *lo = INT32_MIN, *hi = INT32_MAX;
            break;
        case VT_I8:
            *lo = INT64_MIN, *hi = INT64_MAX;
            break;
        case VT_UI1:
            *lo = 0, *hi = UINT8_MAX;
            break;
        case VT_UI2:
            *lo = 0, *hi = UINT16_MAX;
            break;
        case VT_UI4:
        case VT_UINT:
            *lo = 0, *hi = UINT32_MAX;
            break;
        case VT_UI8:
            *lo = 0, *hi = UINT64_MAX;
            break;
        default:
            *lo = 0, *hi = 0;
            break;
    }
}

// Narrows without checking, so x must already lie within Bounds for vt. It writes over v without
// releasing anything, which suits the empty result Convert passes in.
void StoreInteger(VARIANT* v, VARTYPE vt, __int128 x) {
    v->vt = vt;
    switch (vt) {
        case VT_I1:
            v->cVal = char(x);
            break;
        case VT_UI1:
            v->bVal = BYTE(x);
            break;
        case VT_I2:
            v->iVal = SHORT(x);
            break;
        case VT_UI2:
            v->uiVal = USHORT(x);
            break;
        case VT_I4:
            v->lVal = LONG(x);
            break;
        case VT_INT:
            v->intVal = INT(x);
            break;
        case VT_UI4:
            v->ulVal = ULONG(x);
            break;
        case VT_UINT:
            v->uintVal = UINT(x);
            break;
        case VT_I8:
            v->llVal = LONGLONG(x);
            break;
        case VT_UI8:
            v->ullVal = ULONGLONG(x);
            break;
        default:
            break;
    }
}

bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
    return platform::EqualsNoCase(a, b);
}

// Reads "d.M.yyyy", "yyyy-M-d" and an optional "H:mm[:ss]" (either may stand alone
// for the time).
bool ParseDateText(std::u16string_view text, DATE* out) {
    std::u16string_view s = Trim(text);
    std::size_t i = 0;
    // Reads up to maxDigits digits at i and fails if there are none. A longer run is cut off, and
    // the leftover digit then fails the separator test: "123:00" reads hour 12 and finds 3 where a
    // colon is needed.
    auto number = [&](unsigned* v, int maxDigits) {
        std::size_t from = i;
        unsigned x = 0;
        while (i < s.size() && s[i] >= u'0' && s[i] <= u'9' && int(i - from) < maxDigits)
            x = x * 10 + unsigned(s[i++] - u'0');
        *v = x;
        return i > from;
    };
    SYSTEMTIME st{};
    // Day zero of DATE, so a time without a date yields just the fraction: "6:00" gives 0.25.
    st.wYear = 1899, st.wMonth = 12, st.wDay = 30;
    bool haveDate = false;
    unsigned a, b, c;
    const std::size_t start = i;
    // The first separator decides the field order: "5.3.2024" is day, month, year and "2024-3-5"
    // is year, month, day. The second separator must be the same character.
    if (number(&a, 4) && i < s.size() && (s[i] == u'.' || s[i] == u'-')) {
        const char16_t sep = s[i++];
        if (!number(&b, 2) || i >= s.size() || s[i] != sep) return false;
        ++i;
        if (!number(&c, 4)) return false;
        if (sep == u'.')
            st.wDay = WORD(a), st.wMonth = WORD(b), st.wYear = WORD(c);
        else
            st.wYear = WORD(a), st.wMonth = WORD(b), st.wDay = WORD(c);
        haveDate = true;
        while (i < s.size() && IsBlank(s[i])) ++i;
    } else {
        // The leading number was not a date part, as in "12:30", so it is read again as the hour.
        i = start;
    }
    if (i < s.size()) {
        unsigned h, m, sec = 0;
        if (!number(&h, 2) || i >= s.size() || s[i] != u':') return false;
        ++i;
        if (!number(&m, 2)) return false;
        if (i < s.size() && s[i] == u':') {
            ++i;
            if (!number(&sec, 2)) return false;
        }
        if (i != s.size()) return false;
        st.wHour = WORD(h), st.wMinute = WORD(m), st.wSecond = WORD(sec);
    } else if (!haveDate) {
        // Blank text contains neither a date nor a time.
        return false;
    }
    // The fields have only been limited in digit count so far; their ranges are checked here.
    return SystemTimeToVariantTime(&st, out) != FALSE;
}

// Leaves out the part that carries no information: 0.5 gives "12:00:00", 2.0 gives "01.01.1900",
// and 2.5 gives both. Zero has neither part and prints as "30.12.1899". An empty result means the
// date is out of range.
std::u16string DateText(DATE d) {
    SYSTEMTIME st;
    if (!VariantTimeToSystemTime(d, &st)) return {};
    const bool hasTime = st.wHour || st.wMinute || st.wSecond;
    const bool hasDate = !(st.wYear == 1899 && st.wMonth == 12 && st.wDay == 30);
    std::u16string out;
    if (hasDate || !hasTime)
        out = platform::FormatW(u"%02u.%02u.%04u", st.wDay, st.wMonth, st.wYear);
    if (hasTime) {
        if (!out.empty()) out += u' ';
        out += platform::FormatW(u"%u:%02u:%02u", st.wHour, st.wMinute, st.wSecond);
    }
    return out;
}

std::u16string RealText(double d, int digits) {
    // Shortest of %.{digits}G without trailing zeros, '.' as decimal point.
    std::u16string s = platform::FormatW(u"%.*G", digits, d);
    return s;
}

// Reads the numeric value of a (non-reference) VARIANT.
HRESULT NumberOf(const VARIANT& v, Num* n) {
    switch (v.vt) {
        case VT_EMPTY:
            *n = FromSigned(0);
            return S_OK;
        case VT_I1:
            *n = FromSigned(v.cVal);
            return S_OK;
        case VT_I2:
            *n = FromSigned(v.iVal);
            return S_OK;
        case VT_I4:
            *n = FromSigned(v.lVal);
            return S_OK;
        case VT_INT:
            *n = FromSigned(v.intVal);
            return S_OK;
        case VT_I8:
            *n = FromSigned(v.llVal);
            return S_OK;
        case VT_UI1:
            *n = FromUnsigned(v.bVal);
            return S_OK;
        case VT_UI2:
            *n = FromUnsigned(v.uiVal);
            return S_OK;
        case VT_UI4:
            *n = FromUnsigned(v.ulVal);
            return S_OK;
        case VT_UINT:
            *n = FromUnsigned(v.uintVal);
            return S_OK;
        case VT_UI8:
            *n = FromUnsigned(v.ullVal);
            return S_OK;
        case VT_BOOL:
            *n = FromSigned(v.boolVal ? -1 : 0);
            return S_OK;
        case VT_R4:
            *n = FromReal(v.fltVal);
            return S_OK;
        case VT_R8:
            *n = FromReal(v.dblVal);
            return S_OK;
        case VT_DATE:
            *n = FromReal(v.date);
            return S_OK;
        case VT_BSTR: {
            std::u16string_view s(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal));
            return ParseNumber(s, n) ? S_OK : DISP_E_TYPEMISMATCH;
        }
        case VT_CY:
        case VT_DECIMAL:
        case VT_RECORD:
            return DISP_E_BADVARTYPE;
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

// Produces the text for a BSTR target. Types with their own format are handled first, and the rest
// go through NumberOf as integers, whose errors are passed on.
HRESULT TextOf(const VARIANT& v, USHORT flags, std::u16string* out) {
    Num n;
    switch (v.vt) {
        case VT_EMPTY:
            out->clear();
            return S_OK;
        case VT_BOOL:
            if (flags & VARIANT_ALPHABOOL)
                *out = v.boolVal ? u"True" : u"False";
            else
                *out = v.boolVal ? u"-1" : u"0";
            return S_OK;
        case VT_R4:
            *out = RealText(v.fltVal, 7);
            return S_OK;
        case VT_R8:
            *out = RealText(v.dblVal, 15);
            return S_OK;
        case VT_DATE:
            *out = DateText(v.date);
            return out->empty() ? DISP_E_OVERFLOW : S_OK;
        default: {
            HRESULT hr = NumberOf(v, &n);
            if (FAILED(hr)) return hr;
            *out = n.neg ? platform::FormatW(u"-%I64u", n.mag) : platform::FormatW(u"%I64u", n.mag);
            return S_OK;
        }
    }
}

// Converts a plain (non-reference, non-array) VARIANT into *res (initialised, empty).
HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* res) {
    if (src.vt == VT_NULL) {
        if (vt != VT_NULL) return DISP_E_TYPEMISMATCH;
        res->vt = VT_NULL;
        return S_OK;
    }
    // A bitwise copy is enough for types for which VariantClear frees nothing. Strings and
    // interfaces are excluded because *res would share ownership with src. This comes before the
    // VT_ERROR test, so an error code can still be converted to its own type.
    if (src.vt == vt && vt != VT_BSTR && vt != VT_UNKNOWN && vt != VT_DISPATCH) {
        *res = src;
        return S_OK;
    }
    if (src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH) {
        if (vt != VT_UNKNOWN && vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        IUnknown* p = src.punkVal;
        if (p && src.vt != vt) {
            void* q = nullptr;
            if (HRESULT hr =
                    p->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &q);
                FAILED(hr))
                return hr;
            // QueryInterface returns a pointer that already carries a reference, so no AddRef is
            // needed, unlike in the path below.
            res->vt = vt;
            res->punkVal = static_cast<IUnknown*>(q);
            return S_OK;
        }
        if (p) p->AddRef();
        res->vt = vt;
        res->punkVal = p;
        return S_OK;
    }
    if (src.vt == VT_ERROR) return DISP_E_TYPEMISMATCH;
    switch (vt) {
        case VT_EMPTY:
            if (src.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
            return S_OK;
        case VT_NULL:
        case VT_ERROR:
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return DISP_E_TYPEMISMATCH;
        case VT_BSTR: {
            std::u16string text;
            // The text is taken by its stored length, so embedded NULs survive the copy. A null
            // BSTR becomes an allocated empty string.
            if (src.vt == VT_BSTR)
                text.assign(src.bstrVal ? src.bstrVal : u"", SysStringLen(src.bstrVal));
            else if (HRESULT hr = TextOf(src, flags, &text); FAILED(hr))
                return hr;
            BSTR b = SysAllocStringLen(text.data(), UINT(text.size()));
            if (!b) return E_OUTOFMEMORY;
            res->vt = VT_BSTR;
            res->bstrVal = b;
            return S_OK;
        }
        case VT_BOOL: {
            // The words are tried first; other text falls through to NumberOf, so "0" is False and
            // "2" is True.
            if (src.vt == VT_BSTR) {
                std::u16string_view s = Trim(std::u16string_view(src.bstrVal ? src.bstrVal : u"",
                                                                 SysStringLen(src.bstrVal)));
                if (EqualsAsciiNoCase(s, u"true") || EqualsAsciiNoCase(s, u"#TRUE#")) {
                    res->vt = VT_BOOL, res->boolVal = VARIANT_TRUE;
                    return S_OK;
                }
                if (EqualsAsciiNoCase(s, u"false") || EqualsAsciiNoCase(s, u"#FALSE#")) {
                    res->vt = VT_BOOL, res->boolVal = VARIANT_FALSE;
                    return S_OK;
                }
            }
            Num n;
            if (HRESULT hr = NumberOf(src, &n); FAILED(hr)) return hr;
            // Tested without rounding, so 0.3 is True although it would convert to the integer 0.
            const bool nonzero = n.real ? n.d != 0 : n.mag != 0;
            res->vt = VT_BOOL;
            res->boolVal = nonzero ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        }
        case VT_R4:
        case VT_R8:
        case VT_DATE: {
            double d;
            // Date syntax is tried before number syntax. "1.5" is not a complete date, so it falls
            // through and becomes the DATE 1.5, while "1.5.2024" is 1 May.
            if (vt == VT_DATE && src.vt == VT_BSTR) {
                std::u16string_view s(src.bstrVal ? src.bstrVal : u"", SysStringLen(src.bstrVal));
                if (ParseDateText(s, &d)) {
                    res->vt = VT_DATE, res->date = d;
                    return S_OK;
                }
            }
            Num n;
            if (HRESULT hr = NumberOf(src, &n); FAILED(hr)) return hr;
            d = n.AsDouble();
            // Stops infinities, including those ParseNumber returns for text such as "1e999". NaN
            // passes on to VT_R4 and VT_R8, but the range test for VT_DATE rejects it.
            if (std::isinf(d)) return DISP_E_OVERFLOW;
            if (vt == VT_R4) {
                if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
                res->vt = VT_R4, res->fltVal = float(d);
            } else if (vt == VT_DATE) {
                if (!(d >= kMinDate && d < kMaxDateExclusive)) return DISP_E_OVERFLOW;
                res->vt = VT_DATE, res->date = d;
            } else {
                res->vt = VT_R8, res->dblVal = d;
            }
            return S_OK;
        }
        default:
            break;
    }
    if (!IsIntegerType(vt)) return DISP_E_BADVARTYPE;
    Num n;
    if (HRESULT hr = NumberOf(src, &n); FAILED(hr)) return hr;
    __int128 lo, hi, x;
    Bounds(vt, &lo, &hi);
    // NumberOf gives -1 for True, which ToInteger would refuse for an unsigned target. With this
    // case, True becomes 255 in a VT_UI1.
    if (src.vt == VT_BOOL && IsUnsignedType(vt)) {
        // True is all bits set, whatever the width.
        StoreInteger(res, vt, n.mag ? hi : 0);
        return S_OK;
    }
    if (HRESULT hr = ToInteger(n, lo, hi, &x); FAILED(hr)) return hr;
    StoreInteger(res, vt, x);
    return S_OK;
}

// A non-owning plain view of what a by-reference VARIANT points at.
HRESULT Dereference(const VARIANT& src, VARIANT* view) {
    const VARTYPE base = src.vt & ~VT_BYREF;
    if (!src.byref) return E_INVALIDARG;
    if (base == VT_VARIANT) {
        *view = *src.pvarVal;
        // One level of reference is followed; a VARIANT that is itself by reference is refused.
        if (view->vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
        return S_OK;
    }
    VariantInit(view);
    view->vt = base;
    std::size_t size = (base & VT_ARRAY) ? sizeof(SAFEARRAY*) : ElementSize(base);
    // The value must fit in the 8 bytes of the payload. That excludes the 16-byte VT_DECIMAL, and
    // the 0 from ElementSize excludes types without data.
    if (size == 0 || size > sizeof(view->llVal)) return DISP_E_BADVARTYPE;
    std::memcpy(&view->llVal, src.byref, size);
    return S_OK;
}

}  // namespace

// Works in three steps: obtain a plain view of src, build the converted value in res, then replace
// dst. dst and src may be the same VARIANT.
HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, USHORT flags, VARTYPE vt) {
    if (!dst || !src) return E_INVALIDARG;
    if (!ValidType(src->vt) || !ValidType(vt) || (vt & VT_BYREF)) return DISP_E_BADVARTYPE;
    VARIANT plain;
    if (src->vt & VT_BYREF) {
        if (HRESULT hr = Dereference(*src, &plain); FAILED(hr)) return hr;
    } else {
        // A borrowed bitwise copy, read by the conversion and not cleared, since src still owns
        // the contents.
        plain = *src;
    }
    VARIANT res;
    VariantInit(&res);
    HRESULT hr;
    if ((plain.vt & VT_ARRAY) || (vt & VT_ARRAY)) {
        // Arrays are not converted element by element. The target must name exactly the same array
        // type, and the result is a deep copy.
        if (plain.vt != vt) return DISP_E_TYPEMISMATCH;
        hr = VariantCopy(&res, &plain);
    } else {
        hr = Convert(plain, flags, vt, &res);
    }
    if (FAILED(hr)) return hr;
    // Only now is the destination released, so a failure leaves it untouched and an
    // in-place change reads its source before freeing it.
    if (HRESULT clr = VariantClear(dst); FAILED(clr)) {
        VariantClear(&res);
        return clr;
    }
    *dst = res;
    return S_OK;
}

// The locale is ignored: numbers use '.' as the decimal point and dates have the fixed forms of
// ParseDateText and DateText, whatever the caller passes.
HRESULT VariantChangeTypeEx(VARIANT* dst, const VARIANT* src, LCID, USHORT flags, VARTYPE vt) {
    return VariantChangeType(dst, src, flags, vt);
}
