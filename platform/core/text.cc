// UTF-8 <-> UTF-16 conversion and ASCII-folded comparison.
#include "platform/text.h"

namespace platform {

std::string ToUtf8(std::u16string_view s) {
    // The other overload writes through its pointer without a null test, so callers who don't need
    // the flag get a local one.
    bool replaced = false;
    return ToUtf8(s, &replaced);
}

// The flag is only ever set to true, so the caller must initialise it to false.
std::string ToUtf8(std::u16string_view s, bool* replaced) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // The bound is tested before s[i + 1] is read, so a high surrogate at the end falls to the
        // replacement branch.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
            *replaced = true;
        }
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            // For U+0416 the upper bits give 0xD0 and the low six give 0x96.
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string DecodeUtf8(std::string_view s, bool* invalid) {
    std::u16string out;
    // No sequence yields more UTF-16 units than it has bytes (four bytes give two units), so one
    // reservation is enough.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        Utf8Step step = DecodeUtf8At(s, i);
        // The loop ends only if each step has a length of at least 1, for invalid bytes too.
        i += step.length;
        if (!step.valid && invalid) *invalid = true;
        char32_t c = step.codePoint;
        if (c >= 0x10000) {
            // The reverse of the pairing in ToUtf8: 0x1F600 leaves 0xF600, which splits into 0x3D
            // and 0x200, so D83D DE00.
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    return out;
}

// A null pointer counts as empty; other input must be zero-terminated.
std::size_t WideLength(const WCHAR* s) {
    if (!s) return 0;
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

std::string AsciiLower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = AsciiToLower(c);
    return r;
}

std::u16string AsciiLower(std::u16string_view s) {
    std::u16string r(s);
    for (auto& c : r) c = AsciiToLower(c);
    return r;
}
std::u16string AsciiUpper(std::u16string_view s) {
    std::u16string r(s);
    for (auto& c : r) c = AsciiToUpper(c);
    return r;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        WCHAR x = AsciiToLower(a[i]), y = AsciiToLower(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    // When the common part is equal the shorter text sorts first, so "ab" comes before "ABC".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int CompareNoCase(std::string_view a, std::string_view b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned values make bytes from 0x80 up sort after ASCII, whether or not char is signed
        // on the platform.
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace platform
