// UTF-16 text: conversion to and from UTF-8, length and comparison helpers.
// Comparisons are exact or ASCII-case-folded, never locale-dependent.
// (Code pages other than UTF-8 live in platform/codepage.h.)
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace platform {
// Invalid input (lone surrogates, bad UTF-8) becomes U+FFFD; never throws on content.
std::string ToUtf8(std::u16string_view s);
// The same, and tells whether a lone surrogate had to be replaced.
std::string ToUtf8(std::u16string_view s, bool* replaced);
std::u16string ToUtf16(std::string_view s);
inline std::string ToUtf8(const WCHAR* s) { return s ? ToUtf8(std::u16string_view(s)) : std::string(); }

std::size_t WideLength(const WCHAR* s);  // null counts as 0

WCHAR AsciiToLower(WCHAR c);
WCHAR AsciiToUpper(WCHAR c);
std::u16string AsciiLower(std::u16string_view s);
std::u16string AsciiUpper(std::u16string_view s);
// <0, 0, >0 like strcmp; ASCII letters folded, everything else compared by code unit.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
inline bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}
int CompareNoCase(std::string_view a, std::string_view b);
}  // namespace platform
