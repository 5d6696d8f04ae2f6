// The registry: hierarchical keys with typed values, stored in one SQLite database
// (<machine root>/registry.db, WAL) so that the service, the mail hosts, the tools
// and the installer share it safely; every call is one transaction. Key and value
// names compare with ASCII letters folded (other characters exactly) and keep the
// spelling they were created with. A handle checks the access it was opened with
// (KEY_QUERY_VALUE, KEY_SET_VALUE, KEY_ENUMERATE_SUB_KEYS, KEY_CREATE_SUB_KEY); a
// handle whose key was deleted, or that was opened under another TVG_ROOT, gives
// ERROR_KEY_DELETED. The tvgreg command shows and edits the same database.
// Implementation: platform/registry. All functions are thread-safe; a key handle
// may be used from several threads. Results are system error codes (LSTATUS).
#pragma once

#include "platform/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = DWORD;

// Predefined roots. HKEY_CLASSES_ROOT is a view of HKEY_LOCAL_MACHINE\Software\Classes.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003)))

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Key paths use '\' between names (at most 255 characters each; empty pieces are
// skipped); a null or empty path opens another handle to the key itself.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM sam, PHKEY result);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR cls, DWORD options,
                        REGSAM sam, LPSECURITY_ATTRIBUTES sa, PHKEY result, DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);
// Data sizes are in bytes; REG_SZ data are UTF-16 with the terminator counted.
// String data written without a terminator (REG_MULTI_SZ: without the final empty
// string) are stored with it added, so a reader always finds one. A null or empty
// value name is the key's default value.
// A too-small buffer gives ERROR_MORE_DATA with the needed size in *cbData; a null
// data pointer just reports type and size.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* cbData);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD cbData);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name);
// Fails with ERROR_ACCESS_DENIED when the key has subkeys, as on the platform, and
// for the predefined roots. An empty subKey deletes the key the handle names.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// Deletes the subkey and everything below it; a null or empty subKey deletes the
// key's values and subkeys and keeps the key.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// Enumerates by index in name order; ERROR_NO_MORE_ITEMS past the end. cchName in
// characters, in: buffer size including terminator, out: length without it.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* cchName, DWORD* reserved,
                      LPWSTR cls, DWORD* cchClass, FILETIME* lastWrite);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* cchName, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* cbData);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR cls, DWORD* cchClass, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values,
                         DWORD* maxValueNameLen, DWORD* maxValueLen, DWORD* securityDescriptor,
                         FILETIME* lastWrite);

#include <optional>
#include <string>
#include <vector>

// Convenience layer for our own code (tools, hosts, tests); the same database.
// Getters give nullopt for a missing key or value and for a value of another type
// (GetString takes REG_SZ and REG_EXPAND_SZ, unexpanded, cut at the first NUL);
// setters create the key path as needed.
namespace platform::reg {
std::optional<std::u16string> GetString(HKEY root, std::u16string_view path,
                                        std::u16string_view name);
std::optional<DWORD> GetDword(HKEY root, std::u16string_view path, std::u16string_view name);
LSTATUS SetString(HKEY root, std::u16string_view path, std::u16string_view name,
                  std::u16string_view value);
LSTATUS SetDword(HKEY root, std::u16string_view path, std::u16string_view name, DWORD value);
std::vector<std::u16string> SubKeys(HKEY root, std::u16string_view path);

// A number that changes whenever the registry may have changed since it was last
// taken: a write by this process or by another one, or another machine root. A cache
// of something read from the registry takes the stamp before it reads, and reads
// again once the stamp differs. Cheaper than any read (no transaction).
std::uint64_t ChangeStamp();

// For a database changed other than through these functions (a copy put back over
// it): every process reads again what it keeps of the registry, and every change
// stamp moves.
void NoteWrittenOutside();
}  // namespace platform::reg
