// The records that travel between the backup view and the backup storage: the owned
// list of record-set conditions a view hands to the storage, and the in-place text
// conversion of the values the record set gives back.
//
// A condition's layout (QueryCondition, backup/backupvault.h) is shared with the
// storage; the list keeps every BSTR and VARIANT it holds and frees them with itself.
// Values are bound by the storage as parameters, never pasted into its query text.
//
// Thread-safety: a list is a plain value; one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup/backupvault.h"
#include "platform/oleauto.h"
#include "platform/wintime.h"

namespace console::backup {

// The record-set columns the console names.
inline constexpr const char16_t* kColSourceFileName = u"source_file_name";
inline constexpr const char16_t* kColStatus = u"status";
inline constexpr const char16_t* kColPutTime = u"put_ts";
inline constexpr const char16_t* kColReason = u"reason";
inline constexpr const char16_t* kColItemType = u"item_type";
inline constexpr const char16_t* kColFrom = u"msg_from";
inline constexpr const char16_t* kColTo = u"msg_to";
inline constexpr const char16_t* kColCc = u"msg_cc";
inline constexpr const char16_t* kColBcc = u"msg_bcc";
inline constexpr const char16_t* kColSubject = u"msg_subject";
inline constexpr const char16_t* kColMessageTime = u"msg_ts";
inline constexpr const char16_t* kColPhysicalFolder = u"physical_folder";

// Every status a view can admit; a view admitting all of them sends no status
// condition.
inline constexpr DWORD kAllViewStatuses =
    kVaultStatusInfected | kVaultStatusDamaged | kVaultStatusSuspicious | kVaultStatusCured |
    kVaultStatusSpam | kVaultStatusProbableSpam | kVaultStatusFormal | kVaultStatusObscene;

// Releases what a condition holds, by its kind (a mask holds nothing).
void ClearCondition(QueryCondition* c);
// A copy with its own name (a null name becomes an empty one) and values.
void CopyCondition(QueryCondition* to, const QueryCondition& from);

// The conditions of one query, in the order they were added.
class QueryConditionList {
public:
    QueryConditionList() = default;
    QueryConditionList(const QueryConditionList& other);
    QueryConditionList& operator=(const QueryConditionList& other);
    QueryConditionList(QueryConditionList&& other) noexcept;
    QueryConditionList& operator=(QueryConditionList&& other) noexcept;
    ~QueryConditionList();

    // A value condition; the list takes the VARIANT (the argument is left VT_EMPTY).
    void AddValue(std::u16string_view column, VARIANT* value);
    void AddText(std::u16string_view column, std::u16string_view text);
    void AddNumber(std::u16string_view column, LONG value);
    // A range; a bound left VT_EMPTY is open. The list takes both VARIANTs.
    void AddRange(std::u16string_view column, VARIANT* lower, VARIANT* upper);
    // A range of times; a null bound is open. FILETIMEs are taken as they are (no
    // conversion between UTC and local time): the view's pickers give local times,
    // which is what the storage compares against. A bound that cannot be converted is
    // left open.
    void AddTimeRange(std::u16string_view column, const FILETIME* from, const FILETIME* to);
    void AddMask(std::u16string_view column, DWORD mask);
    void Clear();

    // Null when empty, as the storage expects.
    const QueryCondition* data() const { return m_items.empty() ? nullptr : m_items.data(); }
    ULONG size() const { return ULONG(m_items.size()); }
    bool empty() const { return m_items.empty(); }
    const QueryCondition& operator[](std::size_t i) const { return m_items[i]; }

private:
    QueryCondition& Append(std::u16string_view column);
    std::vector<QueryCondition> m_items;
};

// Converts v in place to `type`. An empty or null value asked for as text becomes an
// empty (not a null) BSTR.
HRESULT MakeVariantText(VARIANT* v, VARTYPE type);

// A VT_DATE as the user's short date, a blank and the 24-hour time; empty for any
// other type or a value that cannot be converted.
std::u16string DateText(const VARIANT& v);

// A FILETIME as VT_DATE with no zone conversion; VT_EMPTY when it cannot be converted.
VARIANT FileTimeToDateVariant(const FILETIME& ft);

}  // namespace console::backup
