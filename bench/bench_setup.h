// What the benchmarks set up before they measure: a machine root of their own, the
// build's folder they find the product in, and components registered from it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/paths.h"

namespace bench {

// The folder of the running benchmark, where the build puts every program and library.
inline std::string BinDir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// A fresh machine root below /tmp, named by TVG_ROOT from now on; "" when none could
// be made.
inline std::string MakeTempRoot(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return {};
    ::setenv("TVG_ROOT", tmpl.c_str(), 1);
    return tmpl;
}

// Whether the machine roots are kept for inspection: TVG_BENCH_KEEP_ROOT set and not
// empty. A road's root holds every message it carried (one run left gigabytes).
inline bool KeepRoot() {
    const char* v = std::getenv("TVG_BENCH_KEEP_ROOT");
    return v && *v;
}

// Removes a machine root made by MakeTempRoot once its processes are stopped, unless
// the roots are kept; says which.
inline void RemoveRoot(const std::string& root) {
    if (root.rfind("/tmp/", 0) != 0 || root.find("/..") != std::string::npos) return;
    if (KeepRoot()) {
        std::fprintf(stderr, "machine root kept: %s\n", root.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (ec)
        std::fprintf(stderr, "machine root %s not removed: %s\n", root.c_str(),
                     ec.message().c_str());
}

// RemoveRoot at the process's exit, after the exit handlers registered later (the
// platform's own, which may still touch the root): call it before anything else uses
// the root.
inline void RemoveRootAtExit(const std::string& root) {
    static std::string* pending = nullptr;
    if (pending) return;
    pending = new std::string(root);
    std::atexit([] { RemoveRoot(*pending); });
}

// A component library loaded and registered as its installation registers it.
inline bool RegisterServer(const std::string& hostPath) {
    HMODULE m = LoadLibraryW(platform::FromHostPath(hostPath).c_str());
    auto reg = m ? reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(m, "DllRegisterServer"))
                 : nullptr;
    return reg && reg() == S_OK;
}

}  // namespace bench
