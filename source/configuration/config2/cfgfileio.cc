// File access of the configuration file through the platform layer (see cfgfileio.h).
#include "configuration/config2/cfgfileio.h"

#include <vector>

#include "platform/files.h"
#include "platform/handle.h"
#include "platform/paths.h"

namespace Config::fileio {
namespace {

HRESULT LastErrorHr() {
    const DWORD err = GetLastError();
    return err == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(err);
}

size_t LastSeparator(const std::u16string& path) {
    return path.find_last_of(u"\\/");
}

bool IsFolder(const std::u16string& path) {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates the missing folders above a file, outermost first. Failures are left for the
// file's creation to report.
void CreateParentFolders(const std::u16string& filePath) {
    std::vector<std::u16string> missing;
    std::u16string folder = filePath;
    for (;;) {
        const size_t sep = LastSeparator(folder);
        if (sep == std::u16string::npos || sep == 0) break;
        folder.resize(sep);
        if (IsFolder(folder)) break;
        missing.push_back(folder);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        CreateDirectoryW(it->c_str(), nullptr);
}

}  // namespace

std::optional<std::u16string> FullPath(std::u16string_view path) {
    if (path.empty()) return std::nullopt;
    return platform::FullPlatformPath(path);
}

std::string HostPath(std::u16string_view path) {
    if (path.empty()) return {};
    return platform::ToHostPath(path);
}

HRESULT ReadWholeFile(std::u16string_view path, std::string& bytes) {
    bytes.clear();
    const std::u16string p(path);
    platform::UniqueHandle file(
        CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return LastErrorHr();
    char buf[65536];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.get(), buf, sizeof buf, &read, nullptr)) return LastErrorHr();
        if (read == 0) break;
        bytes.append(buf, read);
    }
    return S_OK;
}

HRESULT ReplaceFileAtomically(std::u16string_view path, std::string_view bytes) {
    const std::u16string target(path);
    const size_t sep = LastSeparator(target);
    const std::u16string name = sep == std::u16string::npos ? target : target.substr(sep + 1);
    if (name.empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    CreateParentFolders(target);
    // The file holds the whole configuration: a new one is for this account only, an
    // existing one keeps who may read it.
    return platform::ReplaceFileContents(target, bytes, 0600);
}

int RemoveLeftovers(std::u16string_view path) {
    return platform::RemoveReplaceLeftovers(path);
}

}  // namespace Config::fileio
