// Helpers of the outside sections' tests: owned BSTRs, the two libraries registered
// in the test's machine root, section objects made by class id, and a configuration
// manager on a file below the root with a "local" namespace binding the thirteen
// sections the way the installer does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cfgmgr.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/text.h"

namespace ostest {

using platform::Bstr;

struct SectionClass {
    const char16_t* name;
    IID id;
    CLSID clsid;
};

inline const std::vector<SectionClass>& Sections() {
    static const std::vector<SectionClass> k = {
        {u"ASLists", IID_IASListsCfg, CLSID_ASListsCfg},
        {u"ASScanner", IID_IASScannerCfg, CLSID_ASScannerCfg},
        {u"Br4vsapi", IID_IBr4vsapiCfg, CLSID_Br4vsapiCfg},
        {u"BlobStore", IID_IBlobStoreCfg, CLSID_BlobStoreCfg},
        {u"Outbreak", IID_IOutbreakCfg, CLSID_OutbreakCfg},
        {u"Vault", IID_IVaultCfg, CLSID_VaultCfg},
        {u"Report", IID_IReportCfg, CLSID_ReportCfg},
        {u"ReportBuilder", IID_IReportBuilderCfg, CLSID_ReportBuilderCfg},
        {u"ScanMgr", IID_IScanMgrCfg, CLSID_ScanMgrCfg},
        {u"StatMgr", IID_IStatMgrCfg, CLSID_StatMgrCfg},
        {u"Updater", IID_IUpdaterCfg, CLSID_UpdaterCfg},
        {u"UpdaterStatus", IID_IUpdaterStatusCfg, CLSID_UpdaterStatusCfg},
        {u"VersionInfo", IID_IVersionInfoCfg, CLSID_VersionInfoCfg},
    };
    return k;
}

// The text of the first `<name>` element of a document, or nothing.
inline std::u16string ElementText(const std::u16string& xml, const std::u16string& name) {
    const std::u16string open = u"<" + name + u">", close = u"</" + name + u">";
    std::size_t at = xml.find(open);
    if (at == std::u16string::npos) return {};
    at += open.size();
    std::size_t end = xml.find(close, at);
    return end == std::u16string::npos ? std::u16string() : xml.substr(at, end - at);
}

// Registers Config and OutsideSections from their embedded scripts for the test.
class Libraries : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        for (const char16_t* name : {u"Config", u"OutsideSections"}) {
            HMODULE lib = LoadLibraryW(name);
            ASSERT_NE(lib, nullptr) << platform::ToUtf8(name);
            auto reg =
                reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(lib, "DllRegisterServer"));
            ASSERT_NE(reg, nullptr);
            ASSERT_EQ(reg(), S_OK);
        }
    }
    void TearDown() override { CoUninitialize(); }

    template <class I>
    platform::ComPtr<I> Make(const CLSID& clsid) {
        platform::ComPtr<I> p;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, InterfaceId<I>::value(),
                                   p.put_void()),
                  S_OK);
        return p;
    }
};

// A configuration manager on C:\conf\<test>.conf.
class Manager {
public:
    explicit Manager(const std::u16string& path) {
        EXPECT_EQ(CoCreateInstance(CLSID_CfgMgr2, nullptr, CLSCTX_INPROC_SERVER, IID_ICfgMgr,
                                   mgr.put_void()),
                  S_OK);
        if (!mgr) return;
        platform::ComPtr<ICfgMgrControl> control;
        EXPECT_EQ(mgr.As(&control), S_OK);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(path.c_str());
        EXPECT_EQ(control->Initialize(&v), S_OK);
        VariantClear(&v);
    }
    // The installer's layout: "HOST-local" aliased "local", every section defined
    // and bound in it.
    void DefineSections() {
        platform::ComPtr<ICfgNamespaces> namespaces;
        platform::ComPtr<ICfgSubsetDefs> defs;
        ASSERT_EQ(mgr.As(&namespaces), S_OK);
        ASSERT_EQ(mgr.As(&defs), S_OK);
        platform::ComPtr<ICfgNamespace> local;
        ASSERT_EQ(
            namespaces->CreateNamespace(Bstr(u"HOST-local").get(), Bstr(u"").get(), local.put()),
            S_OK);
        ASSERT_EQ(namespaces->CreateAlias(Bstr(u"HOST-local").get(), Bstr(u"local").get(), 1),
                  S_OK);
        for (const auto& s : Sections()) {
            Bstr name(s.name);
            SubsetDefT def{name.get(), s.id, s.clsid};
            ASSERT_EQ(defs->SetSubsetDef(&def), S_OK);
            ASSERT_EQ(local->BindSubset(&s.id, 1), S_OK);
        }
    }
    template <class I>
    platform::ComPtr<I> Request(const IID& id, BOOL forWrite) {
        platform::ComPtr<IUnknown> obj;
        platform::ComPtr<I> typed;
        EXPECT_EQ(mgr->RequestObject(Bstr(u"local").get(), id, forWrite, obj.put(), nullptr), S_OK);
        if (obj) {
            EXPECT_EQ(obj->QueryInterface(id, typed.put_void()), S_OK);
        }
        return typed;
    }
    HRESULT Commit(IUnknown* section) {
        return mgr->CommitObject(Bstr(u"local").get(), section, nullptr);
    }
    void Shutdown() {
        platform::ComPtr<ICfgMgrControl> control;
        ASSERT_EQ(mgr.As(&control), S_OK);
        BOOL flushed = FALSE;
        ASSERT_EQ(control->Shutdown(TRUE, &flushed), S_OK);
        mgr.reset();
    }
    platform::ComPtr<ICfgMgr> mgr;
};

inline std::u16string TestConfPath() {
    return u"C:\\conf\\" +
           platform::ToUtf16(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
           u".conf";
}

}  // namespace ostest
