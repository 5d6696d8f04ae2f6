/*
 * Turns text from the old configuration document and the command line into numbers, times, GUIDs,
 * texts and folder paths. ReadNumber and ReadTimeOfDay share one scanner, which reports where it
 * stopped so that the time reader can go on past the colon. A missing number counts as zero for
 * the first and as a failure for the second. A reader that returns a failure code leaves its
 * output as it was.
 */
#include "importvalues.h"

#include <cstdint>

#include "platform/text.h"

namespace cfgimport {
namespace {

bool IsSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}
bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

// The pattern must not be empty: find would match at pos again and again and the loop would never
// end. Replaced text is not searched again, so turning "\n" into "\r\n" terminates.
std::u16string ReplaceAll(std::u16string_view text, std::u16string_view from,
                          std::u16string_view to) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = text.find(from, pos);
        if (at == std::u16string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        out.append(to);
        pos = at + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

// A decimal read as sscanf's %d reads it: where it ended, or npos when no digit came.
std::size_t ScanInt(std::u16string_view text, std::size_t pos, std::int64_t* value,
                    bool* overflow) {
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) {
        negative = text[pos] == u'-';
        ++pos;
    }
    const std::size_t first = pos;
    std::int64_t v = 0;
    *overflow = false;
    for (; pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9'; ++pos) {
        v = v * 10 + (text[pos] - u'0');
        // Clamping at 2147483648 keeps v * 10 within 64 bits however many digits follow. That
        // exact value is not yet an overflow here, because with a minus sign it is INT32_MIN; the
        // check after the sign is applied decides.
        if (v > std::int64_t(INT32_MAX) + 1) {
            *overflow = true;
            v = std::int64_t(INT32_MAX) + 1;
        }
    }
    if (pos == first) return std::u16string_view::npos;
    v = negative ? -v : v;
    if (v > INT32_MAX || v < INT32_MIN) *overflow = true;
    *value = v;
    return pos;
}

}  // namespace

std::u16string NormalizeLineBreaks(std::u16string_view text) {
    // The order matters: "a\r\n" first becomes "a\r\r\n", and the second pass takes it back to
    // "a\r\n".
    return ReplaceAll(ReplaceAll(text, u"\n", u"\r\n"), u"\r\r", u"\r");
}

std::u16string TrimInstallPath(std::u16string_view path) {
    while (!path.empty() && IsBlank(path.front())) path.remove_prefix(1);
    while (!path.empty() && IsBlank(path.back())) path.remove_suffix(1);
    // The length test comes first, so path[1] is read only when it exists.
    const bool driveRoot = path.size() == 3 && path[1] == u':';
    if (!path.empty() && path.back() == u'\\' && !driveRoot) path.remove_suffix(1);
    return std::u16string(path);
}

HRESULT ReadNumber(std::u16string_view text, LONG* value) {
    std::int64_t v = 0;
    bool overflow = false;
    if (ScanInt(text, 0, &v, &overflow) == std::u16string_view::npos) {
        *value = 0;
        return S_OK;
    }
    if (overflow) return kNumberOverflow;
    *value = LONG(v);
    return S_OK;
}

HRESULT ReadTimeOfDay(std::u16string_view text, FILETIME* value) {
    std::int64_t hours = 0, minutes = 0;
    bool overflow = false;
    std::size_t pos = ScanInt(text, 0, &hours, &overflow);
    if (pos == std::u16string_view::npos || overflow) return E_FAIL;
    // The colon must follow the hours directly: "8 :30" fails, while "8: 30" is read.
    if (pos >= text.size() || text[pos] != u':') return E_FAIL;
    pos = ScanInt(text, pos + 1, &minutes, &overflow);
    if (pos == std::u16string_view::npos || overflow) return E_FAIL;
    // The seconds since midnight are a 32-bit product, as the earlier product made it.
    const std::uint32_t seconds = (std::uint32_t(hours) * 60u + std::uint32_t(minutes)) * 60u;
    // For "1:30" this is 5400 seconds, or 54,000,000,000 ticks, which splits into high part 12 and
    // low part 2460392448.
    const std::int64_t ticks = std::int64_t(std::int32_t(seconds)) * 10000000;
    value->dwLowDateTime = DWORD(std::uint64_t(ticks) & 0xFFFFFFFFu);
    value->dwHighDateTime = DWORD(std::uint64_t(ticks) >> 32);
    return S_OK;
}

HRESULT ReadGuid(std::u16string_view text, GUID* value) {
    std::optional<GUID> g = platform::ParseBracedGuid(text);
    if (!g) g = platform::ParsePlainGuid(text);
    if (!g) return E_INVALIDARG;
    *value = *g;
    return S_OK;
}

std::u16string RerootPath(std::u16string_view path, std::u16string_view oldRoot,
                          std::u16string_view newRoot) {
    // An empty old root would otherwise match every path.
    if (oldRoot.empty() || path.size() < oldRoot.size() ||
        platform::CompareNoCase(path.substr(0, oldRoot.size()), oldRoot) != 0)
        return std::u16string(path);
    // "C:\Oldies" does not lie inside "C:\Old"; a drive root ("C:\") ends in its
    // separator already.
    const bool rootEndsInSeparator = oldRoot.back() == u'\\' || oldRoot.back() == u'/';
    if (path.size() > oldRoot.size() && !rootEndsInSeparator && path[oldRoot.size()] != u'\\' &&
        path[oldRoot.size()] != u'/')
        return std::u16string(path);
    std::u16string out(newRoot);
    // With "C:\Old" moved to "D:\New", "C:\Old\reports" leaves "\reports" here; the old root
    // itself leaves nothing and becomes "D:\New" alone.
    std::u16string_view rest = path.substr(oldRoot.size());
    // "D:\" + "\reports" would give a doubled separator, "C:\" to "D:\New" a missing one.
    const bool newEnds = !out.empty() && (out.back() == u'\\' || out.back() == u'/');
    const bool restStarts = !rest.empty() && (rest.front() == u'\\' || rest.front() == u'/');
    if (newEnds && restStarts) rest.remove_prefix(1);
    if (!newEnds && !restStarts && !rest.empty() && !out.empty()) out += u'\\';
    out.append(rest);
    return out;
}

}  // namespace cfgimport
