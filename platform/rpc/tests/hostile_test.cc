// Input that only a hostile or broken peer sends: values the platform does not allow,
// null data pointers, oversized and deeply nested messages. Each must be refused
// cleanly (the sanitizer build catches any memory error on the way).
#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <functional>

#include "comrpc.capnp.h"
#include "engine.h"
#include "testiface.h"

using namespace rpctest;
using platform::ComPtr;
using platform::rpc::Val;
using platform::rpc::ValList;

namespace {

constexpr std::uint16_t kSlotEcho = 5, kSlotEchoVariant = 8, kSlotSetList = 10;

Val U(std::uint64_t x) {
    Val v;
    v.v = x;
    return v;
}
Val L(ValList items) {
    Val v;
    v.v = std::move(items);
    return v;
}
// A VARIANT of type `vt` holding `payload`, as the wire carries it.
Val Var(std::uint64_t vt, Val payload) {
    return L({U(vt), std::move(payload)});
}
Val Nested(int depth, Val inner) {
    for (int i = 0; i < depth; ++i) inner = Var(VT_VARIANT, std::move(inner));
    return inner;
}
// `depth` levels of one-element arrays of VARIANTs around `inner`.
Val NestedArrays(int depth, Val inner) {
    for (int i = 0; i < depth; ++i) {
        Val lo;
        lo.v = std::int64_t(0);
        inner = Var(VT_ARRAY | VT_VARIANT, L({lo, L({std::move(inner)})}));
    }
    return inner;
}

TEST(Hostile, VariantsDecodeOnlyWhatThePlatformAllows) {
    Val i4 = Var(VT_I4, U(7));
    struct Case {
        const char* what;
        Val wire;
        bool accepted;
    } cases[] = {
        {"a plain scalar", i4, true},
        {"a VARIANT by value", Var(VT_VARIANT, i4), false},
        {"VARIANTs by value nested 60 deep", Nested(60, i4), false},
        {"a VARIANT by reference", Var(VT_VARIANT | VT_BYREF, i4), false},
        {"an array of VARIANTs", NestedArrays(1, i4), true},
        {"arrays of VARIANTs nested a few levels", NestedArrays(4, i4), true},
        {"arrays of VARIANTs nested 40 levels", NestedArrays(40, i4), false},
        {"an array holding a VARIANT by value", NestedArrays(1, Var(VT_VARIANT, i4)), false},
        {"an array of nothing", Var(VT_ARRAY | VT_EMPTY, Val{}), false},
        {"an array with a vector flag", Var(VT_ARRAY | 0x1000 | VT_I4, Val{}), false},
        {"an unknown type", Var(0x0FFF, U(1)), false},
    };
    for (auto& c : cases) {
        VARIANT v;
        HRESULT hr = platform::rpc::VariantFromVal(c.wire, &v);
        EXPECT_EQ(SUCCEEDED(hr), c.accepted) << c.what;
        if (FAILED(hr)) {
            EXPECT_EQ(v.vt, VT_EMPTY) << c.what;
        } else {
            // What was accepted goes back out the same way.
            Val again;
            EXPECT_EQ(platform::rpc::VariantToVal(v, &again), S_OK) << c.what;
        }
        VariantClear(&v);
    }
    // The sending side refuses the same shape before it reaches the wire.
    VARIANT bad;
    VariantInit(&bad);
    bad.vt = VT_VARIANT;
    Val out;
    EXPECT_EQ(platform::rpc::VariantToVal(bad, &out), DISP_E_BADVARTYPE);
}

// A whole incoming call of ITestCalc, framed as on the wire.
kj::Array<capnp::word> Invoke(std::uint16_t slot, unsigned argCount,
                              const std::function<void(capnp::List<Value>::Builder)>& fill) {
    capnp::MallocMessageBuilder builder;
    auto call = builder.initRoot<capnp::rpc::Message>().initCall();
    call.setQuestionId(1);
    call.initTarget().setImportedCap(0);
    call.setInterfaceId(capnp::typeId<Object>());
    call.setMethodId(0);
    auto params = call.initParams().getContent().initAs<Object::InvokeParams>();
    params.setIid(kj::arrayPtr(reinterpret_cast<const kj::byte*>(&IID_ITestCalc), 16));
    params.setSlot(slot);
    fill(params.initArgs(argCount));
    return capnp::messageToFlatArray(builder);
}

class HostileMessages : public ::testing::Test {
protected:
    void SetUp() override {
        TestCalc* obj = nullptr;
        ASSERT_EQ(TestCalc::CreateObject(&obj), S_OK);
        calc_ = ComPtr<ITestCalc>(obj, false);
    }
    HRESULT Serve(kj::ArrayPtr<const capnp::word> words) {
        return platform::rpc::internal::ServeRawMessage(words.asBytes(), calc_.get());
    }
    ComPtr<ITestCalc> calc_;
};

TEST_F(HostileMessages, NullTextAndDataPointersDecodeAsEmpty) {
    // The union says "text" but the pointer is null: schema-valid, and empty.
    auto nullText = Invoke(kSlotEcho, 2, [](auto args) {
        args[0].initText(0);
        args[0].disownText();
    });
    EXPECT_EQ(Serve(nullText), S_OK);
    auto nullState = Invoke(kSlotEcho, 2, [](auto args) {
        auto bv = args[0].initByValue();
        bv.disownClsid();
        bv.disownData();
    });
    EXPECT_EQ(Serve(nullState), RPC_E_SERVERFAULT);  // an object is no text
    auto nullBytes = Invoke(kSlotEcho, 2, [](auto args) {
        args[0].initBytes(0);
        args[0].disownBytes();
    });
    EXPECT_EQ(Serve(nullBytes), RPC_E_SERVERFAULT);
}

TEST_F(HostileMessages, ArrayCountsNeverExceedWhatArrived) {
    // SetList(count, items, sum): a count with no array, and one past the array.
    auto noArray = Invoke(kSlotSetList, 3, [](auto args) { args[0].setUint(5); });
    EXPECT_EQ(Serve(noArray), E_INVALIDARG);
    auto short_ = Invoke(kSlotSetList, 3, [](auto args) {
        args[0].setUint(5);
        args[1].initList(2);
    });
    EXPECT_EQ(Serve(short_), E_INVALIDARG);
    auto empty = Invoke(kSlotSetList, 3, [](auto args) { args[0].setUint(0); });
    EXPECT_EQ(Serve(empty), S_OK);
}

TEST_F(HostileMessages, NestedVariantsAreRefusedWholeMessages) {
    // VARIANTs by value nested 60 deep in the first argument of EchoVariant.
    auto nested = Invoke(kSlotEchoVariant, 2, [](auto args) {
        auto v = args[0];
        for (int i = 0; i < 60; ++i) {
            auto parts = v.initList(2);
            parts[0].setUint(VT_VARIANT);
            v = parts[1];
        }
        v.setInt(1);
    });
    EXPECT_EQ(Serve(nested), RPC_E_SERVERFAULT);
    // Nesting past the message limit is refused while reading.
    auto deep = Invoke(kSlotEchoVariant, 2, [](auto args) {
        auto v = args[0];
        for (int i = 0; i < 200; ++i) v = v.initList(1)[0];
    });
    EXPECT_EQ(Serve(deep), RPC_E_SERVERFAULT);
}

TEST_F(HostileMessages, AListCannotClaimMoreValuesThanTheMessageHolds) {
    // A million list elements of no size: a few words on the wire, which decoded whole
    // would cost seconds and a hundred megabytes.
    auto claimed = Invoke(kSlotEcho, 2, [](auto args) {
        args[0].initList(0);
        for (auto p : capnp::toAny(args[0]).getPointerSection())
            if (!p.isNull()) p.initAsListOfAnyStruct(0, 0, 1u << 20);
    });
    EXPECT_LT(claimed.size(), 64u);
    EXPECT_EQ(Serve(claimed), RPC_E_INVALID_DATA);
    // The same list with its elements there is decoded (and refused by the method for
    // what it is, a list where text was asked).
    auto real = Invoke(kSlotEcho, 2, [](auto args) { args[0].initList(1000); });
    EXPECT_EQ(Serve(real), RPC_E_SERVERFAULT);
}

TEST_F(HostileMessages, MessagesLargerThanAnyCallAreRefusedBeforeTheyAreRead) {
    // A frame header announcing one segment of 1 GiB, with nothing behind it.
    capnp::word header[1];
    std::uint32_t* h = reinterpret_cast<std::uint32_t*>(header);
    h[0] = 0;               // one segment
    h[1] = (1u << 30) / 8;  // its size in words
    EXPECT_EQ(Serve(kj::arrayPtr(header, 1)), RPC_E_SERVERFAULT);
    // Just over the limit, with the bytes present.
    auto big = Invoke(kSlotEcho, 2, [](auto args) {
        args[0].initText(platform::rpc::internal::kMaxMessageBytes + 16);
    });
    EXPECT_EQ(Serve(big), RPC_E_SERVERFAULT);
    // A call the tables could carry passes.
    auto fair = Invoke(kSlotEcho, 2, [](auto args) { args[0].initText(1 << 20); });
    EXPECT_EQ(Serve(fair), S_OK);
}

}  // namespace
