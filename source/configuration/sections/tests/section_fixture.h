// Test support for the section libraries: registers the built libraries (and the
// configuration manager) into the test's own registry, creates objects by CLSID,
// and runs a configuration manager on a file below the test's machine root with the
// "local" namespace the installer makes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cfgmgr.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace sectiontest {

using platform::ComPtr;

// An owned BSTR.
using platform::Bstr;

// The free helpers reach any section through ICfgSubset, while SectionTest holds the single
// manager, mgr, that its methods share. COM is started in SetUp, RegisterAll then makes the
// classes creatable, and a test that wants a manager calls StartManager before Request or Commit,
// since both go through mgr. They address the alias "local", which StartManager sets up together
// with the namespace. Helpers that return a pointer record failures without stopping, so a caller
// has to test what it gets.
inline std::string Utf8(std::u16string_view s) {
    return platform::ToUtf8(s);
}

// Runs DllRegisterServer of lib<name>.so from the build's binary folder.
inline void RegisterLibrary(const std::string& name) {
    std::string path = platform::testing::BinDir() + "/lib" + name + ".so";
    std::u16string wide = platform::ToUtf16(path);
    HMODULE m = LoadLibraryW(wide.c_str());
    // A fatal assertion leaves this function but not the test that called it, so RegisterAll
    // carries on with the next library.
    ASSERT_NE(m, nullptr) << path;
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr) << path;
    ASSERT_EQ(reg(), S_OK) << path;
}

template <class I>
ComPtr<I> Create(const CLSID& clsid) {
    ComPtr<I> p;
    // The output pointer is untyped, so the interface id has to be the one of I. On failure the
    // returned pointer is empty.
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, InterfaceId<I>::value(),
                               p.put_void()),
              S_OK);
    return p;
}

// The section's XML as its SaveXml gives it.
template <class I>
std::string SaveXml(const ComPtr<I>& section) {
    ComPtr<ICfgSubset> s;
    EXPECT_EQ(section.As(&s), S_OK);
    Bstr xml;
    EXPECT_EQ(s->SaveXml(xml.put()), S_OK);
    return Utf8(xml.str());
}

template <class I>
HRESULT LoadXml(const ComPtr<I>& section, std::u16string_view text) {
    ComPtr<ICfgSubset> s;
    EXPECT_EQ(section.As(&s), S_OK);
    Bstr xml(text);
    // The result is handed back unchecked because tests also load texts that must be refused.
    return s->LoadXml(xml.get());
}

// True when the element names occur in this order as children of "subset".
inline ::testing::AssertionResult ChildrenInOrder(const std::string& xml,
                                                  const std::vector<std::string>& names) {
    std::size_t at = 0;
    for (const auto& n : names) {
        std::size_t found = xml.find("<" + n, at);
        // Skips names that merely begin with n. For "ASMark" the character after the name, at
        // found + 7, is 'P' in "<ASMarkPlace>", so the search moves on to the next match.
        while (found != std::string::npos && xml.size() > found + 1 + n.size() &&
               xml[found + 1 + n.size()] != '>' && xml[found + 1 + n.size()] != '/' &&
               xml[found + 1 + n.size()] != ' ')
            found = xml.find("<" + n, found + 1);
        if (found == std::string::npos)
            return ::testing::AssertionFailure()
                   << "<" << n << "> missing or out of order in " << xml;
        // Lands on the last character of the name, past its '<', so a name listed twice needs two
        // elements. Depth is not looked at.
        at = found + n.size();
    }
    return ::testing::AssertionSuccess();
}

class SectionTest : public ::testing::Test {
protected:
    static void RegisterAll(const std::vector<std::string>& libraries) {
        for (const auto& l : libraries) RegisterLibrary(l);
    }

    // SUCCEEDED also accepts S_FALSE, which CoInitializeEx returns when COM is already initialised
    // on the thread.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override {
        // The manager has to be released while COM is still running.
        StopManager();
        CoUninitialize();
    }

    // A manager on C:\conf\zimtvgesrv.conf with "HOST-local" (alias "local") binding
    // every given section persistently.
    struct Def {
        // Not owned; the text must outlive the list, as a string literal does.
        const char16_t* name;
        GUID subset;
        CLSID clsid;
    };
    void StartManager(const std::vector<Def>& defs) {
        ASSERT_EQ(CoCreateInstance(CLSID_CfgMgr2, nullptr, CLSCTX_INPROC_SERVER, IID_ICfgMgr,
                                   mgr.put_void()),
                  S_OK);
        ComPtr<ICfgMgrControl> control;
        ASSERT_EQ(mgr.As(&control), S_OK);
        Bstr path(u"C:\\conf\\zimtvgesrv.conf");
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        // The variant borrows the string. path frees it, so the variant must not be cleared as
        // well.
        v.bstrVal = path.get();
        ASSERT_EQ(control->Initialize(&v), S_OK);
        ComPtr<ICfgNamespaces> spaces;
        ASSERT_EQ(mgr.As(&spaces), S_OK);
        ComPtr<ICfgNamespace> local;
        // Taken when the file does not hold the namespace yet. Once opening works, the alias is
        // not created a second time.
        if (FAILED(spaces->OpenNamespace(Bstr(u"HOST-local").get(), local.put()))) {
            ASSERT_EQ(
                spaces->CreateNamespace(Bstr(u"HOST-local").get(), Bstr(u"").get(), local.put()),
                S_OK);
            ASSERT_EQ(spaces->CreateAlias(Bstr(u"HOST-local").get(), Bstr(u"local").get(), 0),
                      S_OK);
        }
        ComPtr<ICfgSubsetDefs> subsets;
        ASSERT_EQ(mgr.As(&subsets), S_OK);
        for (const auto& d : defs) {
            Bstr name(d.name);
            SubsetDefT def{name.get(), d.subset, d.clsid};
            // The definition is set before the bind that refers to it by subset id.
            ASSERT_EQ(subsets->SetSubsetDef(&def), S_OK);
            ASSERT_EQ(local->BindSubset(&d.subset, 1), S_OK);
        }
    }
    // Shuts the manager down, writing everything to the file.
    void StopManager() {
        // Lets TearDown follow a test that never started a manager or has already stopped it.
        if (!mgr) return;
        ComPtr<ICfgMgrControl> control;
        if (SUCCEEDED(mgr.As(&control))) {
            BOOL flushed = FALSE;
            EXPECT_TRUE(SUCCEEDED(control->Shutdown(TRUE, &flushed)));
        }
        mgr.reset();
    }

    template <class I>
    ComPtr<I> Request(const GUID& subset, bool forWrite) {
        ComPtr<IUnknown> obj;
        EXPECT_EQ(mgr->RequestObject(Bstr(u"local").get(), subset, forWrite ? TRUE : FALSE,
                                     obj.put(), nullptr),
                  S_OK);
        ComPtr<I> typed;
        // After a failed request the result stays empty, which the callers catch with ASSERT_TRUE.
        if (obj) {
            EXPECT_EQ(obj.As(&typed), S_OK);
        }
        return typed;
    }
    template <class I>
    HRESULT Commit(const ComPtr<I>& section) {
        ComPtr<IUnknown> unk;
        EXPECT_EQ(section.As(&unk), S_OK);
        return mgr->CommitObject(Bstr(u"local").get(), unk.get(), nullptr);
    }

    ComPtr<ICfgMgr> mgr;
};

}  // namespace sectiontest
