// Path mapping between the platform's drive, UNC and host forms, the current directory,
// full paths, the temporary folder and the special folders.
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "fs_internal.h"
#include "platform/files.h"
#include "platform/guid.h"
#include "platform/root.h"
#include "platform/text.h"

namespace platform {
namespace {

// The kind decides which root the components hang from: a drive letter, a server and share, or the
// root of the host's own file system. Format and HostOf turn it into the prefix of the platform
// and the host form.
enum class Kind { Drive, Unc, Host };

struct ParsedPath {
    Kind kind = Kind::Drive;
    char16_t drive = u'C';         // upper case
    std::u16string server, share;  // UNC; server in lower case
    // Never holds an empty, "." or ".." entry, because AddComponents resolves those. HostOf relies
    // on this: its result cannot climb out of the folder of the drive or share.
    std::vector<std::u16string> parts;
    bool trailing = false;  // the text ended with a separator
};

bool IsLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

std::u16string Upper(char16_t c) {
    return std::u16string(1, AsciiToUpper(c));
}

// The components of `text` (separators already `\`), "." dropped, ".." popping but never
// above the start. Names with characters the platform refuses give false.
bool AddComponents(std::u16string_view text, bool checkNames, ParsedPath* p) {
    std::size_t i = 0;
    // The end position is let in as well, which yields one empty last component that is skipped;
    // setting i past the size then ends the loop.
    while (i <= text.size()) {
        std::size_t j = text.find(u'\\', i);
        if (j == std::u16string_view::npos) j = text.size();
        std::u16string_view c = text.substr(i, j - i);
        if (c.empty() || c == u".") {
        } else if (c == u"..") {
            // At the top there is nothing to pop and ".." is ignored, so "..\..\x" on a drive
            // becomes "x" directly below it.
            if (!p->parts.empty()) p->parts.pop_back();
        } else {
            // Host paths skip the check because the host allows such names. `*` and `?` pass in
            // either case, as FindFirstFileW sends its patterns through here.
            if (checkNames) {
                for (char16_t ch : c) {
                    if (ch < 32 || ch == u'<' || ch == u'>' || ch == u':' || ch == u'"' ||
                        ch == u'|')
                        return false;
                }
            }
            p->parts.emplace_back(c);
        }
        i = j + 1;
    }
    return true;
}

// Guards g_cwd and is not recursive: code that holds it must not call Parse on a relative path,
// which would lock it again through CurrentDirectory.
std::mutex g_cwdMu;
std::u16string g_cwd;  // full platform form; empty until first use

std::u16string CurrentDirectory();

bool ParseUnc(std::u16string_view rest, ParsedPath* p) {
    // rest: "server\share\..."
    std::size_t a = rest.find(u'\\');
    // At least "server\share" is needed; a server alone names no folder.
    if (a == std::u16string_view::npos || a == 0) return false;
    // For "Srv\Share\a" the separators are at 3 and 9, which gives the server "srv", the share
    // "Share" and "a" as the rest.
    std::size_t b = rest.find(u'\\', a + 1);
    std::u16string_view server = rest.substr(0, a);
    std::u16string_view share =
        rest.substr(a + 1, (b == std::u16string_view::npos ? rest.size() : b) - a - 1);
    // Server and share become folder names below the machine root, so "." and ".." here would lead
    // out of the place meant for them.
    if (share.empty() || server == u"." || server == u".." || share == u"." || share == u"..")
        return false;
    for (char16_t ch : std::u16string(server) + std::u16string(share))
        if (ch < 32 || ch == u'?' || ch == u'*' || ch == u':' || ch == u'<' || ch == u'>' ||
            ch == u'|' || ch == u'"')
            return false;
    p->kind = Kind::Unc;
    // Lower case gives one server one folder on the host, however it is written. FromHostPath
    // counts on it when it maps such a folder back.
    p->server = AsciiLower(server);
    p->share = share;
    if (b != std::u16string_view::npos) return AddComponents(rest.substr(b + 1), true, p);
    return true;
}

// Parses any accepted form into an absolute, normalised path.
bool Parse(std::u16string_view in, ParsedPath* p, DWORD* error) {
    *error = ERROR_INVALID_NAME;
    // An embedded NUL would end the string early in host calls, which would then act on another
    // path than the one parsed.
    if (in.empty() || in.find(u'\0') != std::u16string_view::npos) return false;
    std::u16string s(in);
    for (auto& c : s)
        if (c == u'/') c = u'\\';
    p->trailing = s.back() == u'\\';
    std::u16string_view v(s);

    if (v.size() >= 4 && v.substr(0, 2) == u"\\\\" && (v[2] == u'?' || v[2] == u'.') &&
        v[3] == u'\\') {
        std::u16string_view rest = v.substr(4);
        if (rest.size() >= 4 && EqualsNoCase(rest.substr(0, 4), u"UNC\\")) {
            *error = ERROR_BAD_NETPATH;
            return ParseUnc(rest.substr(4), p);
        }
        // "\\?\host\etc" is the host's "/etc". The next check refuses longer words that only begin
        // with "host".
        if (rest.size() >= 4 && EqualsNoCase(rest.substr(0, 4), u"host")) {
            if (rest.size() > 4 && rest[4] != u'\\') return false;
            p->kind = Kind::Host;
            return AddComponents(rest.substr(4), false, p);
        }
        if (rest.size() >= 2 && IsLetter(rest[0]) && rest[1] == u':' &&
            (rest.size() == 2 || rest[2] == u'\\')) {
            p->kind = Kind::Drive;
            p->drive = AsciiToUpper(rest[0]);
            return AddComponents(rest.substr(2), true, p);
        }
        return false;
    }
    if (v.size() >= 2 && v.substr(0, 2) == u"\\\\") {
        *error = ERROR_BAD_NETPATH;
        return ParseUnc(v.substr(2), p);
    }
    if (v.size() >= 2 && IsLetter(v[0]) && v[1] == u':') {
        char16_t letter = AsciiToUpper(v[0]);
        std::u16string_view rest = v.substr(2);
        if (!rest.empty() && rest[0] == u'\\') {
            p->kind = Kind::Drive;
            p->drive = letter;
            return AddComponents(rest, true, p);
        }
        // "C:name": relative to the current directory when it is on that drive.
        std::u16string cwd = CurrentDirectory();
        // With "C:\a" as the current directory, "C:b" means "C:\a\b", while "D:b" means "D:\b", as
        // only one current directory is kept and not one for each drive.
        if (cwd.size() >= 2 && AsciiToUpper(cwd[0]) == letter && cwd[1] == u':') {
            if (!Parse(cwd, p, error)) return false;
        } else {
            p->kind = Kind::Drive;
            p->drive = letter;
        }
        // Parsing the current directory has set this flag from its own text, and "C:\" ends with a
        // separator, so it is set again from the path given.
        p->trailing = !rest.empty() && rest.back() == u'\\';
        return AddComponents(rest, true, p);
    }
    std::u16string cwd = CurrentDirectory();
    // The current directory is kept in full form, so this inner call ends in one of the absolute
    // cases above and does not come back here.
    if (!Parse(cwd, p, error)) return false;
    p->trailing = s.back() == u'\\';
    if (v[0] == u'\\') p->parts.clear();  // rooted: the current directory's drive or share
    // Adds to the parts of the current directory, so ".." can climb through them. Names are
    // checked by the rules of the kind that the current directory has.
    return AddComponents(v, p->kind != Kind::Host, p);
}

std::u16string Join(const std::vector<std::u16string>& parts, char16_t sep) {
    std::u16string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.push_back(sep);
        out += parts[i];
    }
    return out;
}

// The result is again a full path that Parse accepts, and the callers depend on this when they
// pass it on to ToHostPath.
std::u16string Format(const ParsedPath& p) {
    std::u16string out;
    switch (p.kind) {
        case Kind::Drive:
            out = Upper(p.drive) + u":\\" + Join(p.parts, u'\\');
            break;
        case Kind::Unc:
            out = u"\\\\" + p.server + u"\\" + p.share;
            if (!p.parts.empty()) out += u"\\" + Join(p.parts, u'\\');
            break;
        case Kind::Host:
            out = u"\\\\?\\host\\" + Join(p.parts, u'\\');
            break;
    }
    // A drive root already ends in a backslash, so the separator is added only after components. A
    // bare share has none of its own and gets it in the next line.
    if (p.trailing && !p.parts.empty()) out.push_back(u'\\');
    if (p.trailing && p.kind == Kind::Unc && p.parts.empty()) out.push_back(u'\\');
    return out;
}

// "C:\a\B" becomes the machine root plus "/c/a/B": the drive letter is lowered and the other names
// keep their case. A trailing separator is not carried over.
std::string HostOf(const ParsedPath& p) {
    std::string out;
    switch (p.kind) {
        case Kind::Drive:
            out = MachineRoot() + "/" + static_cast<char>(AsciiToLower(p.drive));
            break;
        case Kind::Unc:
            out = MachineRoot() + "/unc/" + ToUtf8(p.server) + "/" + ToUtf8(p.share);
            break;
        case Kind::Host:
            // With no components the loop below would add nothing, and the empty result would look
            // like a failure to callers.
            if (p.parts.empty()) return "/";
            break;
    }
    for (const auto& c : p.parts) out.append("/").append(ToUtf8(c));
    return out;
}

std::u16string CurrentDirectory() {
    std::lock_guard<std::mutex> lock(g_cwdMu);
    // The host's working directory counts only at the first use. From then on g_cwd is the current
    // directory, and SetCurrentDirectoryW changes it without moving the process on the host.
    if (g_cwd.empty()) {
        std::error_code ec;
        std::string host = std::filesystem::current_path(ec).string();
        // Runs with the lock held, which works because FromHostPath asks the host for its
        // directory and never calls CurrentDirectory.
        g_cwd = FromHostPath(ec ? std::string("/") : host);
    }
    return g_cwd;
}

bool IsHostLower(std::string_view s) {
    for (char c : s)
        if (c >= 'A' && c <= 'Z') return false;
    return !s.empty();
}

std::u16string Widen(const std::vector<std::string>& parts, std::size_t from) {
    std::u16string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (i > from) out.push_back(u'\\');
        out += ToUtf16(parts[i]);
    }
    return out;
}

// The name becomes a folder in the profile paths, so only letters, digits, '.', '_' and '-' are
// accepted. A slash or ".." would change which folder is meant; such names, and failed lookups,
// give "Default".
std::string UserName() {
    char buf[1024];
    struct passwd pw, *res = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name &&
        *res->pw_name) {
        std::string n = res->pw_name;
        bool ok = n != "." && n != "..";
        for (char c : n)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
                ok = false;
        if (ok) return n;
    }
    return "Default";
}

// Copies `text` into a caller buffer with the platform's length convention.
DWORD CopyOut(const std::u16string& text, DWORD size, LPWSTR buffer) {
    // Too small a buffer gives the size needed with the terminator, a successful copy the length
    // without it. For the 10 characters of "C:\Windows", size 10 returns 11 and writes nothing,
    // while size 11 copies and returns 10.
    if (!buffer || size < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

// Makes the missing folders of `host`, each the owner's alone (what exists keeps its
// mode); errno-style error in `ec`.
void MakeOwnFolders(const std::string& host, std::error_code& ec) {
    ec.clear();
    std::filesystem::path built;
    for (const auto& part : std::filesystem::path(host)) {
        built /= part;
        // Goes down from the root one folder at a time, as mkdir makes only the last component. An
        // existing folder is the normal case for the upper levels.
        if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
        ec = std::error_code(errno, std::generic_category());
        return;
    }
    // EEXIST is also reported when a plain file has the name, so the end result is checked to be a
    // folder.
    if (!std::filesystem::is_directory(host, ec) && !ec)
        ec = std::make_error_code(std::errc::not_a_directory);
}

}  // namespace

std::optional<std::u16string> FullPlatformPath(std::u16string_view path) {
    ParsedPath p;
    DWORD err = 0;
    if (!Parse(path, &p, &err)) {
        SetLastError(err);
        return std::nullopt;
    }
    return Format(p);
}

// An empty result means failure with the last error set; a path that parses never gives one.
std::string ToHostPath(std::u16string_view path) {
    ParsedPath p;
    DWORD err = 0;
    if (!Parse(path, &p, &err)) {
        SetLastError(err);
        return {};
    }
    return HostOf(p);
}

// The reverse of HostOf. Paths in the drive and UNC folders below the machine root get those forms
// back, and everything else becomes "\\?\host\...", so each host path has a platform form.
std::u16string FromHostPath(std::string_view hostPath) {
    namespace fs = std::filesystem;
    fs::path hp(hostPath);
    if (!hp.is_absolute()) {
        std::error_code ec;
        hp = fs::current_path(ec) / hp;
    }
    // Works on the text alone: ".." is resolved without asking the host, and links are not
    // followed.
    std::string norm = hp.lexically_normal().string();
    while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
    std::vector<std::string> parts;
    for (std::size_t i = 1; i < norm.size();) {
        std::size_t j = norm.find('/', i);
        if (j == std::string::npos) j = norm.size();
        if (j > i) parts.push_back(norm.substr(i, j - i));
        i = j + 1;
    }
    std::string root = MachineRoot();
    // The slash after the root is part of the test, since "/srv/m2" begins with "/srv/m" but is
    // not below it.
    if (norm.size() > root.size() && norm.compare(0, root.size(), root) == 0 &&
        norm[root.size()] == '/') {
        // Counts the components of the root to find the first one below it. A root of "/srv/m"
        // gives 2, so "/srv/m/c/x" has "c" at parts[2] and becomes "C:\x".
        std::size_t depth = 0;
        for (std::size_t i = 1; i < root.size(); ++i)
            if (root[i] == '/') ++depth;
        if (root.size() > 1) ++depth;  // components of the root itself
        const std::string& first = parts[depth];
        if (first.size() == 1 && first[0] >= 'a' && first[0] <= 'z') {
            std::u16string out = Upper(static_cast<char16_t>(first[0])) + u":\\";
            return out + Widen(parts, depth + 1);
        }
        // Both a server and a share must follow. A server with capitals is left to the host form,
        // because parsing it as UNC would lower it and lead to another folder.
        if (first == "unc" && parts.size() >= depth + 3 && IsHostLower(parts[depth + 1]) &&
            parts[depth + 1] != "." && parts[depth + 1] != "..") {
            return u"\\\\" + Widen(parts, depth + 1);
        }
    }
    return u"\\\\?\\host\\" + Widen(parts, 0);
}

// Returns the platform path and also makes the folder with those above it, so callers can use it
// at once. It fails if that is impossible.
std::optional<std::u16string> SpecialFolder(int csidl) {
    std::u16string path;
    // The flag bits are dropped before the choice; they change nothing here, as the folder is made
    // in any case.
    switch (csidl & ~CSIDL_FLAG_MASK) {
        case CSIDL_WINDOWS:
            path = u"C:\\Windows";
            break;
        case CSIDL_SYSTEM:
            path = u"C:\\Windows\\system32";
            break;
        case CSIDL_PROGRAM_FILES:
            path = u"C:\\Program Files";
            break;
        case CSIDL_PROGRAM_FILES_COMMON:
            path = u"C:\\Program Files\\Common Files";
            break;
        case CSIDL_COMMON_APPDATA:
            path = u"C:\\ProgramData";
            break;
        case CSIDL_APPDATA:
            path = u"C:\\Users\\" + ToUtf16(UserName()) + u"\\AppData\\Roaming";
            break;
        case CSIDL_LOCAL_APPDATA:
            path = u"C:\\Users\\" + ToUtf16(UserName()) + u"\\AppData\\Local";
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return std::nullopt;
    }
    std::error_code ec;
    MakeOwnFolders(ToHostPath(path), ec);
    if (ec) {
        SetLastErrorFromErrno(ec.value());
        return std::nullopt;
    }
    return path;
}

}  // namespace platform

using platform::CopyOut;

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto full = platform::FullPlatformPath(fileName);
    if (!full) return 0;
    DWORD n = CopyOut(*full, bufferLength, buffer);
    // The lengths agree only if the text was copied. Otherwise n is one larger, the buffer holds
    // nothing, and filePart is left alone.
    if (filePart && n == full->size()) {
        std::size_t slash = full->find_last_of(u'\\');
        *filePart = (slash == full->size() - 1) ? nullptr : buffer + slash + 1;
    }
    return n;
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
    return CopyOut(platform::CurrentDirectory(), bufferLength, buffer);
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto full = platform::FullPlatformPath(path);
    if (!full) return FALSE;
    std::string host = platform::ToHostPath(*full);
    struct stat st;
    // The folder must exist now, since later relative paths are built on it without another check.
    if (stat(host.c_str(), &st) != 0) {
        platform::fsdetail::SetErrorForPath(errno, host);
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    // Kept without a trailing separator, except for a drive root.
    std::u16string cwd = *full;
    while (cwd.size() > 3 && cwd.back() == u'\\') cwd.pop_back();
    if (cwd.size() == 2 && cwd[1] == u':') cwd.push_back(u'\\');
    // Locked only after parsing, because a relative path makes Parse take the same mutex; locking
    // earlier would block this thread on itself.
    std::lock_guard<std::mutex> lock(platform::g_cwdMu);
    platform::g_cwd = cwd;
    return TRUE;
}

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
    auto win = platform::SpecialFolder(CSIDL_WINDOWS);
    if (!win) return 0;
    std::u16string temp = *win + u"\\Temp";
    std::error_code ec;
    platform::MakeOwnFolders(platform::ToHostPath(temp), ec);
    if (ec) {
        platform::SetLastErrorFromErrno(ec.value());
        return 0;
    }
    // Returned with a closing separator, so that callers can append a file name directly.
    return CopyOut(temp + u"\\", bufferLength, buffer);
}

UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefix, UINT unique, LPWSTR tempFileName) {
    if (!pathName || !tempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string base(pathName);
    if (!base.empty() && base.back() != u'\\' && base.back() != u'/') base.push_back(u'\\');
    // Only the first three characters of the prefix are used, and a null prefix counts as empty.
    base += std::u16string(prefix ? prefix : u"").substr(0, 3);
    auto name = [&](UINT n) {
        char hex[16];
        // Only the low 16 bits go into the name: with the prefix "abc", 0x1A2B gives
        // "abc1A2B.TMP".
        std::snprintf(hex, sizeof hex, "%X", n & 0xFFFF);
        return base + platform::ToUtf16(hex) + u".TMP";
    };
    auto emit = [&](const std::u16string& s) {
        // The function is given no buffer size, so MAX_PATH units with the terminator is what the
        // caller has to provide.
        if (s.size() >= MAX_PATH) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        std::memcpy(tempFileName, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
        return true;
    };
    // A number chosen by the caller only builds the name: no file is made, and none is looked for.
    if (unique != 0) return emit(name(unique)) ? unique : 0;
    GUID g = platform::NewGuid();
    // Starts at a random number, so that callers seldom meet the same names. 0 is replaced because
    // as a return value it means failure.
    UINT start = (g.Data1 & 0xFFFF) ? (g.Data1 & 0xFFFF) : 1;
    for (UINT i = 0; i < 0x10000; ++i) {
        // Runs through 1 to 0xFFFF and wraps past 0: from a start of 0xFFFF the first number is
        // 0xFFFF and the second is 1.
        UINT n = ((start - 1 + i) % 0xFFFF) + 1;
        std::u16string candidate = name(n);
        // CREATE_NEW tests and claims the name in one step, so two callers cannot get the same
        // file. It stays behind empty to keep the name reserved.
        HANDLE h = CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            if (!emit(candidate)) return 0;
            SetLastError(ERROR_SUCCESS);
            return n;
        }
        // Only a name already in use is worth another number; a missing folder or denied access
        // would fail the same way each time.
        if (GetLastError() != ERROR_FILE_EXISTS) return 0;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    auto p = platform::SpecialFolder(CSIDL_SYSTEM);
    return p ? CopyOut(*p, size, buffer) : 0;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
    auto p = platform::SpecialFolder(CSIDL_WINDOWS);
    return p ? CopyOut(*p, size, buffer) : 0;
}

HRESULT SHGetFolderPathW(void*, int csidl, HANDLE, DWORD, LPWSTR path) {
    if (!path) return E_INVALIDARG;
    auto p = platform::SpecialFolder(csidl);
    // All failures give the same result here, but the last error set by SpecialFolder still tells
    // the cause.
    if (!p) return E_INVALIDARG;
    if (p->size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(path, p->c_str(), (p->size() + 1) * sizeof(WCHAR));
    return S_OK;
}

HRESULT SHGetFolderPathA(void*, int csidl, HANDLE, DWORD, LPSTR path) {
    if (!path) return E_INVALIDARG;
    auto p = platform::SpecialFolder(csidl);
    if (!p) return E_INVALIDARG;
    std::string narrow = platform::ToUtf8(*p);
    // The limit counts UTF-8 bytes here, so a path with non-ASCII letters can be too long although
    // the wide version accepts it.
    if (narrow.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(path, narrow.c_str(), narrow.size() + 1);
    return S_OK;
}

BOOL SHGetSpecialFolderPathW(void* hwnd, LPWSTR path, int csidl, BOOL) {
    // The last argument, which asks for the folder to be made, is not needed: SpecialFolder makes
    // it anyway.
    return SHGetFolderPathW(hwnd, csidl, nullptr, 0, path) == S_OK ? TRUE : FALSE;
}
