// What the benchmarks set up before they measure: a machine root of their own, the
// build's folder they find the product in, and components registered from it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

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

// A component library loaded and registered as its installation registers it.
inline bool RegisterServer(const std::string& hostPath) {
    HMODULE m = LoadLibraryW(platform::FromHostPath(hostPath).c_str());
    auto reg = m ? reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(m, "DllRegisterServer"))
                 : nullptr;
    return reg && reg() == S_OK;
}

}  // namespace bench
