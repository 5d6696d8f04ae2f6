// The runtime end to end: a library registers itself from its script, is created by
// CLSID and by ProgID from inside another library, serves IDispatch from its table,
// and is unloaded once its last object is gone.
#include "platform/com.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/comobj.h"
#include "platform/dispatch.h"
#include "platform/guid.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "testiface.h"
#include "testing/temp_root.h"

namespace {

// Drives the COM runtime with real library loading, registry writes and child processes. The
// ComTest fixture enters the multithreaded apartment, has the server library register itself and
// then lets go of it, so that the tests can watch the runtime load and unload it; a client library
// stays loaded to create objects from inside another module. The remaining tests use no fixture
// and set up their own apartment and classes. Registry changes outlast a single test, and fixture
// tests count on SetUp writing the server's keys again.
std::u16string LibPath(const char* file) {
    return platform::ToUtf16(platform::testing::BinDir() + "/" + file);
}

class ComTest : public ::testing::Test {
protected:
    // The order matters: the registry keys must exist before a test creates anything, and the
    // server must be released before a test checks whether it is loaded.
    void SetUp() override {
        // Expects S_OK, not S_FALSE, so an earlier test that left this thread initialized shows up
        // here.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        server_ = LoadLibraryW(LibPath("libComTestServer.so").c_str());
        ASSERT_NE(server_, nullptr) << GetLastError();
        auto reg =
            reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(server_, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        // The runtime loads the library again by its registered path; drop ours so
        // that its unloading can be observed.
        ASSERT_TRUE(FreeLibrary(server_));
        client_ = LoadLibraryW(LibPath("libComTestClient.so").c_str());
        ASSERT_NE(client_, nullptr);
        create_ = reinterpret_cast<PFN_ClientCreate>(GetProcAddress(client_, "ClientCreate"));
        ASSERT_NE(create_, nullptr);
    }
    void TearDown() override {
        // SetUp may have stopped at an assertion before the client was loaded. The server is not
        // freed here, as SetUp already gave up its reference.
        if (client_) FreeLibrary(client_);
        CoUninitialize();
    }
    // GetModuleHandleW adds no reference, so asking does not itself keep the library loaded.
    bool ServerLoaded() { return GetModuleHandleW(u"ComTestServer") != nullptr; }

    // Holds a reference only inside SetUp; afterwards it is just an old value, and tests that need
    // the library load it again.
    HMODULE server_ = nullptr;
    HMODULE client_ = nullptr;
    PFN_ClientCreate create_ = nullptr;
};

TEST_F(ComTest, RegistrationWritesTheScriptsKeys) {
    const std::u16string clsid = u"CLSID\\{5A1B7C3E-0D2F-4A6B-9C8D-1E2F3A4B5C6D}";
    // The empty value name reads the key's default value.
    EXPECT_EQ(platform::reg::GetString(HKEY_CLASSES_ROOT, clsid, u""), u"TestObject Class");
    EXPECT_EQ(
        platform::reg::GetString(HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32", u"ThreadingModel"),
        u"Free");
    auto path = platform::reg::GetString(HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32", u"");
    ASSERT_TRUE(path);
    WCHAR expect[1024];
    // Loaded again just to ask for its path, because SetUp released it. The registered path has to
    // be exactly what GetModuleFileNameW reports.
    HMODULE m = LoadLibraryW(LibPath("libComTestServer.so").c_str());
    ASSERT_GT(GetModuleFileNameW(m, expect, 1024), 0u);
    FreeLibrary(m);
    EXPECT_EQ(*path, std::u16string(expect));
    EXPECT_EQ(platform::reg::GetString(HKEY_CLASSES_ROOT, u"ComTest.TestObject\\CurVer", u""),
              u"ComTest.TestObject.1");
}

TEST_F(ComTest, CreatedByProgIdThroughCurVerAndUnloadedAfterLastRelease) {
    // The version-independent ProgID's own CLSID names the singleton class on
    // purpose: only following CurVer reaches the test object.
    ITestObject* obj = nullptr;
    ASSERT_EQ(create_(u"ComTest.TestObject", IID_ITestObject, reinterpret_cast<void**>(&obj)),
              S_OK);
    LONG sum = 0;
    // Add also tells the two classes apart: 2 and 3 give 5 here but 6 from the singleton.
    EXPECT_EQ(obj->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);  // the singleton would multiply
    EXPECT_TRUE(ServerLoaded());
    // Counts the server libraries the runtime itself holds; the client, loaded directly by the
    // fixture, is not among them.
    EXPECT_EQ(platform::LoadedServerLibraryCount(), 1u);

    CoFreeUnusedLibraries();  // an object is alive: the library stays
    EXPECT_TRUE(ServerLoaded());
    // Release comes first: with the last object gone, the next CoFreeUnusedLibraries is expected
    // to drop the library.
    obj->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(platform::LoadedServerLibraryCount(), 0u);
    EXPECT_FALSE(ServerLoaded());

    // And it comes back on the next creation, by CLSID text this time.
    ASSERT_EQ(create_(u"{5A1B7C3E-0D2F-4A6B-9C8D-1E2F3A4B5C6D}", IID_ITestObject,
                      reinterpret_cast<void**>(&obj)),
              S_OK);
    EXPECT_TRUE(ServerLoaded());
    obj->Release();
}

// Shows that a server lock alone keeps the library loaded, with no object and no factory pointer
// left.
TEST_F(ComTest, ClassFactoryHeldOrLockedKeepsLibrary) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ServerLoaded());
    // The first factory pointer is gone, so another is fetched to undo the lock. The lock
    // therefore has to count for the library and not for one factory pointer.
    ASSERT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    factory->LockServer(FALSE);
    factory->Release();
    // With the lock undone and the factory released, nothing holds the library any more.
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ServerLoaded());
}

TEST_F(ComTest, AggregationIsRefused) {
    // A real object serves as the outer unknown, so the refusal cannot come from a bad pointer.
    ITestObject* outer = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_ITestObject,
                               reinterpret_cast<void**>(&outer)),
              S_OK);
    // A value that is neither null nor usable: only a runtime that clears the out pointer on
    // failure passes the check below. It is never dereferenced.
    IUnknown* inner = reinterpret_cast<IUnknown*>(0x1);
    // Asks for IID_IUnknown, the one interface COM allows together with an outer object, so that
    // the refusal is about aggregation itself.
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&inner)),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(inner, nullptr);
    // The singleton class has its own kind of factory, which must refuse as well.
    EXPECT_EQ(CoCreateInstance(CLSID_TestSingleton, outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&inner)),
              CLASS_E_NOAGGREGATION);
    outer->Release();
}

TEST_F(ComTest, SingletonFactoryHandsOutOneObject) {
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestSingleton, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&a)),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_TestSingleton, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&b)),
              S_OK);
    // Comparing IUnknown pointers is the COM test for identity. Each creation still hands out a
    // reference of its own, so both are released.
    EXPECT_EQ(a, b);
    a->Release();
    b->Release();
}

TEST_F(ComTest, QueryInterfaceAndMultiQi) {
    // An interface the object does not implement, to make the request succeed only in part.
    IID unknownIid = platform::MakeGuid("11111111-2222-3333-4444-555555555555");
    MULTI_QI qi[3] = {
        {&IID_ITestObject, nullptr, 0}, {&IID_IDispatch, nullptr, 0}, {&unknownIid, nullptr, 0}};
    // Two of three interfaces are found, which is a success code of its own; the caller must look
    // at each hr.
    EXPECT_EQ(CoCreateInstanceEx(CLSID_TestObject, nullptr, CLSCTX_ALL, nullptr, 3, qi),
              CO_S_NOTALLINTERFACES);
    EXPECT_EQ(qi[0].hr, S_OK);
    EXPECT_EQ(qi[1].hr, S_OK);
    EXPECT_EQ(qi[2].hr, E_NOINTERFACE);
    EXPECT_EQ(qi[2].pItf, nullptr);
    // IDispatch is the dual interface itself; IUnknown is one identity.
    EXPECT_EQ(static_cast<void*>(qi[0].pItf), static_cast<void*>(qi[1].pItf));
    IUnknown* u1 = nullptr;
    IUnknown* u2 = nullptr;
    // Asking for IUnknown through either interface must lead to the same pointer.
    qi[0].pItf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1));
    qi[1].pItf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2));
    EXPECT_EQ(u1, u2);
    u1->Release();
    u2->Release();
    // Only the two entries that succeeded carry a reference.
    qi[0].pItf->Release();
    qi[1].pItf->Release();
}

TEST_F(ComTest, DispatchTableInvoke) {
    IDispatch* disp = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_IDispatch,
                               reinterpret_cast<void**>(&disp)),
              S_OK);
    // A writable array, because LPOLESTR is not const. The lower-case spelling finds Add, so names
    // are compared without regard to case.
    OLECHAR name[] = u"add";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 1);
    OLECHAR bogus[] = u"Nope";
    names[0] = bogus;
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
    // A name that is not found still gets a defined id, overwriting the 1 from the call before.
    EXPECT_EQ(id, DISPID_UNKNOWN);

    // Add("40", 2): arguments arrive last first and are converted to LONG.
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    // args[0] is the last parameter, the 2, and args[1] the first, the text "40"; both become LONG
    // and 40 + 2 gives 42.
    args[0].vt = VT_I2;
    args[0].iVal = 2;
    args[1].vt = VT_BSTR;
    args[1].bstrVal = SysAllocString(u"40");
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 42);

    // Bad argument: its position is reported.
    SysReAllocString(&args[1].bstrVal, u"forty");
    // 99 is no possible index here, so the 1 below must have been written by Invoke. It is the
    // index into rgvarg, where the first parameter stands last.
    UINT argErr = 99;
    EXPECT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, &argErr),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 1u);
    // One argument for a method of two; the remaining one is valid, so only the count can be at
    // fault.
    params.cArgs = 1;
    params.rgvarg = &args[0];
    EXPECT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    // No member has the id 77.
    EXPECT_EQ(disp->Invoke(77, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);

    // A BSTR in, a BSTR retval out.
    VARIANT nameArg;
    VariantInit(&nameArg);
    nameArg.vt = VT_BSTR;
    nameArg.bstrVal = SysAllocString(u"Имя");
    DISPPARAMS one{&nameArg, nullptr, 1, 0};
    // Member 2 stores the name that member 3 returns; passing no result pointer is allowed.
    ASSERT_EQ(disp->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr), S_OK);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    ASSERT_EQ(disp->Invoke(3, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
              S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(result.bstrVal), u"Имя");
    // The returned BSTR belongs to the caller, and clearing the variant frees it.
    VariantClear(&result);

    // A failing member: DISP_E_EXCEPTION with the code in EXCEPINFO.
    VARIANT code;
    VariantInit(&code);
    code.vt = VT_I4;
    code.lVal = E_ACCESSDENIED;
    DISPPARAMS failArgs{&code, nullptr, 1, 0};
    EXCEPINFO ex{};
    // The same failing call is made twice: with an EXCEPINFO the member's code moves into scode,
    // without one Invoke returns it directly.
    EXPECT_EQ(disp->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &failArgs, nullptr, &ex, nullptr),
              DISP_E_EXCEPTION);
    EXPECT_EQ(ex.scode, E_ACCESSDENIED);
    EXPECT_EQ(disp->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &failArgs, nullptr, nullptr, nullptr),
              E_ACCESSDENIED);

    // Invoke leaves the arguments to the caller, so the strings in args[1] and nameArg are freed
    // here.
    VariantClear(&args[0]);
    VariantClear(&args[1]);
    VariantClear(&nameArg);
    disp->Release();
}

TEST_F(ComTest, UnregistrationRemovesClassButKeepsSharedKeys) {
    // SetUp released the server, so it is loaded again to reach its entry point.
    HMODULE m = LoadLibraryW(LibPath("libComTestServer.so").c_str());
    // Both entry points have the same signature, so the register type serves here too.
    auto unreg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(m, "DllUnregisterServer"));
    ASSERT_NE(unreg, nullptr);
    ASSERT_EQ(unreg(), S_OK);
    FreeLibrary(m);
    // A missing value reads as false, unlike one that is present but empty.
    EXPECT_FALSE(platform::reg::GetString(HKEY_CLASSES_ROOT,
                                          u"CLSID\\{5A1B7C3E-0D2F-4A6B-9C8D-1E2F3A4B5C6D}", u""));
    EXPECT_EQ(platform::reg::SubKeys(HKEY_CLASSES_ROOT, u"ComTest.TestObject").size(), 0u);
    HKEY key = nullptr;
    // The CLSID key is the parent of all classes, so unregistering one of them must leave it in
    // place.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    IUnknown* obj = nullptr;
    // Both ways to the class have to fail: by CLSID here, by ProgID below.
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&obj)),
              REGDB_E_CLASSNOTREG);
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(u"ComTest.TestObject", &clsid), CO_E_CLASSSTRING);
}

// The runtime keeps the library a class was found in; a registration changed since,
// by another process or by this one, is what the next creation follows.
TEST_F(ComTest, ClassLookupFollowsRegistrationChanges) {
    // Releases the object at once, so only the result code counts and no object from an earlier
    // call is alive when the registration changes.
    auto create = [] {
        IUnknown* obj = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                      reinterpret_cast<void**>(&obj));
        if (obj) obj->Release();
        return hr;
    };
    // Created twice, so that the second call can use what the runtime kept from the first.
    ASSERT_EQ(create(), S_OK);
    ASSERT_EQ(create(), S_OK);
    const std::u16string key = u"CLSID\\{5A1B7C3E-0D2F-4A6B-9C8D-1E2F3A4B5C6D}\\InprocServer32";
    // The deletion happens in a child process, so the runtime in this one gets no call that could
    // tell it about the change.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        std::_Exit(RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str()) == ERROR_SUCCESS ? 0 : 1);
    int status = 0;
    // Waiting makes sure the key is gone before the next creation; the status checks tell a failed
    // deletion from a runtime that did not notice it.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(create(), REGDB_E_CLASSNOTREG);

    // Registered again here, under a path that names no library.
    ASSERT_EQ(platform::reg::SetString(HKEY_CLASSES_ROOT, key, u"", u"C:\\nowhere\\none.dll"),
              ERROR_SUCCESS);
    // Only failure is required, because the code depends on how loading fails.
    EXPECT_TRUE(FAILED(create()));
    // Registering again writes the real path over the false one, and the next creation must follow
    // that change as well.
    HMODULE m = LoadLibraryW(LibPath("libComTestServer.so").c_str());
    auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(m, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    FreeLibrary(m);
    EXPECT_EQ(create(), S_OK);
}

TEST_F(ComTest, ProgIdLookups) {
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_TestObject, &progId), S_OK);
    EXPECT_EQ(std::u16string(progId), u"ComTest.TestObject.1");
    // The string was allocated for the caller.
    CoTaskMemFree(progId);
    // The singleton's registration gives no ProgID for its CLSID, and the lookup reports that as
    // not registered.
    EXPECT_EQ(ProgIDFromCLSID(CLSID_TestSingleton, &progId), REGDB_E_CLASSNOTREG);
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(u"ComTest.TestObject.1", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestObject);
    // Names that would walk the registry are no ProgIDs.
    EXPECT_EQ(CLSIDFromProgID(u"CLSID\\{5A1B7C3E-0D2F-4A6B-9C8D-1E2F3A4B5C6D}", &clsid),
              CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromProgID(u"No.Such.Class", &clsid), CO_E_CLASSSTRING);
}

// ---- Runtime without the test libraries ----

class LocalThing : public platform::ComObject<LocalThing, ISupportErrorInfo> {
public:
    // Gives the tests a call whose answer shows that the created object really is a LocalThing.
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return riid == IID_ISupportErrorInfo ? S_OK : S_FALSE;
    }
};

// No library registers this class; the tests offer it through a class object or a registry key of
// their own.
const CLSID kLocalClsid = platform::MakeGuid("0f0e0d0c-0b0a-0908-0706-050403020100");

TEST(ComRuntime, InitializeResults) {
    // Apartment state belongs to a thread, so a new one starts clean and leaves the test's own
    // thread alone.
    std::jthread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        // Two calls for the two successes; S_FALSE counts as one, while the refused mode change
        // does not.
        CoUninitialize();
        CoUninitialize();
        // CoInitialize enters a single-threaded apartment, which is possible only because the
        // thread has left the first one completely. The mode conflict is then tested in the other
        // direction.
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
    }).join();
}

TEST(ComRuntime, ActivationNeedsAnApartment) {
    IUnknown* obj = nullptr;
    // The class is not registered either, so this code shows that the apartment is checked before
    // the lookup.
    EXPECT_EQ(CoCreateInstance(kLocalClsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&obj)),
              CO_E_NOTINITIALIZED);
    // Once some thread holds the multithreaded apartment, other threads may activate.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    std::jthread([&] {
        // The new thread never initializes; being told that the class is unknown proves it got
        // past the apartment check.
        EXPECT_EQ(CoCreateInstance(kLocalClsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                                   reinterpret_cast<void**>(&obj)),
                  REGDB_E_CLASSNOTREG);
    }).join();
    CoUninitialize();
}

TEST(ComRuntime, RegisteredClassObjectsComeFirstAndMatchContext) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    platform::ClassFactory<LocalThing>* factory = nullptr;
    ASSERT_EQ(platform::ClassFactory<LocalThing>::CreateObject(&factory), S_OK);
    DWORD cookie = 0;
    // Offered for local server use only, which the next two creations tell apart.
    ASSERT_EQ(CoRegisterClassObject(kLocalClsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              S_OK);
    ISupportErrorInfo* obj = nullptr;
    // An in-process request does not match that context, so the class counts as unregistered.
    EXPECT_EQ(CoCreateInstance(kLocalClsid, nullptr, CLSCTX_INPROC_SERVER, IID_ISupportErrorInfo,
                               reinterpret_cast<void**>(&obj)),
              REGDB_E_CLASSNOTREG);
    // CLSCTX_ALL includes the local server context, so the same class object now answers.
    ASSERT_EQ(CoCreateInstance(kLocalClsid, nullptr, CLSCTX_ALL, IID_ISupportErrorInfo,
                               reinterpret_cast<void**>(&obj)),
              S_OK);
    EXPECT_EQ(obj->InterfaceSupportsErrorInfo(IID_ISupportErrorInfo), S_OK);
    obj->Release();
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // A cookie works once; the second use must be reported, not ignored.
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(CoCreateInstance(kLocalClsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&obj)),
              REGDB_E_CLASSNOTREG);
    // Drops the test's own reference, which is separate from what the registration held.
    factory->Release();
    CoUninitialize();
}

// The fake activator's last result; the tests check the code that comes back through the runtime
// instead.
HRESULT g_lastActivation = E_FAIL;
platform::ActivationRequest g_request;
// Copies the request so that the test can examine it after the call, and fails with a code no
// other test here expects. Seeing that code come back proves the activator was asked.
HRESULT FakeActivator(const platform::ActivationRequest& req, REFIID, void** ppv) {
    g_request = req;
    *ppv = nullptr;
    return g_lastActivation = RPC_E_DISCONNECTED;
}

TEST(ComRuntime, LocalAndRemoteServersGoThroughTheActivator) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    const std::u16string key =
        u"CLSID\\" + platform::GuidToBracedUpper(kLocalClsid) + u"\\LocalServer32";
    // Only the registry entry is needed; the program it names is never expected to start.
    ASSERT_EQ(platform::reg::SetString(HKEY_CLASSES_ROOT, key, u"", u"C:\\svc\\server.exe"),
              ERROR_SUCCESS);
    IUnknown* obj = nullptr;
    // A LocalServer32 key alone does not make the class available in-process.
    EXPECT_EQ(CoCreateInstance(kLocalClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&obj)),
              REGDB_E_CLASSNOTREG);
    // With the wider context the class is found, and the error changes to a server that could not
    // be started.
    EXPECT_EQ(CoCreateInstance(kLocalClsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&obj)),
              CO_E_SERVER_EXEC_FAILURE);

    // The cross-process layer may have installed its own activator: put it back after.
    platform::ServerActivator previous = platform::SetServerActivator(&FakeActivator);
    EXPECT_EQ(CoCreateInstance(kLocalClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&obj)),
              RPC_E_DISCONNECTED);
    EXPECT_EQ(g_request.localServer, u"C:\\svc\\server.exe");
    EXPECT_EQ(g_request.kind, platform::ActivationKind::Instance);
    // An empty server name stands for this machine, in contrast to the remote request below.
    EXPECT_TRUE(g_request.server.empty());

    WCHAR host[] = u"mailhost";
    COSERVERINFO info{0, host, nullptr, 0};
    MULTI_QI qi{&IID_IUnknown, nullptr, 0};
    // The host from COSERVERINFO has to reach the activator, and its failure has to appear both as
    // the result and in the entry's hr.
    EXPECT_EQ(CoCreateInstanceEx(kLocalClsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi),
              RPC_E_DISCONNECTED);
    EXPECT_EQ(qi.hr, RPC_E_DISCONNECTED);
    EXPECT_EQ(g_request.server, u"mailhost");
    platform::SetServerActivator(previous);
    CoUninitialize();
}

TEST(ComRuntime, ErrorInfoIsPerThreadAndHandedOverOnce) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(u"Ошибка"));
    IErrorInfo* info = nullptr;
    // The object is filled through one interface and read through another; this reference keeps it
    // alive when create is released.
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    create->Release();
    ASSERT_EQ(SetErrorInfo(0, info), S_OK);
    // SetErrorInfo holds a reference of its own, so the object survives this release.
    info->Release();
    std::jthread([] {
        IErrorInfo* other = nullptr;
        // Another thread sees no error object, and its out pointer is set to null.
        EXPECT_EQ(GetErrorInfo(0, &other), S_FALSE);
        EXPECT_EQ(other, nullptr);
    }).join();
    IErrorInfo* got = nullptr;
    // Fetching empties the thread's slot and passes the reference on, so the second call below
    // finds nothing.
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    BSTR text = nullptr;
    got->GetDescription(&text);
    EXPECT_EQ(std::u16string(text), u"Ошибка");
    SysFreeString(text);
    got->Release();
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
}

TEST(ComRuntime, ModuleLockCountsObjects) {
    // Compared with the count before, since other objects in the process may be counted already.
    long before = platform::ModuleLockCount();
    LocalThing* t = nullptr;
    ASSERT_EQ(LocalThing::CreateObject(&t), S_OK);
    EXPECT_EQ(platform::ModuleLockCount(), before + 1);
    t->Release();
    EXPECT_EQ(platform::ModuleLockCount(), before);
}

TEST(Regsvr, RegistersAndUnregistersALibrary) {
    const std::string bin = platform::testing::BinDir();
    // Single quotes keep the shell from splitting a path that contains spaces.
    const std::string tool = "'" + bin + "/tvgregsvr' -s ";
    const std::u16string key = u"CLSID\\{5A1B7C3E-0D2F-4A6B-9C8D-1E2F3A4B5C6D}";
    // The tool runs as a separate process, so the check that follows also shows that its registry
    // changes are visible here.
    ASSERT_EQ(std::system((tool + "'" + bin + "/libComTestServer.so'").c_str()), 0);
    EXPECT_EQ(platform::reg::GetString(HKEY_CLASSES_ROOT, key, u""), u"TestObject Class");
    ASSERT_EQ(std::system((tool + "-u '" + bin + "/libComTestServer.so'").c_str()), 0);
    EXPECT_FALSE(platform::reg::GetString(HKEY_CLASSES_ROOT, key, u""));
    // A library without the entry point, and one that does not exist.
    EXPECT_NE(std::system((tool + "'" + bin + "/libComTestClient.so' 2>/dev/null").c_str()), 0);
    EXPECT_NE(std::system((tool + "'" + bin + "/libNothing.so' 2>/dev/null").c_str()), 0);
}

TEST(Modules, HandlesNamesAndExports) {
    // A null name means the program itself, which is also the module this test is linked into.
    HMODULE self = GetModuleHandleW(nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(platform::ThisModule(), self);
    HMODULE lib = LoadLibraryW(u"ComTestClient.dll");  // found beside the program
    ASSERT_NE(lib, nullptr);
    // Case and extension do not matter: this name finds the module loaded from
    // libComTestClient.so.
    EXPECT_EQ(GetModuleHandleW(u"COMTESTCLIENT.DLL"), lib);
    // Loading again returns the same handle but adds a reference, so two FreeLibrary calls are
    // needed below.
    EXPECT_EQ(LoadLibraryW(u"ComTestClient"), lib);
    EXPECT_NE(GetProcAddress(lib, "ClientCreate"), nullptr);
    // Exports of a library the module depends on are not the module's own.
    EXPECT_EQ(GetProcAddress(lib, "CoCreateInstance"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    WCHAR path[1024];
    // The returned length leaves out the terminator, so path and n together give the exact name.
    DWORD n = GetModuleFileNameW(lib, path, 1024);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(platform::ToHostPath(std::u16string_view(path, n)),
              platform::testing::BinDir() + "/libComTestClient.so");
    WCHAR small[5];
    // A buffer that is too small gives its own size as the result, not the needed one: 4
    // characters and a terminator fill the 5 units.
    EXPECT_EQ(GetModuleFileNameW(lib, small, 5), 5u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small[4], 0);
    EXPECT_TRUE(FreeLibrary(lib));
    EXPECT_TRUE(FreeLibrary(lib));
    // The two releases match the two loads. Had GetModuleHandleW added a reference, the module
    // would still be found.
    EXPECT_EQ(GetModuleHandleW(u"ComTestClient"), nullptr);
    // The handle no longer names a loaded module, so a further release is refused.
    EXPECT_FALSE(FreeLibrary(lib));
    EXPECT_EQ(LoadLibraryW(u"NoSuchLibrary"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace
