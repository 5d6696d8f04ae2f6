// The two template records the console edits, notification templates (NotifyItemT of
// the "Notifier" section) and report templates (ReportDescr of the "Report"
// section), with what the template views share about them: owning copies, the texts
// of their kinds, the delivery check of a report, the choice of a free default name
// and the checks of a name before it is stored.
//
// Thread-safety: plain values; a record belongs to one thread at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "outsidecfg/reportcfg.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "sections/noticecfg.h"

namespace console::templates {

// ---- Notification templates ------------------------------------------------------------

// An owned NotifyItemT: copies are deep, destruction frees the seven strings.
class NotifyRecord {
public:
    NotifyRecord() : m_item{} {}
    explicit NotifyRecord(const NotifyItemT& from) : m_item{} { CopyFrom(from); }
    NotifyRecord(const NotifyRecord& o) : m_item{} { CopyFrom(o.m_item); }
    NotifyRecord& operator=(const NotifyRecord& o);
    ~NotifyRecord() { NotifyItemClear(m_item); }
    // Takes the strings of `from` over without copying; `from` is left zeroed.
    static NotifyRecord TakeOver(NotifyItemT& from);

    NotifyItemT& Item() { return m_item; }
    const NotifyItemT& Item() const { return m_item; }
    NotifyItemT* operator->() { return &m_item; }
    const NotifyItemT* operator->() const { return &m_item; }
    // Replaces one string field with a copy of `text`.
    static void SetText(BSTR& field, std::u16string_view text);

private:
    void CopyFrom(const NotifyItemT& from);
    NotifyItemT m_item;
};

// The event types the console offers, in type order, with their texts: 1 to 3, and 4 to
// 7 only for a server with the anti-spam component (product kind other than 1).
std::map<LONG, std::u16string> NotifyTypeTexts(DWORD productKind);
// The type column's text: the type's text, or "<Неизвестный тип>" for a type the
// server's kind does not offer.
std::u16string NotifyTypeText(LONG type, DWORD productKind);
inline bool IsAntiSpamEvent(LONG type) {
    return type >= nttSpamFound && type <= nttUnsensoredFound;
}

// ---- Report templates ------------------------------------------------------------------

// An owned ReportDescr. Copies are deep; a missing text becomes an empty one, so a
// copy never holds a null string.
class ReportRecord {
public:
    ReportRecord() : m_rec{} {}
    explicit ReportRecord(const ReportDescr& from) : m_rec{} { CopyFrom(from); }
    ReportRecord(const ReportRecord& o) : m_rec{} { CopyFrom(o.m_rec); }
    ReportRecord& operator=(const ReportRecord& o);
    ~ReportRecord() { FreeReportDescrStrings(m_rec); }

    ReportDescr& Item() { return m_rec; }
    const ReportDescr& Item() const { return m_rec; }
    ReportDescr* operator->() { return &m_rec; }
    const ReportDescr* operator->() const { return &m_rec; }
    static void SetText(BSTR& field, std::u16string_view text);

private:
    void CopyFrom(const ReportDescr& from);
    ReportDescr m_rec;
};

// Report types the console offers (1 always, 2 unless the product kind is 1).
std::map<DWORD, std::u16string> ReportTypeTexts(DWORD productKind);
// The type column's text: "<нет типа>" for a type without an entry.
std::u16string ReportTypeText(DWORD type, DWORD productKind);
// Units of a relative report period, 1 (hours) to 5 (years).
std::map<DWORD, std::u16string> PeriodUnitTexts();
// The report status text of a template: "Отключен" for a disabled one, "ожидается..."
// for status 1, "создается..." for any other.
std::u16string ReportStatusText(DWORD status, bool enabled);

// The delivery check run before a report is started or a template saved: 0 when the
// record can be delivered, else the string id of the refusal (40267 folder missing,
// 40268 address missing, 40132 no way of delivery).
UINT CheckReportDelivery(const ReportDescr& report);
// true when a report folder holds none of | * ? " < > (an empty one passes).
bool IsValidFolderText(std::u16string_view folder);

// The defaults of a report template created in the console; the folder is the
// section's proposal, the name is set by the caller.
ReportRecord NewReportDefaults(std::u16string_view folder);
// The FILETIME of 1601-01-01 at `hour`:00.
FILETIME TimeOfDay(int hour, int minute);

// ---- Names -----------------------------------------------------------------------------

// `base`, or `base` followed by " 2", " 3", ... : the first that no name of `taken`
// equals (case-sensitive).
std::u16string FreeDefaultName(std::u16string_view base, const std::vector<std::u16string>& taken);
// A template name the console refuses to store, with the string id of the refusal.
struct NameRefusal {
    UINT stringId;
};
// true for a name that is empty or holds nothing but white space.
bool IsBlankName(std::u16string_view name);

}  // namespace console::templates
