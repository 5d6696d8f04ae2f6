// The generic marshaller and the transport inside one process: a loopback socket
// pair carries every call through the same encoding, threads and identity tables
// as a call between processes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "testiface.h"

using namespace rpctest;
using platform::ComPtr;

namespace {

class Marshal : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        TestCalc* obj = nullptr;
        ASSERT_EQ(TestCalc::CreateObject(&obj), S_OK);
        local_.reset();
        local_ = ComPtr<ITestCalc>(obj, false);
        ASSERT_EQ(platform::rpc::MakeLoopbackProxy(local_.get(), IID_ITestCalc, calc_.put_void()),
                  S_OK);
    }
    void TearDown() override {
        calc_.reset();
        local_.reset();
        platform::rpc::Shutdown();
        CoUninitialize();
    }
    // Object destruction on the serving side is asynchronous (it never runs on the
    // I/O thread); wait for it with a generous guard.
    static bool WaitLive(long expected) {
        for (int i = 0; i < 1000; ++i) {
            if (g_liveObjects.load() == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ComPtr<ITestCalc> local_;
    ComPtr<ITestCalc> calc_;
};

class CountingSink : public platform::ComObject<CountingSink, ITestSink> {
public:
    HRESULT OnValue(LONG v) override {
        total += v;
        ++calls;
        if (reenter) {
            // A callback that calls the server again while the server waits for it.
            LONG sum = 0;
            HRESULT hr = reenter->Add(v, 1, &sum);
            if (FAILED(hr)) return hr;
            total += sum;
        }
        return S_OK;
    }
    std::atomic<long> total{0}, calls{0};
    ITestCalc* reenter = nullptr;
};

TEST_F(Marshal, ScalarsTextAndGuidsRoundTrip) {
    EXPECT_NE(static_cast<void*>(calc_.get()), static_cast<void*>(local_.get()));
    LONG sum = 0;
    EXPECT_EQ(calc_->Add(40, 2, &sum), S_OK);
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(calc_->Add(-5, -7, &sum), S_OK);
    EXPECT_EQ(sum, -12);

    // Text going in is read up to its terminator (the parameter may be a plain
    // string); text coming back is a whole BSTR.
    struct TextCase {
        std::u16string text, back;
    } cases[] = {{u"", u""},
                 {u"local", u"local"},
                 {u"Не удается подключиться", u"Не удается подключиться"},
                 {std::u16string(u"a\0b", 3), u"a"},
                 {std::u16string(70000, u'x'), std::u16string(70000, u'x')}};
    for (auto& c : cases) {
        BSTR in = SysAllocStringLen(c.text.data(), UINT(c.text.size()));
        BSTR out = nullptr;
        EXPECT_EQ(calc_->Echo(in, &out), S_OK);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::u16string(out, SysStringLen(out)), c.back);
        SysFreeString(in);
        SysFreeString(out);
    }
    // A null text stays null, and the callee's own result code comes through.
    BSTR out = SysAllocString(u"stale");
    SysFreeString(out);
    out = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(calc_->Echo(nullptr, &out), S_FALSE);
    EXPECT_EQ(out, nullptr);

    // Plain strings that are not BSTRs cross as text too.
    DWORD len = 0;
    EXPECT_EQ(calc_->EchoText(u"local.defaults", &len), S_OK);
    EXPECT_EQ(len, 14u);
    EXPECT_EQ(calc_->EchoText(nullptr, &len), S_OK);
    EXPECT_EQ(len, 0xFFFFFFFFu);

    GUID g = platform::MakeGuid("a439e64b-0a5a-4adf-b5ca-1f6dd86de753"), back{};
    EXPECT_EQ(calc_->EchoGuid(g, &back), S_OK);
    EXPECT_EQ(back, g);

    for (HRESULT hr : {E_FAIL, E_NOTIMPL, HRESULT(0x80040536), HRESULT(0x00040540)})
        EXPECT_EQ(calc_->Fail(hr), hr);

    // The callee's error information comes with a failure, and only with one.
    ASSERT_EQ(calc_->Fail(E_FAIL), E_FAIL);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    BSTR text = nullptr;
    info->GetDescription(&text);
    EXPECT_EQ(std::u16string(text), u"Не удалось: отказ");
    SysFreeString(text);
    info->GetSource(&text);
    EXPECT_EQ(std::u16string(text), u"TestCalc");
    SysFreeString(text);
    info->Release();
    ASSERT_EQ(calc_->Fail(E_NOTIMPL), E_NOTIMPL);
    ASSERT_EQ(calc_->Nothing(), S_OK);
    ASSERT_EQ(calc_->Fail(E_FAIL), E_FAIL);
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    info->Release();
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);
}

TEST_F(Marshal, RecordsAndArrays) {
    TestRec in{};
    in.id = platform::MakeGuid("12e3048d-6f02-4e5c-92e7-687db130f627");
    in.name = SysAllocString(u"шаблон");
    in.n = 7;
    in.when = {0x11223344, 0x01D9ABCD};
    TestRec out{};
    ASSERT_EQ(calc_->EchoRec(in, &out), S_OK);
    EXPECT_EQ(out.id, in.id);
    EXPECT_EQ(std::u16string(out.name), u"шаблон");
    EXPECT_EQ(out.n, 8u);
    EXPECT_EQ(out.when.dwLowDateTime, 0x11223344u);
    EXPECT_EQ(out.when.dwHighDateTime, 0x01D9ABCDu);
    SysFreeString(out.name);

    TestRec list[3] = {in, in, in};
    list[1].n = 10;
    list[2].name = nullptr;
    DWORD sum = 0;
    EXPECT_EQ(calc_->SetList(3, list, &sum), S_OK);
    EXPECT_EQ(sum, 7u + 6 + 10 + 6 + 7);
    EXPECT_EQ(calc_->SetList(0, nullptr, &sum), S_OK);
    EXPECT_EQ(sum, 0u);
    SysFreeString(in.name);

    DWORD got = 0;
    TestRec* items = nullptr;
    ASSERT_EQ(calc_->GetList(4, &got, &items), S_OK);
    ASSERT_EQ(got, 4u);
    ASSERT_NE(items, nullptr);
    for (DWORD i = 0; i < got; ++i) {
        EXPECT_EQ(items[i].n, i);
        EXPECT_EQ(items[i].id.Data1, i);
        EXPECT_EQ(platform::ToUtf8(items[i].name), "item" + std::to_string(i));
        SysFreeString(items[i].name);
    }
    CoTaskMemFree(items);
    EXPECT_EQ(calc_->GetList(0, &got, &items), S_FALSE);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(items, nullptr);
}

TEST_F(Marshal, Variants) {
    VARIANT in, out;
    struct Case {
        VARTYPE vt;
        LONGLONG bits;
    } scalars[] = {{VT_I4, -5},   {VT_UI4, 0xFFFFFFFFu}, {VT_I8, -(1ll << 40)},
                   {VT_BOOL, -1}, {VT_UI1, 200},         {VT_ERROR, LONG(0x80020004)}};
    for (auto& c : scalars) {
        VariantInit(&in);
        in.vt = c.vt;
        in.llVal = c.bits;
        ASSERT_EQ(calc_->EchoVariant(&in, &out), S_OK) << c.vt;
        EXPECT_EQ(out.vt, c.vt);
        VARIANT expect = in;
        switch (c.vt) {
            case VT_I4:
                EXPECT_EQ(out.lVal, expect.lVal);
                break;
            case VT_UI4:
                EXPECT_EQ(out.ulVal, expect.ulVal);
                break;
            case VT_I8:
                EXPECT_EQ(out.llVal, expect.llVal);
                break;
            case VT_BOOL:
                EXPECT_EQ(out.boolVal, expect.boolVal);
                break;
            case VT_UI1:
                EXPECT_EQ(out.bVal, expect.bVal);
                break;
            case VT_ERROR:
                EXPECT_EQ(out.scode, expect.scode);
                break;
        }
        VariantClear(&out);
    }

    VariantInit(&in);
    in.vt = VT_R8;
    in.dblVal = 2.5;
    ASSERT_EQ(calc_->EchoVariant(&in, &out), S_OK);
    EXPECT_EQ(out.vt, VT_R8);
    EXPECT_EQ(out.dblVal, 2.5);

    VariantInit(&in);
    in.vt = VT_BSTR;
    in.bstrVal = SysAllocString(u"ZTR");
    ASSERT_EQ(calc_->EchoVariant(&in, &out), S_OK);
    EXPECT_EQ(out.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(out.bstrVal), u"ZTR");
    VariantClear(&out);
    VariantClear(&in);

    // The event arguments of a forwarded log event: a vector of texts.
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, 12);
    for (LONG i = 0; i < 12; ++i) {
        BSTR s = SysAllocString(platform::ToUtf16("arg" + std::to_string(i)).c_str());
        SafeArrayPutElement(sa, &i, s);
        SysFreeString(s);
    }
    VariantInit(&in);
    in.vt = VT_ARRAY | VT_BSTR;
    in.parray = sa;
    ASSERT_EQ(calc_->EchoVariant(&in, &out), S_OK);
    ASSERT_EQ(out.vt, VT_ARRAY | VT_BSTR);
    LONG lo = -1, hi = -1;
    SafeArrayGetLBound(out.parray, 1, &lo);
    SafeArrayGetUBound(out.parray, 1, &hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 11);
    for (LONG i = 0; i <= hi; ++i) {
        BSTR s = nullptr;
        SafeArrayGetElement(out.parray, &i, &s);
        EXPECT_EQ(platform::ToUtf8(s), "arg" + std::to_string(i));
        SysFreeString(s);
    }
    VariantClear(&out);
    VariantClear(&in);

    // A null VARIANT pointer stays null for the callee.
    EXPECT_EQ(calc_->EchoVariant(nullptr, &out), S_FALSE);
    EXPECT_EQ(out.vt, VT_EMPTY);

    // An object inside a VARIANT crosses as a reference.
    ComPtr<CountingSink> sink;
    CountingSink::CreateObject(sink.put());
    VariantInit(&in);
    in.vt = VT_UNKNOWN;
    in.punkVal = static_cast<ITestSink*>(sink.get());
    ASSERT_EQ(calc_->EchoVariant(&in, &out), S_OK);
    ASSERT_EQ(out.vt, VT_UNKNOWN);
    IUnknown* mine = nullptr;
    sink->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&mine));
    EXPECT_EQ(out.punkVal, mine);  // one's own object comes back as itself
    mine->Release();
    VariantClear(&out);
}

TEST_F(Marshal, IdentityFollowsCom) {
    // QueryInterface for IUnknown gives one pointer, whichever proxy asks.
    ComPtr<IUnknown> u1, u2;
    ASSERT_EQ(calc_->QueryInterface(IID_IUnknown, u1.put_void()), S_OK);
    ComPtr<ITestCalc> again;
    ASSERT_EQ(u1->QueryInterface(IID_ITestCalc, again.put_void()), S_OK);
    EXPECT_EQ(again.get(), calc_.get());
    ASSERT_EQ(again->QueryInterface(IID_IUnknown, u2.put_void()), S_OK);
    EXPECT_EQ(u1.get(), u2.get());

    // An interface the object lacks, and one without a table, are refused.
    ComPtr<ITestSink> none;
    EXPECT_EQ(calc_->QueryInterface(IID_ITestSink, none.put_void()), E_NOINTERFACE);
    ComPtr<IUnknown> untabled;
    EXPECT_EQ(calc_->QueryInterface(IID_IErrorInfo, untabled.put_void()), E_NOINTERFACE);

    // One's own object passed to the server and back arrives as itself.
    ComPtr<CountingSink> sink;
    CountingSink::CreateObject(sink.put());
    ComPtr<IUnknown> back;
    ASSERT_EQ(calc_->Reflect(static_cast<ITestSink*>(sink.get()), back.put()), S_OK);
    ComPtr<IUnknown> sinkUnk;
    sink->QueryInterface(IID_IUnknown, sinkUnk.put_void());
    EXPECT_EQ(back.get(), sinkUnk.get());

    // The same object passed twice arrives at the server as one object.
    BOOL same = FALSE;
    ASSERT_EQ(calc_->Same(sinkUnk.get(), static_cast<ITestSink*>(sink.get()), &same), S_OK);
    EXPECT_TRUE(same);
    ComPtr<CountingSink> other;
    CountingSink::CreateObject(other.put());
    ASSERT_EQ(calc_->Same(sinkUnk.get(), static_cast<ITestSink*>(other.get()), &same), S_OK);
    EXPECT_FALSE(same);

    // A remote object handed out twice arrives here as one proxy; the server's own
    // object passed back to it is its object, not a proxy of a proxy.
    ComPtr<ITestCalc> child;
    ASSERT_EQ(calc_->GetChild(child.put()), S_OK);
    ComPtr<IUnknown> r1, r2;
    ASSERT_EQ(calc_->Reflect(child.get(), r1.put()), S_OK);
    ASSERT_EQ(calc_->Reflect(child.get(), r2.put()), S_OK);
    ComPtr<IUnknown> childUnk;
    child->QueryInterface(IID_IUnknown, childUnk.put_void());
    EXPECT_EQ(r1.get(), childUnk.get());
    EXPECT_EQ(r2.get(), childUnk.get());
    ASSERT_EQ(calc_->Same(child.get(), local_.get(), &same), S_OK);
    EXPECT_FALSE(same);
    ComPtr<IUnknown> serverSelf;
    ASSERT_EQ(calc_->Reflect(calc_.get(), serverSelf.put()), S_OK);
    EXPECT_EQ(serverSelf.get(), u1.get());
}

TEST_F(Marshal, CallbacksMayCallBackIntoTheServer) {
    ComPtr<CountingSink> sink;
    CountingSink::CreateObject(sink.put());
    EXPECT_EQ(calc_->Advise(sink.get(), 5), S_OK);
    EXPECT_EQ(sink->total.load(), 5);
    sink->reenter = calc_.get();
    EXPECT_EQ(calc_->Advise(sink.get(), 10), S_OK);  // 10 + (10 + 1)
    EXPECT_EQ(sink->total.load(), 5 + 21);
    EXPECT_EQ(sink->calls.load(), 2);
    sink->reenter = nullptr;
}

TEST_F(Marshal, ConcurrentCallersShareOneConnection) {
    std::vector<std::jthread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                LONG sum = 0;
                if (calc_->Add(t, i, &sum) != S_OK || sum != t + i) wrong++;
            }
        });
    // A call that blocks its worker does not hold up the others.
    threads.emplace_back([&] { calc_->Stall(200); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// An object whose identity query, once armed, holds the thread that asks until
// released: the layer asks it while that thread holds the connection's loop, to send
// the object as a reference.
class LoopHolder final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown) return E_NOINTERFACE;
        if (armed.exchange(false)) {
            std::unique_lock lock(mu);
            held = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        }
        AddRef();
        *out = this;
        return S_OK;
    }
    ULONG AddRef() override { return ULONG(++refs); }
    ULONG Release() override {
        long left = --refs;
        if (left == 0) delete this;
        return ULONG(left);
    }
    bool WaitHeld() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return held; });
    }
    void Let() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    std::atomic<bool> armed{false};

private:
    std::atomic<long> refs{1};
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, released = false;
};

// A caller that finds the connection's loop taken does not wait for it: the thread
// holding the loop sends the call as it lets go, and the caller gets its reply,
// whether the holder then waits on the connection itself or another caller already
// does (a slow call's).
TEST_F(Marshal, ACallMadeWhileAnotherThreadHoldsTheLoopIsSentForIt) {
    for (const bool otherLeads : {false, true}) {
        HRESULT slowResult = E_FAIL;
        std::jthread slow;
        if (otherLeads) {
            slow = std::jthread([&] { slowResult = calc_->Stall(300); });
            for (int i = 0; i < 5000 && g_stalling.load() != 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(g_stalling.load(), 1);
        }
        auto* holder = new LoopHolder;
        holder->armed = true;
        BOOL same = FALSE;
        HRESULT holding = E_FAIL;
        std::jthread a([&] { holding = calc_->Same(holder, holder, &same); });
        ASSERT_TRUE(holder->WaitHeld());
        LONG sum = 0;
        HRESULT behind = E_FAIL;
        std::jthread b([&] { behind = calc_->Add(2, 3, &sum); });
        // Long enough for the call to find the loop taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        holder->Let();
        a.join();
        b.join();
        if (slow.joinable()) slow.join();
        holder->Release();
        EXPECT_EQ(holding, S_OK) << otherLeads;
        EXPECT_TRUE(same) << otherLeads;
        EXPECT_EQ(behind, S_OK) << otherLeads;
        EXPECT_EQ(sum, 5) << otherLeads;
        if (otherLeads) {
            EXPECT_EQ(slowResult, S_OK);
        }
    }
}

// A sink whose callback holds its caller until released (or a minute has passed).
class GateSink : public platform::ComObject<GateSink, ITestSink> {
public:
    HRESULT OnValue(LONG) override {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        if (!cv.wait_for(lock, std::chrono::minutes(1), [&] { return open; })) gaveUp = true;
        return S_OK;
    }
    void Open() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
    bool WaitEntered() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::minutes(1), [&] { return entered; });
    }
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false, gaveUp = false;
};

// A thread that calls while no other does waits on the connection itself; others
// wait behind it. Each of them gets its own reply, whichever thread reads it, and a
// slow call, on either side, holds up no other: here the slow call is held on the
// server by a callback into the caller's process that returns only once all the
// quick calls are done.
TEST_F(Marshal, CallersWaitingBehindASlowCallAreServedMeanwhile) {
    for (int round = 0; round < 3; ++round) {
        // A fresh connection each round: the first calls race for it.
        ComPtr<ITestCalc> calc;
        ASSERT_EQ(platform::rpc::MakeLoopbackProxy(local_.get(), IID_ITestCalc, calc.put_void()),
                  S_OK);
        ComPtr<GateSink> gate;
        GateSink::CreateObject(gate.put());
        HRESULT slowResult = E_FAIL;
        std::jthread slow([&] { slowResult = calc->Advise(gate.get(), 1); });
        ASSERT_TRUE(gate->WaitEntered());
        std::atomic<int> wrong{0};
        std::vector<std::jthread> quick;
        for (int t = 0; t < 6; ++t)
            quick.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    LONG sum = 0;
                    if (calc->Add(t, i, &sum) != S_OK || sum != t + i) wrong++;
                }
            });
        for (auto& q : quick) q.join();
        gate->Open();
        slow.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(slowResult, S_OK);
        EXPECT_FALSE(gate->gaveUp) << "round " << round;
    }
}

// A served call that holds the thread that read it without calling out (the gate
// here is the served object itself): the connection's other calls are read and
// answered meanwhile by other threads, and the held call still ends well.
TEST_F(Marshal, ACallHoldingItsThreadOnTheServerHoldsUpNoOther) {
    for (int round = 0; round < 3; ++round) {
        ComPtr<GateSink> gate;
        GateSink::CreateObject(gate.put());
        ComPtr<ITestSink> sink;
        ASSERT_EQ(platform::rpc::MakeLoopbackProxy(static_cast<ITestSink*>(gate.get()),
                                                   IID_ITestSink, sink.put_void()),
                  S_OK);
        HRESULT slowResult = E_FAIL;
        std::jthread slow([&] { slowResult = sink->OnValue(1); });
        ASSERT_TRUE(gate->WaitEntered());
        // Each asks the server (the sink is no calculator), on the held call's connection.
        for (int i = 0; i < 20; ++i) {
            ComPtr<ITestCalc> none;
            EXPECT_EQ(sink->QueryInterface(IID_ITestCalc, none.put_void()), E_NOINTERFACE);
        }
        gate->Open();
        slow.join();
        EXPECT_EQ(slowResult, S_OK);
        EXPECT_FALSE(gate->gaveUp) << "round " << round;
    }
}

// Calls read together are answered together, by the thread that runs them one after
// another: the reply of a quick call waits for the next call's. A next call that holds
// its thread does not hold that reply back for longer than a moment: the quick caller
// goes on meanwhile. (Whether the two are read together depends on timing, hence the
// rounds; a held reply would stall the quick caller until the gate gives up.)
TEST_F(Marshal, ARepliedCallIsNotHeldBackByTheSlowCallReadAfterIt) {
    for (int round = 0; round < 20; ++round) {
        ComPtr<GateSink> gate;
        GateSink::CreateObject(gate.put());
        ComPtr<ITestSink> sink;
        ASSERT_EQ(platform::rpc::MakeLoopbackProxy(static_cast<ITestSink*>(gate.get()),
                                                   IID_ITestSink, sink.put_void()),
                  S_OK);
        std::atomic<bool> stop{false};
        std::atomic<long> answered{0};
        std::atomic<int> wrong{0};
        std::jthread quick([&] {
            while (!stop.load()) {
                ComPtr<ITestCalc> none;
                if (sink->QueryInterface(IID_ITestCalc, none.put_void()) != E_NOINTERFACE) wrong++;
                answered++;
            }
        });
        while (answered.load() < 3) std::this_thread::yield();
        HRESULT slowResult = E_FAIL;
        std::jthread slow([&] { slowResult = sink->OnValue(1); });
        ASSERT_TRUE(gate->WaitEntered());
        const long before = answered.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (answered.load() < before + 20 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(answered.load(), before + 20) << "round " << round;
        stop = true;
        gate->Open();
        slow.join();
        quick.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(slowResult, S_OK);
        EXPECT_FALSE(gate->gaveUp) << "round " << round;
    }
}

// A callback into the calling process arrives while callers of that process wait on
// the connection (the one that leads reads it); the callback, run on a worker, calls
// the server again. Several threads do so at once.
TEST_F(Marshal, CallbacksIntoWaitingCallersCallBackConcurrently) {
    std::vector<ComPtr<CountingSink>> sinks(6);
    for (auto& s : sinks) {
        CountingSink::CreateObject(s.put());
        s->reenter = calc_.get();
    }
    std::atomic<int> wrong{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 1; i <= 20; ++i)
                if (calc_->Advise(sinks[t].get(), i) != S_OK) wrong++;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    for (auto& s : sinks) {
        // Each value v adds v, then the re-entrant Add(v, 1) adds v + 1.
        EXPECT_EQ(s->calls.load(), 20);
        EXPECT_EQ(s->total.load(), 2 * 210 + 20);
        s->reenter = nullptr;
    }
}

TEST_F(Marshal, ReleasingTheLastProxyReleasesTheRemoteObject) {
    long before = g_liveObjects.load();
    ComPtr<ITestCalc> child;
    ASSERT_EQ(calc_->GetChild(child.put()), S_OK);
    EXPECT_EQ(g_liveObjects.load(), before + 1);
    ComPtr<IUnknown> extra;
    child->QueryInterface(IID_IUnknown, extra.put_void());
    child.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_liveObjects.load(), before + 1);  // a proxy still holds it
    extra.reset();
    EXPECT_TRUE(WaitLive(before));

    // An object the server keeps stays alive after the caller lets go.
    ComPtr<CountingSink> sink;
    CountingSink::CreateObject(sink.put());
    ASSERT_EQ(calc_->Keep(static_cast<ITestSink*>(sink.get())), S_OK);
    ComPtr<ITestCalc> kid;
    ASSERT_EQ(calc_->GetChild(kid.put()), S_OK);
    ASSERT_EQ(calc_->Keep(kid.get()), S_OK);
    kid.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_liveObjects.load(), before + 1);
    ASSERT_EQ(calc_->Keep(nullptr), S_OK);
    EXPECT_TRUE(WaitLive(before));
}

// A stream that claims to have read more than it was given room for.
class BoastingStream : public platform::ComObject<BoastingStream, platform::StreamBase> {
public:
    HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
        std::memset(pv, 'x', cb);
        *read = cb + 100;
        return S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
};

// A stream crosses by reference; a read or write moves at most kMaxBytesPerCall per
// call, so a large read comes back short and the reader goes on until 0, and the
// count a reply reports is always what it carried.
TEST_F(Marshal, StreamsCrossByReferenceInBoundedCalls) {
    constexpr std::size_t kChunk = platform::rpc::kMaxBytesPerCall;
    std::vector<BYTE> content(2 * kChunk + 12345);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = BYTE(i * 7 + i / 251);
    ComPtr<IStream> local, remote;
    ASSERT_EQ(platform::CreateMemoryStream(content.data(), content.size(), local.put()), S_OK);
    ASSERT_EQ(platform::rpc::MakeLoopbackProxy(local.get(), IID_IStream, remote.put_void()), S_OK);
    ASSERT_NE(local.get(), remote.get());

    STATSTG st{};
    st.pwcsName = reinterpret_cast<LPOLESTR>(1);  // overwritten: no name crosses
    ASSERT_EQ(remote->Stat(&st, 0), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, content.size());
    EXPECT_EQ(st.pwcsName, nullptr);

    std::vector<BYTE> got, buf(3 * kChunk);
    ULONG n = 0;
    ASSERT_EQ(remote->Read(buf.data(), ULONG(buf.size()), &n), S_OK);
    EXPECT_EQ(n, kChunk);
    got.insert(got.end(), buf.begin(), buf.begin() + n);
    while (SUCCEEDED(remote->Read(buf.data(), 65536, &n)) && n)
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    EXPECT_TRUE(got == content);

    LARGE_INTEGER to{};
    to.QuadPart = 10;
    ULARGE_INTEGER at{};
    ASSERT_EQ(remote->Seek(to, STREAM_SEEK_SET, &at), S_OK);
    EXPECT_EQ(at.QuadPart, 10u);
    const char patch[] = "patched";
    ULONG written = 0;
    ASSERT_EQ(remote->Write(patch, 7, &written), S_OK);
    EXPECT_EQ(written, 7u);
    EXPECT_EQ(remote->Write(buf.data(), ULONG(kChunk + 1), &written), E_INVALIDARG);
    std::vector<BYTE> after;
    ASSERT_TRUE(platform::MemoryStreamBytes(local.get(), &after));
    EXPECT_EQ(std::string(after.begin() + 10, after.begin() + 17), "patched");

    // CopyTo on the server writes into the caller's stream, across again.
    ComPtr<IStream> sink;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, sink.put()), S_OK);
    to.QuadPart = 0;
    ASSERT_EQ(remote->Seek(to, STREAM_SEEK_SET, nullptr), S_OK);
    ULARGE_INTEGER want{}, read{}, wrote{};
    want.QuadPart = 100000;
    ASSERT_EQ(remote->CopyTo(sink.get(), want, &read, &wrote), S_OK);
    EXPECT_EQ(wrote.QuadPart, 100000u);
    std::vector<BYTE> copied;
    ASSERT_TRUE(platform::MemoryStreamBytes(sink.get(), &copied));
    EXPECT_TRUE(std::equal(copied.begin(), copied.end(), after.begin()));

    ComPtr<BoastingStream> liar;
    BoastingStream::CreateObject(liar.put());
    ComPtr<IStream> lying;
    ASSERT_EQ(platform::rpc::MakeLoopbackProxy(static_cast<IStream*>(liar.get()), IID_IStream,
                                               lying.put_void()),
              S_OK);
    ASSERT_EQ(lying->Read(buf.data(), 1000, &n), S_OK);
    EXPECT_EQ(n, 1000u);
}

TEST_F(Marshal, SectionsForReadingCrossByValueForWritingByReference) {
    DWORD cookie = RegisterSectionClass();
    ComPtr<IUnknown> readable, writable;
    ASSERT_EQ(calc_->GetSection(FALSE, readable.put()), S_OK);
    ASSERT_EQ(calc_->GetSection(TRUE, writable.put()), S_OK);
    // A copy rebuilt here answers for its state locally; a proxy never does.
    ComPtr<IMarshalByValue> state;
    EXPECT_EQ(readable->QueryInterface(IID_IMarshalByValue, state.put_void()), S_OK);
    state.reset();
    EXPECT_EQ(writable->QueryInterface(IID_IMarshalByValue, state.put_void()), E_NOINTERFACE);

    ComPtr<ITestSection> r, w;
    ASSERT_EQ(readable->QueryInterface(IID_ITestSection, r.put_void()), S_OK);
    ASSERT_EQ(writable->QueryInterface(IID_ITestSection, w.put_void()), S_OK);
    LONG v = 0;
    for (LONG i = 0; i < 10; ++i) {
        ASSERT_EQ(r->GetField(i, &v), S_OK);
        EXPECT_EQ(v, 100 + i);
    }
    EXPECT_EQ(r->SetField(0, 1), E_UNEXPECTED);
    EXPECT_EQ(w->SetField(3, 77), S_OK);
    EXPECT_EQ(w->GetField(3, &v), S_OK);
    EXPECT_EQ(v, 77);
    EXPECT_EQ(w->GetField(11, &v), E_INVALIDARG);
    // The dual interface's dispatch slots answer locally.
    UINT n = 9;
    EXPECT_EQ(w->GetTypeInfoCount(&n), E_NOTIMPL);
    CoRevokeClassObject(cookie);
}

TEST_F(Marshal, HungCallTimesOutAndTheConnectionStaysUsable) {
    platform::rpc::SetCallTimeout(200);
    EXPECT_EQ(calc_->Stall(1500), RPC_E_TIMEOUT);
    platform::rpc::SetCallTimeout(120000);
    LONG sum = 0;
    EXPECT_EQ(calc_->Add(1, 2, &sum), S_OK);
    EXPECT_EQ(sum, 3);
}

// A thread's own bound applies to its calls only, nests, and ends with its scope.
TEST_F(Marshal, CallTimeoutScopeBoundsOnlyThisThreadsCalls) {
    const unsigned process = platform::rpc::CallTimeout();
    HRESULT other = E_FAIL;
    {
        platform::rpc::CallTimeoutScope outer(120000);
        {
            platform::rpc::CallTimeoutScope bound(200);
            EXPECT_EQ(platform::rpc::CallTimeout(), 200u);
            std::jthread unbounded([&] { other = calc_->Stall(600); });
            EXPECT_EQ(calc_->Stall(1500), RPC_E_TIMEOUT);
            unbounded.join();
        }
        EXPECT_EQ(platform::rpc::CallTimeout(), 120000u);
    }
    EXPECT_EQ(other, S_OK);
    EXPECT_EQ(platform::rpc::CallTimeout(), process);
    LONG sum = 0;
    EXPECT_EQ(calc_->Add(1, 2, &sum), S_OK);
    EXPECT_EQ(sum, 3);
}

// The time-out of a call holds whether its thread waits on the connection itself or
// behind another caller, and one call timing out leaves the others waiting.
TEST_F(Marshal, TimeOutsHoldForEveryWaitingCaller) {
    struct Case {
        DWORD firstMs, secondMs;  // the first caller waits on the connection
        unsigned firstTimeout, secondTimeout;
        HRESULT first, second;
    } cases[] = {
        {1500, 1500, 200, 120000, RPC_E_TIMEOUT, S_OK},  // the leader times out
        {1500, 1500, 120000, 200, S_OK, RPC_E_TIMEOUT},  // the one behind it does
        {100, 1500, 120000, 300, S_OK, RPC_E_TIMEOUT},   // after the leader has gone
    };
    // The time-out is read when a call starts: the second call starts once the first
    // has reached the server (and the calls of the case before have ended there).
    auto reached = [](long n) {
        for (int i = 0; i < 5000 && g_stalling.load() != n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return g_stalling.load() == n;
    };
    for (const Case& c : cases) {
        HRESULT first = E_FAIL, second = E_FAIL;
        ASSERT_TRUE(reached(0));
        platform::rpc::SetCallTimeout(c.firstTimeout);
        std::jthread a([&] { first = calc_->Stall(c.firstMs); });
        EXPECT_TRUE(reached(1));
        platform::rpc::SetCallTimeout(c.secondTimeout);
        std::jthread b([&] {
            auto t0 = std::chrono::steady_clock::now();
            second = calc_->Stall(c.secondMs);
            if (second == RPC_E_TIMEOUT) {
                EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
            }
        });
        a.join();
        b.join();
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        platform::rpc::SetCallTimeout(120000);
        LONG sum = 0;
        EXPECT_EQ(calc_->Add(2, 2, &sum), S_OK);
        EXPECT_EQ(sum, 4);
    }
}

TEST_F(Marshal, ClosedConnectionFailsCallsWithDisconnected) {
    platform::rpc::Shutdown();
    LONG sum = 0;
    EXPECT_EQ(calc_->Add(1, 2, &sum), RPC_E_DISCONNECTED);
    ComPtr<IUnknown> unk;
    EXPECT_EQ(calc_->QueryInterface(IID_IUnknown, unk.put_void()), S_OK);  // identity is local
}

TEST_F(Marshal, CallerIdentityReachesTheServer) {
    DWORD uid = 0, pid = 0;
    ASSERT_EQ(calc_->Caller(&uid, &pid), S_OK);
    EXPECT_EQ(uid, DWORD(geteuid()));
    EXPECT_EQ(pid, DWORD(getpid()));
    // Outside a served call there is no caller.
    EXPECT_FALSE(platform::rpc::CurrentCaller().valid);
}

// A sink whose destructor takes its time, as a real object's may (it closes files,
// joins threads): the worker that releases it must not be cut off by the process.
std::atomic<int> g_slowDestroyed{0};
class SlowSink : public platform::ComObject<SlowSink, ITestSink> {
public:
    ~SlowSink() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_slowDestroyed++;
    }
    HRESULT OnValue(LONG) override { return S_OK; }
};

TEST_F(Marshal, ShutdownWaitsForTheReleasesItHandedToWorkers) {
    g_slowDestroyed = 0;
    SlowSink* sink = nullptr;
    ASSERT_EQ(SlowSink::CreateObject(&sink), S_OK);
    // The server keeps a proxy; this side's export then holds the last reference,
    // which the closing connection hands to a worker.
    ASSERT_EQ(calc_->Keep(sink), S_OK);
    sink->Release();
    platform::rpc::Shutdown();
    EXPECT_EQ(g_slowDestroyed.load(), 1);
}

// Stopping connections whose loops end on their own at the same moment (the peer
// closed, or the process shuts down) never waits for a loop that has gone.
TEST_F(Marshal, ShutdownNeverWaitsForALoopThatHasGone) {
    auto bounded = [](auto&& fn) {
        auto done = std::async(std::launch::async, fn);
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            std::fprintf(stderr, "hung stopping a connection\n");
            std::abort();  // a hung thread cannot be recovered; fail loudly
        }
    };
    for (int round = 0; round < 25; ++round) {
        ComPtr<ITestCalc> calc;
        ASSERT_EQ(platform::rpc::MakeLoopbackProxy(local_.get(), IID_ITestCalc, calc.put_void()),
                  S_OK);
        LONG sum = 0;
        ASSERT_EQ(calc->Add(round, 1, &sum), S_OK);
        // Half the rounds release the proxy from a racing thread while stopping.
        std::jthread racer([&] {
            if (round % 2) calc.reset();
        });
        bounded([] { platform::rpc::Shutdown(); });
        racer.join();
        EXPECT_EQ(calc ? calc->Add(1, 1, &sum) : RPC_E_DISCONNECTED, RPC_E_DISCONNECTED);
        calc.reset();
    }
}

}  // namespace
