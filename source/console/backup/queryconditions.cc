// The condition list and value texts of queryconditions.h.
#include "queryconditions.h"

#include <cstring>

namespace console::backup {

namespace {

// Moves src into dst (dst released first); src is left VT_EMPTY.
void MoveVariant(VARIANT* dst, VARIANT* src) {
    // The bytes are copied, so a string inside changes owner without being duplicated. Marking src
    // empty afterwards keeps it from being freed twice.
    VariantClear(dst);
    std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), sizeof(VARIANT));
    src->vt = VT_EMPTY;
}

}  // namespace

// Leaves dwKind and the name alone. The kind must match what is stored, since it decides which
// VARIANTs are freed.
void ClearCondition(QueryCondition* c) {
    switch (c->dwKind) {
        case kQueryValue:
            VariantClear(&c->varValue);
            break;
        case kQueryRange:
            VariantClear(&c->varMaxValue);
            VariantClear(&c->varValue);
            break;
        default:
            // A mask holds no VARIANT: its bytes are the mask.
            VariantInit(&c->varValue);
            break;
    }
}

void CopyCondition(QueryCondition* to, const QueryCondition& from) {
    // Overwrites `to` without releasing anything, so it must be a fresh condition. Copying by
    // length keeps embedded nulls, and a null name has length 0.
    to->bsName = SysAllocStringLen(from.bsName ? from.bsName : u"", SysStringLen(from.bsName));
    if (!to->bsName) throw std::bad_alloc();
    to->dwKind = from.dwKind;
    // VariantCopy clears its destination first, so both VARIANTs need a valid empty state before
    // it runs.
    VariantInit(&to->varValue);
    VariantInit(&to->varMaxValue);
    switch (from.dwKind) {
        case kQueryValue:
            VariantCopy(&to->varValue, &from.varValue);
            break;
        case kQueryRange:
            VariantCopy(&to->varMaxValue, &from.varMaxValue);
            VariantCopy(&to->varValue, &from.varValue);
            break;
        default:
            SetQueryConditionMask(to, QueryConditionMask(from));
            break;
    }
}

QueryConditionList::QueryConditionList(const QueryConditionList& other) {
    *this = other;
}

QueryConditionList& QueryConditionList::operator=(const QueryConditionList& other) {
    // Without this test Clear would destroy the very items about to be copied.
    if (this == &other) return *this;
    Clear();
    // With the room reserved, push_back does not reallocate, so it cannot fail once a copy already
    // owns its strings.
    m_items.reserve(other.m_items.size());
    for (const QueryCondition& c : other.m_items) {
        QueryCondition copy{};
        CopyCondition(&copy, c);
        m_items.push_back(copy);
    }
    return *this;
}

QueryConditionList::QueryConditionList(QueryConditionList&& other) noexcept
    : m_items(std::move(other.m_items)) {
    // Leaves the source with no items, so its destructor frees nothing that now belongs to this
    // list.
    other.m_items.clear();
}

QueryConditionList& QueryConditionList::operator=(QueryConditionList&& other) noexcept {
    if (this != &other) {
        // Frees the strings and values held so far; the vector's own move assignment would only
        // drop the structs.
        Clear();
        m_items = std::move(other.m_items);
        other.m_items.clear();
    }
    return *this;
}

QueryConditionList::~QueryConditionList() {
    Clear();
}

void QueryConditionList::Clear() {
    for (QueryCondition& c : m_items) {
        SysFreeString(c.bsName);
        c.bsName = nullptr;
        ClearCondition(&c);
    }
    m_items.clear();
}

// Adds an empty value condition for the caller to fill in. The reference holds only until the next
// append, which may move the items.
QueryCondition& QueryConditionList::Append(std::u16string_view column) {
    QueryCondition c{};
    c.bsName = SysAllocStringLen(column.data(), UINT(column.size()));
    if (!c.bsName) throw std::bad_alloc();
    VariantInit(&c.varValue);
    VariantInit(&c.varMaxValue);
    c.dwKind = kQueryValue;
    try {
        m_items.push_back(c);
    } catch (...) {
        // The list did not take the item, so the name is still owned here.
        SysFreeString(c.bsName);
        throw;
    }
    return m_items.back();
}

void QueryConditionList::AddValue(std::u16string_view column, VARIANT* value) {
    // Appended before the value is moved: if this throws, the caller's VARIANT is untouched.
    QueryCondition& c = Append(column);
    MoveVariant(&c.varValue, value);
}

void QueryConditionList::AddText(std::u16string_view column, std::u16string_view text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!v.bstrVal) throw std::bad_alloc();
    AddValue(column, &v);
}

void QueryConditionList::AddNumber(std::u16string_view column, LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    AddValue(column, &v);
}

void QueryConditionList::AddRange(std::u16string_view column, VARIANT* lower, VARIANT* upper) {
    QueryCondition& c = Append(column);
    // The kind has to be changed, as ClearCondition frees varMaxValue only for a range.
    c.dwKind = kQueryRange;
    MoveVariant(&c.varValue, lower);
    MoveVariant(&c.varMaxValue, upper);
}

void QueryConditionList::AddTimeRange(std::u16string_view column, const FILETIME* from,
                                      const FILETIME* to) {
    // Both start out VT_EMPTY, so a bound that is not filled in below reaches AddRange as open.
    VARIANT lower, upper;
    VariantInit(&lower);
    VariantInit(&upper);
    if (from) lower = FileTimeToDateVariant(*from);
    if (to) upper = FileTimeToDateVariant(*to);
    AddRange(column, &lower, &upper);
}

void QueryConditionList::AddMask(std::u16string_view column, DWORD mask) {
    QueryCondition& c = Append(column);
    // Once the mask is stored the bytes are no VARIANT, and this kind keeps ClearCondition from
    // freeing them as one.
    c.dwKind = kQueryMask;
    SetQueryConditionMask(&c, mask);
}

HRESULT MakeVariantText(VARIANT* v, VARTYPE type) {
    // Handled before the general conversion, which rejects VT_NULL as text. Neither type owns
    // memory, so v can be overwritten without a VariantClear.
    if (type == VT_BSTR && (v->vt == VT_EMPTY || v->vt == VT_NULL)) {
        BSTR empty = SysAllocString(u"");
        if (!empty) return E_OUTOFMEMORY;
        v->vt = VT_BSTR;
        v->bstrVal = empty;
        return S_OK;
    }
    return VariantChangeType(v, v, 0, type);
}

std::u16string DateText(const VARIANT& v) {
    if (v.vt != VT_DATE) return {};
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(v.date, &st)) return {};
    WCHAR date[128] = {0};
    WCHAR time[128] = {0};
    std::u16string out;
    // A result of 0 means the formatting failed; that part is then left out, and the blank goes
    // with the date.
    if (GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, date, 128) > 0) {
        out = date;
        out += u' ';
    }
    if (GetTimeFormatW(LOCALE_USER_DEFAULT, TIME_FORCE24HOURFORMAT, &st, nullptr, time, 128) > 0)
        out += time;
    return out;
}

VARIANT FileTimeToDateVariant(const FILETIME& ft) {
    VARIANT v;
    VariantInit(&v);
    SYSTEMTIME st{};
    DATE d = 0;
    // Both steps must succeed; otherwise v stays VT_EMPTY, which AddTimeRange passes on as an open
    // bound.
    if (FileTimeToSystemTime(&ft, &st) && SystemTimeToVariantTime(&st, &d)) {
        v.vt = VT_DATE;
        v.date = d;
    }
    return v;
}

}  // namespace console::backup
