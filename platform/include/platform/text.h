// UTF-16 text: conversion to and from UTF-8, length and comparison helpers.
// Comparisons are exact or ASCII-case-folded, never locale-dependent.
// (Code pages other than UTF-8 live in platform/codepage.h.)
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/types.h"

namespace platform {

// The one UTF-8 decoder of the system. Ill-formed input becomes U+FFFD, one for each
// maximal subpart of an ill-formed sequence (a lead byte with the continuation bytes
// that can still follow it, or a lone byte), as the Unicode standard recommends and
// browsers do. Overlong forms, surrogates and values above U+10FFFF are ill-formed.
struct Utf8Step {
    char32_t codePoint;  // U+FFFD when !valid
    std::size_t length;  // bytes taken, at least 1
    bool valid;
};
// Decodes the character that starts at s[i] (i < s.size()). Header-only, so that the
// build's own tools decode as the system does without linking it.
inline Utf8Step DecodeUtf8At(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1, true};
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range depends on the first
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0)
            lo = 0xA0;  // no overlong forms
        else if (b == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0)
            lo = 0x90;  // no overlong forms
        else if (b == 0xF4)
            hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0xFFFD, 1, false};
    }
    for (std::size_t n = 1; n <= need; ++n) {
        if (i + n >= s.size()) return {0xFFFD, n, false};
        const auto c = static_cast<unsigned char>(s[i + n]);
        if (c < lo || c > hi) return {0xFFFD, n, false};
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, need + 1, true};
}
// The whole text; *invalid (when given) tells whether anything was replaced.
std::u16string DecodeUtf8(std::string_view s, bool* invalid);
inline std::u16string ToUtf16(std::string_view s) {
    return DecodeUtf8(s, nullptr);
}

// Invalid input (lone surrogates) becomes U+FFFD; never throws on content.
std::string ToUtf8(std::u16string_view s);
// The same, and tells whether a lone surrogate had to be replaced.
std::string ToUtf8(std::u16string_view s, bool* replaced);
inline std::string ToUtf8(const WCHAR* s) {
    return s ? ToUtf8(std::u16string_view(s)) : std::string();
}

std::size_t WideLength(const WCHAR* s);  // null counts as 0

// Base64 text decoded exactly as GMime's decoding filter decodes it: bytes outside
// the alphabet skipped, quartets of digits become three bytes, the first '=' ends the
// text and the quartet it completes gives the bytes its digits hold ("xx=" one,
// "xxx=" two); digits left without a complete quartet are dropped.
std::string DecodeBase64(std::string_view text);

// An integer in decimal ("-12", "4294967295"), as UTF-16 text.
template <class T>
requires std::is_integral_v<T> std::u16string DecimalText(T value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::u16string(digits, end);
}

// ASCII case: only A-Z and a-z change, whatever the locale. The one-character forms
// are inline, so that libraries that link only the headers use them too.
constexpr WCHAR AsciiToLower(WCHAR c) {
    return (c >= u'A' && c <= u'Z') ? WCHAR(c + 32) : c;
}
constexpr WCHAR AsciiToUpper(WCHAR c) {
    return (c >= u'a' && c <= u'z') ? WCHAR(c - 32) : c;
}
constexpr char AsciiToLower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
std::u16string AsciiLower(std::u16string_view s);
std::u16string AsciiUpper(std::u16string_view s);
std::string AsciiLower(std::string_view s);
// <0, 0, >0 like strcmp; ASCII letters folded, everything else compared by code unit.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
inline bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}
int CompareNoCase(std::string_view a, std::string_view b);
}  // namespace platform
