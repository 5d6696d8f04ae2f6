// Environment variables: this process's changes over the host environment, the
// well-known folders, and %NAME% expansion.
#include "platform/env.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "platform/paths.h"
#include "platform/text.h"

// The host's own list of "NAME=value" strings, ended by a null pointer. The code here only reads
// it; changes go to g_overlay.
extern char** environ;

namespace platform {
namespace {

// Makes "Path" and "PATH" one key. Assigning through the other spelling changes the value but
// keeps the spelling that was inserted first.
struct NoCaseLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const {
        return CompareNoCase(a, b) < 0;
    }
};

// Guards g_overlay only, and is held just while that map is read or changed.
std::mutex g_mu;
// Changes made by SetEnvironmentVariableW; nullopt marks a removed variable.
std::map<std::u16string, std::optional<std::u16string>, NoCaseLess> g_overlay;

// These names are answered from the folder table and not from the host. A folder that cannot be
// found gives no value, which lets the caller go on to the host variable.
std::optional<std::u16string> WellKnown(std::u16string_view name) {
    struct Entry {
        const char16_t* name;
        int csidl;
        const char16_t* suffix;
    };
    static const Entry kEntries[] = {
        {u"SystemRoot", CSIDL_WINDOWS, u""},
        {u"windir", CSIDL_WINDOWS, u""},
        {u"ProgramFiles", CSIDL_PROGRAM_FILES, u""},
        {u"CommonProgramFiles", CSIDL_PROGRAM_FILES_COMMON, u""},
        {u"ProgramData", CSIDL_COMMON_APPDATA, u""},
        {u"ALLUSERSPROFILE", CSIDL_COMMON_APPDATA, u""},
        {u"APPDATA", CSIDL_APPDATA, u""},
        {u"LOCALAPPDATA", CSIDL_LOCAL_APPDATA, u""},
        {u"TEMP", CSIDL_WINDOWS, u"\\Temp"},
        {u"TMP", CSIDL_WINDOWS, u"\\Temp"},
    };
    if (EqualsNoCase(name, u"SystemDrive")) return u"C:";
    for (const auto& e : kEntries) {
        if (!EqualsNoCase(name, e.name)) continue;
        auto folder = SpecialFolder(e.csidl);
        if (!folder) return std::nullopt;
        return *folder + e.suffix;
    }
    return std::nullopt;
}

std::optional<std::u16string> HostVariable(std::u16string_view name) {
    std::string n = ToUtf8(name);
    if (n.empty() || n.find('=') != std::string::npos) return std::nullopt;
    // An exact match wins; only then does the scan ignore case, so "path" finds the host's PATH.
    // If the host has both spellings, the one asked for is returned.
    if (const char* v = std::getenv(n.c_str())) return ToUtf16(v);
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        if (CompareNoCase(std::string_view(*e, eq - *e), n) == 0 &&
            std::size_t(eq - *e) == n.size())
            return ToUtf16(eq + 1);
    }
    return std::nullopt;
}

}  // namespace

// The order is this process's changes, then the well-known folders, then the host. A host TEMP is
// therefore hidden by the table's TEMP. The output is left untouched when nothing is found.
bool LookupEnvironmentVariable(std::u16string_view name, std::u16string* value) {
    if (name.empty()) return false;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        auto it = g_overlay.find(std::u16string(name));
        if (it != g_overlay.end()) {
            // A removed variable ends the search here; going on would bring it back from the table
            // or the host.
            if (!it->second) return false;
            *value = *it->second;
            return true;
        }
    }
    auto v = WellKnown(name);
    if (!v) v = HostVariable(name);
    if (!v) return false;
    *value = *v;
    return true;
}

// Inserted values are not scanned again, so a percent sign inside a value stays as it is.
std::u16string ExpandEnvironmentText(std::u16string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t open = text.find(u'%', i);
        if (open == std::u16string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, open - i));
        std::size_t close = text.find(u'%', open + 1);
        // A percent sign with no partner is plain text, and the rest is copied unchanged.
        if (close == std::u16string_view::npos) {
            out.append(text.substr(open));
            break;
        }
        std::u16string value;
        std::u16string_view name = text.substr(open + 1, close - open - 1);
        // With NOPE unknown, "%NOPE%TEMP%" first yields "%NOPE" and resumes at the second percent
        // sign, so %TEMP% is still expanded. An empty name, as in "%%", takes the same path.
        if (!name.empty() && LookupEnvironmentVariable(name, &value)) {
            out += value;
            i = close + 1;
        } else {
            // Left as it is; the closing '%' may open the next name.
            out.push_back(u'%');
            out.append(name);
            i = close;
        }
    }
    return out;
}

// Builds the list from the host's variables and this process's changes; the well-known folders are
// not added.
std::vector<std::string> EnvironmentBlock() {
    std::map<std::u16string, std::u16string, NoCaseLess> merged;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        // Entries without an equals sign or with nothing before it have no usable name and are
        // dropped.
        if (!eq || eq == *e) continue;
        merged[ToUtf16(std::string_view(*e, eq - *e))] = ToUtf16(eq + 1);
    }
    {
        std::lock_guard<std::mutex> lock(g_mu);
        // The changes are applied after the host's values so that they win, and a removal deletes
        // the host's entry.
        for (const auto& [k, v] : g_overlay) {
            if (v)
                merged[k] = *v;
            else
                merged.erase(k);
        }
    }
    std::vector<std::string> out;
    out.reserve(merged.size());
    for (const auto& [k, v] : merged) out.push_back(ToUtf8(k) + "=" + ToUtf8(v));
    return out;
}

}  // namespace platform

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    std::u16string value;
    if (!name || !platform::LookupEnvironmentVariable(name, &value)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // For "abc" a missing or short buffer gives 4, the room needed with the terminator, while a
    // successful copy gives 3.
    if (!buffer || size < value.size() + 1) return static_cast<DWORD>(value.size() + 1);
    std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
    // An empty value also returns 0, so the cleared error is what tells it from a variable that
    // was not found.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(value.size());
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    if (!name || !*name || std::u16string_view(name).find(u'=') != std::u16string_view::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(platform::g_mu);
    // A null value is recorded as a removal instead of erasing the entry, since an erased entry
    // would let the host's value show again. An empty string is kept as a real, empty value.
    if (value)
        platform::g_overlay[name] = std::u16string(value);
    else
        platform::g_overlay[name] = std::nullopt;
    return TRUE;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string out = platform::ExpandEnvironmentText(source);
    DWORD needed = static_cast<DWORD>(out.size() + 1);
    // Text that does not fit is not copied even in part; the returned size, terminator included,
    // tells the caller how much room to bring.
    if (destination && size >= needed)
        std::memcpy(destination, out.c_str(), needed * sizeof(WCHAR));
    return needed;
}
