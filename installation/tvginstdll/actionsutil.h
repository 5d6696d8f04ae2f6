// Helpers shared by the custom actions' files: results, texts, paths, the tools of
// the package's Binary table and the private folder they run from.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fileutils.h"
#include "msihelpers.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"

#define TVG_EXPORT extern "C" __attribute__((visibility("default")))

namespace tvginst::util {

inline constexpr char kSource[] = "tvginstdll";
inline constexpr UINT kOk = 0, kCancelled = 1602, kFailed = 1603;
inline constexpr char16_t kFolderQuestionMutex[] =
    u"ZTR_DeleteInstallFolderQuestionMutexName{AAA9966E-A131-4E7F-8D34-A0E8C3BCFBC4}";
inline constexpr char16_t kAsEnabledXPath[] =
    u"/root/item[@guid=translate(substring-after(substring-before(/root/item/cfgMgrSettings/"
    u"namespace[@name = /root/item/cfgMgrSettings/alias[@name=\"local\"]/@namespace]/"
    u"data[@subsetId=/root/item/cfgMgrSettings/subset[@name=\"ASBr\"]/@id]/@bindToNSId, \"}\"), "
    u"\"{\"), \"ABCDEF\", \"abcdef\")]/subset/Enabled";

inline std::u16string W(const std::string& s) {
    return platform::ToUtf16(s);
}
inline std::string N(const std::u16string& s) {
    return platform::ToUtf8(s);
}
inline std::u16string WithSlash(std::u16string s) {
    if (!s.empty() && s.back() != u'\\') s += u'\\';
    return s;
}
inline std::u16string WithoutSlash(std::u16string s) {
    if (!s.empty() && s.back() == u'\\') s.pop_back();
    return s;
}

inline void DebugInstallPause(MSIHANDLE h, const char16_t* action) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvanta Lab", 0, KEY_READ, &key) != 0)
        return;
    DWORD v = 0, size = sizeof v, type = 0;
    if (RegQueryValueExW(key, u"DebugInstall", nullptr, &type, reinterpret_cast<BYTE*>(&v),
                         &size) == 0 &&
        type == REG_DWORD && v != 0)
        ShowTextMessage(h, std::u16string(action) + u"\nprocess id: " + W(std::to_string(getpid())),
                        MB_OK | MB_ICONINFORMATION);
    RegCloseKey(key);
}

// A folder named by the bag is cleaned only when it is this installation's folder.
inline bool IsInstallFolder(MSIHANDLE h, const std::u16string& folder) {
    std::u16string dir;
    if (GetMsiProperty(h, u"INSTALLDIR", &dir) != 0 || dir.empty()) return false;
    std::u16string a = WithoutSlash(folder), b = WithoutSlash(dir);
    return a.size() > 3 && platform::EqualsNoCase(a, b) && a.find(u"..") == std::u16string::npos;
}

// The work folder of the tools: a folder of this run only, owner-only access.
inline HRESULT GetDefFolderPath(std::u16string* out) {
    static std::u16string folder;  // one per installer process
    if (!folder.empty()) {
        *out = folder;
        return S_OK;
    }
    std::u16string temp;
    if (FAILED(GetTempDirectory(temp))) return E_FAIL;
    std::string pattern = platform::ToHostPath(temp) + "/tvginst-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data())) return E_FAIL;
    ::chmod(buf.data(), 0700);
    folder = WithSlash(platform::FromHostPath(buf.data()));
    *out = folder;
    return S_OK;
}

// A tool of the package's Binary table, checked against the package's digest before
// it is written out; the caller runs it at once.
inline HRESULT ExtractTool(MSIHANDLE h, const char16_t* row, const std::u16string& target) {
    MSIHANDLE db = MsiGetActiveDatabase(h);
    std::string data, digest;
    HRESULT hr = ReadBinaryStream(db, row, &data);
    if (SUCCEEDED(hr)) hr = BinaryDigest(db, row, &digest);
    MsiCloseHandle(db);
    if (FAILED(hr)) return hr;
    if (digest.empty() || Sha256Hex(data) != digest) return HRESULT(0x80096010);
    hr = WriteFileBytes(target.c_str(), data.data(), DWORD(data.size()));
    if (FAILED(hr)) return hr;
    ::chmod(platform::ToHostPath(target).c_str(), 0700);
    return S_OK;
}

inline HRESULT RunTool(const std::u16string& program, const std::vector<std::string>& args,
                       const std::u16string& folder, DWORD* exitCode) {
    platform::SpawnOptions options;
    options.workingDirectory = platform::ToHostPath(folder);
    DWORD pid = 0;
    HANDLE p = platform::SpawnProcess(platform::ToHostPath(program), args, &pid, options);
    if (!p) return platform::LastErrorAsHResult();
    if (WaitForSingleObject(p, INFINITE) != WAIT_OBJECT_0) {
        CloseHandle(p);
        return platform::LastErrorAsHResult();
    }
    BOOL ok = GetExitCodeProcess(p, exitCode);
    CloseHandle(p);
    return ok ? S_OK : platform::LastErrorAsHResult();
}

// The configuration file written beside the configuration the service reads, then
// moved over it: the service's file is never absent or half written.
inline HRESULT ReplaceFile(const std::u16string& from, const std::u16string& to) {
    std::string source = platform::ToHostPath(from), target = platform::ToHostPath(to);
    std::string temp = target + ".new";
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    std::filesystem::copy_file(source, temp, ec);
    if (ec) return HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(ec.value()));
    ::chmod(temp.c_str(), 0600);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        DWORD e = platform::Win32ErrorFromErrno(errno);
        std::filesystem::remove(temp, ec);
        return HRESULT_FROM_WIN32(e);
    }
    return S_OK;
}

inline bool ReadDword(HKEY key, const char16_t* name, DWORD* out) {
    DWORD v = 0, size = sizeof v, type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != 0 ||
        type != REG_DWORD)
        return false;
    *out = v;
    return true;
}

}  // namespace tvginst::util
