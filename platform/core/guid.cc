// GUID text forms and generation.
#include "platform/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

std::u16string Format(const GUID& g, bool braces, bool upper) {
    // The text takes 32 digits and 4 hyphens, so 36 characters and the terminator fit in 40.
    char buf[40];
    const char* fmt = upper ? "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
                            : "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
    std::snprintf(buf, sizeof buf, fmt, g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    std::u16string out;
    out.reserve(38);
    if (braces) out.push_back(u'{');
    for (const char* p = buf; *p; ++p) out.push_back(static_cast<char16_t>(*p));
    if (braces) out.push_back(u'}');
    return out;
}

int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Does no bounds check: the caller must have made sure that pos + n lies within s. At most 8
// digits fit in the result, and out is written only when all n are valid. For "1f" the value goes
// from 1 to (1 << 4) | 15 = 31.
bool ReadHex(std::u16string_view s, std::size_t pos, int n, std::uint32_t& out) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        int h = HexValue(s[pos + i]);
        if (h < 0) return false;
        v = (v << 4) | std::uint32_t(h);
    }
    out = v;
    return true;
}

}  // namespace

std::u16string GuidToBracedUpper(const GUID& g) {
    return Format(g, true, true);
}
std::u16string GuidToPlainLower(const GUID& g) {
    return Format(g, false, false);
}

std::optional<GUID> ParsePlainGuid(std::u16string_view s) {
    // The length is tested first, which makes the fixed indexes here and in the ReadHex calls
    // below valid.
    if (s.size() != 36 || s[8] != u'-' || s[13] != u'-' || s[18] != u'-' || s[23] != u'-')
        return std::nullopt;
    GUID g{};
    std::uint32_t v;
    if (!ReadHex(s, 0, 8, v)) return std::nullopt;
    g.Data1 = v;
    if (!ReadHex(s, 9, 4, v)) return std::nullopt;
    g.Data2 = static_cast<std::uint16_t>(v);
    if (!ReadHex(s, 14, 4, v)) return std::nullopt;
    g.Data3 = static_cast<std::uint16_t>(v);
    // Offsets of the byte pairs of Data4; the step from 21 to 24 jumps over the hyphen at 23.
    static constexpr std::size_t pos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(s, pos[i], 2, v)) return std::nullopt;
        g.Data4[i] = static_cast<std::uint8_t>(v);
    }
    return g;
}

std::optional<GUID> ParseBracedGuid(std::u16string_view s) {
    if (s.size() != 38 || s.front() != u'{' || s.back() != u'}') return std::nullopt;
    return ParsePlainGuid(s.substr(1, 36));
}

// A leading brace commits the text to the braced form; there is no second try as plain text.
std::optional<GUID> ParseGuid(std::u16string_view s) {
    if (!s.empty() && s.front() == u'{') return ParseBracedGuid(s);
    return ParsePlainGuid(s);
}

GUID NewGuid() {
    GUID g{};
    unsigned char* p = reinterpret_cast<unsigned char*>(&g);
    std::size_t got = 0;
    while (got < sizeof g) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from the bytes already filled.
        ssize_t n = getrandom(p + got, sizeof g - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no entropy source: nothing sound to fall back to
        }
        got += std::size_t(n);
    }
    // Marks the GUID as version 4 (random) in the top four bits: 0xABCD becomes 0x4BCD.
    g.Data3 = static_cast<std::uint16_t>((g.Data3 & 0x0FFF) | 0x4000);
    // The top two bits become 10, the standard variant: 0xFF becomes 0xBF.
    g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

std::size_t GuidHash::operator()(const GUID& g) const noexcept {
    std::uint64_t a, b;
    // Copying avoids the alignment and aliasing trouble of reading the struct through a 64-bit
    // pointer.
    std::memcpy(&a, &g, 8);
    std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
    return std::size_t(a * 0x9E3779B97F4A7C15ull ^ b);
}

// Orders by bytes in memory, which on a little-endian machine is not the order of the text: Data1
// 0x00000100 sorts before 0x00000001.
bool GuidLess::operator()(const GUID& a, const GUID& b) const noexcept {
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
}

}  // namespace platform

HRESULT CoCreateGuid(GUID* out) {
    if (!out) return E_POINTER;
    *out = platform::NewGuid();
    return S_OK;
}

int StringFromGUID2(REFGUID g, LPOLESTR buf, int cchMax) {
    // Needs room for 38 characters and the terminator; with less, the buffer is left untouched.
    if (!buf || cchMax < 39) return 0;
    std::u16string s = platform::GuidToBracedUpper(g);
    std::memcpy(buf, s.data(), s.size() * sizeof(char16_t));
    buf[s.size()] = 0;
    return int(s.size() + 1);
}

// Accepts the braced form only, and leaves *out unchanged on failure.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out) {
    if (!out) return E_POINTER;
    if (!text) return CO_E_CLASSSTRING;
    auto g = platform::ParseBracedGuid(std::u16string_view(text));
    if (!g) return CO_E_CLASSSTRING;
    *out = *g;
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, IID* out) {
    HRESULT hr = CLSIDFromString(text, out);
    // Only the bad-text code is translated; E_POINTER for a null out passes through.
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}
