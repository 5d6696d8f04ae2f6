// A small in-process server for the runtime's tests: a dual-interface class, a
// singleton class, the four library exports and an embedded registration script.
#include <span>
#include <string>

#include "platform/comobj.h"
#include "platform/dispatch.h"
#include "platform/oleauto.h"
#include "testiface.h"

namespace {

// Keeps one string of its own per object. Its four methods can be called directly through
// ITestObject, and DispatchMembers lists the same four by name for DispatchImpl.
class TestObject
    : public platform::ComObject<TestObject, platform::DispatchImpl<TestObject, ITestObject>> {
public:
    ~TestObject() override { SysFreeString(name_); }
    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        if (!sum) return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
    HRESULT SetName(BSTR name) override {
        // SysFreeString ignores null, so the first call needs no check.
        SysFreeString(name_);
        // Stores a private copy, so the caller keeps ownership of its argument. A null name is
        // stored as an empty string.
        name_ = SysAllocString(name ? name : u"");
        return S_OK;
    }
    // The caller receives a fresh copy and must release it with SysFreeString. Before any SetName
    // the result is an empty string, not null.
    HRESULT GetName(BSTR* name) override {
        if (!name) return E_POINTER;
        *name = SysAllocString(name_ ? name_ : u"");
        return S_OK;
    }
    // Hands the code back unchanged, so the caller picks the HRESULT: negative values count as
    // failure, 0 is S_OK.
    HRESULT Fail(LONG code) override { return code; }

    static std::span<const platform::DispMember<TestObject>> DispatchMembers() {
        // Static because the returned span only points at the array, which must outlive the call.
        static const platform::DispMember<TestObject> kMembers[] = {
            TVG_DISP_MEMBER(TestObject, u"Add", 1, Add),
            TVG_DISP_MEMBER(TestObject, u"SetName", 2, SetName),
            TVG_DISP_MEMBER(TestObject, u"GetName", 3, GetName),
            TVG_DISP_MEMBER(TestObject, u"Fail", 4, Fail),
        };
        return kMembers;
    }

private:
    BSTR name_ = nullptr;
};

// Served as a singleton; held by its factory, so it does not pin the library.
class TestSingleton
    : public platform::ComObject<TestSingleton,
                                 platform::DispatchImpl<TestSingleton, ITestObject>> {
public:
    static constexpr bool kCountsInModule = false;
    // Multiplies where TestObject adds, so the result shows which class answered: 3 and 4 give 12
    // here, 7 there.
    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        if (!sum) return E_POINTER;
        *sum = a * b;
        return S_OK;
    }
    HRESULT SetName(BSTR) override { return E_NOTIMPL; }
    HRESULT GetName(BSTR*) override { return E_NOTIMPL; }
    HRESULT Fail(LONG code) override { return code; }
    static std::span<const platform::DispMember<TestSingleton>> DispatchMembers() { return {}; }
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_TestObject, &platform::NewFactory<TestObject>},
    {&CLSID_TestSingleton, &platform::SingletonFactory<TestSingleton>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)
