// Helper program of the crash test: runs a manager on a manual clock and commits a
// counter into three sections as fast as it can, moving the clock so that every
// commit is written behind at once. Prints each round on stdout once it is in the
// file. It is killed from outside in the middle of this.
//
// Usage: config2_commitburst <platform path of the configuration file>
#include <cstdio>

#include "configuration/config2/cfgfileio.h"
#include "configuration/config2/tests/testsection.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    using namespace cfgtest;
    SectionClassRegistration registration;
    auto clock = std::make_shared<Config::ManualCfgClock>(kStart);
    Config::CfgMgr2* raw = nullptr;
    if (FAILED(Config::CfgMgr2::CreateObject(&raw, clock))) return 3;
    auto mgr = platform::ComPtr<Config::CfgMgr2>::Attach(raw);
    platform::Bstr path(platform::ToUtf16(argv[1]));
    VARIANT v = PathVariant(path);
    if (mgr->Initialize(&v) != S_OK) return 4;
    const char16_t* names[] = {u"one", u"two", u"three"};
    for (auto* n : names) {
        platform::ComPtr<ICfgNamespace> ns;
        if (FAILED(mgr->CreateNamespace(B(n).get(), B(u"").get(), ns.put()))) return 5;
        ns->BindSubset(&IID_ITestSection, 1);
    }
    platform::Bstr name(u"TestSection");
    SubsetDefT def{name.get(), IID_ITestSection, CLSID_TestSection};
    if (mgr->SetSubsetDef(&def) != S_OK) return 6;
    for (unsigned round = 0;; ++round) {
        for (auto* n : names) {
            platform::ComPtr<IUnknown> obj;
            if (FAILED(mgr->RequestObject(B(n).get(), IID_ITestSection, TRUE, obj.put(), nullptr)))
                return 7;
            platform::ComPtr<ITestSection> s;
            obj.As(&s);
            s->SetValue(u"v" + platform::ToUtf16(std::to_string(round)));
            if (FAILED(mgr->CommitObject(B(n).get(), obj.get(), nullptr))) return 8;
        }
        clock->Advance(Config::kFlushDelay);
        // A round is finished once all three values reached the file; starting the next
        // one earlier could keep postponing a section's write, since every commit moves
        // its due time. The deadline only guards against a hang.
        const std::string needle = "v=\"v" + std::to_string(round) + "\"";
        bool written = false;
        for (int i = 0; i < 3000 && !written; ++i) {
            std::string text;
            Config::fileio::ReadWholeFile(platform::ToUtf16(argv[1]), text);
            size_t count = 0;
            for (size_t at = text.find(needle); at != std::string::npos;
                 at = text.find(needle, at + 1))
                ++count;
            written = count == 3;
            if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!written) return 9;
        std::printf("%u\n", round);
        std::fflush(stdout);
    }
}
