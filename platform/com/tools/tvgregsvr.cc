// tvgregsvr: registers or unregisters an in-process server library by calling its
// DllRegisterServer or DllUnregisterServer, as installers and administrators do.
//
// Usage: tvgregsvr [-u] [-s] [-e <export>] <library>...
//   -u  unregister   -s  silent (no message on success)
//   -e  call this export (no arguments, an HRESULT) instead, as installers do for a
//       library's own registration steps (e.g. DllRegInterceptor)
// Exit code 0 when every library succeeded; 3 when a library cannot be loaded, 4
// when it lacks the entry point, 5 when the entry point fails.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/text.h"

int main(int argc, char** argv) {
    bool unregister = false, silent = false;
    std::vector<std::string> libraries;
    std::string named;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-u" || a == "/u")
            unregister = true;
        else if (a == "-s" || a == "/s")
            silent = true;
        else if ((a == "-e" || a == "/e") && i + 1 < argc)
            named = argv[++i];
        else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "tvgregsvr: unknown option %s\n", a.c_str());
            return 2;
        } else
            libraries.push_back(a);
    }
    if (libraries.empty()) {
        std::fprintf(stderr, "usage: tvgregsvr [-u] [-s] [-e <export>] <library>...\n");
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const char* entry = !named.empty() ? named.c_str()
                        : unregister   ? "DllUnregisterServer"
                                       : "DllRegisterServer";
    int rc = 0;
    for (const auto& lib : libraries) {
        std::u16string name = platform::ToUtf16(lib);
        HMODULE m = LoadLibraryW(name.c_str());
        if (!m) {
            std::fprintf(stderr, "tvgregsvr: cannot load %s (error %u)\n", lib.c_str(),
                         unsigned(GetLastError()));
            rc = 3;
            continue;
        }
        auto fn = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(m, entry));
        if (!fn) {
            std::fprintf(stderr, "tvgregsvr: %s has no %s\n", lib.c_str(), entry);
            FreeLibrary(m);
            rc = 4;
            continue;
        }
        HRESULT hr = fn();
        if (FAILED(hr)) {
            std::fprintf(stderr, "tvgregsvr: %s in %s failed: 0x%08X\n", entry, lib.c_str(),
                         unsigned(hr));
            rc = 5;
        } else if (!silent) {
            std::printf("%s in %s succeeded.\n", entry, lib.c_str());
        }
        FreeLibrary(m);
    }
    CoUninitialize();
    return rc;
}
