// printf-style formatting with the platform's rules, never the C library's
// locale-dependent wide printf.
//
// In a wide format %s and %c take wide text (const WCHAR*, a WCHAR promoted to int) and
// %S and %C narrow text; in a narrow format it is the other way round. %ls %lc %ws
// are always wide, %hs %hc always narrow. Narrow text entering wide output is decoded
// from the "ANSI" code page, wide text entering narrow output is encoded into it.
// Integers: %d %i %u %x %X %o with h, hh, l (32-bit, as on the platform), ll, I64, I32,
// I and z; %p prints the pointer as 16 upper-case hex digits; %e %f %g %E %G %a for
// doubles; flags - + space # 0, width and precision (also as *); %% for a percent sign.
// A null string prints "(null)". %n is not supported: its pointer argument is taken
// and nothing is written through it. An unknown conversion is copied as it stands.
//
// Thread safety: stateless; every function may be called from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "platform/types.h"

namespace platform {
std::u16string FormatW(const WCHAR* fmt, ...);
std::u16string FormatWV(const WCHAR* fmt, va_list ap);
std::string FormatA(const char* fmt, ...);
std::string FormatAV(const char* fmt, va_list ap);
}  // namespace platform

// The platform's buffer forms. count is the buffer's size in characters.
//
// wsprintfW: at most 1024 characters including the NUL are written (the platform's
// limit); returns the characters written without the NUL.
inline constexpr int kWsprintfLimit = 1024;
int wsprintfW(LPWSTR buf, LPCWSTR fmt, ...);
int wvsprintfW(LPWSTR buf, LPCWSTR fmt, va_list ap);
int wsprintfA(LPSTR buf, LPCSTR fmt, ...);
int wvsprintfA(LPSTR buf, LPCSTR fmt, va_list ap);
// _snwprintf: writes at most count characters; returns the length when it fits (the
// NUL only when there is room for it), else -1 with the buffer filled and NOT
// terminated, as on the platform.
int _snwprintf(LPWSTR buf, std::size_t count, LPCWSTR fmt, ...);
int _vsnwprintf(LPWSTR buf, std::size_t count, LPCWSTR fmt, va_list ap);
int _snprintf(LPSTR buf, std::size_t count, LPCSTR fmt, ...);
int _vsnprintf(LPSTR buf, std::size_t count, LPCSTR fmt, va_list ap);
// swprintf_s: the text must fit with its NUL; otherwise buf becomes "" and -1 is
// returned (the platform would call its invalid-parameter handler).
int swprintf_s(LPWSTR buf, std::size_t count, LPCWSTR fmt, ...);
int vswprintf_s(LPWSTR buf, std::size_t count, LPCWSTR fmt, va_list ap);
// The conforming form: always terminated when count > 0; -1 when the text was cut.
int swprintf(LPWSTR buf, std::size_t count, LPCWSTR fmt, ...);
int vswprintf(LPWSTR buf, std::size_t count, LPCWSTR fmt, va_list ap);
