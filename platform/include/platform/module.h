// Loadable modules: the program and the shared libraries loaded into it, named the
// way the system names them ("Config.dll", "logpost", an absolute path) and found
// as lib<Name>.so or <Name>.so beside the program, beside this platform library, or
// on the loader's own search path.
//
// An HMODULE is the address at which the module's image starts in memory, so one
// module has one handle however it was reached (LoadLibraryW, GetModuleHandleW, or a
// library asking for its own handle with platform::ThisModule()). A module loaded
// with LOAD_LIBRARY_AS_DATAFILE is not mapped for running: its handle has the low
// bit set and serves the resource functions only.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>

#include "platform/types.h"

// As on the platform, callers cast it to the real signature; void(*)() casts cleanly.
using FARPROC = void (*)();

inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;

// Loads the module (or adds a reference to it). Null with the last error set
// (ERROR_MOD_NOT_FOUND, ERROR_BAD_FORMAT) on failure.
HMODULE LoadLibraryW(LPCWSTR name);
HMODULE LoadLibraryExW(LPCWSTR name, HANDLE reserved, DWORD flags);
// Exported plain (undecorated) names only; ordinals give ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// Drops one reference from LoadLibrary(Ex)W; the module is unmapped with the last.
BOOL FreeLibrary(HMODULE module);
// Null name: the program. Otherwise a module already loaded whose file name matches
// (case folded; ".dll" and the lib prefix/".so" suffix are interchangeable). Adds no
// reference.
HMODULE GetModuleHandleW(LPCWSTR name);
// Full path of the module (null: the program) in the platform's path form. Returns
// the characters copied without the terminator; when the buffer is too small the
// text is cut and terminated, `size` is returned and the last error is
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

namespace platform {
// The handle of the module that contains the given address; null when none does.
HMODULE ModuleFromAddress(const void* address);
// Host file-system path of a module (null: the program); empty when unknown.
std::string ModuleHostPath(HMODULE module);
// The handle of the module the calling code is linked into. The anchor is hidden,
// so every shared library and the program each see their own.
namespace detail {
[[gnu::visibility("hidden")]] inline const char module_anchor = 0;
}
[[gnu::visibility("hidden")]] inline HMODULE ThisModule() {
    return ModuleFromAddress(&detail::module_anchor);
}
}  // namespace platform
