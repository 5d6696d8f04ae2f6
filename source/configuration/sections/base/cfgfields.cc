// Load and save of the section field kinds.
#include "cfgfields.h"

#include <cstdio>

#include "platform/text.h"
#include "platform/wintime.h"

namespace px = platform::xml;

// Each field is put at the head of its owner's chain, so the chain runs in reverse order of
// declaration: fields declared A, B, C are visited, and saved, as C, B, A. Without an owner the
// node stands alone, as a list entry does.
CCfgNode::CCfgNode(const char16_t* name, CCfgRecord* owner) : m_name(name) {
    if (owner) {
        m_next = owner->m_first;
        owner->m_first = this;
    }
}

// ---- Records -------------------------------------------------------------------------

void CCfgRecord::Reset() {
    for (CCfgNode* f = m_first; f; f = f->Next()) f->Reset();
}

// Resets first, so a field whose element is absent ends with its default and not with the value of
// an earlier load. Elements that match no field are ignored. A failing field stops the load
// without rollback: fields read before it keep their new values.
HRESULT CCfgRecord::Load(const px::Node& element) {
    Reset();
    for (px::Node child = element.firstChild(); child; child = child.nextSibling()) {
        std::u16string name = child.nodeName();
        // Only elements can name a field; "#text" or "#comment" never match a field
        // name because field names are element names.
        for (CCfgNode* f = m_first; f; f = f->Next()) {
            // The comparison is exact, including case.
            if (name != f->Name()) continue;
            HRESULT hr = f->Load(child);
            if (FAILED(hr)) return hr;
            break;
        }
    }
    // Reached only when every matched field has loaded.
    return AfterLoad();
}

// Writes all fields, whether or not they differ from their defaults. It only appends, so the
// element should be empty on entry or old children stay beside the new ones. After a failure the
// element holds the children added so far.
HRESULT CCfgRecord::Save(const px::Node& element) {
    px::Document doc = element.ownerDocument();
    for (CCfgNode* f = m_first; f; f = f->Next()) {
        px::Node child = doc.createElement(f->Name());
        if (!child) return E_OUTOFMEMORY;
        HRESULT hr = element.appendChild(child);
        if (FAILED(hr)) return hr;
        hr = f->Save(child);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// ---- Value text ----------------------------------------------------------------------

std::u16string CfgValueText(const px::Node& element) {
    // Joins the direct text children only, so text split by a comment, as in a<!--x-->b, reads as
    // "ab". Text inside nested elements is not included.
    std::u16string text;
    for (px::Node c = element.firstChild(); c; c = c.nextSibling())
        if (c.nodeType() == px::NODE_TEXT)
            if (auto v = c.nodeValue()) text += *v;
    return text;
}

// Appends an empty text node and then sets the value through the handle that appendChild returned,
// so a refusal of the text comes back as an HRESULT. In that case the empty node remains in the
// element.
HRESULT CfgWriteValueText(const px::Node& element, std::u16string_view text) {
    px::Document doc = element.ownerDocument();
    px::Node t = doc.createTextNode(u"");
    if (!t) return E_OUTOFMEMORY;
    px::Node added;
    HRESULT hr = element.appendChild(t, &added);
    if (FAILED(hr)) return hr;
    return added.put_nodeValue(text);
}

// ---- Numbers -------------------------------------------------------------------------

namespace {

// Reads the union member that belongs to VT; the last branch serves VT_INT. A further variant type
// needs its own branch here and in PutField.
template <class T, VARTYPE VT>
T FieldOf(const VARIANT& v) {
    if constexpr (VT == VT_UI4)
        return v.ulVal;
    else if constexpr (VT == VT_I4)
        return v.lVal;
    else
        return v.intVal;
}

template <class T, VARTYPE VT>
void PutField(VARIANT* v, T x) {
    v->vt = VT;
    if constexpr (VT == VT_UI4)
        v->ulVal = x;
    else if constexpr (VT == VT_I4)
        v->lVal = x;
    else
        v->intVal = x;
}

}  // namespace

// Leaves the parsing and range check to VariantChangeType. Text that is no number, or does not fit
// the type, returns its error and leaves *out unchanged.
template <class T, VARTYPE VT>
HRESULT CCfgNumber<T, VT>::FromText(std::u16string_view text, T* out) {
    VARIANT src, dst;
    VariantInit(&src);
    VariantInit(&dst);
    src.vt = VT_BSTR;
    src.bstrVal = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!src.bstrVal) return E_OUTOFMEMORY;
    HRESULT hr = VariantChangeType(&dst, &src, 0, VT);
    if (SUCCEEDED(hr)) *out = FieldOf<T, VT>(dst);
    VariantClear(&src);
    VariantClear(&dst);
    return hr;
}

template <class T, VARTYPE VT>
HRESULT CCfgNumber<T, VT>::ToText(T v, std::u16string* out) {
    VARIANT src, dst;
    VariantInit(&src);
    VariantInit(&dst);
    PutField<T, VT>(&src, v);
    HRESULT hr = VariantChangeType(&dst, &src, 0, VT_BSTR);
    if (SUCCEEDED(hr)) {
        // A null BSTR is a valid empty string, so it must not reach assign as a pointer.
        out->assign(dst.bstrVal ? dst.bstrVal : u"", dst.bstrVal ? SysStringLen(dst.bstrVal) : 0);
    }
    // Only dst owns memory here; src holds a plain number.
    VariantClear(&dst);
    return hr;
}

// The member templates are defined in this source file, so other files can link only against the
// types instantiated here. A new number type needs a line of its own.
template class CCfgNumber<DWORD, VT_UI4>;
template class CCfgNumber<LONG, VT_I4>;
template class CCfgNumber<INT, VT_INT>;

// ---- Strings -------------------------------------------------------------------------

std::u16string CfgNormaliseLineBreaks(std::u16string_view text) {
    // Two passes give CRLF line ends whichever form came in. "a\nb" becomes "a\r\nb" in the first
    // pass. "a\r\nb" first becomes "a\r\r\nb", and the second pass takes it back to "a\r\nb", so
    // normalising such text again changes nothing.
    std::u16string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (char16_t c : text) {
        if (c == u'\n')
            crlf += u"\r\n";
        else
            crlf += c;
    }
    // "\r\r" -> "\r", left to right, each search continuing after the single "\r"
    // just written: a run of n carriage returns becomes ceil(n/2) of them.
    std::u16string out;
    out.reserve(crlf.size());
    for (std::size_t i = 0; i < crlf.size();) {
        if (crlf[i] == u'\r' && i + 1 < crlf.size() && crlf[i + 1] == u'\r') {
            out += u'\r';
            i += 2;
        } else {
            out += crlf[i++];
        }
    }
    return out;
}

// Accepts what XML 1.0 can carry: no control characters except tab, line feed and carriage return,
// no U+FFFE or U+FFFF, and surrogates only as a high half followed by a low one. Empty text
// passes.
bool CfgTextStorable(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') return false;
        if (c == 0xFFFE || c == 0xFFFF) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            // Steps over the low half, which the next round would otherwise reject as unpaired.
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

HRESULT CCfgString::Load(const px::Node& element) {
    // The value is stored before it is checked, so after a failed load the field holds the refused
    // text.
    m_value = CfgNormaliseLineBreaks(CfgValueText(element));
    return Validate();
}

HRESULT CCfgString::Save(const px::Node& element) {
    return CfgWriteValueText(element, m_value);
}

// ---- Time stamps ---------------------------------------------------------------------

std::u16string FileTimeToCfgText(const FILETIME& ft) {
    SYSTEMTIME st;
    // A time that has no calendar form gives empty text, which CfgTextToFileTime reads back as
    // zero.
    if (!FileTimeToSystemTime(&ft, &st)) return {};
    // FILETIME counts units of 100 ns, 10000 to the millisecond. The last field keeps the
    // remainder that SYSTEMTIME drops: 1234567 units past a full second print as 123:4567, so the
    // text loses no precision.
    ULONGLONG v = (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02u/%02u/%04u %02u:%02u:%02u:%03u:%04u", unsigned(st.wDay),
                  unsigned(st.wMonth), unsigned(st.wYear), unsigned(st.wHour), unsigned(st.wMinute),
                  unsigned(st.wSecond), unsigned(st.wMilliseconds), unsigned(v % 10000));
    return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

// Returns a zero time for any text it cannot use; callers get no other sign of failure.
FILETIME CfgTextToFileTime(std::u16string_view text) {
    FILETIME ft{0, 0};
    // The format is plain ASCII; anything else ends the scan like sscanf would.
    std::string narrow;
    narrow.reserve(text.size());
    // 0x7F matches neither a digit nor a separator, so the scan stops there.
    for (char16_t c : text) narrow += c < 0x80 ? char(c) : '\x7f';
    unsigned day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, ms = 0, ticks = 0;
    int n = std::sscanf(narrow.c_str(), "%u/%u/%u %u:%u:%u:%u:%u", &day, &month, &year, &hour,
                        &minute, &second, &ms, &ticks);
    // The time may be cut short after the date, minutes, seconds or milliseconds, and the missing
    // parts count as 0. Four values mean an hour without minutes, which is refused.
    if (n != 3 && n != 5 && n != 6 && n != 7 && n != 8) return ft;
    // Checked before narrowing to WORD, where 65537 would turn into 1 and pass as a valid day.
    if (day > 0xFFFF || month > 0xFFFF || year > 0xFFFF || hour > 0xFFFF || minute > 0xFFFF ||
        second > 0xFFFF || ms > 0xFFFF)
        return ft;
    SYSTEMTIME st{};
    st.wYear = WORD(year);
    st.wMonth = WORD(month);
    st.wDay = WORD(day);
    st.wHour = WORD(hour);
    st.wMinute = WORD(minute);
    st.wSecond = WORD(second);
    st.wMilliseconds = WORD(ms);
    FILETIME out;
    // Rejects impossible dates such as month 13.
    if (!SystemTimeToFileTime(&st, &out)) return ft;
    // Added in 64 bits so that a carry out of the low half reaches the high half.
    ULONGLONG v = ((ULONGLONG(out.dwHighDateTime) << 32) | out.dwLowDateTime) + ticks;
    ft.dwLowDateTime = DWORD(v);
    ft.dwHighDateTime = DWORD(v >> 32);
    return ft;
}

// ---- GUIDs ---------------------------------------------------------------------------

HRESULT CCfgGuid::Load(const px::Node& element) {
    std::u16string text = CfgValueText(element);
    GUID g;
    // The braced form is tried first, then the plain one. If both fail, the error of the first
    // attempt is returned and the old value stays.
    HRESULT hr = IIDFromString(text.c_str(), &g);
    if (FAILED(hr)) {
        auto plain = platform::ParsePlainGuid(text);
        if (!plain) return hr;
        g = *plain;
    }
    m_value = g;
    return S_OK;
}

HRESULT CCfgGuid::Save(const px::Node& element) {
    // Always written in braces and upper case, whichever form was read.
    return CfgWriteValueText(element, platform::GuidToBracedUpper(m_value));
}
