// The real configuration manager of a console test, in this process: the Config library
// and the section libraries registered in the test's machine root, the manager opened
// on a copy of the default configuration file the installation writes, and shut down
// again (its file flushed) by Close.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "config/cfgmgr.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace consoletest {

class RealConfiguration {
public:
    // Registers the libraries (by their names without "lib" and ".so") and opens the
    // manager; a failure is a fatal test failure.
    void Open(std::initializer_list<const char*> libraries) {
        const std::string bin = platform::testing::BinDir();
        for (const char* lib : libraries) {
            HMODULE module = LoadLibraryW(platform::ToUtf16(bin + "/lib" + lib + ".so").c_str());
            ASSERT_NE(module, nullptr) << lib;
            auto reg = reinterpret_cast<PFN_DllRegisterServer>(
                GetProcAddress(module, "DllRegisterServer"));
            ASSERT_NE(reg, nullptr);
            ASSERT_EQ(reg(), S_OK) << lib;
            FreeLibrary(module);
        }
        path = platform::testing::TestRoot() + "/zimtvgesrv.conf";
        std::filesystem::copy_file(TVG_DEFAULT_CONF, path,
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(CoCreateInstance(CLSID_CfgMgr2, nullptr, CLSCTX_INPROC_SERVER, IID_ICfgMgr,
                                   manager.put_void()),
                  S_OK);
        platform::ComPtr<ICfgMgrControl> control;
        ASSERT_EQ(manager.As(&control), S_OK);
        VARIANT file;
        VariantInit(&file);
        file.vt = VT_BSTR;
        file.bstrVal = SysAllocString(platform::FromHostPath(path).c_str());
        ASSERT_EQ(control->Initialize(&file), S_OK);
        VariantClear(&file);
    }
    // Stores a changed "local" section as another console would have: the section's
    // interface I is handed to change, then the section committed.
    template <class I, class F>
    void EditStored(REFIID iid, F&& change) {
        platform::Bstr ns(u"local");
        platform::ComPtr<IUnknown> section;
        ASSERT_EQ(manager->RequestObject(ns.get(), iid, TRUE, section.put(), nullptr), S_OK);
        platform::ComPtr<I> typed;
        ASSERT_EQ(section->QueryInterface(iid, typed.put_void()), S_OK);
        change(typed.get());
        ASSERT_TRUE(SUCCEEDED(manager->CommitObject(ns.get(), section.get(), nullptr)));
    }
    void Close() {
        if (!manager) return;
        platform::ComPtr<ICfgMgrControl> control;
        if (SUCCEEDED(manager.As(&control))) {
            BOOL flushed = FALSE;
            control->Shutdown(TRUE, &flushed);
        }
        manager.reset();
    }

    std::string path;  // the configuration file
    platform::ComPtr<ICfgMgr> manager;
};

}  // namespace consoletest
