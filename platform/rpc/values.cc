// Values on the wire and the identity tables of a connection: a local object crosses
// as one export per identity (by id), a proxy going home as the peer's own object,
// and what arrives as one proxy per remote object.
#include <typeinfo>

#include "connection.h"

namespace platform::rpc::internal {

namespace {

// Rounds up to whole 8-byte words: 0 bytes take 0 words, 8 take 1 and 9 take 2, as (9 + 7) / 8 is
// 2.
std::uint64_t Words(std::size_t bytes) {
    return std::uint64_t((bytes + 7) / 8);
}

// The case numbers are positions in the Val variant and must match those in EncodeWith. Lists
// recurse, so elements add their own share: a text of five UTF-16 units is 10 bytes, hence 2 words
// on top of the 3, and a list of two integers comes to 3 + 1 + 3 + 3 = 10.
void AddEncodedSize(const Val& v, capnp::MessageSize& size) {
    size.wordCount += 3;  // the Value itself
    switch (v.v.index()) {
        case 4:
            size.wordCount += Words(std::get<4>(v.v).size() * 2);
            break;
        case 5:
            size.wordCount += 2;
            break;
        case 6:
            size.wordCount += Words(std::get<6>(v.v).data.size());
            break;
        case 7:
            size.wordCount += 1;
            for (const Val& e : std::get<7>(v.v)) AddEncodedSize(e, size);
            break;
        case 8:
            size.wordCount += 3;
            size.capCount += 1;
            break;
        case 9:
            size.wordCount += 4 + Words(std::get<9>(v.v).state.size() * 2);
            break;
        default:
            break;
    }
}

}  // namespace

// About the words and capabilities a message of these values takes, so that its first
// segment is allocated to fit (the default is 8 KiB, zeroed, for every message).
capnp::MessageSize EncodedSize(const ValList& values, std::uint64_t overhead) {
    capnp::MessageSize size{overhead, 0};
    for (const Val& v : values) AddEncodedSize(v, size);
    return size;
}

// Looks into nested lists and stops at the first non-null object. A null one does not count, since
// it travels as none and needs no reference.
bool HoldsObject(const ValList& values) {
    for (auto& v : values) {
        if (auto* object = std::get_if<8>(&v.v); object && *object) return true;
        if (auto* list = std::get_if<7>(&v.v); list && HoldsObject(*list)) return true;
    }
    return false;
}

// Undoes what EncodeObject entered. The identity entry goes only while it still points at this
// server, so another server's entry for the same identity survives; the id comes from a counter
// and needs no such check.
void Connection::ForgetExport(ObjectServer* server) {
    auto it = exports_.find(server->identity());
    if (it != exports_.end() && it->second == server) exports_.erase(it);
    exportsById_.erase(server->id());
    if (options_.side == Side::Server) {
        std::lock_guard lock(directMu_);
        linkExports_.erase(server->id());
    }
}

namespace {

// Values with the object case left to `object` (a reference needs the connection's
// identity tables; a direct link carries none).
template <class ObjectFn>
void EncodeWith(const Val& v, Value::Builder b, ObjectFn& object) {
    switch (v.v.index()) {
        case 0:
            b.setNone();
            break;
        case 1:
            b.setInt(std::get<1>(v.v));
            break;
        case 2:
            b.setUint(std::get<2>(v.v));
            break;
        case 3:
            b.setReal(std::get<3>(v.v));
            break;
        case 4: {
            auto& s = std::get<4>(v.v);
            // Sent as the raw bytes of the UTF-16 units, so three units make 6 bytes; DecodeWith
            // halves the length again.
            b.setText(kj::arrayPtr(reinterpret_cast<const kj::byte*>(s.data()), s.size() * 2));
            break;
        }
        case 5:
            b.setGuid(GuidBytes(std::get<5>(v.v)));
            break;
        case 6: {
            auto& s = std::get<6>(v.v).data;
            b.setBytes(kj::arrayPtr(reinterpret_cast<const kj::byte*>(s.data()), s.size()));
            break;
        }
        case 7: {
            auto& list = std::get<7>(v.v);
            auto l = b.initList(unsigned(list.size()));
            for (unsigned i = 0; i < list.size(); ++i) EncodeWith(list[i], l[i], object);
            break;
        }
        case 8:
            object(std::get<8>(v.v).get(), b);
            break;
        case 9: {
            auto& bv = std::get<9>(v.v);
            auto r = b.initByValue();
            r.setClsid(GuidBytes(bv.clsid));
            r.setData(kj::arrayPtr(reinterpret_cast<const kj::byte*>(bv.state.data()),
                                   bv.state.size() * 2));
            break;
        }
    }
}

}  // namespace

// Tries three routes in turn: a proxy of this connection goes back under the peer's id, an object
// already exported reuses its id and capability, and anything else gets a new ObjectServer. An
// object that yields no IUnknown is sent as none, like null.
void Connection::EncodeObject(IUnknown* unk, Value::Builder b) {
    if (!unk) {
        b.setNone();
        return;
    }
    // COM returns the same IUnknown pointer whichever interface one starts from, so it can key
    // exports_. The query adds a reference that each path below must release or hand over.
    IUnknown* identity = nullptr;
    if (FAILED(unk->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) ||
        !identity) {
        b.setNone();
        return;
    }
    auto ref = b.initObject();
    // The exact type test has to come before the cast. A proxy of another connection fails the
    // second test and is exported like a local object, because its id means nothing to this peer.
    if (typeid(*identity) == typeid(ProxyIdentity) &&
        static_cast<ProxyIdentity*>(identity)->conn() == this) {
        auto* p = static_cast<ProxyIdentity*>(identity);
        ref.setYours(true);
        ref.setId(p->id());
        KJ_IF_MAYBE (cap, p->cap()) {
            ref.setCap(*cap);
        }
        identity->Release();  // the value still holds the proxy
        return;
    }
    auto it = exports_.find(identity);
    if (it != exports_.end()) {
        ref.setId(it->second->id());
        ref.setCap(it->second->Cap());
        identity->Release();  // the value still holds the object
        return;
    }
    std::uint64_t id = nextExportId_++;
    auto server = kj::heap<ObjectServer>(this, id, identity);  // owns the identity ref
    // Taken before the capability below swallows the owner. The tables hold bare pointers, so
    // ForgetExport must clear them before the server is gone.
    ObjectServer* raw = server.get();
    exports_[identity] = raw;
    exportsById_[id] = raw;
    if (options_.side == Side::Server) {
        // linkExports_ is guarded by directMu_, here as in ForgetExport, and is filled on the
        // server side only.
        std::lock_guard lock(directMu_);
        linkExports_[id] = identity;
    }
    ref.setId(id);
    ref.setCap(Object::Client(kj::mv(server)));
}

void Connection::Encode(const Val& v, Value::Builder b) {
    auto object = [this](IUnknown* unk, Value::Builder to) { EncodeObject(unk, to); };
    EncodeWith(v, b, object);
}

// An object silently becomes none here, whereas DecodePlain refuses a message with a reference in
// it.
void EncodePlain(const Val& v, Value::Builder b) {
    auto none = [](IUnknown*, Value::Builder to) { to.setNone(); };
    EncodeWith(v, b, none);
}

namespace {

// Declared ahead because lists and values decode each other.
template <class ObjectFn>
Val DecodeWith(Value::Reader r, DecodeBudget& budget, ObjectFn& object);

// The claimed length is checked before anything is reserved, so a huge count costs no memory. With
// 8 left, an outer list of three lists of two passes at first; the first two inner lists and their
// elements bring the budget down to 2, the third takes 1 and its two elements no longer fit. The
// whole outer list is then cleared and the result is false.
template <class ObjectFn>
bool DecodeListWith(capnp::List<Value>::Reader in, ValList* out, DecodeBudget& budget,
                    ObjectFn& object) {
    out->clear();
    if (in.size() > budget.left) budget.overran = true;
    if (budget.overran) return false;
    out->reserve(in.size());
    for (auto e : in) out->push_back(DecodeWith(e, budget, object));
    if (budget.overran) out->clear();
    return !budget.overran;
}

// Values with the object case left to `object`.
template <class ObjectFn>
Val DecodeWith(Value::Reader r, DecodeBudget& budget, ObjectFn& object) {
    // Each value costs one unit, a list one for itself besides its elements. When none is left the
    // result is an empty Val, which looks like a decoded none, so callers must check
    // budget.overran.
    Val v;
    if (budget.left == 0) {
        budget.overran = true;
        return v;
    }
    --budget.left;
    switch (r.which()) {
        case Value::NONE:
            break;
        case Value::INT:
            v.v = std::int64_t(r.getInt());
            break;
        case Value::UINT:
            v.v = std::uint64_t(r.getUint());
            break;
        case Value::REAL:
            v.v = r.getReal();
            break;
        case Value::TEXT: {
            auto d = r.getText();
            // Half the byte count, rounded down: 7 bytes give 3 units and the odd byte is dropped.
            // The empty check keeps a null pointer away from memcpy.
            std::u16string s(d.size() / 2, u'\0');
            if (!s.empty()) std::memcpy(s.data(), d.begin(), s.size() * 2);
            v.v = std::move(s);
            break;
        }
        case Value::GUID:
            v.v = GuidFrom(r.getGuid());
            break;
        case Value::BYTES: {
            auto d = r.getBytes();
            v.v = d.size() ? Bytes{std::string(reinterpret_cast<const char*>(d.begin()), d.size())}
                           : Bytes{};
            break;
        }
        case Value::LIST: {
            ValList list;
            if (DecodeListWith(r.getList(), &list, budget, object)) v.v = std::move(list);
            break;
        }
        case Value::OBJECT:
            object(r.getObject(), &v);
            break;
        case Value::BY_VALUE: {
            auto bv = r.getByValue();
            ByValue out;
            out.clsid = GuidFrom(bv.getClsid());
            auto d = bv.getData();
            out.state.assign(d.size() / 2, u'\0');
            if (!out.state.empty()) std::memcpy(out.state.data(), d.begin(), out.state.size() * 2);
            v.v = std::move(out);
            break;
        }
        default:
            break;
    }
    return v;
}

}  // namespace

// Leaves *v as it came when objects are not being decoded, when a "yours" id is not in
// exportsById_, or when the connection is ending.
void Connection::DecodeObject(::ObjectRef::Reader ref, Val* v) {
    if (!decodeObjects_) return;
    if (ref.getYours()) {
        // Only what this connection exported can come back as "yours".
        auto it = exportsById_.find(ref.getId());
        if (it != exportsById_.end()) v->v = ComPtr<IUnknown>(it->second->identity());
        return;
    }
    auto it = imports_.find(ref.getId());
    // TryAddRef can refuse a proxy that is still listed; a new one is then made below and takes
    // over the entry. On success the reference is already taken, hence the false.
    if (it != imports_.end() && it->second->TryAddRef()) {
        v->v = ComPtr<IUnknown>(it->second, false);
        return;
    }
    ConnectionPtr handle = handle_.lock();
    if (!handle) return;  // the callers have let go: the connection is ending
    auto* p = new ProxyIdentity(std::move(handle), ref.getId(), ref.getCap());
    imports_[ref.getId()] = p;
    proxies_.insert(p);
    v->v = ComPtr<IUnknown>(p, false);
}

// Decode and DecodeList draw on the one budget_, so values decoded one after another share its
// count and its overran flag.
bool Connection::DecodeList(capnp::List<Value>::Reader in, ValList* out) {
    auto object = [this](::ObjectRef::Reader ref, Val* v) { DecodeObject(ref, v); };
    return DecodeListWith(in, out, budget_, object);
}

Val Connection::Decode(Value::Reader r) {
    auto object = [this](::ObjectRef::Reader ref, Val* v) { DecodeObject(ref, v); };
    return DecodeWith(r, budget_, object);
}

// A reference where none may travel makes the whole message invalid.
bool DecodePlainList(capnp::List<Value>::Reader in, ValList* out, DecodeBudget& budget) {
    // The overran flag doubles as the refusal: it makes DecodeListWith clear the list and return
    // false, even when the reference sits in a nested list.
    auto refused = [&budget](::ObjectRef::Reader, Val*) { budget.overran = true; };
    return DecodeListWith(in, out, budget, refused);
}

// A refused reference comes back as none, so only budget.overran tells it apart from a real none.
Val DecodePlain(Value::Reader r, DecodeBudget& budget) {
    auto refused = [&budget](::ObjectRef::Reader, Val*) { budget.overran = true; };
    return DecodeWith(r, budget, refused);
}

}  // namespace platform::rpc::internal
