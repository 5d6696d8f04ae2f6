// The rule model of rules.h.
#include "rules.h"

#include "console/errortext.h"

namespace console::avrules {

namespace {

// Row order is the order in which the wizard's list offers the choices. atCurred stands only in
// this table, so a stored atCurred finds no row for any other object type, nor for an infected one
// while the cure flag is set.
constexpr ActionChoice kInfected[] = {{40232, atCurred},
                                      {40233, atJustSkip},
                                      {40234, atRenameAndSkip},
                                      {40235, atReplaceWithText},
                                      {40236, atDropMessage}};
constexpr ActionChoice kUncurable[] = {{40242, atJustSkip},
                                       {40243, atRenameAndSkip},
                                       {40244, atReplaceWithText},
                                       {40245, atDropMessage}};
constexpr ActionChoice kSuspicious[] = {{40247, atJustSkip},
                                        {40248, atRenameAndSkip},
                                        {40249, atReplaceWithText},
                                        {40250, atDropMessage}};
constexpr ActionChoice kDamaged[] = {{40251, atJustSkip},
                                     {40252, atRenameAndSkip},
                                     {40253, atReplaceWithText},
                                     {40254, atDropMessage}};

// Goes before a kUncurable sentence, joined by one space, when the cure flag is set.
constexpr UINT IDS_CURE_THEN = 40241;

// The ids run from 1 to 15 without a gap but the string ids do not, so a name has to be looked up
// by id and cannot be computed from it. The row count equals kMaxNoScanTypes.
constexpr FileType kFileTypes[] = {{1, 117},  {2, 122},  {3, 124},  {4, 126},  {5, 128},
                                   {6, 129},  {7, 130},  {8, 131},  {9, 132},  {10, 134},
                                   {11, 136}, {12, 139}, {13, 140}, {14, 141}, {15, 142}};

// The pointer leads into the table behind the span; the tables here are static, so it stays valid.
// An empty span gives nullptr.
const ActionChoice* ChoiceOf(std::span<const ActionChoice> table, DWORD action) {
    for (const ActionChoice& c : table)
        if (c.action == action) return &c;
    return nullptr;
}

}  // namespace

std::span<const ActionChoice> KindChoices(RuleKind kind) {
    switch (kind) {
        case kInfectedRule:
            return kInfected;
        case kSuspiciousRule:
            return kSuspicious;
        default:
            return kDamaged;
    }
}

std::span<const ActionChoice> UncurableChoices() {
    return kUncurable;
}

DWORD ObjectTypeOf(RuleKind kind) {
    switch (kind) {
        case kInfectedRule:
            return aotInfected;
        case kSuspiciousRule:
            return aotSuspitious;
        default:
            return aotDamaged;
    }
}

int FindRule(const RuleArray& rules, DWORD objectType) {
    for (std::size_t i = 0; i < rules.size(); ++i)
        if (rules[i].ObjType == objectType) return int(i);
    return -1;
}

std::u16string StripHtmlTags(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        // Example: in "a <b>c</b> d" the first tag is at 2 to 4, so "a " is copied and the scan
        // goes on at 5; the second is at 6 to 9, so "c" is copied; the tail from 10 adds " d",
        // giving "a c d".
        const std::size_t open = text.find(u'<', at);
        if (open == std::u16string_view::npos) break;
        // Searching from the "<" keeps a ">" that stands before it as ordinary text.
        const std::size_t close = text.find(u'>', open);
        if (close == std::u16string_view::npos) break;
        out.append(text.substr(at, open - at));
        at = close + 1;
    }
    // After an unclosed "<" the position still lies before it, so the tail carries it along. When
    // the text ends in a tag, the position equals the size and the tail is empty.
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

std::u16string DescribeRule(const RuleArray& rules, DWORD tryToCure, DWORD objectType) {
    const int at = FindRule(rules, objectType);
    if (at < 0) return {};
    const DWORD action = rules[std::size_t(at)].Do;
    std::u16string lead;
    std::span<const ActionChoice> table;
    switch (objectType) {
        case aotInfected:
            // With the cure flag set, the stored action is what follows a failed cure, hence the
            // other table. The flag has no effect on the two other object types.
            if (tryToCure) {
                lead = LoadConsoleString(IDS_CURE_THEN) + u" ";
                table = kUncurable;
            } else {
                table = kInfected;
            }
            break;
        case aotSuspitious:
            table = kSuspicious;
            break;
        case aotDamaged:
            table = kDamaged;
            break;
        default:
            return {};
    }
    const ActionChoice* choice = ChoiceOf(table, action);
    // The lead is dropped as well, so an unknown action never leaves half a sentence.
    if (!choice) return {};
    return lead + LoadConsoleString(choice->stringId) + u".";
}

std::u16string BuildRuleHtml(std::u16string_view ruleText) {
    std::u16string html =
        u"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\n"
        u"<html>\n"
        u"\t<head>\n"
        u"\t\t<title></title>\n"
        u"\t\t<META http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">\n"
        u"\t\t<meta name=\"GENERATOR\" content=\"Quorvanta Mailward console\">\n"
        u"\t\t<meta name=\"vs_targetSchema\" content=\"HTML 4.0\">\n"
        u"\t</head>\n"
        u"\t<body scroll=no style=\"FONT-WEIGHT:bold; FONT-SIZE:8pt; FONT-FAMILY:Sans-Serif\"\n"
        u"        bgColor=\"buttonface\" bottomMargin=\"0\" leftMargin=\"0\" topMargin=\"0\" "
        u"rightMargin=\"0\">\n";
    // Goes in as markup, unescaped, because the rule strings carry their links as tags. An empty
    // text gives a document with a blank body.
    html.append(ruleText);
    html.append(u"    </body>\n</html>");
    return html;
}

std::vector<std::u16string> SplitMasks(std::u16string_view text) {
    std::vector<std::u16string> masks;
    std::size_t at = 0;
    // The bound includes the size itself: a text ending in ";" gets one more round with an empty
    // piece, which is skipped, and the step past the size then ends the loop. Masks are not
    // trimmed.
    while (at <= text.size()) {
        std::size_t semi = text.find(u';', at);
        if (semi == std::u16string_view::npos) semi = text.size();
        if (semi > at) masks.emplace_back(text.substr(at, semi - at));
        at = semi + 1;
    }
    return masks;
}

std::u16string JoinMasks(const std::vector<std::u16string>& masks) {
    std::u16string text;
    // An empty mask would vanish, and one containing ";" would come back as two, when SplitMasks
    // reads the result.
    for (std::size_t i = 0; i < masks.size(); ++i) {
        if (i) text.push_back(u';');
        text.append(masks[i]);
    }
    return text;
}

std::span<const FileType> FileTypeTable() {
    return kFileTypes;
}

UINT FileTypeStringId(DWORD id) {
    for (const FileType& t : kFileTypes)
        if (t.id == id) return t.stringId;
    return IDS_UNKNOWN_FILE_TYPE;
}

}  // namespace console::avrules
