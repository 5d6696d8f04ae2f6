// GUIDs in the four text forms the system writes and reads, and new GUIDs from the
// kernel's random source.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/hresult.h"
#include "platform/types.h"

namespace platform {
// "{6869EF16-E1E9-40AD-A2CE-EB638BC9BDF4}"
std::u16string GuidToBracedUpper(const GUID& g);
// "6869ef16-e1e9-40ad-a2ce-eb638bc9bdf4"
std::u16string GuidToPlainLower(const GUID& g);
// Accepts exactly the braced form (either case of hex digits).
std::optional<GUID> ParseBracedGuid(std::u16string_view text);
// Accepts exactly the unbraced form (either case of hex digits).
std::optional<GUID> ParsePlainGuid(std::u16string_view text);
// Either form.
std::optional<GUID> ParseGuid(std::u16string_view text);
// A version-4 GUID from getrandom(2).
GUID NewGuid();

// Compile-time GUID from its plain text, for IID/CLSID constants:
//   inline constexpr IID IID_IFoo = platform::MakeGuid("6869ef16-e1e9-40ad-a2ce-eb638bc9bdf4");
consteval GUID MakeGuid(const char (&s)[37]) {
    auto hex = [](char c) -> std::uint32_t {
        if (c >= '0' && c <= '9') return std::uint32_t(c - '0');
        if (c >= 'a' && c <= 'f') return std::uint32_t(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return std::uint32_t(c - 'A' + 10);
        throw "bad hex digit in GUID literal";
    };
    auto read = [&](int pos, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 4) | hex(s[pos + i]);
        return v;
    };
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "bad GUID literal";
    GUID g{};
    g.Data1 = read(0, 8);
    g.Data2 = static_cast<std::uint16_t>(read(9, 4));
    g.Data3 = static_cast<std::uint16_t>(read(14, 4));
    g.Data4[0] = static_cast<std::uint8_t>(read(19, 2));
    g.Data4[1] = static_cast<std::uint8_t>(read(21, 2));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(read(24 + 2 * i, 2));
    return g;
}

struct GuidHash {
    std::size_t operator()(const GUID& g) const noexcept;
};
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const noexcept;
};
}  // namespace platform

HRESULT CoCreateGuid(GUID* out);
// Braced upper-case text into a caller buffer of cchMax characters; returns the
// characters written including the terminator, 0 when the buffer is too small.
int StringFromGUID2(REFGUID g, LPOLESTR buf, int cchMax);
// Parses the braced form; CO_E_CLASSSTRING on anything else.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out);
HRESULT IIDFromString(LPCOLESTR text, IID* out);
