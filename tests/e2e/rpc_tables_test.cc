// The cross-process tables of the configuration manager and the section interfaces,
// and sections crossing by value, through the full marshalling and transport path
// inside one process (a socket pair): the real configuration manager and the real
// section libraries behind proxies.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "cfgsubset.h"
#include "change_recorder.h"
#include "config/cfgmgr_rpc.h"
#include "marshalbyvalue.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/rpc.h"
#include "platform/text.h"
#include "sections/sections_rpc.h"
#include "testing/temp_root.h"

namespace {

using platform::ComPtr;

using platform::Bstr;

// ---- A section class with the by-value half plugged in as the section base does ----

constexpr IID IID_ITestValueCfg = platform::MakeGuid("c3f1a2b4-5d6e-4f70-8a91-b2c3d4e5f601");
// The class id is separate from the interface id above, which also serves as the subset id. The
// last test registers a factory under this value, so that the class can be created although no
// loaded library provides it.
constexpr CLSID CLSID_TestValueCfg = platform::MakeGuid("c3f1a2b4-5d6e-4f70-8a91-b2c3d4e5f602");

// The interface of the test section: one string with a getter and a setter, enough to tell a local
// copy from a proxy and old data from new.
struct ITestValueCfg : IUnknown {
    virtual HRESULT getName(BSTR* name) = 0;
    virtual HRESULT setName(BSTR name) = 0;

protected:
    // Protected and non-virtual, so deleting through an interface pointer does not compile and an
    // object can go only through its reference count.
    ~ITestValueCfg() = default;
};
}  // namespace
TVG_DECLARE_IID(ITestValueCfg, IID_ITestValueCfg);
namespace {

using TestValueCfgRpc =
    platform::rpc::Interface<ITestValueCfg, platform::rpc::Method<&ITestValueCfg::getName>,
                             platform::rpc::Method<&ITestValueCfg::setName>>;
// The writable section of the last test is called through a proxy, so this interface needs a table
// of its own, as the product's interfaces have from the headers included above.
TVG_RPC_INTERFACE(TestValueCfgRpc);

// The section's data: a record with a single string field, which is given `this` to tie it to the
// record holding it.
struct TestValueRoot : CCfgRecord {
    TestValueRoot() : CCfgRecord(u"subset") {}
    CCfgString Name{u"Name", this};
};

// The section base with the by-value half plugged in as the base does it (asking
// twice is harmless once the base itself does).
template <class Impl, class Root>
class PluggedSubsetImpl : public CCfgSubsetImpl<Impl, Root> {
public:
    // The by-value half is asked first and the section base only when that declines. The `||`
    // stops at the first yes, so one query is never answered by both and `ppv` is not filled
    // twice.
    bool QueryExtra(REFIID riid, void** ppv) {
        return CCfgMarshalByValue<Impl>::Query(static_cast<Impl*>(this), riid, ppv) ||
               CCfgSubsetImpl<Impl, Root>::QueryExtra(riid, ppv);
    }
};

class CTestValueCfg : public platform::ComObject<CTestValueCfg, ITestValueCfg,
                                                 PluggedSubsetImpl<CTestValueCfg, TestValueRoot>> {
public:
    // The subset id is the interface's own IID, the same value the tests pass to RequestObject and
    // FillObject; the class id matches the one in the subset definition.
    static constexpr const IID& kSubsetId = IID_ITestValueCfg;
    static constexpr const CLSID& kClassId = CLSID_TestValueCfg;
    // A null `name` is refused before the lock is taken. The string is copied while the lock is
    // held, so the caller gets a BSTR of its own that a later setName cannot change.
    HRESULT getName(BSTR* name) override {
        if (!name) return E_POINTER;
        CfgLock lock(m_data.cs);
        *name = cfgsection::CopyString(m_data.root.Name.Get());
        return S_OK;
    }
    // Null is stored as an empty string. Otherwise the length comes from SysStringLen and not from
    // a search for the terminator, so a BSTR with a zero character inside is passed on whole.
    HRESULT setName(BSTR name) override {
        CfgLock lock(m_data.cs);
        return m_data.root.Name.Set(name ? std::u16string_view(name, SysStringLen(name)) : u"");
    }
};

// ---- A change sink in the calling process ----

using Sink = e2e::ChangeRecorder;

// A sink that, as every sink of the system does, only answers IUnknown.
class BareSink : public platform::ComObject<BareSink, IUnknown> {};

// Puts `object` behind a proxy for interface I, so that calls on the result take the marshalling
// path. A function with a return value cannot use ASSERT, so a failure is only recorded and
// callers check the pointer before using it.
template <class I>
ComPtr<I> Loopback(IUnknown* object) {
    ComPtr<I> proxy;
    EXPECT_EQ(platform::rpc::MakeLoopbackProxy(object, InterfaceId<I>::value(), proxy.put_void()),
              S_OK);
    return proxy;
}

// Tells a local object from a proxy by asking for IMarshalByValue: the test class answers it
// itself, while a proxy to the same class is expected not to. The reference obtained is released
// on return.
bool IsLocalCopy(IUnknown* object) {
    ComPtr<IMarshalByValue> byValue;
    return SUCCEEDED(object->QueryInterface(IID_IMarshalByValue, byValue.put_void()));
}

class RpcTables : public ::testing::Test {
protected:
    // Readies COM and registers the classes of the real libraries, which CoCreateInstance later
    // finds by class id. A failed ASSERT here makes the framework skip the test body, but TearDown
    // still runs.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        for (const char* lib : {"Config", "TraceCfg", "NoticeCfg", "UpdStatCfg", "ASRulesCfg"}) {
            // "Config" becomes libConfig.so in the build's binary folder, and so on for the
            // others. The modules are not unloaded here, because the objects created later run
            // code inside them.
            std::string path = platform::testing::BinDir() + "/lib" + lib + ".so";
            HMODULE m = LoadLibraryW(platform::ToUtf16(path).c_str());
            ASSERT_NE(m, nullptr) << path;
            auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
            ASSERT_NE(reg, nullptr) << path;
            ASSERT_EQ(reg(), S_OK) << path;
        }
    }
    void TearDown() override {
        // Null in the tests that never call StartManager, and after a failure early in it, so the
        // manager is shut down only where there is one. That happens before its reference is
        // dropped and before the transport and COM are closed.
        if (mgr) {
            ComPtr<ICfgMgrControl> control;
            if (SUCCEEDED(mgr.As(&control))) {
                BOOL flushed = FALSE;
                control->Shutdown(TRUE, &flushed);
            }
        }
        mgr.reset();
        platform::rpc::Shutdown();
        CoUninitialize();
    }
    // Makes the real object in this process, with no proxy between. On failure the pointer
    // returned is null and the failure is only recorded.
    template <class I>
    ComPtr<I> Create(const CLSID& clsid) {
        ComPtr<I> p;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, InterfaceId<I>::value(),
                                   p.put_void()),
                  S_OK);
        return p;
    }

    // A manager on a file below the root whose "local" namespace binds the given
    // subsets; the namespace and the definitions are made through proxies.
    struct Def {
        // The name the definition is stored under; requests go by `id`, and `clsid` says which
        // class the manager creates for it.
        const char16_t* name;
        GUID id;
        CLSID clsid;
    };
    // Initializes the real manager directly, then does the rest through `remote`, so the namespace
    // and definition calls are themselves under test. An ASSERT failing here returns from this
    // function only; it does not end the calling test.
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
        // The variant only borrows the string that `path` owns. It is deliberately not cleared:
        // VariantClear would free the BSTR, and `path` would then free it again.
        v.bstrVal = path.get();
        ASSERT_EQ(control->Initialize(&v), S_OK);

        remote = Loopback<ICfgMgr>(mgr.get());
        ASSERT_TRUE(remote);
        ComPtr<ICfgNamespaces> spaces;
        ASSERT_EQ(remote.As(&spaces), S_OK);
        ComPtr<ICfgNamespace> local;
        ASSERT_EQ(spaces->CreateNamespace(Bstr(u"HOST-local").get(), Bstr(u"").get(), local.put()),
                  S_OK);
        ASSERT_TRUE(local);
        // From here on the tests say "local", while the namespace itself is still called
        // HOST-local, as the GetName check below confirms.
        ASSERT_EQ(spaces->CreateAlias(Bstr(u"HOST-local").get(), Bstr(u"local").get(), 0), S_OK);
        ComPtr<ICfgSubsetDefs> subsets;
        ASSERT_EQ(remote.As(&subsets), S_OK);
        for (const auto& d : defs) {
            Bstr defName(d.name);
            // `def` borrows the name from `defName`, which therefore has to live until
            // SetSubsetDef has returned.
            SubsetDefT def{defName.get(), d.id, d.clsid};
            ASSERT_EQ(subsets->SetSubsetDef(&def), S_OK);
            ASSERT_EQ(local->BindSubset(&d.id, 1), S_OK);
        }
        Bstr name;
        ASSERT_EQ(local->GetName(name.put()), S_OK);
        EXPECT_EQ(name.str(), u"HOST-local");
        GUID* bound = nullptr;
        DWORD count = 0;
        ASSERT_EQ(local->GetBindings(&bound, &count), S_OK);
        ASSERT_EQ(count, defs.size());
        // Bindings are expected in the order they were made, hence the comparison by index. The
        // count is asserted first, which keeps the index within both arrays.
        for (DWORD i = 0; i < count; ++i) EXPECT_EQ(bound[i], defs[i].id);
        CoTaskMemFree(bound);
    }

    // Asks through the proxy, so what comes back has crossed the transport: a proxy when the
    // section goes by reference, a local object when it goes by value. Callers query the result
    // for the interface they need.
    ComPtr<IUnknown> Request(const GUID& subset, bool forWrite) {
        ComPtr<IUnknown> obj;
        EXPECT_EQ(remote->RequestObject(Bstr(u"local").get(), subset, forWrite, obj.put(), nullptr),
                  S_OK);
        return obj;
    }

    ComPtr<ICfgMgr> mgr;     // the real one
    ComPtr<ICfgMgr> remote;  // the same through a proxy
};

TEST_F(RpcTables, TraceSectionWithItsRuleArrayCrossesByReference) {
    auto real = Create<ITraceCfg>(CLSID_TraceCfg);
    auto s = Loopback<ITraceCfg>(real.get());
    ASSERT_TRUE(s);
    ASSERT_EQ(s->setLogPath(Bstr(u"C:\\Журналы").get()), S_OK);
    ASSERT_EQ(s->setLogFileSettings(7, 1440), S_OK);
    // The two rules differ in every field, so a repeated element or a wrong stride would show in
    // the comparison below. The -1 checks that a negative value survives the crossing.
    FilteringRule rules[] = {{200, 201, -1, 3}, {207, 207, 2, 4}};
    ASSERT_EQ(s->setLogFilterSettings(2, rules), S_OK);

    // What the setters did is in the real object, and reads back through the proxy.
    Bstr path;
    ASSERT_EQ(real->getLogPath(path.put()), S_OK);
    EXPECT_EQ(path.str(), u"C:\\Журналы");
    INT count = 0, life = 0;
    ASSERT_EQ(s->getLogFileSettings(&count, &life), S_OK);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(life, 1440);
    UINT n = 0;
    FilteringRule* back = nullptr;
    ASSERT_EQ(s->getLogFilterSettings(&n, &back), S_OK);
    ASSERT_EQ(n, 2u);
    for (UINT i = 0; i < n; ++i) {
        EXPECT_EQ(back[i].source, rules[i].source);
        EXPECT_EQ(back[i].category, rules[i].category);
        EXPECT_EQ(back[i].destination, rules[i].destination);
        EXPECT_EQ(back[i].level, rules[i].level);
    }
    // The array was allocated for the caller, who frees it. The rules hold no strings, so one call
    // is enough, unlike the records in the next two tests.
    CoTaskMemFree(back);
}

TEST_F(RpcTables, NotificationRecordsCrossWithEveryString) {
    auto real = Create<INoticeCfg>(CLSID_NoticeCfg);
    auto s = Loopback<INoticeCfg>(real.get());
    ASSERT_TRUE(s);
    const GUID id = platform::MakeGuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    Bstr name(u"Вирус"), desc(u"d"), subj(u"%VIRUS_NAME%"), body(u"тело"), to(u"a@b.c"),
        cc(u"c@d.e"), net(u"HOST");
    // The record borrows its strings from the Bstr variables above, which still free them at the
    // end of the test.
    NotifyItemT item{
        id, nttVirusFound, name.get(), desc.get(), 1,        subj.get(), body.get(), 1,
        0,  to.get(),      1,          0,          cc.get(), 1,          net.get(),  1};
    ASSERT_EQ(s->addNotification(item), S_OK);

    struct {
        NotifyTypeT type;
        UINT expected;
    } cases[] = {{nttVirusFound, 1}, {nttSpamFound, 0}};
    for (const auto& c : cases) {
        // Starts at a value no case expects, so the zero for nttSpamFound must have been written
        // by the call and cannot be a leftover.
        UINT n = 99;
        NotifyItemT* items = nullptr;
        ASSERT_EQ(s->getNotificationsByType(c.type, &n, &items), S_OK) << c.type;
        ASSERT_EQ(n, c.expected) << c.type;
        for (UINT i = 0; i < n; ++i) {
            EXPECT_EQ(items[i].id, id);
            EXPECT_EQ(std::u16string(items[i].bsName), u"Вирус");
            EXPECT_EQ(std::u16string(items[i].bsBody), u"тело");
            EXPECT_EQ(std::u16string(items[i].bsEmailNotifyCc), u"c@d.e");
            EXPECT_EQ(std::u16string(items[i].bsNetsendNotifyTo), u"HOST");
            EXPECT_EQ(items[i].dwEvtlogNotifyEnabled, 1u);
            // Each record owns its strings, so they are released one record at a time before the
            // array that holds the records.
            NotifyItemClear(items[i]);
        }
        CoTaskMemFree(items);
    }
}

TEST_F(RpcTables, NestedRecordsStringArraysAndTimesCross) {
    // The only local reference to the real object is a temporary that ends with this statement, so
    // from here on the loopback connection has to keep the object alive.
    auto rules = Loopback<IASRulesCfg>(Create<IASRulesCfg>(CLSID_ASRulesCfg).get());
    ASSERT_TRUE(rules);
    Bstr mark(u"[SPAM]");
    // The mark is a record inside the action record and carries a string, so the table has to
    // follow a pointer one level down in both directions.
    ASSERT_EQ(rules->setAction(asafSuspicious,
                               ASActionT{asatToJunk, 1, {1, mark.get(), asmpAtTheEnd, 1}}),
              S_OK);
    ASActionT a{};
    ASSERT_EQ(rules->getAction(asafSuspicious, &a), S_OK);
    EXPECT_EQ(a.asat, asatToJunk);
    EXPECT_EQ(a.asmrk.asmp, asmpAtTheEnd);
    EXPECT_EQ(std::u16string(a.asmrk.bsMarkString), u"[SPAM]");
    SysFreeString(a.asmrk.bsMarkString);

    auto stat = Loopback<IUpdStatCfg>(Create<IUpdStatCfg>(CLSID_UpdStatCfg).get());
    ASSERT_TRUE(stat);
    Bstr r1(u"ru"), r2(u"en");
    BSTR regions[] = {r1.get(), r2.get()};
    ASSERT_EQ(stat->setRegions(2, regions), S_OK);
    UINT n = 0;
    BSTR* back = nullptr;
    ASSERT_EQ(stat->getRegions(&n, &back), S_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(std::u16string(back[0]), u"ru");
    EXPECT_EQ(std::u16string(back[1]), u"en");
    // Two levels of ownership: each string is a BSTR, and the array of pointers is task memory,
    // freed last because the loop still reads it.
    for (UINT i = 0; i < n; ++i) SysFreeString(back[i]);
    CoTaskMemFree(back);
    // The halves differ, so swapping them on the way would be noticed.
    FILETIME t{0x12345678, 0x01d9abcd}, got{};
    ASSERT_EQ(stat->setDatabaseTime(t), S_OK);
    ASSERT_EQ(stat->getDatabaseTime(&got), S_OK);
    EXPECT_EQ(got.dwLowDateTime, t.dwLowDateTime);
    EXPECT_EQ(got.dwHighDateTime, t.dwHighDateTime);
}

TEST_F(RpcTables, ManagerThroughAProxyCommitsAndCallsTheCallersSinkBack) {
    StartManager({{u"Logger", IID_ITraceCfg, CLSID_TraceCfg}});

    ComPtr<ICfgSubsetDefs> defs;
    ASSERT_EQ(remote.As(&defs), S_OK);
    SubsetDefT* all = nullptr;
    DWORD n = 0;
    ASSERT_EQ(defs->GetSubsetDefs(&all, &n), S_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(all[0].id, IID_ITraceCfg);
    EXPECT_EQ(all[0].clsid, CLSID_TraceCfg);
    SysFreeString(all[0].bsName);
    CoTaskMemFree(all);

    ComPtr<Sink> sink;
    ASSERT_EQ(Sink::CreateObject(sink.put()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(remote->RegNotification(Bstr(u"local").get(), IID_ITraceCfg,
                                      static_cast<ICfgChangeSink*>(sink.get()), &cookie),
              S_OK);
    EXPECT_NE(cookie, 0u);

    // Requested for writing: a reference whose setters act on the manager's side.
    ComPtr<ITraceCfg> section;
    // The query runs on the temporary that Request returns; `section` then holds its own reference
    // to the writable section.
    ASSERT_EQ(Request(IID_ITraceCfg, true).As(&section), S_OK);
    ASSERT_EQ(section->setLogPath(Bstr(u"logs").get()), S_OK);
    ASSERT_EQ(section->setLogFileSettings(6, 10080), S_OK);
    FilteringRule rule{200, 200, -1, 3};
    ASSERT_EQ(section->setLogFilterSettings(1, &rule), S_OK);
    FILETIME stamp{};
    ComPtr<IUnknown> unk;
    ASSERT_EQ(section.As(&unk), S_OK);
    ASSERT_EQ(remote->CommitObject(Bstr(u"local").get(), unk.get(), &stamp), S_OK);
    EXPECT_NE(stamp.dwLowDateTime | stamp.dwHighDateTime, 0u);

    // The manager's change thread calls the sink in this process.
    ASSERT_TRUE(sink->WaitFor(1));
    {
        std::lock_guard lock(sink->mu);
        EXPECT_EQ(sink->calls[0].ns, u"local");
        EXPECT_EQ(sink->calls[0].subset, IID_ITraceCfg);
        // The sink receives the commit time as one 64-bit number. A high half of 0x01d9abcd and a
        // low half of 0x12345678 would give 0x01d9abcd12345678. The cast comes before the shift,
        // since shifting a 32-bit value by 32 is undefined.
        EXPECT_EQ(sink->calls[0].time, ULONGLONG(stamp.dwHighDateTime) << 32 | stamp.dwLowDateTime);
    }
    ASSERT_EQ(remote->UnregNotification(cookie), S_OK);

    // Read back through the manager; a section requested for reading refuses commit.
    ComPtr<ITraceCfg> read;
    ASSERT_EQ(Request(IID_ITraceCfg, false).As(&read), S_OK);
    INT count = 0, life = 0;
    ASSERT_EQ(read->getLogFileSettings(&count, &life), S_OK);
    EXPECT_EQ(count, 6);
    ASSERT_EQ(read.As(&unk), S_OK);
    EXPECT_EQ(remote->CommitObject(Bstr(u"local").get(), unk.get(), nullptr),
              cfgerr::kReadOnlyCommit);
}

TEST_F(RpcTables, ASinkThatIsNoChangeSinkIsRefusedRatherThanCalledBlind) {
    StartManager({{u"Logger", IID_ITraceCfg, CLSID_TraceCfg}});
    ComPtr<BareSink> bare;
    ASSERT_EQ(BareSink::CreateObject(bare.put()), S_OK);
    DWORD cookie = 0;
    // The registration itself has to fail: the sink is queried for the change interface at this
    // point, not when the first change is delivered.
    EXPECT_EQ(remote->RegNotification(Bstr(u"local").get(), IID_ITraceCfg,
                                      static_cast<IUnknown*>(bare.get()), &cookie),
              E_NOINTERFACE);
    EXPECT_EQ(cookie, 0u);
}

TEST_F(RpcTables, ReadOnlySectionsCrossByValueAndWritableOnesByReference) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(platform::NewFactory<CTestValueCfg>(IID_IClassFactory, factory.put_void()), S_OK);
    DWORD reg = 0;
    // The class lives in this test program, so its factory must be registered before the manager
    // is asked for the section. Multiple use lets one factory serve repeated creations.
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestValueCfg, factory.get(), CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &reg),
              S_OK);
    StartManager({{u"TestValue", IID_ITestValueCfg, CLSID_TestValueCfg}});

    ComPtr<ITestValueCfg> writable;
    ASSERT_EQ(Request(IID_ITestValueCfg, true).As(&writable), S_OK);
    // The writable section must be a proxy: a local copy would take setName without the manager's
    // side ever seeing it.
    EXPECT_FALSE(IsLocalCopy(writable.get()));
    ASSERT_EQ(writable->setName(Bstr(u"значение").get()), S_OK);
    ComPtr<IUnknown> unk;
    ASSERT_EQ(writable.As(&unk), S_OK);
    ASSERT_EQ(remote->CommitObject(Bstr(u"local").get(), unk.get(), nullptr), S_OK);

    // For reading: a local object of the same class, loaded from the section XML and
    // marked read-only, so its getters cost no round trip and it cannot be committed.
    ComPtr<IUnknown> copy = Request(IID_ITestValueCfg, false);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(IsLocalCopy(copy.get()));
    ComPtr<ITestValueCfg> read;
    ASSERT_EQ(copy.As(&read), S_OK);
    Bstr name;
    ASSERT_EQ(read->getName(name.put()), S_OK);
    EXPECT_EQ(name.str(), u"значение");
    ComPtr<ICfgSubset> subset;
    ASSERT_EQ(copy.As(&subset), S_OK);
    DWORD readOnly = 0;
    ASSERT_EQ(subset->GetReadOnly(&readOnly), S_OK);
    EXPECT_EQ(readOnly, 1u);
    EXPECT_EQ(remote->CommitObject(Bstr(u"local").get(), copy.get(), nullptr),
              cfgerr::kReadOnlyCommit);

    // Outside a served call (a caller's own object going to a server) nothing crosses
    // by value, so FillObject fills the caller's object and not a copy of it.
    ComPtr<IMarshalByValue> byValue;
    ASSERT_EQ(copy.As(&byValue), S_OK);
    // Filled in beforehand, so the answer rests on the return code: S_FALSE says this object is
    // not to go by value now, although it arrived that way.
    CLSID clsid = CLSID_TestValueCfg;
    EXPECT_EQ(byValue->GetValueClass(&clsid), S_FALSE);
    ComPtr<ITestValueCfg> mine;
    ASSERT_EQ(CTestValueCfg::Create(nullptr, IID_ITestValueCfg, mine.put_void()), S_OK);
    ASSERT_EQ(mine.As(&unk), S_OK);
    ASSERT_EQ(remote->FillObject(Bstr(u"local").get(), IID_ITestValueCfg, FALSE, unk.get()), S_OK);
    ASSERT_EQ(mine->getName(name.put()), S_OK);
    EXPECT_EQ(name.str(), u"значение");
    ASSERT_EQ(mine.As(&subset), S_OK);
    ASSERT_EQ(subset->GetReadOnly(&readOnly), S_OK);
    EXPECT_EQ(readOnly, 1u);
    // Now read-only, the same object handed over again still goes by reference.
    ASSERT_EQ(mine->setName(Bstr(u"x").get()), S_OK);
    ASSERT_EQ(remote->FillObject(Bstr(u"local").get(), IID_ITestValueCfg, FALSE, unk.get()), S_OK);
    ASSERT_EQ(mine->getName(name.put()), S_OK);
    EXPECT_EQ(name.str(), u"значение");

    // Takes the factory out of the process-wide class table, so that later tests do not find this
    // class.
    CoRevokeClassObject(reg);
}

}  // namespace
