// File and path utilities (see fileutils.h). Only platform calls, no host access.
#include "common/fileutils.h"

#include <vector>

#include "platform/env.h"
#include "platform/guid.h"
#include "platform/paths.h"

namespace {

// Turns Win32 file and folder calls into operations on whole files, directory trees and path
// strings. Paths are normalised by CombinePath and the separator helpers, which work on text
// alone, before the tree functions append names to them. Failures go through HResultFromLastError,
// which reads the thread's last error and so must run before another platform call can overwrite
// it. Creating and deleting trees is recursive, and the data-folder, expansion and temp-folder
// functions build on CreateDirectoryTree. The codes below are compared with converted errors to
// tell a missing item or the end of a search from a real failure.
constexpr HRESULT kPathNotFound = TVG_HR(0x80070003);
constexpr HRESULT kNetPathNotFound = TVG_HR(0x80070035);
constexpr HRESULT kAlreadyExists = TVG_HR(0x800700B7);
constexpr HRESULT kNoMoreFiles = TVG_HR(0x80070012);
constexpr HRESULT kFileNotFound = TVG_HR(0x80070002);
constexpr DWORD kErrorFileTooLarge = 223;

// Returns exactly S_OK for a usable pointer and text, so callers pass on anything else unchanged.
// It looks only at the first character and does not check the syntax of the path.
HRESULT CheckPath(LPCWSTR path) {
    if (!path) return E_POINTER;
    if (!*path) return E_INVALIDARG;
    return S_OK;
}

bool IsSep(WCHAR c) {
    return c == u'\\' || c == u'/';
}

// Constructing a string from a null pointer is undefined, so null is mapped to the empty string
// here and the path functions can skip their own test.
std::u16string Str(LPCWSTR s) {
    return s ? std::u16string(s) : std::u16string();
}

// Matches the two entries that a folder search reports for the folder itself and its parent.
// Recursing into them would loop on the same folder or climb out of the tree.
bool IsDots(const WCHAR* name) {
    return (name[0] == u'.' && name[1] == 0) ||
           (name[0] == u'.' && name[1] == u'.' && name[2] == 0);
}

// Calls a "length or needed size" platform function with a growing buffer: first
// `initial` characters, then the size reported plus one.
template <class Call>
HRESULT ReadSizedString(DWORD initial, Call call, std::u16string& out) {
    std::vector<WCHAR> buf;
    try {
        buf.resize(initial + 1);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The callback returns either the length written, which is below the capacity it was given, or
    // the size it needs. The buffer is one character larger than the capacity passed.
    DWORD n = call(static_cast<DWORD>(initial), buf.data());
    if (n == 0) return HResultFromLastError();
    // With an initial size of 520, a 600-character full path makes the first call return 601,
    // terminator included. The buffer grows to 602, and the second call returns 600, the length
    // without the terminator.
    if (n >= initial) {
        try {
            buf.resize(std::size_t(n) + 1);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        DWORD again = call(n, buf.data());
        if (again == 0) return HResultFromLastError();
        // The value can grow between the two calls, for instance when another thread changes the
        // current directory. The result is then incomplete, and the function gives up instead of
        // trying again.
        if (again >= n) return E_FAIL;
        n = again;
    }
    try {
        out.assign(buf.data(), n);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT Expand(const std::u16string& in, std::u16string& out) {
    // Expanded text longer than MAX_PATH is read in full with a second, larger call.
    std::vector<WCHAR> buf(MAX_PATH);
    DWORD n = ExpandEnvironmentStringsW(in.c_str(), buf.data(), MAX_PATH);
    if (n == 0) return HResultFromLastError();
    // The count returned includes the terminator, so exactly MAX_PATH still fits and only a larger
    // count needs the second call.
    if (n > MAX_PATH) {
        buf.resize(n);
        n = ExpandEnvironmentStringsW(in.c_str(), buf.data(), n);
        if (n == 0) return HResultFromLastError();
        if (n > buf.size()) return E_FAIL;
    }
    // Drops the counted terminator: expanding to "C:\x" returns 5, and 4 characters are kept.
    out.assign(buf.data(), n - 1);
    return S_OK;
}

}  // namespace

HRESULT HResultFromWin32(LONG code) {
    // Values at or below zero include codes that are HRESULT failures already, since those have
    // the top bit set; wrapping them again would destroy them. Code 5 becomes 0x80070005.
    if (code <= 0) return static_cast<HRESULT>(code);
    return static_cast<HRESULT>(0x80070000u | (static_cast<DWORD>(code) & 0xFFFFu));
}

HRESULT HResultFromLastError() {
    return HResultFromWin32(static_cast<LONG>(GetLastError()));
}

// Resetting the member makes a second Close, such as the one in the destructor, do nothing. A null
// handle counts as invalid and is not passed to CloseHandle.
void CFileHandle::Close() {
    if (IsValid()) CloseHandle(m_h);
    m_h = INVALID_HANDLE_VALUE;
}

void CFindHandle::Close() {
    if (m_h != INVALID_HANDLE_VALUE) FindClose(m_h);
    m_h = INVALID_HANDLE_VALUE;
}

HRESULT ReadFileBytes(LPCWSTR path, CByteBuffer& out) {
    if (HRESULT hr = CheckPath(path); hr != S_OK) return hr;
    // Sharing is limited to reading, so the open fails while another handle has write access, and
    // no new writer can open the file during the read.
    CFileHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) return HResultFromLastError();
    DWORD high = 0;
    // INVALID_FILE_SIZE is also a possible low half of a real size, so only the last error tells
    // the two apart. Clearing it first keeps an older error from being taken for a failure here.
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetFileSize(file.Get(), &high);
    if (size == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return HResultFromLastError();
    // A whole-file read is one 32-bit read; a larger file would come back cut short.
    if (high != 0) return HResultFromWin32(kErrorFileTooLarge);
    if (!out.Resize(size)) return E_OUTOFMEMORY;
    DWORD read = 0;
    if (!ReadFile(file.Get(), out.Data(), size, &read, nullptr)) return HResultFromLastError();
    // A file that shrank meanwhile must not hand back bytes that were never read.
    if (read < size) out.Resize(read);
    return S_OK;
}

HRESULT WriteFileBytes(LPCWSTR path, const void* data, DWORD byteCount) {
    if (!path || !data) return E_POINTER;
    if (!*path) return E_INVALIDARG;
    // CREATE_ALWAYS empties an existing file before the new bytes go in, and the zero share mode
    // keeps others from opening it until the handle closes.
    CFileHandle file(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!file.IsValid()) return HResultFromLastError();
    DWORD written = 0;
    if (!WriteFile(file.Get(), data, byteCount, &written, nullptr)) return HResultFromLastError();
    return S_OK;
}

HRESULT RemoveFile(LPCWSTR path, bool clearReadOnly) {
    if (HRESULT hr = CheckPath(path); hr != S_OK) return hr;
    DWORD attrs = GetFileAttributesW(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) return HResultFromLastError();
    // DeleteFileW refuses a read-only file, so the attribute has to go first. Only that bit is
    // cleared and the other attributes are kept; without clearReadOnly the file is left untouched.
    if (attrs & FILE_ATTRIBUTE_READONLY) {
        if (!clearReadOnly) return E_ACCESSDENIED;
        if (!SetFileAttributesW(path, attrs & ~FILE_ATTRIBUTE_READONLY))
            return HResultFromLastError();
    }
    return DeleteFileW(path) ? S_OK : HResultFromLastError();
}

HRESULT FileExists(LPCWSTR path) {
    SetLastError(ERROR_SUCCESS);
    WIN32_FIND_DATAW data;
    CFindHandle find(FindFirstFileW(path, &data));
    // A match of either kind counts, so a folder gives S_OK just as a file does.
    if (find.IsValid()) return S_OK;
    DWORD err = GetLastError();
    // Only a missing last component is the plain "not found" answer. A missing folder further up
    // arrives as ERROR_PATH_NOT_FOUND and is returned as a failure, which CreateDirectoryTree
    // relies on when it compares with kPathNotFound.
    if (err == ERROR_FILE_NOT_FOUND) return S_FALSE;
    return HResultFromWin32(static_cast<LONG>(err));
}

HRESULT PathExists(LPCWSTR path) {
    std::u16string p = Str(path);
    if (p.empty()) return FileExists(path);
    // FindFirstFileW does not accept a path that ends in a separator, so "C:\data\" is looked up
    // as "C:\data".
    RemoveTrailingSeparator(p);
    return FileExists(p.c_str());
}

HRESULT CreateDirectoryTree(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
    if (HRESULT hr = CheckPath(path); hr != S_OK) return hr;
    std::u16string p(path);
    // Later steps search for the backslash alone to find the parent, so forward slashes must be
    // converted first.
    for (auto& c : p)
        if (c == u'/') c = u'\\';
    if (!p.empty() && p.back() == u'\\') p.pop_back();

    HRESULT exists = PathExists(p.c_str());
    if (exists == S_OK) return S_OK;
    // These three results mean that the folder or something above it is missing, which is what the
    // function can repair. Any other failure, such as denied access, ends the attempt.
    if (exists != S_FALSE && exists != kPathNotFound && exists != kNetPathNotFound) return exists;
    if (CreateDirectoryW(p.c_str(), attributes)) return S_OK;
    HRESULT hr = HResultFromLastError();
    // Another thread or process may have created the folder since the check above, and that counts
    // as success.
    if (hr == kAlreadyExists) return S_OK;

    std::size_t slash = p.find_last_of(u'\\');
    if (slash == std::u16string::npos) return hr;
    std::u16string parent = p.substr(0, slash);
    // With only C:\a present, creating C:\a\b\c fails at first. The recursive call makes C:\a\b,
    // whose parent exists, and the second attempt below then creates c. Each level passes a
    // shorter path, so the recursion ends.
    if (HRESULT phr = CreateDirectoryTree(parent.c_str(), attributes); FAILED(phr)) return phr;
    if (CreateDirectoryW(p.c_str(), attributes)) return S_OK;
    hr = HResultFromLastError();
    return hr == kAlreadyExists ? S_OK : hr;
}

HRESULT DeleteDirectoryTree(LPCWSTR path, bool recurse, bool keepGoing) {
    if (HRESULT hr = CheckPath(path); hr != S_OK) return hr;
    // Combining with a null name strips one trailing separator and the next line adds one back, so
    // names can be appended whichever way the caller wrote the path.
    std::u16string prefix = CombinePath(path, nullptr);
    AppendPathSeparator(prefix);
    std::u16string pattern = prefix + u"*.*";
    WIN32_FIND_DATAW data;
    CFindHandle find(FindFirstFileW(pattern.c_str(), &data));
    if (!find.IsValid()) return HResultFromLastError();

    HRESULT result = S_OK;
    bool failed = false;
    for (;;) {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // Without recurse, subfolders are left in place, and RemoveDirectoryW below then fails
            // because the folder is not empty.
            if (recurse && !IsDots(data.cFileName)) {
                std::u16string child = prefix + data.cFileName;
                HRESULT hr = DeleteDirectoryTree(child.c_str(), true, keepGoing);
                // Without keepGoing the first failure lands in result and ends the loop. With it,
                // failures only set the flag, so result stays S_OK until the search itself stops.
                if (!keepGoing)
                    result = hr;
                else if (hr != S_OK)
                    failed = true;
            }
        } else {
            std::u16string file = prefix + data.cFileName;
            if (!DeleteFileW(file.c_str())) {
                if (keepGoing)
                    failed = true;
                else
                    result = HResultFromLastError();
            }
        }
        if (result != S_OK) break;
        if (!FindNextFileW(find.Get(), &data)) {
            // The normal end of the listing also arrives here as an error, kNoMoreFiles, and the
            // test after the loop treats it as the signal that the contents were worked through.
            result = HResultFromLastError();
            break;
        }
    }
    // An open search handle keeps the directory in use, so it must be closed before
    // RemoveDirectoryW; waiting for the destructor would be too late.
    find.Close();
    if (result == kNoMoreFiles || keepGoing) {
        if (RemoveDirectoryW(path)) return S_OK;
        if (keepGoing) return failed ? S_FALSE : S_OK;
        return HResultFromLastError();
    }
    return result;
}

HRESULT CopyDirectoryFiles(LPCWSTR targetFolder, LPCWSTR sourceFolder, LPCWSTR mask,
                           bool replaceExisting) {
    for (LPCWSTR p : {targetFolder, sourceFolder, mask})
        if (HRESULT hr = CheckPath(p); hr != S_OK) return hr;
    std::u16string target = CombinePath(targetFolder, nullptr) + u"\\";
    std::u16string source = CombinePath(sourceFolder, nullptr) + u"\\";
    // The target is created before the search, so it exists afterwards even when no file matches
    // and S_FALSE is returned.
    if (HRESULT hr = CreateDirectoryTree(targetFolder, nullptr); FAILED(hr)) return hr;

    WIN32_FIND_DATAW data;
    std::u16string pattern = source + mask;
    CFindHandle find(FindFirstFileW(pattern.c_str(), &data));
    if (!find.IsValid()) {
        HRESULT hr = HResultFromLastError();
        return hr == kFileNotFound ? S_FALSE : hr;
    }
    for (;;) {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            std::u16string to = target + data.cFileName;
            std::u16string from = source + data.cFileName;
            // CopyFileW cannot overwrite a read-only file, so the old target is removed first. The
            // result is ignored because the target may not exist yet, and a target that still
            // blocks makes the copy below fail.
            if (replaceExisting) RemoveFile(to.c_str(), true);
            if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) return HResultFromLastError();
        }
        if (!FindNextFileW(find.Get(), &data)) {
            HRESULT hr = HResultFromLastError();
            return hr == kNoMoreFiles ? S_OK : hr;
        }
    }
}

// An empty path stays empty; adding a separator would turn "no folder" into the root of the
// current drive.
void AppendPathSeparator(std::u16string& path) {
    if (!path.empty() && !IsSep(path.back())) path.push_back(u'\\');
}

// Removes one separator at most, and does not spare a root: "C:\" becomes "C:".
void RemoveTrailingSeparator(std::u16string& path) {
    if (!path.empty() && IsSep(path.back())) path.pop_back();
}

std::u16string WithTrailingSeparator(LPCWSTR path) {
    std::u16string p = Str(path);
    AppendPathSeparator(p);
    return p;
}

std::u16string WithoutTrailingSeparator(LPCWSTR path) {
    std::u16string p = Str(path);
    RemoveTrailingSeparator(p);
    return p;
}

// Joins with exactly one separator when each side brings at most one: "C:\a\" and "\b\" lose their
// trailing separators and give "C:\a\b". An empty side yields the other one, and the result has
// one trailing separator removed.
std::u16string CombinePath(LPCWSTR folder, LPCWSTR name) {
    std::u16string f = Str(folder), n = Str(name);
    RemoveTrailingSeparator(n);
    std::u16string result;
    if (f.empty()) {
        result = n;
    } else {
        result = f;
        if (!n.empty()) {
            if (IsSep(n.front()))
                RemoveTrailingSeparator(result);
            else
                AppendPathSeparator(result);
            result += n;
        }
    }
    RemoveTrailingSeparator(result);
    return result;
}

// Cuts at the last separator and drops it, so "C:\a\b" gives "C:\a", while "C:\a\" only loses its
// end. Text without a separator comes back whole, unlike in GetFolderPart, which returns an empty
// string.
std::u16string GetParentPath(LPCWSTR path) {
    std::u16string p = Str(path);
    std::size_t slash = p.find_last_of(u"\\/");
    return slash == std::u16string::npos ? p : p.substr(0, slash);
}

// The three parts joined again give the input: "C:\dir\f.txt" splits into "C:", "\dir\" and
// "f.txt". A path ending in a separator has an empty file name.
void SplitPath(LPCWSTR path, std::u16string* drive, std::u16string* directory,
               std::u16string* fileName) {
    std::u16string_view p = path ? std::u16string_view(path) : std::u16string_view();
    std::u16string_view d;
    if (p.size() >= 2 && p[1] == u':') {
        d = p.substr(0, 2);
        p.remove_prefix(2);
    }
    std::size_t slash = p.find_last_of(u"\\/");
    std::u16string_view dir =
        slash == std::u16string_view::npos ? std::u16string_view() : p.substr(0, slash + 1);
    std::u16string_view name = p.substr(dir.size());
    if (drive) *drive = d;
    if (directory) *directory = dir;
    if (fileName) *fileName = name;
}

std::u16string GetFileNamePart(LPCWSTR path) {
    if (!path || !*path) return {};
    std::u16string name;
    SplitPath(path, nullptr, nullptr, &name);
    return name;
}

std::u16string GetFolderPart(LPCWSTR path) {
    if (CheckPath(path) != S_OK) return {};
    std::u16string drive, dir;
    SplitPath(path, &drive, &dir, nullptr);
    // Keeps the trailing separator, so a file name can be appended directly.
    return drive + dir;
}

HRESULT GetTempDirectory(std::u16string& out) {
    DWORD needed = GetTempPathW(0, nullptr);
    if (needed == 0) return HResultFromLastError();
    std::vector<WCHAR> buf(std::size_t(needed) + 1);
    DWORD n = GetTempPathW(needed + 1, buf.data());
    if (n == 0) return HResultFromLastError();
    // The first call's size counts the terminator and this length does not, so a larger value
    // means that the temporary path grew between the calls.
    if (n > needed) return E_FAIL;
    out.assign(buf.data(), n);
    return S_OK;
}

HRESULT GetFullPath(LPCWSTR path, std::u16string& out) {
    out.clear();
    if (HRESULT hr = CheckPath(path); hr != S_OK) return hr;
    return ReadSizedString(
        520, [&](DWORD size, LPWSTR buf) { return GetFullPathNameW(path, size, buf, nullptr); },
        out);
}

HRESULT GetFullPath(const std::u16string& path, std::u16string& out) {
    return GetFullPath(path.c_str(), out);
}

HRESULT GetCurrentDirectoryPath(std::u16string& out) {
    out.clear();
    return ReadSizedString(
        MAX_PATH, [](DWORD size, LPWSTR buf) { return GetCurrentDirectoryW(size, buf); }, out);
}

HRESULT GetSystemDirectoryPath(std::u16string& out) {
    out.clear();
    // GetSystemDirectoryW takes the buffer before the size, the reverse of the other two calls;
    // the lambda puts the arguments in the order ReadSizedString uses.
    return ReadSizedString(
        MAX_PATH, [](DWORD size, LPWSTR buf) { return DWORD(GetSystemDirectoryW(buf, size)); },
        out);
}

HRESULT GetSpecialFolderPath(int csidl, std::u16string& out, DWORD flags) {
    out.clear();
    std::vector<WCHAR> buf(524, 0);
    HRESULT hr = SHGetFolderPathW(nullptr, csidl, nullptr, flags, buf.data());
    // Only S_OK fills the output. Another success code, such as S_FALSE, is returned with the
    // output empty, so callers should compare with S_OK.
    if (hr == S_OK) out = buf.data();
    return hr;
}

HRESULT GetSpecialFolderPathA(int csidl, std::string& out, bool create, DWORD flags) {
    out.clear();
    std::vector<char> buf(524, 0);
    HRESULT hr = SHGetFolderPathA(nullptr, create ? (csidl | CSIDL_FLAG_CREATE) : csidl, nullptr,
                                  flags, buf.data());
    if (hr == S_OK) out = buf.data();
    // S_FALSE passes a FAILED test, so it is turned into a real failure here; the wide form
    // returns it unchanged.
    return hr == S_FALSE ? E_FAIL : hr;
}

HRESULT GetAppDataPath(std::u16string& out, DWORD flags) {
    return GetSpecialFolderPath(CSIDL_APPDATA, out, flags);
}

HRESULT GetCommonAppDataPath(std::u16string& out, DWORD flags) {
    return GetSpecialFolderPath(CSIDL_COMMON_APPDATA, out, flags);
}

HRESULT GetCompanyDataFolder(int csidl, std::u16string& out, DWORD flags) {
    std::u16string folder;
    HRESULT hr = GetSpecialFolderPath(csidl, folder, flags);
    if (FAILED(hr)) return hr;
    out = CombinePath(folder.c_str(), u"Quorvanta Lab");
    return CreateDirectoryTree(out.c_str(), nullptr);
}

HRESULT GetCompanyAppDataFolder(std::u16string& out, DWORD flags) {
    return GetCompanyDataFolder(CSIDL_APPDATA, out, flags);
}

HRESULT GetCompanyCommonAppDataFolder(std::u16string& out, DWORD flags) {
    return GetCompanyDataFolder(CSIDL_COMMON_APPDATA, out, flags);
}

HRESULT ExpandEnvFolderPath(std::u16string& path, bool create) {
    std::u16string expanded;
    if (HRESULT hr = Expand(path, expanded); FAILED(hr)) return hr;
    if (create) {
        if (HRESULT hr = CreateDirectoryTree(expanded.c_str(), nullptr); FAILED(hr)) return hr;
    }
    // The caller's string is replaced last, so it keeps the unexpanded text when expansion or
    // folder creation fails.
    path = expanded;
    return S_OK;
}

HRESULT ExpandEnvFilePath(std::u16string& path, bool create) {
    std::u16string expanded;
    if (HRESULT hr = Expand(path, expanded); FAILED(hr)) return hr;
    if (create) {
        std::u16string drive, dir;
        SplitPath(expanded.c_str(), &drive, &dir, nullptr);
        // Only the folder is created, not the file: for "C:\logs\a.txt" the parts "C:" and
        // "\logs\" combine to "C:\logs".
        std::u16string folder = CombinePath(drive.c_str(), dir.c_str());
        if (HRESULT hr = CreateDirectoryTree(folder.c_str(), nullptr); FAILED(hr)) return hr;
    }
    path = expanded;
    return S_OK;
}

HRESULT CreateUniqueTempFolder(std::u16string& out) {
    std::u16string temp;
    if (HRESULT hr = GetTempDirectory(temp); FAILED(hr)) return hr;
    GUID g;
    if (HRESULT hr = CoCreateGuid(&g); FAILED(hr)) return hr;
    WCHAR text[40];
    // The braced text has 38 characters plus the terminator, so 40 is enough; zero would mean that
    // the buffer was too small.
    if (StringFromGUID2(g, text, 40) == 0) return E_FAIL;
    std::u16string folder = CombinePath(temp.c_str(), text);
    if (HRESULT hr = CreateDirectoryTree(folder.c_str(), nullptr); FAILED(hr)) return hr;
    out = folder;
    return S_OK;
}
