// Resources compiled into the program and each shared library (see
// cmake/TvgResources.cmake): string tables by language, version information,
// registration scripts and binary resources of any named or numbered type.
// They live in the module's ".tvgres" section, so the same data can also be read
// from a file on disk without loading it (GetFileVersionInfoW, or LoadLibraryExW
// with LOAD_LIBRARY_AS_DATAFILE).
//
// Language choice: an exact language is tried first. With language 0 (neutral),
// and for FindResourceW/LoadStringW, the search continues with the user-interface
// language (1049 unless platform::SetUiLanguage changed it), then the neutral
// language, then any language. A non-neutral language falls back to the neutral one.
//
// Thread-safety: all functions are safe from any thread; returned data points into
// the module's image and stays valid while the module stays loaded.
#pragma once

#include <cstdint>

#include "platform/types.h"

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;

// Not constexpr: looking at a pointer's bits is never a constant expression.
inline bool IS_INTRESOURCE(LPCWSTR p) {
    return (reinterpret_cast<std::uintptr_t>(p) >> 16) == 0;
}
inline LPWSTR MAKEINTRESOURCEW(unsigned id) {
    return reinterpret_cast<LPWSTR>(static_cast<std::uintptr_t>(static_cast<WORD>(id)));
}

#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_HTML MAKEINTRESOURCEW(23)

inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD LANG_RUSSIAN = 0x19;
inline constexpr WORD SUBLANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD PRIMARYLANGID(WORD lang) {
    return lang & 0x3FF;
}

// type and name: a MAKEINTRESOURCEW number, "#123", or a name (compared without case).
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
HGLOBAL LoadResource(HMODULE module, HRSRC res);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC res);
BOOL FreeResource(HGLOBAL data);  // nothing to free; kept for callers that pair it
// Copies string `id` (cut to size-1 characters, terminated) and returns its length;
// 0 when it does not exist. size 0 gives a read-only pointer to the text itself in
// *buffer, as the platform does.
int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int size);

// Version information.
struct VS_FIXEDFILEINFO {
    DWORD dwSignature;  // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;

// Path: the platform's path form or a host path. 0 with the last error set when
// the file is missing (ERROR_FILE_NOT_FOUND), unreadable or without version
// information (ERROR_RESOURCE_TYPE_NOT_FOUND / ERROR_RESOURCE_DATA_NOT_FOUND).
DWORD GetFileVersionInfoSizeW(LPCWSTR path, DWORD* handle);
BOOL GetFileVersionInfoW(LPCWSTR path, DWORD handle, DWORD size, LPVOID data);
// subBlock: "\" for the VS_FIXEDFILEINFO (length in bytes), "\VarFileInfo\Translation"
// for the (language, code page) pairs (length in bytes), "\StringFileInfo\041904e3\Name"
// for a text (length in characters including the terminator). Keys compare
// without case. FALSE when the block has no such entry.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* out, UINT* length);

namespace platform {
// The language the language-neutral searches prefer; 1049 by default.
void SetUiLanguage(WORD language);
WORD UiLanguage();
}  // namespace platform
