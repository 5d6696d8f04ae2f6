// Helper program of the crash test: runs a manager on a manual clock and commits a
// counter into three sections as fast as it can, moving the clock so that every
// commit is written behind at once. Prints each finished round on stdout. It is
// killed from outside in the middle of this.
//
// Usage: config2_commitburst <platform path of the configuration file>
#include <cstdio>

#include "configuration/config2/tests/testsection.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    using namespace cfgtest;
    SectionClassRegistration registration;
    auto clock = std::make_shared<Config::ManualCfgClock>(kStart);
    Config::CfgMgr2* raw = nullptr;
    if (FAILED(Config::CfgMgr2::CreateObject(&raw, clock))) return 3;
    auto mgr = Config::ComPtr<Config::CfgMgr2>::Attach(raw);
    Config::Bstr path(platform::ToUtf16(argv[1]));
    VARIANT v = PathVariant(path);
    if (mgr->Initialize(&v) != S_OK) return 4;
    const char16_t* names[] = {u"one", u"two", u"three"};
    for (auto* n : names) {
        Config::ComPtr<ICfgNamespace> ns;
        if (FAILED(mgr->CreateNamespace(B(n).get(), B(u"").get(), ns.put()))) return 5;
        ns->BindSubset(&IID_ITestSection, 1);
    }
    Config::Bstr name(u"TestSection");
    SubsetDefT def{name.get(), IID_ITestSection, CLSID_TestSection};
    if (mgr->SetSubsetDef(&def) != S_OK) return 6;
    for (unsigned round = 0;; ++round) {
        for (auto* n : names) {
            Config::ComPtr<IUnknown> obj;
            if (FAILED(mgr->RequestObject(B(n).get(), IID_ITestSection, TRUE, obj.put(), nullptr))) return 7;
            Config::ComPtr<ITestSection> s;
            obj.As(s);
            s->SetValue(u"v" + platform::ToUtf16(std::to_string(round)));
            if (FAILED(mgr->CommitObject(B(n).get(), obj.get(), nullptr))) return 8;
        }
        clock->Advance(Config::kFlushDelay);
        std::printf("%u\n", round);
        std::fflush(stdout);
    }
}
