// The report folder and frame set readers of reportfiles.h.
#include "reportfiles.h"

#include "platform/text.h"

namespace console::templates {

namespace {

bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

char16_t Lower(char16_t c) {
    return platform::AsciiToLower(c);
}

bool IsSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f';
}

// Whether `text` at `at` starts with the lower-case ASCII word, without regard to case.
bool StartsWithWord(std::u16string_view text, std::size_t at, std::u16string_view word) {
    // `at` must not exceed the text's length, or the unsigned subtraction would wrap. Only the
    // text is lowered below, so `word` has to be given in lower case.
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (Lower(text[at + i]) != word[i]) return false;
    return true;
}

// Accepts a bare name within one folder: separators, the colon, wildcards and control characters
// are refused, and so is ".." at any position, as in "a..htm".
bool IsPlainFileName(std::u16string_view name) {
    if (name.empty() || name.size() > kMaxReportFileName) return false;
    if (name == u"." || name == u"..") return false;
    for (char16_t c : name)
        if (c < 0x20 || c == u'/' || c == u'\\' || c == u':' || c == u'*' || c == u'?' ||
            c == u'"' || c == u'<' || c == u'>' || c == u'|')
            return false;
    return name.find(u"..") == std::u16string_view::npos;
}

// The value of the `src` attribute inside one tag's text (between "<frame" and ">").
std::optional<std::u16string_view> SrcOf(std::u16string_view tag) {
    // Walks the tag attribute by attribute instead of searching for "src", so the word inside
    // another value or a longer name is not taken. In ` name="src" src=a.htm` the first round
    // reads name with value src, the second returns a.htm.
    std::size_t i = 0;
    while (i < tag.size()) {
        while (i < tag.size() && (IsSpace(tag[i]) || tag[i] == u'/')) ++i;
        std::size_t nameStart = i;
        while (i < tag.size() && !IsSpace(tag[i]) && tag[i] != u'=' && tag[i] != u'/') ++i;
        std::u16string_view name = tag.substr(nameStart, i - nameStart);
        while (i < tag.size() && IsSpace(tag[i])) ++i;
        // Stays empty for an attribute without "="; a bare src thus yields an empty value, which
        // IsPlainFileName then refuses.
        std::u16string_view value;
        if (i < tag.size() && tag[i] == u'=') {
            ++i;
            while (i < tag.size() && IsSpace(tag[i])) ++i;
            if (i < tag.size() && (tag[i] == u'"' || tag[i] == u'\'')) {
                char16_t quote = tag[i++];
                std::size_t end = tag.find(quote, i);
                // An unclosed quote leaves no reliable end for the value, so the whole tag is
                // given up.
                if (end == std::u16string_view::npos) return std::nullopt;
                value = tag.substr(i, end - i);
                i = end + 1;
            } else {
                std::size_t start = i;
                while (i < tag.size() && !IsSpace(tag[i])) ++i;
                value = tag.substr(start, i - start);
            }
        }
        // The length test is needed because StartsWithWord compares a prefix only. The first src
        // of the tag wins.
        if (name.size() == 3 && StartsWithWord(name, 0, u"src")) return value;
        if (name.empty() && i < tag.size()) ++i;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::u16string> ReportFolderTime(std::u16string_view folderName,
                                               std::u16string_view templateName) {
    // " dd.MM.yyyy HH-mm-ss"
    constexpr std::u16string_view kShape = u" 00.00.0000 00-00-00";
    // The exact length is settled first, which keeps the fixed offsets used below inside `stamp`.
    if (templateName.empty() || folderName.size() != templateName.size() + kShape.size())
        return std::nullopt;
    if (folderName.substr(0, templateName.size()) != templateName) return std::nullopt;
    std::u16string_view stamp = folderName.substr(templateName.size());
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        // A 0 in the shape stands for any digit; the other characters must match literally.
        bool digit = kShape[i] == u'0';
        if (digit ? !IsDigit(stamp[i]) : stamp[i] != kShape[i]) return std::nullopt;
    }
    // The parts are put from year down to second, so that comparing keys as strings orders them by
    // time: " 05.03.2024 14-07-09" gives 20240305140709. The offsets count the leading blank as 0.
    std::u16string key;
    key.append(stamp.substr(7, 4));   // yyyy
    key.append(stamp.substr(4, 2));   // MM
    key.append(stamp.substr(1, 2));   // dd
    key.append(stamp.substr(12, 2));  // HH
    key.append(stamp.substr(15, 2));  // mm
    key.append(stamp.substr(18, 2));  // ss
    return key;
}

std::vector<std::u16string> FrameSources(std::u16string_view frameset) {
    std::vector<std::u16string> out;
    std::size_t at = 0;
    while (out.size() < kMaxReportFrames) {
        at = frameset.find(u'<', at);
        if (at == std::u16string_view::npos) break;
        // Stepping past the "<" first guarantees progress for each `continue` below; otherwise the
        // same bracket would be found again.
        ++at;
        // "<frame" followed by the end of its name: not "<frameset".
        if (!StartsWithWord(frameset, at, u"frame")) continue;
        std::size_t after = at + 5;
        if (after < frameset.size() && !IsSpace(frameset[after]) && frameset[after] != u'/' &&
            frameset[after] != u'>')
            continue;
        std::size_t end = frameset.find(u'>', after);
        // A last tag without its ">" is dropped, and the sources gathered so far are returned.
        if (end == std::u16string_view::npos) break;
        std::optional<std::u16string_view> src = SrcOf(frameset.substr(after, end - after));
        at = end + 1;
        // Sources keep document order and duplicates. A frame without a usable name is skipped and
        // does not count towards the limit.
        if (src && IsPlainFileName(*src)) out.emplace_back(*src);
    }
    return out;
}

std::optional<std::u16string> ReportPageName(std::u16string_view address) {
    // The fragment is cut before the check: "page.htm#top" gives "page.htm", while "#top" leaves
    // an empty name and is refused.
    std::size_t hash = address.find(u'#');
    if (hash != std::u16string_view::npos) address = address.substr(0, hash);
    if (!IsPlainFileName(address)) return std::nullopt;
    return std::u16string(address);
}

}  // namespace console::templates
