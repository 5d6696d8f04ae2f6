// The module path utilities, kept apart so that code which does not ask for a module's
// path does not pull the module loader in.
#include <vector>

#include "common/fileutils.h"
#include "platform/module.h"

HRESULT GetModuleFilePath(HMODULE module, std::u16string& out) {
    out.clear();
    std::vector<WCHAR> buf(261);
    DWORD n = 0;
    for (;;) {
        n = GetModuleFileNameW(module, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return HResultFromLastError();
        if (n < buf.size()) break;
        buf.resize(buf.size() * 2);
    }
    out.assign(buf.data(), n);
    return S_OK;
}

HRESULT GetModuleFolder(HMODULE module, std::u16string& out) {
    std::u16string file;
    if (HRESULT hr = GetModuleFilePath(module, file); FAILED(hr)) return hr;
    std::u16string drive, dir;
    SplitPath(file.c_str(), &drive, &dir, nullptr);
    out = CombinePath(drive.c_str(), dir.c_str());
    return S_OK;
}
