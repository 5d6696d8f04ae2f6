// A filter's record-set conditions (filterconditions.h).
#include "filterconditions.h"

#include <algorithm>

namespace console::backupfilters {

void BuildFilterConditions(const VaultFilter& filter, backup::QueryConditionList* out) {
    // The list may have been used before; without this, the conditions of an earlier filter would
    // stay and narrow the new one.
    out->Clear();
    const bool everyStatus = std::all_of(std::begin(kFilterStatuses), std::end(kFilterStatuses),
                                         [&](DWORD s) { return filter.statuses.count(s) != 0; });
    if (!everyStatus) {
        // A filter that admits no status at all also comes here and adds a mask of 0, so it stays
        // distinct from one that admits every status and adds no mask.
        DWORD mask = 0;
        for (DWORD s : filter.statuses) mask |= s;
        out->AddMask(backup::kColStatus, mask);
    }
    if (filter.objectType <= kObjectBody)
        out->AddNumber(backup::kColItemType, LONG(filter.objectType));
    // The name needs a single kind, so a name left in a filter for all kinds is ignored.
    if (!filter.objectName.empty() && filter.objectType != kObjectAll)
        out->AddText(backup::kColSourceFileName, filter.objectName);
    const std::pair<const char16_t*, const std::u16string*> texts[] = {
        {backup::kColFrom, &filter.sender},
        {backup::kColTo, &filter.recipients},
        {backup::kColCc, &filter.cc},
        {backup::kColSubject, &filter.subject}};
    for (const auto& [column, text] : texts)
        if (!text->empty()) out->AddText(column, *text);
    // With only one end chosen, the other is passed as null, which the list stores as an empty
    // value.
    if (filter.fromMode != kOpenEnd || filter.toMode != kOpenEnd)
        out->AddTimeRange(backup::kColMessageTime,
                          filter.fromMode != kOpenEnd ? &filter.from : nullptr,
                          filter.toMode != kOpenEnd ? &filter.to : nullptr);
}

}  // namespace console::backupfilters
