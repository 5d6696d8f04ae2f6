// IsValidLogPath: see tracepath.h.
#include "tracepath.h"

namespace {

// Decides whether the text of a log folder is acceptable: IsValidLogPath tests its ends,
// characters and form, and HasDotDotComponent walks it one backslash-separated part at a time.
bool HasDotDotComponent(std::u16string_view path) {
    std::size_t start = 0;
    // The bound includes size(), so the empty part after a trailing backslash is visited before
    // the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        std::u16string_view part = path.substr(start, end - start);
        // A drive prefix ("C:..") counts as its own component's text after the colon.
        if (part.size() >= 2 && part[1] == u':') part.remove_prefix(2);
        if (part == u"..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

bool IsValidLogPath(std::u16string_view path) {
    if (path.empty()) return false;
    if (path.front() == u' ' || path.back() == u' ') return false;
    if (path.find_first_of(u"/*?\"<>|") != std::u16string_view::npos) return false;
    if (HasDotDotComponent(path)) return false;
    bool unc = path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\';
    bool relative = path[0] != u'\\' && !(path.size() >= 2 && path[1] == u':');
    if (unc || relative) return path.find(u':') == std::u16string_view::npos;
    if (path.size() < 3) return false;
    char16_t c = path[0];
    bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
    // A path with one leading backslash, such as \logs, is neither UNC nor relative and fails the
    // letter test here.
    return letter && path[1] == u':' && path.find(u':', 2) == std::u16string_view::npos;
}
