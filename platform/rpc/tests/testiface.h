// Interfaces and objects that the cross-process tests, their server program and the
// benchmark share. Header-only so that every one of them sees the same tables.
//
// Thread-safety: the objects are free-threaded (atomic counts, locked state).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/rpc.h"
#include "platform/text.h"

namespace rpctest {

// Defines the COM interfaces that the tests call across processes, describes them to the RPC
// layer, and implements the objects behind them. A client works mainly through ITestCalc, whose
// methods echo values, records, arrays and interface pointers so that each kind of argument makes
// a round trip. TestCalc also hands out further objects (children and sections) and calls back
// into a client's ITestSink, either during a call or later from its own thread. Sections opened
// for reading travel as text and are rebuilt in the receiver, which must have called
// RegisterSectionClass first. Process-wide counters let tests observe object lifetimes and calls
// in progress.
inline constexpr CLSID CLSID_TestCalc = platform::MakeGuid("8d3c1f52-6a0e-4b7d-9f21-3c5e7a9b1d04");
// The server registers its TestCalc factory under this id as well as under CLSID_TestCalc. This
// one is always multiple-use, while the other becomes single-use when TVG_TEST_SINGLE_USE begins
// with 1.
inline constexpr CLSID CLSID_TestService =
    platform::MakeGuid("2f6a9c3e-1b4d-4e8f-a7c2-5d9e0b3f6a18");
// Names the class that rebuilds a by-value section: GetValueClass reports it and
// RegisterSectionClass registers its factory.
inline constexpr CLSID CLSID_TestSection =
    platform::MakeGuid("c41e7b2a-93d5-4f06-8b1c-6e2a0d9f5c37");
inline constexpr GUID APPID_TestService =
    platform::MakeGuid("7a1d3e5f-2c4b-4a6d-8e0f-1b3c5d7e9f21");

// A socket connected to the test server's endpoint by hand, or -1: for the tests that
// speak to the listener below the call layer.
inline int RawConnect() {
    std::string path = platform::rpc::EndpointPath(CLSID_TestCalc);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed connect closes the socket at once, so a non-negative result is a connected
    // descriptor that the caller must close.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// A plain record with no destructor: whoever holds it must free name, and copying the struct
// copies only the pointer.
struct TestRec {
    GUID id;
    BSTR name;
    DWORD n;
    FILETIME when;
};

inline constexpr IID IID_ITestSink = platform::MakeGuid("0b7e2d4c-5a1f-4c3e-9d8b-2f6a1e0c7b35");
// Implemented on the client's side. TestCalc reaches it from Advise on the calling thread and from
// NotifyLater on a separate one, so OnValue must cope with both.
struct ITestSink : IUnknown {
    virtual HRESULT OnValue(LONG value) = 0;

protected:
    // Protected and non-virtual, so that nobody can delete an object through the interface;
    // lifetime goes through Release alone.
    ~ITestSink() = default;
};

inline constexpr IID IID_ITestSection = platform::MakeGuid("5e9c1a3b-7d2f-4b8e-a6c0-3f1d5b7e9a24");
struct ITestSection : IDispatch {
    virtual HRESULT GetField(LONG index, LONG* value) = 0;
    virtual HRESULT SetField(LONG index, LONG value) = 0;

protected:
    ~ITestSection() = default;
};

inline constexpr IID IID_ITestCalc = platform::MakeGuid("3a5c7e9b-1d2f-4a6c-8e0b-5d7f9a1c3e46");
struct ITestCalc : IUnknown {
    virtual HRESULT Nothing() = 0;
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
    virtual HRESULT Echo(BSTR in, BSTR* out) = 0;
    virtual HRESULT EchoText(LPCWSTR in, DWORD* length) = 0;
    virtual HRESULT EchoGuid(REFGUID in, GUID* out) = 0;
    virtual HRESULT EchoVariant(VARIANT* in, VARIANT* out) = 0;
    virtual HRESULT EchoRec(TestRec in, TestRec* out) = 0;
    virtual HRESULT SetList(UINT count, TestRec* items, DWORD* sum) = 0;
    virtual HRESULT GetList(DWORD count, DWORD* got, TestRec** items) = 0;
    virtual HRESULT Advise(ITestSink* sink, LONG value) = 0;
    virtual HRESULT Same(IUnknown* a, IUnknown* b, BOOL* same) = 0;
    virtual HRESULT Reflect(IUnknown* in, IUnknown** out) = 0;
    virtual HRESULT Keep(IUnknown* in) = 0;
    virtual HRESULT GetChild(ITestCalc** child) = 0;
    virtual HRESULT Stall(DWORD milliseconds) = 0;
    virtual HRESULT Caller(DWORD* uid, DWORD* pid) = 0;
    virtual HRESULT Stats(LONG* liveObjects, LONG* created, DWORD* pid) = 0;
    virtual HRESULT GetSection(BOOL forWriting, IUnknown** section) = 0;
    virtual HRESULT Fail(HRESULT hr) = 0;
    // Calls OnValue of the kept sink from a thread of the server's own, after the call
    // has returned (the way a configuration manager's change thread calls its sinks).
    virtual HRESULT NotifyLater(LONG value) = 0;

protected:
    ~ITestCalc() = default;
};

}  // namespace rpctest

// These bindings sit at global scope, after the interfaces are complete and before the RPC
// descriptions below name them.
TVG_DECLARE_IID(rpctest::ITestSink, rpctest::IID_ITestSink);
TVG_DECLARE_IID(rpctest::ITestSection, rpctest::IID_ITestSection);
TVG_DECLARE_IID(rpctest::ITestCalc, rpctest::IID_ITestCalc);

// Lists the record's fields as member pointers, in declaration order, so a field added to TestRec
// has to be added here too. The specialization stands outside rpctest because C++ allows it only
// in a namespace that encloses platform::rpc.
template <>
struct platform::rpc::RecordFields<rpctest::TestRec> {
    static constexpr auto value = std::make_tuple(&rpctest::TestRec::id, &rpctest::TestRec::name,
                                                  &rpctest::TestRec::n, &rpctest::TestRec::when);
};

namespace rpctest {
namespace rpc = platform::rpc;

using TestSinkRpc = rpc::Interface<ITestSink, rpc::Method<&ITestSink::OnValue>>;
TVG_RPC_INTERFACE(TestSinkRpc);

using TestSectionRpc = rpc::DualInterface<ITestSection, rpc::Method<&ITestSection::GetField>,
                                          rpc::Method<&ITestSection::SetField>>;
// Uses DualInterface rather than Interface because ITestSection derives from IDispatch, not
// directly from IUnknown.
TVG_RPC_INTERFACE(TestSectionRpc);

using TestCalcRpc =
    rpc::Interface<ITestCalc, rpc::Method<&ITestCalc::Nothing>, rpc::Method<&ITestCalc::Add>,
                   rpc::Method<&ITestCalc::Echo>, rpc::Method<&ITestCalc::EchoText>,
                   rpc::Method<&ITestCalc::EchoGuid>,
                   rpc::Method<&ITestCalc::EchoVariant, rpc::In, rpc::Out>,
                   rpc::Method<&ITestCalc::EchoRec>,
                   rpc::Method<&ITestCalc::SetList, rpc::In, rpc::InArray<0>, rpc::Out>,
                   rpc::Method<&ITestCalc::GetList, rpc::In, rpc::Out, rpc::OutArray<1>>,
                   rpc::Method<&ITestCalc::Advise>, rpc::Method<&ITestCalc::Same>,
                   rpc::Method<&ITestCalc::Reflect>, rpc::Method<&ITestCalc::Keep>,
                   rpc::Method<&ITestCalc::GetChild>, rpc::Method<&ITestCalc::Stall>,
                   rpc::Method<&ITestCalc::Caller>, rpc::Method<&ITestCalc::Stats>,
                   rpc::Method<&ITestCalc::GetSection>, rpc::Method<&ITestCalc::Fail>,
                   rpc::Method<&ITestCalc::NotifyLater>>;
// The list follows ITestCalc's declaration order, so a new method belongs at the same place in
// both. Directions are spelled out where the types alone are ambiguous: both arguments of
// EchoVariant are VARIANT*. The array markers carry the index of the argument that holds the
// length: SetList's items are counted by argument 0 (count), GetList's by argument 1 (got).
TVG_RPC_INTERFACE(TestCalcRpc);

// Calculators and sections of this process together: each constructor adds one and each destructor
// takes one away.
inline std::atomic<long> g_liveObjects{0};
// Set by the fuzz target: arguments no longer choose how long a call sleeps or how
// much it allocates (what the fuzzer looks for is in the layer, not here).
inline std::atomic<bool> g_boundedForFuzzing{false};
// Calculators ever constructed in this process, children included; it never goes down, and
// sections are not counted.
inline std::atomic<long> g_created{0};
// Calls of Stall running now (in-process servers: the tests see when a call has arrived).
inline std::atomic<long> g_stalling{0};

// A section-like object: ten fields; read-only copies cross by value.
class TestSection : public platform::ComObject<TestSection, ITestSection, IMarshalByValue> {
public:
    TestSection() { g_liveObjects++; }
    ~TestSection() override { g_liveObjects--; }
    // Fills the fields with 100 to 109. It takes no lock, so it must run before the object is
    // shared, as GetSection does.
    void Init(bool readOnly) {
        readOnly_ = readOnly;
        for (int i = 0; i < 10; ++i) fields_[i] = 100 + i;
    }
    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    // Only the shape of IDispatch is provided: there is no type information, and calls by name or
    // DISPID are refused.
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT GetField(LONG index, LONG* value) override {
        if (index < 0 || index >= 10 || !value) return E_INVALIDARG;
        std::lock_guard lock(mu_);
        *value = fields_[index];
        return S_OK;
    }
    HRESULT SetField(LONG index, LONG value) override {
        // Tested before the index, so a read-only section answers E_UNEXPECTED even for an index
        // out of range.
        if (readOnly_) return E_UNEXPECTED;
        if (index < 0 || index >= 10) return E_INVALIDARG;
        std::lock_guard lock(mu_);
        fields_[index] = value;
        return S_OK;
    }
    HRESULT GetValueClass(CLSID* clsid) override {
        // S_FALSE declines the by-value route: a writable section must stay one shared object, or
        // a client's SetField would change only its own copy.
        if (!readOnly_) return S_FALSE;
        *clsid = CLSID_TestSection;
        return S_OK;
    }
    HRESULT SaveValue(BSTR* state) override {
        std::u16string s;
        // Held across the whole loop so that the text shows all ten fields at one moment. A fresh
        // read-only section gives "100;101;" and so on up to "109;", with a semicolon after the
        // last field too.
        std::lock_guard lock(mu_);
        for (LONG f : fields_) s += platform::ToUtf16(std::to_string(f) + ";");
        *state = SysAllocString(s.c_str());
        return S_OK;
    }
    // Reverses SaveValue on a newly made object. Each field runs up to its semicolon: in
    // "100;101;" the first ends at 3, so the next starts at 4. Fewer than ten semicolons give
    // E_INVALIDARG, and text after the tenth is ignored.
    HRESULT LoadValue(BSTR state) override {
        std::string s = platform::ToUtf8(state);
        std::lock_guard lock(mu_);
        // The copy is read-only like its source, so it refuses writes and can itself be passed on
        // by value.
        readOnly_ = true;
        std::size_t pos = 0;
        for (int i = 0; i < 10; ++i) {
            std::size_t end = s.find(';', pos);
            if (end == std::string::npos) return E_INVALIDARG;
            fields_[i] = std::stol(s.substr(pos, end - pos));
            pos = end + 1;
        }
        return S_OK;
    }

private:
    std::mutex mu_;
    bool readOnly_ = false;
    LONG fields_[10] = {};
};

class TestCalc : public platform::ComObject<TestCalc, ITestCalc> {
public:
    TestCalc() {
        g_liveObjects++;
        g_created++;
    }
    ~TestCalc() override {
        // The notifier is joined before the kept reference is dropped and the members go away, so
        // destruction waits for an OnValue still in progress.
        if (notifier_.joinable()) notifier_.join();
        if (kept_) kept_->Release();
        g_liveObjects--;
    }
    HRESULT Nothing() override { return S_OK; }
    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        if (!sum) return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
    HRESULT Echo(BSTR in, BSTR* out) override {
        if (!out) return E_POINTER;
        *out = in ? SysAllocStringLen(in, SysStringLen(in)) : nullptr;
        return in ? S_OK : S_FALSE;
    }
    HRESULT EchoText(LPCWSTR in, DWORD* length) override {
        *length = in ? DWORD(std::char_traits<char16_t>::length(in)) : 0xFFFFFFFF;
        return S_OK;
    }
    HRESULT EchoGuid(REFGUID in, GUID* out) override {
        *out = in;
        return S_OK;
    }
    HRESULT EchoVariant(VARIANT* in, VARIANT* out) override {
        // VariantCopy clears its destination first, so out must hold a valid empty variant before
        // it is used. A null input leaves it empty and returns S_FALSE.
        VariantInit(out);
        return in ? VariantCopy(out, in) : S_FALSE;
    }
    HRESULT EchoRec(TestRec in, TestRec* out) override {
        *out = in;
        // The assignment above copied the pointer of the input's name; out needs a string of its
        // own, since each side frees its record separately.
        out->name = in.name ? SysAllocString(in.name) : nullptr;
        // The added one proves that the record passed through this method and was not merely
        // handed back.
        out->n = in.n + 1;
        return S_OK;
    }
    HRESULT SetList(UINT count, TestRec* items, DWORD* sum) override {
        *sum = 0;
        // Mixes a number and a string length from each item, so both must arrive. Items {2, "ab"}
        // and {3, null} give 2 + 2 + 3 + 0 = 7, as SysStringLen of null is 0.
        for (UINT i = 0; i < count; ++i) *sum += items[i].n + SysStringLen(items[i].name);
        return S_OK;
    }
    HRESULT GetList(DWORD count, DWORD* got, TestRec** items) override {
        *got = 0;
        *items = nullptr;
        if (count == 0) return S_FALSE;
        // The reduced count is also what got reports, so the length still matches the array.
        if (g_boundedForFuzzing && count > 64) count = 64;
        auto* a = static_cast<TestRec*>(CoTaskMemAlloc(sizeof(TestRec) * count));
        for (DWORD i = 0; i < count; ++i) {
            // The memory is raw, so each record is zeroed before its fields are set. The caller
            // ends up owning the array and every name in it; item 2 has n = 2, name "item2" and
            // id.Data1 = 2.
            a[i] = TestRec{};
            a[i].n = i;
            a[i].name = SysAllocString(platform::ToUtf16("item" + std::to_string(i)).c_str());
            a[i].id.Data1 = i;
        }
        *got = count;
        *items = a;
        return S_OK;
    }
    HRESULT Advise(ITestSink* sink, LONG value) override {
        if (!sink) return E_POINTER;
        // Calls back before the outer call returns, so a client in another process must serve
        // OnValue while it waits. The sink's result becomes the result of Advise.
        return sink->OnValue(value);
    }
    HRESULT Same(IUnknown* a, IUnknown* b, BOOL* same) override {
        IUnknown *ia = nullptr, *ib = nullptr;
        // COM identity is defined on the pointer that a query for IUnknown returns, so two
        // different interface pointers of one object compare equal. Two nulls also count as the
        // same.
        if (a) a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ia));
        if (b) b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ib));
        *same = ia == ib;
        if (ia) ia->Release();
        if (ib) ib->Release();
        return S_OK;
    }
    HRESULT Reflect(IUnknown* in, IUnknown** out) override {
        *out = in;
        // The caller receives a reference of its own, independent of the one it passed in.
        if (in) in->AddRef();
        return S_OK;
    }
    HRESULT Keep(IUnknown* in) override {
        // Taken before the old reference is released, so keeping the same object again cannot
        // destroy it. Null simply empties the slot.
        if (in) in->AddRef();
        IUnknown* old = nullptr;
        {
            std::lock_guard lock(mu_);
            old = kept_;
            kept_ = in;
        }
        // Released outside the lock, because a final Release can run foreign code that may call
        // back into this object.
        if (old) old->Release();
        return S_OK;
    }
    HRESULT GetChild(ITestCalc** child) override {
        TestCalc* c = nullptr;
        // The creation reference passes straight to the caller, who keeps the child alive
        // independently of this object.
        HRESULT hr = CreateObject(&c);
        *child = c;
        return hr;
    }
    HRESULT Stall(DWORD ms) override {
        if (g_boundedForFuzzing) ms = ms > 1 ? 1 : ms;
        // Raised before the sleep, so a test that sees it above zero knows that the call has
        // arrived and is still being served.
        g_stalling++;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        g_stalling--;
        return S_OK;
    }
    HRESULT Caller(DWORD* uid, DWORD* pid) override {
        // Without a valid caller the uid is 0xFFFFFFFF rather than 0, since 0 would read as root.
        auto c = platform::rpc::CurrentCaller();
        *uid = c.valid ? c.uid : 0xFFFFFFFF;
        *pid = c.valid ? DWORD(c.pid) : 0;
        return S_OK;
    }
    HRESULT Stats(LONG* live, LONG* created, DWORD* pid) override {
        *live = g_liveObjects.load();
        *created = g_created.load();
        *pid = DWORD(getpid());
        return S_OK;
    }
    HRESULT GetSection(BOOL forWriting, IUnknown** section) override {
        TestSection* s = nullptr;
        HRESULT hr = TestSection::CreateObject(&s);
        if (FAILED(hr)) return hr;
        s->Init(!forWriting);
        hr = s->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(section));
        // Drops the creation reference; the caller's comes from the query above. If that query
        // failed, this destroys the section.
        s->Release();
        return hr;
    }
    HRESULT Fail(HRESULT hr) override {
        // A failure carries a description, as the framework's boundary helpers leave.
        ICreateErrorInfo* create = nullptr;
        // Success codes, S_FALSE included, are returned without an error object.
        if (FAILED(hr) && SUCCEEDED(CreateErrorInfo(&create))) {
            create->SetDescription(const_cast<LPOLESTR>(u"Не удалось: отказ"));
            create->SetSource(const_cast<LPOLESTR>(u"TestCalc"));
            IErrorInfo* info = nullptr;
            create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
            SetErrorInfo(0, info);
            // SetErrorInfo holds its own reference for the thread, so both local ones are
            // released.
            info->Release();
            create->Release();
        }
        return hr;
    }
    HRESULT NotifyLater(LONG value) override {
        platform::ComPtr<ITestSink> sink;
        {
            // The query runs under the lock so that a concurrent Keep cannot release the object
            // halfway. The sink then has its own reference, and a later Keep does not disturb the
            // pending notification.
            std::lock_guard lock(mu_);
            if (!kept_) return E_UNEXPECTED;
            if (FAILED(kept_->QueryInterface(IID_ITestSink, sink.put_void()))) return E_NOINTERFACE;
        }
        // Blocks until the OnValue of an earlier call has returned, so successive calls deliver
        // their values in order.
        if (notifier_.joinable()) notifier_.join();
        notifier_ = std::jthread([sink, value] { sink->OnValue(value); });
        return S_OK;
    }

private:
    std::mutex mu_;
    // Owns one reference, or is null; mu_ guards it while calls are running.
    IUnknown* kept_ = nullptr;
    std::jthread notifier_;
};

// Registers the section class in this process so that by-value copies can be rebuilt.
inline DWORD RegisterSectionClass() {
    // Built once and held for the life of the process. Each call registers this same factory again
    // and returns that registration's cookie, which CoRevokeClassObject takes.
    static platform::ComPtr<IClassFactory> factory = [] {
        platform::ComPtr<IClassFactory> f;
        platform::NewFactory<TestSection>(IID_IClassFactory, f.put_void());
        return f;
    }();
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_TestSection, factory.get(), CLSCTX_INPROC_SERVER,
                          REGCLS_MULTIPLEUSE, &cookie);
    return cookie;
}

}  // namespace rpctest
