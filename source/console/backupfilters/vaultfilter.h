// Saved views of a server's backup storage: the filter record VaultFilter, the
// per-server list VaultFilterList that the server node owns and keeps in the console
// document, and the list's stream form (the conditions a filter stands for are
// filterconditions.h, above the backup view).
//
// Stream form of a list (little-endian), right after its server's entry: u32 count,
// then per filter in ascending id order: u32 id, counted string name (u32 number of
// UTF-16 units, the units, no terminator), u32 number of statuses and the statuses in
// ascending order, five counted strings (object name, sender, recipients, copy,
// subject), u32 from-mode, FILETIME from (low part first), u32 to-mode, FILETIME to,
// u32 object type. The file comes from the user's disk: a text longer than
// kMaxFilterText units, an id of 0 and anything cut short fail the list.
//
// Thread-safety: none; the list belongs to the console's user-interface thread, a
// filter copy to the sheet that edits it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "backup/backupvault.h"
#include "platform/guid.h"
#include "platform/stream.h"
#include "platform/types.h"

namespace console::backupfilters {

// The statuses a filter can admit, in the order the status page shows their bits.
inline constexpr DWORD kFilterStatuses[] = {
    kVaultStatusInfected, kVaultStatusDamaged,      kVaultStatusSuspicious, kVaultStatusCured,
    kVaultStatusSpam,     kVaultStatusProbableSpam, kVaultStatusFormal,     kVaultStatusObscene};
// The anti-spam ones, offered only on a server with the anti-spam component.
inline constexpr DWORD kSpamStatuses[] = {kVaultStatusSpam, kVaultStatusProbableSpam,
                                          kVaultStatusFormal, kVaultStatusObscene};

// objectType values: the record kinds, and every kind.
inline constexpr DWORD kObjectMessage = kVaultItemMessage;
inline constexpr DWORD kObjectAttachment = kVaultItemAttachment;
inline constexpr DWORD kObjectBody = kVaultItemBody;
inline constexpr DWORD kObjectAll = 3;

// fromMode and toMode.
inline constexpr DWORD kOpenEnd = 0;
inline constexpr DWORD kChosenTime = 1;

// A filter text read from a console file is at most this long (an edit holds fewer).
inline constexpr DWORD kMaxFilterText = 32767;

struct VaultFilter {
    // Which sheet made the filter: the node type of its node. Not saved.
    GUID id = GUID_NULL;
    std::u16string name;
    std::set<DWORD> statuses;
    std::u16string objectName;  // meaningful for attachments only
    std::u16string sender;
    std::u16string recipients;
    std::u16string cc;
    std::u16string subject;
    DWORD fromMode = kOpenEnd;
    FILETIME from{};
    DWORD toMode = kOpenEnd;
    FILETIME to{};
    DWORD objectType = kObjectAll;
};

bool operator==(const VaultFilter& a, const VaultFilter& b);

// A new filter as the console offers it: a fresh id, every status, every kind, no
// texts, an open window whose pickers show the console's local time now, and `name`.
VaultFilter MakeNewFilter(std::u16string name);
// "Новый фильтр" made unique among `taken` (exact comparison): the plain name, else
// the name followed by " 2", " 3", ...
std::u16string UniqueFilterName(const std::u16string& base,
                                const std::vector<std::u16string>& taken);

class VaultFilterList {
public:
    // Stores a copy under the next id and returns that id (ids are never reused);
    // 0 when no id is left.
    DWORD AddFilter(const VaultFilter& filter);
    // The number of filters removed (0 or 1).
    std::size_t RemoveFilter(DWORD id);
    // The stored filter, changeable in place; a missing one is stored empty first.
    VaultFilter& GetFilter(DWORD id);
    const VaultFilter* Find(DWORD id) const;
    const std::map<DWORD, VaultFilter>& Filters() const { return m_filters; }
    DWORD MaxId() const { return m_maxId; }
    void Clear();

private:
    friend bool LoadFilterList(VaultFilterList* list, IStream* stream, DWORD version);
    std::map<DWORD, VaultFilter> m_filters;
    DWORD m_maxId = 0;
};

// Reads a list (only for document version 4); false when the version is another or the
// list is cut short or does not hold up. The filters read before a failure stay.
bool LoadFilterList(VaultFilterList* list, IStream* stream, DWORD version);
// false at the first failed write.
bool SaveFilterList(const VaultFilterList& list, IStream* stream);

}  // namespace console::backupfilters
