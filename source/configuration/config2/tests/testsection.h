// A small section class of the tests, built on the section contract (ICfgSubset) and
// registered in the test process, plus a fixture that runs a manager on a manual clock
// with the namespace tree the installer makes: "local" falls back to "array".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/cfgmgr.h"
#include "configuration/config2/cfgcom.h"
#include "configuration/config2/cfgevents.h"
#include "configuration/config2/cfgmgr2.h"
#include "configuration/config2/cfgxml.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace cfgtest {

// Supplies the pieces for running a manager inside a test: a section class, its COM registration,
// an event recorder and a fixture that joins them. A commit goes from Commit through the manager
// to TestSection::SaveXml, and the text reaches the file later, when the manual clock has moved
// past the delay; Read comes back through RequestObject. The class must be registered before the
// manager creates sections, and the manager must be gone before the registration is.
inline constexpr IID IID_ITestSection = platform::MakeGuid("5a3c1d2e-0b4f-4e6a-9c7d-2f1e0a9b8c71");
inline constexpr CLSID CLSID_TestSection =
    platform::MakeGuid("7b2e4f60-1a3d-4c5e-8f9a-0d1c2b3a4f51");
inline constexpr IID IID_IOtherSection = platform::MakeGuid("6c4d2e1f-2a5b-4d7c-8e9f-1a2b3c4d5e62");

struct ITestSection : IUnknown {
    virtual HRESULT GetValue(std::u16string* value) = 0;
    virtual HRESULT SetValue(const std::u16string& value) = 0;

protected:
    // Protected and not virtual, so nobody can delete a section through the interface. Its life is
    // ended by Release.
    ~ITestSection() = default;
};
}  // namespace cfgtest
TVG_DECLARE_IID(cfgtest::ITestSection, cfgtest::IID_ITestSection);

namespace cfgtest {

// <subset><Value>text</Value></subset>; the subset id is chosen per class object.
class TestSection : public platform::ComObject<TestSection, ITestSection, ICfgSubset> {
public:
    // Copied into each object when it is built, so a test sets it before the object is created.
    // Being static, it keeps a changed value for later tests in the process until it is put back.
    static inline GUID nextSubsetId = IID_ITestSection;
    GUID subsetId = nextSubsetId;
    // Guards value, which the test and the manager's threads may use at the same time. The flags
    // below are not covered by it.
    std::mutex mu;
    std::u16string value = u"default";
    DWORD readOnly = 0, created = 0;

    HRESULT GetValue(std::u16string* v) override {
        std::lock_guard<std::mutex> g(mu);
        *v = value;
        return S_OK;
    }
    HRESULT SetValue(const std::u16string& v) override {
        std::lock_guard<std::mutex> g(mu);
        value = v;
        return S_OK;
    }
    HRESULT SetFlags(DWORD r, DWORD c) override {
        readOnly = r;
        created = c;
        return S_OK;
    }
    HRESULT GetSubsetId(GUID* id) override {
        if (!id) return E_POINTER;
        *id = subsetId;
        return S_OK;
    }
    HRESULT GetReadOnly(DWORD* v) override {
        if (!v) return E_POINTER;
        *v = readOnly;
        return S_OK;
    }
    HRESULT GetCreated(DWORD* v) override {
        if (!v) return E_POINTER;
        *v = created;
        return S_OK;
    }
    HRESULT LoadXml(BSTR xml) override {
        // Parsing comes before the lock and before any change, so a text that does not parse
        // leaves the old value in place.
        auto e = Config::xml::ParseText(platform::BstrView(xml));
        if (!e) return E_FAIL;
        std::lock_guard<std::mutex> g(mu);
        // Loading replaces the state: a text without a Value element gives the default and not
        // what was there before. With several Value elements the last one that has the attribute v
        // wins.
        value = u"default";
        for (auto& c : e->children)
            if (c.name == u"Value")
                if (auto* a = c.Attribute(u"v")) value = *a;
        return S_OK;
    }
    HRESULT SaveXml(BSTR* xml) override {
        if (!xml) return E_POINTER;
        std::lock_guard<std::mutex> g(mu);
        // The value is stored in the attribute v, so v7 becomes <subset><Value v="v7"/></subset>.
        // Escaping keeps quotes and angle brackets in a value from breaking the element. The
        // caller owns the returned string.
        std::u16string t =
            u"<subset><Value v=\"" + Config::xml::EscapeAttribute(value) + u"\"/></subset>";
        *xml = SysAllocString(t.c_str());
        return *xml ? S_OK : E_OUTOFMEMORY;
    }
};

// Registers TestSection in the process for the fixture's lifetime.
class SectionClassRegistration {
public:
    // Failures are reported with EXPECT because ASSERT returns from the function, which a
    // constructor does not allow.
    SectionClassRegistration() {
        EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        platform::ClassFactory<TestSection>* f = nullptr;
        EXPECT_EQ(platform::ClassFactory<TestSection>::CreateObject(&f), S_OK);
        EXPECT_EQ(CoRegisterClassObject(CLSID_TestSection, static_cast<IClassFactory*>(f),
                                        CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
        // The registration holds its own reference to the factory until it is revoked, so the one
        // from CreateObject is given back here.
        f->Release();
    }
    ~SectionClassRegistration() {
        // Revoking needs COM still initialised, hence this order.
        CoRevokeClassObject(m_cookie);
        CoUninitialize();
    }

private:
    DWORD m_cookie = 0;
};

// Collects the manager's events; waits for one with a generous deadlock guard.
class EventLog {
public:
    // There is one observer for the process and it captures this, so logs must not overlap in
    // time. The lock is needed because events may come from the manager's threads.
    EventLog() {
        Config::SetCfgEventObserverForTesting(
            [this](DWORD id, const std::vector<Config::CfgEventArg>& a) {
                std::lock_guard<std::mutex> g(m_mu);
                m_events.push_back({id, a});
                m_cv.notify_all();
            });
    }
    // Takes the observer away before the members it uses are destroyed.
    ~EventLog() { Config::SetCfgEventObserverForTesting(nullptr); }
    size_t Count(DWORD id) {
        std::lock_guard<std::mutex> g(m_mu);
        size_t n = 0;
        for (auto& e : m_events) n += e.first == id;
        return n;
    }
    // True when at least `n` events `id` were reported before the guard ran out.
    bool WaitFor(DWORD id, size_t n = 1) {
        std::unique_lock<std::mutex> lk(m_mu);
        // The condition is tested before waiting and counts from the log's construction, so an
        // event that came before the call is not missed. To wait for a further one, pass a higher
        // n.
        return m_cv.wait_for(lk, std::chrono::seconds(30), [&] {
            size_t c = 0;
            for (auto& e : m_events) c += e.first == id;
            return c >= n;
        });
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<std::pair<DWORD, std::vector<Config::CfgEventArg>>> m_events;
};

// In a call such as B(ns).get() the temporary lives until the call ends. The pointer must not be
// stored for later.
inline platform::Bstr B(std::u16string_view s) {
    return platform::Bstr(s);
}

// The variant borrows the text: path has to outlive it, and VariantClear must not be called on it.
inline VARIANT PathVariant(const platform::Bstr& path) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = path.get();
    return v;
}

// 2024-01-01 00:00:00 UTC.
inline constexpr ULONGLONG kStart = 133'485'408'000'000'000ULL;

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<Config::ManualCfgClock>(kStart);
        name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        path = platform::testing::TestRoot() + "/c/conf/" + name + ".conf";
        // Comes last because the manager needs the clock, and PlatformPath is built from name.
        StartManager();
    }
    void TearDown() override { mgr.reset(); }

    // A test may call this again after releasing mgr to load the same file anew. A failing ASSERT
    // leaves this helper but not the test that called it.
    void StartManager() {
        Config::CfgMgr2* raw = nullptr;
        ASSERT_EQ(Config::CfgMgr2::CreateObject(&raw, clock), S_OK);
        // CreateObject already handed over a reference. Attach takes it without adding another,
        // which would keep the manager alive after reset.
        mgr = platform::ComPtr<Config::CfgMgr2>::Attach(raw);
        platform::Bstr p(PlatformPath());
        VARIANT v = PathVariant(p);
        ASSERT_EQ(mgr->Initialize(&v), S_OK);
    }

    // array <- local, the subset bound (persistent) in "array" only, "local" a local
    // alias of this system.
    void BuildTree(bool persistent = true) {
        platform::ComPtr<ICfgNamespace> array, local;
        // The order matters: the second namespace names its fallback by the alias "array", so that
        // alias is made first.
        ASSERT_EQ(mgr->CreateNamespace(B(u"array-array").get(), B(u"").get(), array.put()), S_OK);
        ASSERT_EQ(mgr->CreateAlias(B(u"array-array").get(), B(u"array").get(), 0), S_OK);
        ASSERT_EQ(mgr->CreateNamespace(B(u"HOST-local").get(), B(u"array").get(), local.put()),
                  S_OK);
        ASSERT_EQ(mgr->CreateAlias(B(u"HOST-local").get(), B(u"local").get(), 1), S_OK);
        ASSERT_EQ(array->BindSubset(&IID_ITestSection, persistent ? 1 : 0), S_OK);
        platform::Bstr name(u"TestSection");
        SubsetDefT def{name.get(), IID_ITestSection, CLSID_TestSection};
        ASSERT_EQ(mgr->SetSubsetDef(&def), S_OK);
    }

    // Commits `value` through a writable object of `ns`.
    HRESULT Commit(std::u16string_view ns, std::u16string_view value, FILETIME* stamp = nullptr) {
        platform::ComPtr<IUnknown> obj;
        HRESULT hr = mgr->RequestObject(B(ns).get(), IID_ITestSection, TRUE, obj.put(), nullptr);
        if (FAILED(hr)) return hr;
        platform::ComPtr<ITestSection> s;
        obj.As(&s);
        // Changes the object alone. The manager gets the value with CommitObject, and the file
        // later still, so a test that looks at the file moves the clock first.
        s->SetValue(std::u16string(value));
        return mgr->CommitObject(B(ns).get(), obj.get(), stamp);
    }

    std::u16string Read(std::u16string_view ns) {
        platform::ComPtr<IUnknown> obj;
        EXPECT_EQ(mgr->RequestObject(B(ns).get(), IID_ITestSection, FALSE, obj.put(), nullptr),
                  S_OK);
        platform::ComPtr<ITestSection> s;
        // A missing object gives a marker text, so the comparison in the test fails readably
        // instead of following a null pointer.
        if (!obj || FAILED(obj.As(&s))) return u"<none>";
        std::u16string v;
        s->GetValue(&v);
        return v;
    }

    std::u16string PlatformPath() const {
        return u"C:\\conf\\" + platform::ToUtf16(name) + u".conf";
    }
    std::string FileText() { return platform::testing::ReadFile(path); }
    // Waits until the file holds `needle` (the deadline only guards against a hang).
    bool WaitForFileText(const std::string& needle) {
        // 3000 rounds of 10 ms make about 30 seconds of real time. The manual clock does not move
        // here, so the caller has to advance it first.
        for (int i = 0; i < 3000; ++i) {
            if (FileText().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Members are destroyed in reverse order, so the registration, which also holds COM open,
    // stands first and outlives the event log and the manager.
    SectionClassRegistration registration;
    EventLog events;
    std::shared_ptr<Config::ManualCfgClock> clock;
    std::string name;
    std::string path;
    platform::ComPtr<Config::CfgMgr2> mgr;
};

}  // namespace cfgtest
