// The store scan's processing rules as the console edits them: the choices each kind
// of object offers (an action and the string that names it), the sentence that
// describes a rule, the little HTML document the actions page shows it in, and the
// attachment exclusions (mask text, file types) of the Attachments page.
//
// Thread-safety: constant tables and pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "outsidecfg/br4vsapicfg.h"
#include "platform/types.h"

namespace console::avrules {

// The three rules the console edits, in the order of the page's views.
enum RuleKind : int { kInfectedRule = 0, kSuspiciousRule = 1, kDamagedRule = 2 };

struct ActionChoice {
    UINT stringId;
    DWORD action;
};

// The choices of a kind, in the order they are offered.
std::span<const ActionChoice> KindChoices(RuleKind kind);
// What an infected object that could not be cured gets.
std::span<const ActionChoice> UncurableChoices();
DWORD ObjectTypeOf(RuleKind kind);

using RuleArray = std::vector<ActionMatrixItem>;
// The index of the first item of the object type; -1 without one.
int FindRule(const RuleArray& rules, DWORD objectType);

// The text without its tags: every part from "<" to the next ">" left out; a "<"
// without a later ">" stays with the rest.
std::u16string StripHtmlTags(std::u16string_view text);
// The sentence of one rule with its links; empty when the array has no item of the
// object type or its action is none of the kind's choices.
std::u16string DescribeRule(const RuleArray& rules, DWORD tryToCure, DWORD objectType);
// The whole document a description view shows for a rule's text.
std::u16string BuildRuleHtml(std::u16string_view ruleText);

// Attachments that are not scanned: the masks of the stored text (";" between
// masks, empty pieces skipped) and back.
std::vector<std::u16string> SplitMasks(std::u16string_view text);
std::u16string JoinMasks(const std::vector<std::u16string>& masks);

struct FileType {
    DWORD id;
    UINT stringId;
};
inline constexpr UINT IDS_UNKNOWN_FILE_TYPE = 115;
inline constexpr std::size_t kMaxNoScanTypes = 15;
std::span<const FileType> FileTypeTable();
// The string that names a stored type id; the unknown type's for any other id.
UINT FileTypeStringId(DWORD id);

}  // namespace console::avrules
