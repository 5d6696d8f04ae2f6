// Directory name translation through a name-translation object registered in this
// process in place of the directory's.
#include "console/dirname.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/comobj.h"

namespace {

// Checks console::TranslateNameToDN by the calls it makes and the text it returns. The fixture
// registers a factory for FakeTranslate under CLSID_NameTranslate, so the function's ordinary COM
// creation yields the fake. Each fake step appends a line to the shared Calls log, and failSet
// makes the Set step fail on demand. The last test leaves the class unregistered to see the
// creation itself fail.
struct Calls {
    std::vector<std::u16string> log;
    HRESULT failSet = S_OK;
};

class FakeTranslate : public platform::ComObject<FakeTranslate, IADsNameTranslate> {
public:
    // COM creates the object, so a test never holds the instance; this static pointer is the way
    // to its log. It must be set before the first translation, as Init uses it unchecked.
    static inline Calls* calls = nullptr;
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT put_ChaseReferral(long) override { return E_NOTIMPL; }
    HRESULT Init(long type, BSTR path) override {
        // Works for single-digit types only: 3 gives u'0' + 3, so the line reads "Init 3 null"
        // when no path is passed.
        calls->log.push_back(u"Init " + std::u16string(1, char16_t(u'0' + type)) +
                             (path ? u" path" : u" null"));
        return S_OK;
    }
    HRESULT InitEx(long, BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT Set(long type, BSTR name) override {
        // Logged before the failure check, so a failing Set still shows in the log.
        calls->log.push_back(u"Set " + std::u16string(platform::BstrView(name)) + u" " +
                             (type == 12 ? u"12" : u"?"));
        if (FAILED(calls->failSet)) return calls->failSet;
        m_name = platform::BstrView(name);
        return S_OK;
    }
    HRESULT Get(long type, BSTR* out) override {
        // The result is built from the name kept by Set, which ties the two calls together: "X"
        // comes back as "CN=X,DC=example,DC=test". The caller owns the allocated string.
        calls->log.push_back(type == 1 ? u"Get 1" : u"Get ?");
        *out = SysAllocString((u"CN=" + m_name + u",DC=example,DC=test").c_str());
        return S_OK;
    }
    HRESULT SetEx(long, VARIANT) override { return E_NOTIMPL; }
    HRESULT GetEx(long, VARIANT*) override { return E_NOTIMPL; }

private:
    std::u16string m_name;
};

class DirectoryNames : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        FakeTranslate::calls = &calls;
        platform::ComPtr<IClassFactory> factory;
        ASSERT_EQ(platform::NewFactory<FakeTranslate>(IID_IClassFactory, factory.put_void()), S_OK);
        // COM has to be initialised before this call, and the cookie is kept because TearDown
        // needs it to withdraw the class.
        ASSERT_EQ(CoRegisterClassObject(CLSID_NameTranslate, factory.get(), CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
    }
    void TearDown() override {
        // Revoked while COM is still up, so the fake does not stay registered for the test that
        // expects no class.
        CoRevokeClassObject(cookie);
        CoUninitialize();
    }
    Calls calls;
    DWORD cookie = 0;
};

TEST_F(DirectoryNames, SidNameBecomesTheDistinguishedNameThroughTheGlobalCatalogue) {
    std::u16string dn;
    ASSERT_EQ(console::TranslateNameToDN(u"S-1-5-21-1-2-3-513", &dn), S_OK);
    EXPECT_EQ(dn, u"CN=S-1-5-21-1-2-3-513,DC=example,DC=test");
    EXPECT_EQ(calls.log, (std::vector<std::u16string>{u"Init 3 null", u"Set S-1-5-21-1-2-3-513 12",
                                                      u"Get 1"}));
}

TEST_F(DirectoryNames, FirstFailingStepIsReturnedAndNothingStored) {
    calls.failSet = HRESULT(0x80072116);
    std::u16string dn = u"unchanged";
    EXPECT_EQ(console::TranslateNameToDN(u"S-1-5-32-544", &dn), HRESULT(0x80072116));
    EXPECT_EQ(dn, u"unchanged");
    // The two entries are Init and Set.
    EXPECT_EQ(calls.log.size(), 2u);  // no Get after the failed Set
    // failSet is still in force here, so E_INVALIDARG shows that the arguments are refused before
    // Set is reached.
    EXPECT_EQ(console::TranslateNameToDN(nullptr, &dn), E_INVALIDARG);
    EXPECT_EQ(console::TranslateNameToDN(u"S-1-5-32-544", nullptr), E_INVALIDARG);
}

TEST(DirectoryNamesWithoutDirectory, UnregisteredClassFailsTheCreation) {
    // COM is initialised even without a fake, or the creation would fail for that reason instead
    // of the missing class.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::u16string dn;
    EXPECT_EQ(console::TranslateNameToDN(u"S-1-5-32-544", &dn), REGDB_E_CLASSNOTREG);
    CoUninitialize();
}

}  // namespace
