// The template records of records.h.
#include "records.h"

#include <new>

#include "console/errortext.h"
#include "platform/format.h"
#include "templateres.h"

namespace console::templates {

namespace {

// A new copy of a string, whole (embedded characters kept); a null one becomes empty.
BSTR CopyWhole(BSTR s) {
    BSTR copy = SysAllocStringLen(s ? s : u"", s ? SysStringLen(s) : 0);
    if (!copy) throw std::bad_alloc();
    return copy;
}
// A copy that keeps a null string null (notification records carry null texts).
BSTR CopyKeepNull(BSTR s) {
    // A null source is kept apart from an empty one here, because CopyWhole would turn it into an
    // allocated empty string.
    return s ? CopyWhole(s) : nullptr;
}

}  // namespace

// ---- NotifyRecord ----------------------------------------------------------------------

void NotifyRecord::CopyFrom(const NotifyItemT& from) {
    // The plain assignment brings the numeric fields over, but also the source's string pointers.
    // They are nulled before the first allocation, so that a failure halfway frees just the copies
    // already made and not strings that `from` still owns.
    NotifyItemT copy = from;
    copy.bsName = copy.bsDesc = copy.bsSubj = copy.bsBody = nullptr;
    copy.bsEmailNotifyTo = copy.bsEmailNotifyCc = copy.bsNetsendNotifyTo = nullptr;
    try {
        copy.bsName = CopyKeepNull(from.bsName);
        copy.bsDesc = CopyKeepNull(from.bsDesc);
        copy.bsSubj = CopyKeepNull(from.bsSubj);
        copy.bsBody = CopyKeepNull(from.bsBody);
        copy.bsEmailNotifyTo = CopyKeepNull(from.bsEmailNotifyTo);
        copy.bsEmailNotifyCc = CopyKeepNull(from.bsEmailNotifyCc);
        copy.bsNetsendNotifyTo = CopyKeepNull(from.bsNetsendNotifyTo);
    } catch (...) {
        NotifyItemClear(copy);
        throw;
    }
    // The old strings go only after all seven copies exist: an allocation failure leaves the
    // record as it was.
    NotifyItemClear(m_item);
    m_item = copy;
}

NotifyRecord& NotifyRecord::operator=(const NotifyRecord& o) {
    // Self-assignment would also work, since CopyFrom copies before it frees; the test just saves
    // the allocations.
    if (this != &o) CopyFrom(o.m_item);
    return *this;
}

NotifyRecord NotifyRecord::TakeOver(NotifyItemT& from) {
    NotifyRecord r;
    // The new record starts zeroed, so nothing is lost by overwriting it. Zeroing `from`
    // afterwards leaves one owner for each string; without it both sides would free them.
    r.m_item = from;
    from = NotifyItemT{};
    return r;
}

// Copies before it frees, so `text` may point into the very field being replaced, and a failed
// allocation leaves the old value in place. The field must be null or hold a string the record
// owns, as it is freed here.
void NotifyRecord::SetText(BSTR& field, std::u16string_view text) {
    BSTR copy = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!copy) throw std::bad_alloc();
    SysFreeString(field);
    field = copy;
}

std::map<LONG, std::u16string> NotifyTypeTexts(DWORD productKind) {
    std::map<LONG, std::u16string> texts{
        {nttVirusFound, LoadConsoleString(IDS_TYPE_VIRUS_FOUND)},
        {nttVirusSuspected, LoadConsoleString(IDS_TYPE_VIRUS_SUSPECTED)},
        {nttObjCorrupted, LoadConsoleString(IDS_TYPE_OBJECT_CORRUPTED)}};
    // Relies on the event constants being consecutive and on the string ids following in the same
    // order from IDS_TYPE_SPAM: the second anti-spam type takes IDS_TYPE_SPAM + 1.
    if (productKind != 1)
        for (LONG t = nttSpamFound; t <= nttUnsensoredFound; ++t)
            texts.emplace(t, LoadConsoleString(IDS_TYPE_SPAM + UINT(t - nttSpamFound)));
    return texts;
}

std::u16string NotifyTypeText(LONG type, DWORD productKind) {
    auto texts = NotifyTypeTexts(productKind);
    auto it = texts.find(type);
    return it != texts.end() ? it->second : LoadConsoleString(IDS_UNKNOWN_TYPE);
}

// ---- ReportRecord ----------------------------------------------------------------------

void ReportRecord::CopyFrom(const ReportDescr& from) {
    // Works like the notification copy, pointers nulled first and old strings freed last, but uses
    // CopyWhole, so that a null text arrives as an empty one.
    ReportDescr copy = from;
    copy.Name = copy.Desc = copy.PublishDir = copy.bsTo = copy.bsCC = nullptr;
    try {
        copy.Name = CopyWhole(from.Name);
        copy.Desc = CopyWhole(from.Desc);
        copy.PublishDir = CopyWhole(from.PublishDir);
        copy.bsTo = CopyWhole(from.bsTo);
        copy.bsCC = CopyWhole(from.bsCC);
    } catch (...) {
        FreeReportDescrStrings(copy);
        throw;
    }
    FreeReportDescrStrings(m_rec);
    m_rec = copy;
}

ReportRecord& ReportRecord::operator=(const ReportRecord& o) {
    if (this != &o) CopyFrom(o.m_rec);
    return *this;
}

void ReportRecord::SetText(BSTR& field, std::u16string_view text) {
    NotifyRecord::SetText(field, text);
}

std::map<DWORD, std::u16string> ReportTypeTexts(DWORD productKind) {
    std::map<DWORD, std::u16string> texts{{1, LoadConsoleString(IDS_REPORT_ANTIVIRUS)}};
    if (productKind != 1) texts.emplace(2, LoadConsoleString(IDS_REPORT_ANTISPAM));
    return texts;
}

std::u16string ReportTypeText(DWORD type, DWORD productKind) {
    auto texts = ReportTypeTexts(productKind);
    auto it = texts.find(type);
    // An entry whose text came back empty is treated like a missing one, so the column does not
    // stay blank.
    if (it == texts.end() || it->second.empty()) return LoadConsoleString(IDS_NO_REPORT_TYPE);
    return it->second;
}

std::map<DWORD, std::u16string> PeriodUnitTexts() {
    std::map<DWORD, std::u16string> texts;
    // The unit texts must have consecutive ids starting at IDS_UNIT_HOURS: unit 3 loads
    // IDS_UNIT_HOURS + 2.
    for (DWORD unit = 1; unit <= 5; ++unit)
        texts.emplace(unit, LoadConsoleString(IDS_UNIT_HOURS + unit - 1));
    return texts;
}

std::u16string ReportStatusText(DWORD status, bool enabled) {
    if (!enabled) return LoadConsoleString(IDS_REPORT_OFF);
    return LoadConsoleString(status == 1 ? IDS_STATUS_WAITING : IDS_STATUS_GENERATING);
}

// A null text has length 0, so it counts as missing just as an empty one does. Each switched-on
// way must be complete by itself: a record that publishes without a folder is refused even if its
// e-mail part is in order, and the folder is reported before the address.
UINT CheckReportDelivery(const ReportDescr& r) {
    const bool folder = SysStringLen(r.PublishDir) != 0;
    const bool address = SysStringLen(r.bsTo) != 0 || SysStringLen(r.bsCC) != 0;
    if (r.Publish && !folder) return IDS_FOLDER_MISSING;
    if (r.SendByEmail && !address) return IDS_ADDRESS_MISSING;
    // After the two tests above, a switched-on way is known to be complete, so this refuses the
    // record with both ways switched off.
    if (!(r.Publish && folder) && !(r.SendByEmail && address)) return IDS_NO_DELIVERY;
    return 0;
}

bool IsValidFolderText(std::u16string_view folder) {
    // Separators and the colon are let through because the text is a whole path, not a single
    // name.
    return folder.find_first_of(u"|*?\"<>") == std::u16string_view::npos;
}

FILETIME TimeOfDay(int hour, int minute) {
    // A FILETIME counts units of 100 ns, 600,000,000 to the minute. 22:00 is 1320 minutes, or
    // 792,000,000,000 units, which needs 64 bits and splits into high part 184 and low part
    // 1,726,017,536.
    const unsigned long long ticks =
        (static_cast<unsigned long long>(hour) * 60 + static_cast<unsigned long long>(minute)) *
        60ULL * 10'000'000ULL;
    return FILETIME{DWORD(ticks & 0xFFFFFFFFu), DWORD(ticks >> 32)};
}

ReportRecord NewReportDefaults(std::u16string_view folder) {
    ReportRecord r;
    ReportDescr& d = r.Item();
    CoCreateGuid(&d.id);
    d.Enabled = 1;
    d.Type = 1;
    d.ReportPeriod = 1;
    d.RecentCount = 1;
    d.ReportRecentType = 3;  // the last week
    d.ReportFreq = 2;
    d.SpecifiedDayMask = 32;  // Friday
    d.runTime = TimeOfDay(22, 0);
    d.Publish = 1;
    // The zeroed record holds null strings; setting each text gives the new record the same
    // no-null state that a copy has. With e-mail left off, it passes CheckReportDelivery only if
    // `folder` is not empty.
    ReportRecord::SetText(d.Name, u"");
    ReportRecord::SetText(d.Desc, u"");
    ReportRecord::SetText(d.PublishDir, folder);
    ReportRecord::SetText(d.bsTo, u"");
    ReportRecord::SetText(d.bsCC, u"");
    return r;
}

// ---- Names -----------------------------------------------------------------------------

std::u16string FreeDefaultName(std::u16string_view base, const std::vector<std::u16string>& taken) {
    std::u16string candidate(base);
    // The counter is raised before use, so the first suffix is 2: with "A" and "A 2" taken the
    // result is "A 3". The search ends because `taken` is finite and each candidate differs.
    for (int n = 1;;) {
        bool clash = false;
        for (const auto& name : taken)
            if (name == candidate) {
                clash = true;
                break;
            }
        if (!clash) return candidate;
        // Built from `base` again, not from the last candidate, or suffixes would pile up as "A 2
        // 3".
        candidate = std::u16string(base) + platform::FormatW(u" %d", ++n);
    }
}

bool IsBlankName(std::u16string_view name) {
    // An empty name finds no character either, so it counts as blank.
    return name.find_first_not_of(u" \t\r\n") == std::u16string_view::npos;
}

}  // namespace console::templates
