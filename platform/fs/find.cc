// Searches: FindFirstFileW / FindNextFileW / FindClose with the platform's wildcards.
// A search takes a sorted snapshot of the matching entries when it starts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fs_internal.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace platform {
namespace {

// Compares code units exactly, so case matters. Pattern "*ab" on "aab" first lets the star match
// nothing, takes 'a' and fails on the second 'a'; it then returns to the star, lets it swallow one
// character, and matches "ab" at the end.
bool MatchFrom(std::u16string_view p, std::u16string_view n) {
    // Iterative glob with backtracking on the last `*`.
    std::size_t pi = 0, ni = 0, starP = std::u16string_view::npos, starN = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == u'?' || p[pi] == n[ni])) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == u'*') {
            // Only the latest star is remembered. An earlier one never needs another try, because
            // the latest can absorb whatever the earlier would have.
            starP = pi++;
            starN = ni;
        } else if (starP != std::u16string_view::npos) {
            // The star takes one more character of the name and the rest of the pattern starts
            // over behind it.
            pi = starP + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*') ++pi;
    // The name is used up, so what is left of the pattern may consist only of stars, which match
    // nothing.
    return pi == p.size();
}

// Holds the whole result from the start. Later changes in the folder do not alter a running
// search, and next is the index of the entry that FindNextFileW hands out.
class FindObject final : public KernelObject {
public:
    std::vector<WIN32_FIND_DATAW> entries;
    std::size_t next = 0;
    const char* Kind() const noexcept override { return "find"; }
};

bool HasWildcards(std::u16string_view s) {
    return s.find_first_of(u"*?") != std::u16string_view::npos;
}

bool Fill(const std::u16string& name, const struct stat& st, WIN32_FIND_DATAW* out) {
    // The name and its terminator must fit in cFileName. Callers drop longer names from the result
    // instead of cutting them, since a cut name would lead to no file.
    if (name.size() >= MAX_PATH) return false;
    *out = {};
    out->dwFileAttributes = fsdetail::AttributesOf(st);
    out->ftCreationTime = fsdetail::ToFileTime(st.st_ctim);
    out->ftLastAccessTime = fsdetail::ToFileTime(st.st_atim);
    out->ftLastWriteTime = fsdetail::ToFileTime(st.st_mtim);
    // Folders keep the size 0 from the clearing above, as the host's number for them is no length
    // of data.
    if (!S_ISDIR(st.st_mode)) {
        out->nFileSizeHigh = static_cast<DWORD>(std::uint64_t(st.st_size) >> 32);
        out->nFileSizeLow = static_cast<DWORD>(std::uint64_t(st.st_size) & 0xFFFFFFFFu);
    }
    std::memcpy(out->cFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return true;
}

}  // namespace

bool MatchFileNamePattern(std::u16string_view pattern, std::u16string_view name) {
    // "*.*" means everything, including names without a dot, which the plain glob would miss.
    if (pattern == u"*" || pattern == u"*.*") return true;
    if (MatchFrom(pattern, name)) return true;
    bool hasDot = name.find(u'.') != std::u16string_view::npos;
    // "name.*" also finds "name"; "*." finds names without an extension.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" && !hasDot &&
        MatchFrom(pattern.substr(0, pattern.size() - 2), name))
        return true;
    // For "*." the dot is cut off and "*" tried, so "README" is found and "a.txt" is not, because
    // it has a dot.
    if (!pattern.empty() && pattern.back() == u'.' && !hasDot &&
        MatchFrom(pattern.substr(0, pattern.size() - 1), name))
        return true;
    return false;
}

}  // namespace platform

using namespace platform;

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
    if (!fileName || !findData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto full = FullPlatformPath(fileName);
    if (!full) return INVALID_HANDLE_VALUE;
    // The full form contains at least one backslash, so the split always finds one. "C:\dir\*.txt"
    // gives the folder "C:\dir\" and the pattern "*.txt".
    std::size_t slash = full->find_last_of(u'\\');
    std::u16string pattern = full->substr(slash + 1);
    std::u16string dir = full->substr(0, slash + 1);
    // A path that ends in a separator, such as "C:\", names no entry to look for.
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto find = new FindObject;
    // Frees the object on each early return below.
    ObjectRef<FindObject> owner(find);
    if (!HasWildcards(pattern)) {
        std::string host = ToHostPath(*full);
        struct stat st;
        if (host.empty()) return INVALID_HANDLE_VALUE;
        // A link whose target is missing fails stat, but lstat still describes the link itself, so
        // it is found like other entries.
        if (stat(host.c_str(), &st) != 0 && lstat(host.c_str(), &st) != 0) {
            fsdetail::SetErrorForPath(errno, host);
            return INVALID_HANDLE_VALUE;
        }
        WIN32_FIND_DATAW d;
        if (Fill(pattern, st, &d)) find->entries.push_back(d);
    } else {
        std::string hostDir = ToHostPath(dir);
        if (hostDir.empty()) return INVALID_HANDLE_VALUE;
        DIR* dp = opendir(hostDir.c_str());
        if (!dp) {
            int err = errno;
            SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : Win32ErrorFromErrno(err));
            return INVALID_HANDLE_VALUE;
        }
        // The top of a drive, such as "C:\", has no parent, so "." and ".." are left out there and
        // listed in other folders.
        bool driveRoot = dir.size() == 3 && dir[1] == u':';
        bool hostRoot = hostDir == "/";
        while (struct dirent* e = readdir(dp)) {
            std::string n = e->d_name;
            bool dots = n == "." || n == "..";
            if (dots && (driveRoot || hostRoot)) continue;
            std::u16string wn = ToUtf16(n);
            // Matching comes before the stat, so entries that do not fit cost no further call to
            // the host.
            if (!MatchFileNamePattern(pattern, wn)) continue;
            struct stat st;
            if (fstatat(dirfd(dp), e->d_name, &st, 0) != 0 &&
                fstatat(dirfd(dp), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;  // vanished meanwhile
            WIN32_FIND_DATAW d;
            if (Fill(wn, st, &d)) find->entries.push_back(d);
        }
        closedir(dp);
        // readdir gives no particular order. Sorting goes by code unit, so "B" comes before "a".
        std::sort(find->entries.begin(), find->entries.end(),
                  [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
                      return std::u16string_view(a.cFileName) < std::u16string_view(b.cFileName);
                  });
    }
    if (find->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *findData = find->entries[0];
    // Entry 0 is returned by this call, so FindNextFileW goes on with entry 1.
    find->next = 1;
    // The reference in owner ends with this function, so the handle needs one of its own.
    find->AddRef();
    SetLastError(ERROR_SUCCESS);
    return MakeHandle(find);
}

BOOL FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW findData) {
    ObjectRef<FindObject> find(ReferenceHandleAs<FindObject>(h));
    if (!find || !findData) {
        SetLastError(find ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // One search handle is not meant for two threads at once, as on the platform.
    if (find->next >= find->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *findData = find->entries[find->next++];
    return TRUE;
}

BOOL FindClose(HANDLE h) {
    // Asking for a FindObject first keeps this call from closing a handle of another kind, such as
    // a file.
    ObjectRef<FindObject> find(ReferenceHandleAs<FindObject>(h));
    if (!find) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(h);
}
