// Conversions between UTF-16 and the code pages the system meets: the "ANSI" page
// (Windows-1251 on this machine), the OEM page (866), KOI8-R (20866), ISO-8859-5
// (28595), Windows-1252, UTF-7 and UTF-8, with the platform's
// MultiByteToWideChar/WideCharToMultiByte contract.
//
// Single-byte pages are served from tables built once (through iconv) per process;
// UTF-7 opens its own iconv descriptor per call. Every function is thread-safe.
//
// No best-fit mapping is done: a character a page cannot hold becomes the default
// character ('?' unless one is given), with or without WC_NO_BEST_FIT_CHARS.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_MACCP = 2;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_UTF7 = 65000;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_PRECOMPOSED = 0x1;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
inline constexpr DWORD WC_COMPOSITECHECK = 0x200;
inline constexpr DWORD WC_DEFAULTCHAR = 0x40;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

UINT GetACP();    // 1251
UINT GetOEMCP();  // 866
BOOL IsValidCodePage(UINT cp);

// cbSrc -1: src is NUL-terminated and the NUL is converted too. cchDst 0: returns the
// size needed. Failure: 0 with the last error: ERROR_INVALID_PARAMETER (null source,
// cbSrc 0, unknown page), ERROR_INVALID_FLAGS, ERROR_INSUFFICIENT_BUFFER,
// ERROR_NO_UNICODE_TRANSLATION (invalid input with MB_ERR_INVALID_CHARS).
int MultiByteToWideChar(UINT cp, DWORD flags, LPCSTR src, int cbSrc, LPWSTR dst, int cchDst);
// defaultChar and usedDefault must be null for UTF-7 and UTF-8. A lone surrogate is
// written as U+FFFD in UTF-8 unless WC_ERR_INVALID_CHARS asks for a failure.
int WideCharToMultiByte(UINT cp, DWORD flags, LPCWSTR src, int cchSrc, LPSTR dst, int cbDst,
                        LPCSTR defaultChar, BOOL* usedDefault);

namespace platform {

// Result of a conversion. error is 0 on success, else the platform error code
// (ERROR_INVALID_PARAMETER for an unknown page, ERROR_NO_UNICODE_TRANSLATION for input
// that the strict form refuses). lossy: something was replaced ('?' or U+FFFD).
template <class Text>
struct Converted {
    Text text;
    DWORD error = 0;
    bool lossy = false;
    bool ok() const { return error == 0; }
};

enum class Conversion { kReplace, kStrict };

Converted<std::string> ToCodePage(std::u16string_view s, UINT cp,
                                  Conversion mode = Conversion::kReplace);
Converted<std::u16string> FromCodePage(std::string_view s, UINT cp,
                                       Conversion mode = Conversion::kReplace);

// The real page behind CP_ACP, CP_OEMCP and CP_THREAD_ACP; other values unchanged.
UINT ResolveCodePage(UINT cp);

}  // namespace platform
