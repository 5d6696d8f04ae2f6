// Writes the seed corpus of the message fuzz target: one well-formed call of every
// slot of the test calculator with typical arguments, a few hostile shapes, and a few
// calls as a direct link carries them.
//   rpc_fuzz_corpus <folder>
#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "comrpc.capnp.h"
#include "testiface.h"

namespace {

// Builds a whole RPC call message, so the bytes pass through framing, envelope and arguments when
// served. initArgs makes `count` default-valued arguments before `fill` runs, and whatever `fill`
// leaves alone goes out that way: "add" makes three, sets 40 and 2, and its third stays a default
// Value. `count` must exceed the highest index `fill` sets.
void Write(const std::string& path, std::uint16_t slot,
           const std::function<void(capnp::List<Value>::Builder)>& fill, unsigned count) {
    capnp::MallocMessageBuilder builder;
    auto call = builder.initRoot<capnp::rpc::Message>().initCall();
    call.setQuestionId(1);
    call.initTarget().setImportedCap(0);
    call.setInterfaceId(capnp::typeId<Object>());
    call.setMethodId(0);
    auto params = call.initParams().getContent().initAs<Object::InvokeParams>();
    // The interface id goes in as the GUID's 16 bytes in memory, so the file holds the byte order
    // of the machine that wrote it.
    params.setIid(kj::arrayPtr(reinterpret_cast<const kj::byte*>(&rpctest::IID_ITestCalc), 16));
    params.setSlot(slot);
    fill(params.initArgs(count));
    // messageToFlatArray puts the segment table in front of the data; the fuzz target feeds whole
    // files to functions that expect that framing.
    auto words = capnp::messageToFlatArray(builder);
    auto bytes = words.asBytes();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.begin()), std::streamsize(bytes.size()));
}

// The same call as a direct link carries it (the object named by id 1).
void WriteLink(const std::string& path, std::uint16_t slot,
               const std::function<void(capnp::List<Value>::Builder)>& fill, unsigned count) {
    capnp::MallocMessageBuilder builder;
    // The root is the DirectCall itself, with no question id, capability target or interface type
    // id around it; the framing stays the same.
    auto call = builder.initRoot<DirectCall>();
    call.setObject(1);
    call.setIid(kj::arrayPtr(reinterpret_cast<const kj::byte*>(&rpctest::IID_ITestCalc), 16));
    call.setSlot(slot);
    fill(call.initArgs(count));
    auto words = capnp::messageToFlatArray(builder);
    auto bytes = words.asBytes();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.begin()), std::streamsize(bytes.size()));
}

// Text travels as raw UTF-16 code units without a terminator: u"abc" is 3 units, so 6 bytes.
// setText copies them into the message, so the local string may end with this function.
void Text(Value::Builder v, const char16_t* s) {
    std::u16string t(s);
    v.setText(kj::arrayPtr(reinterpret_cast<const kj::byte*>(t.data()), t.size() * 2));
}
// A variant is a list of two: the type tag, then a payload whose form depends on that tag.
// `payload` receives the second element and may call Variant on it again to nest.
void Variant(Value::Builder v, std::uint64_t vt,
             const std::function<void(Value::Builder)>& payload) {
    auto parts = v.initList(2);
    parts[0].setUint(vt);
    payload(parts[1]);
}
// `n` appears both in the GUID's Data1 and in the third field, so records built with different
// numbers stay distinguishable.
void Record(Value::Builder v, std::uint32_t n) {
    auto f = v.initList(4);
    GUID g{};
    g.Data1 = n;
    f[0].setGuid(kj::arrayPtr(reinterpret_cast<const kj::byte*>(&g), 16));
    Text(f[1], u"name");
    f[2].setUint(n);
    auto when = f[3].initList(2);
    when[0].setUint(1);
    when[1].setUint(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // The folder must exist already, since std::ofstream creates files but no directories. Files
    // of the same name are overwritten.
    std::string dir = argv[1];
    auto none = [](auto) {};
    // Slots 0 to 2 of a COM interface belong to IUnknown, so 3 is the lowest one left for other
    // methods.
    Write(dir + "/nothing", 3, none, 0);
    Write(
        dir + "/add", 4,
        [](auto a) {
            a[0].setInt(40);
            a[1].setInt(2);
        },
        3);
    Write(
        dir + "/echo", 5, [](auto a) { Text(a[0], u"привет"); }, 2);
    Write(
        dir + "/echo_text", 6, [](auto a) { Text(a[0], u"abc"); }, 2);
    Write(
        dir + "/echo_guid", 7,
        [](auto a) {
            GUID g{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
            a[0].setGuid(kj::arrayPtr(reinterpret_cast<const kj::byte*>(&g), 16));
        },
        2);
    Write(
        dir + "/echo_variant_bstr", 8,
        [](auto a) { Variant(a[0], VT_BSTR, [](auto p) { Text(p, u"x"); }); }, 2);
    Write(
        dir + "/echo_variant_array", 8,
        [](auto a) {
            // An array payload is itself a list of two, an integer and then the elements. Elements
            // of a VT_VARIANT array are full tag and payload pairs, here the VT_I4 7 and an inner
            // array; those of the inner VT_I2 array are bare integers 1 and 2, because the array's
            // tag already gives their type.
            Variant(a[0], VT_ARRAY | VT_VARIANT, [](auto p) {
                auto arr = p.initList(2);
                arr[0].setInt(0);
                auto items = arr[1].initList(2);
                Variant(items[0], VT_I4, [](auto q) { q.setInt(7); });
                Variant(items[1], VT_ARRAY | VT_I2, [](auto q) {
                    auto inner = q.initList(2);
                    inner[0].setInt(1);
                    auto xs = inner[1].initList(2);
                    xs[0].setInt(1);
                    xs[1].setInt(2);
                });
            });
        },
        2);
    Write(
        dir + "/echo_variant_nested", 8,
        [](auto a) {
            Variant(a[0], VT_VARIANT,
                    [](auto p) { Variant(p, VT_I4, [](auto q) { q.setInt(1); }); });
        },
        2);
    Write(
        dir + "/echo_rec", 9, [](auto a) { Record(a[0], 5); }, 2);
    Write(
        dir + "/set_list", 10,
        [](auto a) {
            // The count in the first argument matches the length of the list in the second, two
            // records.
            a[0].setUint(2);
            auto items = a[1].initList(2);
            Record(items[0], 1);
            Record(items[1], 2);
        },
        3);
    Write(
        dir + "/get_list", 11, [](auto a) { a[0].setUint(3); }, 3);
    Write(dir + "/same", 13, none, 3);
    Write(
        dir + "/stall", 17, [](auto a) { a[0].setUint(1); }, 1);
    Write(dir + "/caller", 18, none, 2);
    Write(
        dir + "/section", 20, [](auto a) { a[0].setInt(0); }, 2);
    Write(
        dir + "/fail", 21, [](auto a) { a[0].setInt(int32_t(0x80004005)); }, 1);
    Write(
        dir + "/by_value", 12,
        [](auto a) {
            auto bv = a[0].initByValue();
            GUID g{};
            bv.setClsid(kj::arrayPtr(reinterpret_cast<const kj::byte*>(&g), 16));
            // The object's state is sent as UTF-16 bytes like other text: four characters, 8
            // bytes.
            std::u16string state = u"<x/>";
            bv.setData(
                kj::arrayPtr(reinterpret_cast<const kj::byte*>(state.data()), state.size() * 2));
        },
        2);
    WriteLink(dir + "/link_nothing", 3, none, 0);
    WriteLink(
        dir + "/link_add", 4,
        [](auto a) {
            a[0].setInt(40);
            a[1].setInt(2);
        },
        3);
    WriteLink(
        dir + "/link_echo", 5, [](auto a) { Text(a[0], u"привет"); }, 2);
    WriteLink(
        dir + "/link_set_list", 10,
        [](auto a) {
            a[0].setUint(2);
            auto items = a[1].initList(2);
            Record(items[0], 1);
            Record(items[1], 2);
        },
        3);
    std::printf("corpus written to %s\n", dir.c_str());
    return 0;
}
