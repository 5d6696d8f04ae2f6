// The outbreak trigger record of triggers.h.
#include "triggers.h"

#include "console/errortext.h"
#include "outbreakres.h"

namespace console::outbreak {

namespace {

// Null stays null and an empty string stays a string. Copying by length keeps embedded null
// characters.
BSTR Copy(BSTR s) {
    if (!s) return nullptr;
    BSTR c = SysAllocStringLen(s, SysStringLen(s));
    if (!c) throw std::bad_alloc();
    return c;
}

// The one list of owned strings, shared by CopyFrom and Clear. A string field missing here would
// be shared between copies and never freed. `i` runs from 0 to kStringCount - 1 and is not
// checked.
BSTR* Strings(OutbreakTriggerT& t, int i) {
    BSTR* all[] = {&t.Name,          &t.Desc,          &t.Subj,           &t.Body,
                   &t.EmailNotifyTo, &t.EmailNotifyCc, &t.NetsendNotifyTo};
    return all[i];
}
constexpr int kStringCount = 7;

}  // namespace

TriggerRecord& TriggerRecord::operator=(const TriggerRecord& o) {
    if (this != &o) {
        // Everything that can throw happens in this copy, so a failure leaves the record as it
        // was. `copy` is emptied afterwards, so its destructor does not free the strings handed
        // over.
        TriggerRecord copy(o);
        Clear();
        m_t = copy.m_t;
        copy.m_t = {};
    }
    return *this;
}

void TriggerRecord::CopyFrom(const OutbreakTriggerT& from) {
    OutbreakTriggerT made = from;
    // The plain copy above brought along pointers owned by `from`. They are cleared first so that
    // the catch block frees only strings made here. The old strings of m_t are not freed, so
    // callers start with an empty one.
    for (int i = 0; i < kStringCount; ++i) *Strings(made, i) = nullptr;
    try {
        for (int i = 0; i < kStringCount; ++i)
            *Strings(made, i) = Copy(*Strings(const_cast<OutbreakTriggerT&>(from), i));
    } catch (...) {
        for (int i = 0; i < kStringCount; ++i) SysFreeString(*Strings(made, i));
        throw;
    }
    m_t = made;
}

void TriggerRecord::Clear() {
    for (int i = 0; i < kStringCount; ++i) {
        SysFreeString(*Strings(m_t, i));
        *Strings(m_t, i) = nullptr;
    }
}

void TriggerRecord::SetText(BSTR& field, std::u16string_view text) {
    // Made before the old string is freed, so `text` may point into `field` itself, and a failed
    // allocation leaves the field unchanged.
    BSTR made = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!made) throw std::bad_alloc();
    SysFreeString(field);
    field = made;
}

std::vector<TriggerRecord> ReadTriggers(IOutbreakCfg* section) {
    DWORD count = 0;
    OutbreakTriggerT* items = nullptr;
    ThrowIfFailed(section->GetTriggers(&count, &items));
    std::vector<TriggerRecord> out;
    try {
        // Inside the try because reserve can throw too, and the section's array has to be freed on
        // that path as well.
        out.reserve(count);
        for (DWORD i = 0; i < count; ++i) out.emplace_back(items[i]);
    } catch (...) {
        FreeOutbreakTriggers(items, count);
        throw;
    }
    FreeOutbreakTriggers(items, count);
    return out;
}

bool HoldsTrigger(IOutbreakCfg* section, const GUID& id) {
    for (const TriggerRecord& t : ReadTriggers(section))
        if (t->id == id) return true;
    return false;
}

std::vector<std::pair<DWORD, std::u16string>> TriggerTypeTexts() {
    return {{tttVirusFound, LoadConsoleString(IDS_TYPE_INFECTED)},
            {tttSameVirusFound, LoadConsoleString(IDS_TYPE_SAME_VIRUS)},
            {tttVirusSuspected, LoadConsoleString(IDS_TYPE_SUSPICIOUS)},
            {tttDamagedFound, LoadConsoleString(IDS_TYPE_DAMAGED)}};
}

std::u16string TriggerTypeText(DWORD type) {
    for (auto& [value, text] : TriggerTypeTexts())
        if (value == type) return text;
    return LoadConsoleString(IDS_UNKNOWN_TYPE);
}

std::vector<std::pair<DWORD, std::u16string>> PeriodUnitTexts() {
    std::vector<std::pair<DWORD, std::u16string>> out;
    // Relies on the four unit strings having consecutive ids: tptHour, 3, takes IDS_UNIT_SECONDS +
    // 2.
    for (DWORD unit = tptSecond; unit <= tptDay; ++unit)
        out.emplace_back(unit, LoadConsoleString(IDS_UNIT_SECONDS + unit - tptSecond));
    return out;
}

TriggerRecord NewTriggerDefaults(std::u16string_view name) {
    TriggerRecord r;
    CoCreateGuid(&r->id);
    r->type = tttVirusFound;
    TriggerRecord::SetText(r->Name, name);
    r->Enabled = 1;
    r->Occurences = 5;
    r->Period = 5;
    r->PeriodType = tptSecond;
    r->EvtlogNotifyEnabled = 1;
    return r;
}

// The first failing check decides. SysStringLen gives 0 for null as well as for an empty string.
UINT CheckChannels(const OutbreakTriggerT& t) {
    if (!t.EmailNotifyEnabled && !t.NetsendNotifyEnabled && !t.EvtlogNotifyEnabled)
        return IDS_NO_NOTIFY_WAY;
    if (t.EmailNotifyEnabled && SysStringLen(t.EmailNotifyTo) == 0 &&
        SysStringLen(t.EmailNotifyCc) == 0)
        return IDS_NO_NOTIFY_ADDRESS;
    if (t.NetsendNotifyEnabled && SysStringLen(t.NetsendNotifyTo) == 0)
        return IDS_NO_NETSEND_ADDRESS;
    return 0;
}

}  // namespace console::outbreak
