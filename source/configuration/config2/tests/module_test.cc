// The Config library as a COM server: it registers itself from its embedded script
// and its class is created by CLSID and ProgID with all four interfaces.
#include "platform/module.h"

#include <gtest/gtest.h>

#include "config/cfgmgr.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

TEST(ConfigLibrary, RegistersAndCreatesCfgMgr2ByClsidAndProgId) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    HMODULE lib = LoadLibraryW(u"Config");
    ASSERT_NE(lib, nullptr);
    auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(lib, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);

    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"Config.CfgMgr2", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_CfgMgr2);
    ASSERT_EQ(CLSIDFromProgID(u"Config.CfgMgr2.1", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_CfgMgr2);

    platform::ComPtr<ICfgMgr> mgr;
    ASSERT_EQ(
        CoCreateInstance(CLSID_CfgMgr2, nullptr, CLSCTX_INPROC_SERVER, IID_ICfgMgr, mgr.put_void()),
        S_OK);
    platform::ComPtr<ICfgMgrControl> control;
    platform::ComPtr<ICfgNamespaces> namespaces;
    platform::ComPtr<ICfgSubsetDefs> defs;
    EXPECT_EQ(mgr.As(&control), S_OK);
    EXPECT_EQ(mgr.As(&namespaces), S_OK);
    EXPECT_EQ(mgr.As(&defs), S_OK);

    // A new manager runs nothing until it is initialised.
    platform::ComPtr<IUnknown> obj;
    BSTR local = SysAllocString(u"local");
    EXPECT_EQ(mgr->RequestObject(local, IID_ICfgSubset, FALSE, obj.put(), nullptr),
              cfgerr::kNotInitialized);
    // The bare file name of the service is taken as it is.
    VARIANT path;
    VariantInit(&path);
    path.vt = VT_BSTR;
    path.bstrVal = SysAllocString(u"C:\\zimtvgesrv.conf");
    EXPECT_EQ(control->Initialize(&path), S_OK);
    EXPECT_EQ(control->Initialize(&path), S_OK);
    platform::ComPtr<ICfgNamespace> ns;
    EXPECT_EQ(namespaces->CreateNamespace(local, local, ns.put()), cfgerr::kNamespaceNotFound);
    VariantClear(&path);
    SysFreeString(local);
    ns.reset();
    control.reset();
    namespaces.reset();
    defs.reset();
    mgr.reset();
    auto unreg =
        reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(lib, "DllUnregisterServer"));
    EXPECT_EQ(unreg(), S_OK);
    EXPECT_NE(CLSIDFromProgID(u"Config.CfgMgr2", &clsid), S_OK);
    CoUninitialize();
}

}  // namespace
