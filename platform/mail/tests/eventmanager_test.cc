// The event binding manager over the binding store, walked the way a sink library
// registers itself: source type, virtual servers, bindings of one event type.
#include <gtest/gtest.h>

#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/smtpbindings.h"
#include "platform/smtpevents.h"

namespace {

using platform::ComPtr;
namespace bind = platform::smtpbind;

// The one binding id used both through the manager and in the direct store calls, so the two views
// can be compared. The read-back compares it exactly, letter case included.
constexpr char16_t kId[] = u"{9C4FEDF6-BD12-4958-A90E-AD5F84C5095E}";

// Owns one VARIANT for the length of a test. The string form allocates its own BSTR, which
// VariantClear frees in the destructor, so an instance must not be copied: both copies would free
// the same string.
struct Var {
    VARIANT v;
    explicit Var(const char16_t* s) {
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(s);
    }
    // Callers write LONG(0) or LONG(3) because a plain 0 is also a null pointer constant and could
    // compete for the string constructor.
    explicit Var(LONG i) {
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = i;
    }
    ~Var() { VariantClear(&v); }
};

// Mostly used as a temporary, as in Bstr(kId).p. It lives until the end of the full expression, so
// the string outlasts the call it is passed to and is freed right after it.
struct Bstr {
    BSTR p;
    explicit Bstr(const char16_t* s) : p(SysAllocString(s)) {}
    ~Bstr() { SysFreeString(p); }
};

class EventManagerTest : public ::testing::Test {
protected:
    // Registration has to come before Sources() creates the manager by class id. If an assertion
    // here fails, the test body is skipped but TearDown still runs, so CoUninitialize keeps its
    // matching CoInitializeEx.
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HMODULE lib = LoadLibraryW(u"tvgseo");
        ASSERT_NE(lib, nullptr);
        auto reg =
            reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(lib, "DllRegisterServer"));
        ASSERT_EQ(reg(), S_OK);
        FreeLibrary(lib);
    }
    void TearDown() override { CoUninitialize(); }

    // A virtual server is a key below the store's root, made here by writing one value into it.
    // The assertion leaves only this helper, so a failed write does not stop the calling test.
    static void AddServer(const char16_t* id) {
        std::u16string path = std::u16string(bind::kVirtualServersRoot) + u"\\" + id;
        ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, path, u"DisplayName", u"Server"), 0);
    }
    // Goes from manager to source types to one source type to its sources. Assertions that return
    // cannot be used in a function with a result, so a missing type gives an empty pointer that
    // the caller has to check.
    ComPtr<IEventSources> Sources() {
        ComPtr<IEventManager> manager;
        EXPECT_EQ(CoCreateInstance(CLSID_CEventManager, nullptr, CLSCTX_ALL, IID_IEventManager,
                                   manager.put_void()),
                  S_OK);
        ComPtr<IEventSourceTypes> types;
        EXPECT_EQ(manager->get_SourceTypes(types.put()), S_OK);
        ComPtr<IEventSourceType> type;
        Var unknown(u"{00000000-0000-0000-0000-000000000000}");
        // A miss is S_FALSE with the pointer left empty. S_FALSE counts as success for SUCCEEDED,
        // so the exact code must be compared.
        EXPECT_EQ(types->Item(&unknown.v, type.put()), S_FALSE);
        EXPECT_FALSE(type);
        Var smtp(u"{FB65C4DC-E468-11D1-AA67-00C04FA345F6}");  // the case does not matter
        EXPECT_EQ(types->Item(&smtp.v, type.put()), S_OK);
        ComPtr<IEventSources> sources;
        if (type) {
            EXPECT_EQ(type->get_Sources(sources.put()), S_OK);
        }
        return sources;
    }
    // The index counts from 1. Each call asks for the source, its binding manager and the bindings
    // again instead of keeping earlier objects.
    static ComPtr<IEventBindings> Bindings(IEventSources* sources, LONG index) {
        Var i(index);
        ComPtr<IEventSource> source;
        EXPECT_EQ(sources->Item(&i.v, source.put()), S_OK);
        ComPtr<IEventBindingManager> manager;
        EXPECT_EQ(source->get_BindingManager(manager.put()), S_OK);
        ComPtr<IEventBindings> bindings;
        EXPECT_EQ(manager->get_Bindings(Bstr(bind::kInboundCommandEvent).p, bindings.put()), S_OK);
        return bindings;
    }
};

TEST_F(EventManagerTest, ABindingSavedOnEachServerReachesTheStoreWithItsSourceProperties) {
    AddServer(u"1");
    AddServer(u"2");
    ComPtr<IEventSources> sources = Sources();
    ASSERT_TRUE(sources);
    long count = 0;
    ASSERT_EQ(sources->get_Count(&count), S_OK);
    ASSERT_EQ(count, 2);
    // With two servers, 1 and 2 are valid and 3 is the first index past the end, which is answered
    // as a miss and not as an error.
    Var beyond(LONG(3));
    ComPtr<IEventSource> none;
    EXPECT_EQ(sources->Item(&beyond.v, none.put()), S_FALSE);

    for (LONG i = 1; i <= 2; ++i) {
        ComPtr<IEventBindings> bindings = Bindings(sources.get(), i);
        ComPtr<IEventBinding> b;
        Var id(kId);
        // The miss shows that this server starts without the binding and leaves b empty for the
        // Add that follows.
        ASSERT_EQ(bindings->Item(&id.v, b.put()), S_FALSE);
        ASSERT_EQ(bindings->Add(Bstr(kId).p, b.put()), S_OK);
        ASSERT_EQ(b->put_DisplayName(Bstr(u"TVG4Exchange filter").p), S_OK);
        ASSERT_EQ(b->put_SinkClass(Bstr(u"Tvg4esmtp.SmtpEvtFilter").p), S_OK);
        ComPtr<IEventPropertyBag> props;
        ASSERT_EQ(b->get_SourceProperties(props.put()), S_OK);
        Var zero(LONG(0)), rule(u"_EOD");
        ASSERT_EQ(props->Add(Bstr(u"priority").p, &zero.v), S_OK);
        ASSERT_EQ(props->Add(Bstr(u"rule").p, &rule.v), S_OK);
        // The source properties accept priority and rule, but this third name is refused even
        // though its value is well formed.
        EXPECT_EQ(props->Add(Bstr(u"other").p, &rule.v), E_INVALIDARG);
        // Nothing reaches the store before Save.
        EXPECT_FALSE(bind::GetBinding(i == 1 ? u"1" : u"2", bind::kInboundCommandEvent, kId));
        ASSERT_EQ(b->Save(), S_OK);
    }
    // The store lists one event type across sources: one binding on each of two servers gives two
    // entries, while the manager's count for a single server is 1 below.
    auto all = bind::ListBindings(bind::kInboundCommandEvent);
    ASSERT_EQ(all.size(), 2u);
    for (const auto& b : all) {
        EXPECT_EQ(b.id, kId);
        // The test never sets the switch, so this is the state a newly saved binding gets.
        EXPECT_TRUE(b.enabled);
        EXPECT_EQ(b.sinkClass, u"Tvg4esmtp.SmtpEvtFilter");
        EXPECT_EQ(b.displayName, u"TVG4Exchange filter");
        EXPECT_EQ(b.rule, u"_EOD");
        EXPECT_EQ(b.priority, 0u);
    }
    ASSERT_TRUE(bind::FindSinkBinding(kId));

    // Read back through the manager; the switch stays as the store has it.
    ASSERT_EQ(bind::SetSinkBindingEnabled(kId, false), 0);
    ComPtr<IEventBindings> bindings = Bindings(sources.get(), 1);
    ComPtr<IEventBinding> b;
    Var id(kId);
    ASSERT_EQ(bindings->Item(&id.v, b.put()), S_OK);
    // Starts as the opposite of the expected answer, so the check fails if get_Enabled leaves it
    // alone.
    VARIANT_BOOL enabled = VARIANT_TRUE;
    ASSERT_EQ(b->get_Enabled(&enabled), S_OK);
    EXPECT_EQ(enabled, VARIANT_FALSE);
    ComPtr<IEventPropertyBag> props;
    ASSERT_EQ(b->get_SourceProperties(props.put()), S_OK);
    Var name(u"rule");
    // A plain VARIANT that Item fills, so it needs the explicit VariantClear once the string has
    // been read.
    VARIANT v;
    ASSERT_EQ(props->Item(&name.v, &v), S_OK);
    EXPECT_EQ(std::u16string(v.bstrVal), u"_EOD");
    VariantClear(&v);
    long n = 0;
    ASSERT_EQ(bindings->get_Count(&n), S_OK);
    EXPECT_EQ(n, 1);
}

TEST_F(EventManagerTest, RemovingAMissingBindingFailsAndLeavesTheOthers) {
    AddServer(u"1");
    AddServer(u"2");
    bind::Binding b;
    b.source = u"2";
    b.eventType = bind::kInboundCommandEvent;
    b.id = kId;
    // Written directly to the store and for server 2 only, so index 1 has nothing to remove and
    // index 2 has exactly this binding.
    ASSERT_EQ(bind::AddBinding(b), 0);
    ComPtr<IEventSources> sources = Sources();
    Var id(kId);
    EXPECT_EQ(Bindings(sources.get(), 1)->Remove(&id.v), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(bind::GetBinding(u"2", bind::kInboundCommandEvent, kId));
    EXPECT_EQ(Bindings(sources.get(), 2)->Remove(&id.v), S_OK);
    EXPECT_FALSE(bind::GetBinding(u"2", bind::kInboundCommandEvent, kId));
}

TEST_F(EventManagerTest, NamesThatWouldLeaveTheStoreAreRefused) {
    AddServer(u"1");
    ComPtr<IEventBindings> bindings = Bindings(Sources().get(), 1);
    ComPtr<IEventBinding> b;
    // A backslash separates registry key levels, so this id would name a nested key, and the empty
    // id below would name no key of its own. Both are refused by Add, before any Save.
    EXPECT_EQ(bindings->Add(Bstr(u"a\\b").p, b.put()), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
    EXPECT_EQ(bindings->Add(Bstr(u"").p, b.put()), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
}

}  // namespace
