// Incoming calls of exported objects: each is served off the loop (on the watcher
// that read it or a pool thread) and answered back on the loop; the caller's
// identity and the callee's error information travel with them.
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <kj/io.h>

#include <memory>

#include "connection.h"

namespace platform::rpc {

// Returns a copy, so it can be kept after the call ends; a thread that is serving no call gets a
// default CallerIdentity.
CallerIdentity CurrentCaller() {
    return internal::t_caller ? *internal::t_caller : CallerIdentity{};
}

namespace internal {

constinit thread_local const CallerIdentity* t_caller = nullptr;

namespace {

std::atomic<long> g_exportCount{0};

}  // namespace

// The error information a failed call left on this thread, as a value.
Val TakeErrorInfo() {
    Val v;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return v;
    // Positions are fixed: 0 the GUID, 1 to 3 the source, description and help file, 4 the help
    // context. A text that cannot be read leaves its place empty, so the others do not shift.
    ValList parts(5);
    GUID g{};
    info->GetGUID(&g);
    parts[0].v = g;
    BSTR text = nullptr;
    for (int i = 0; i < 3; ++i) {
        HRESULT hr = i == 0   ? info->GetSource(&text)
                     : i == 1 ? info->GetDescription(&text)
                              : info->GetHelpFile(&text);
        if (SUCCEEDED(hr) && text) parts[1 + i].v = std::u16string(text, SysStringLen(text));
        SysFreeString(text);
        // Reset, so a getter that fails without writing cannot lead to a second free.
        text = nullptr;
    }
    DWORD context = 0;
    info->GetHelpContext(&context);
    parts[4].v = std::uint64_t(context);
    info->Release();
    v.v = std::move(parts);
    return v;
}

// Dropping a value that holds an object may run that object's own code, so it is queued rather
// than done on the loop. Values without objects stay with the caller.
void DisposeOffLoop(Connection& conn, ValList&& values) {
    if (!HoldsObject(values)) return;
    auto holder = std::make_shared<ValList>(std::move(values));
    conn.QueueRun([holder] { holder->clear(); });
}

namespace {

void ReleaseOffLoop(Connection& conn, IUnknown* object) {
    if (object) conn.QueueRun([object] { object->Release(); });
}

}  // namespace

// Takes over the caller's reference to identity: there is no AddRef here, and the destructor
// queues the matching Release.
ObjectServer::ObjectServer(Connection* conn, std::uint64_t id, IUnknown* identity)
    : conn_(conn), id_(id), identity_(identity) {
    g_exportCount.fetch_add(1);
}

ObjectServer::~ObjectServer() {
    g_exportCount.fetch_sub(1);
    conn_->ForgetExport(this);
    ReleaseOffLoop(*conn_, identity_);
}

// Arguments are decoded on the loop, the method runs off it in work, and the reply is encoded back
// on the loop, because the message and its context belong to the loop's thread.
kj::Promise<void> ObjectServer::invoke(InvokeContext context) {
    auto params = context.getParams();
    GUID iid = GuidFrom(params.getIid());
    std::size_t slot = params.getSlot();
    auto args = std::make_shared<ValList>();
    conn_->BeginDecode(params.totalSize());
    const bool invalid = !conn_->DecodeList(params.getArgs(), args.get());
    // The work holds its own reference and does not touch this server, so the target lives until
    // the method returns even if the server goes first.
    identity_->AddRef();
    IUnknown* target = identity_;
    conn_->CallStarted();
    const CallerIdentity* peer = &conn_->Options().peer;
    auto work = [peer, target, iid, slot, args, invalid] {
        Reply reply;
        if (invalid) {
            reply.hr = RPC_E_INVALID_DATA;  // never dispatched on values cut short
        } else {
            // Put back afterwards, so a call served inside another on the same thread leaves the
            // outer caller in place.
            const CallerIdentity* saved = t_caller;
            t_caller = peer;
            SetErrorInfo(0, nullptr);  // nothing stale from an earlier call here
            reply.hr = Dispatch(target, iid, slot, *args, &reply.out);
            // Error information is per thread, so it is taken here, before the clearing below and
            // before the reply leaves this thread.
            if (FAILED(reply.hr)) reply.error = TakeErrorInfo();
            SetErrorInfo(0, nullptr);
            t_caller = saved;
        }
        // Both are let go here because a final release may run object code, which must stay off
        // the loop.
        args->clear();
        target->Release();
        return reply;
    };
    return RunOffLoop<Reply>(conn_, std::move(work))
        .then([this, context](Reply&& reply) mutable {
            capnp::MessageSize size = EncodedSize(reply.out);
            if (!std::holds_alternative<std::monostate>(reply.error.v)) size.wordCount += 64;
            auto results = context.getResults(size);
            results.setHr(reply.hr);
            auto outs = results.initOuts(unsigned(reply.out.size()));
            for (unsigned i = 0; i < reply.out.size(); ++i) conn_->Encode(reply.out[i], outs[i]);
            conn_->Encode(reply.error, results.initError());
            DisposeOffLoop(*conn_, std::move(reply.out));
        })
        .attach(kj::defer([conn = conn_] { conn->CallEnded(); }));
}

// Only the HRESULT travels: the interface obtained is released at once, and Dispatch asks for it
// again on each call. An interface without a registered entry is refused without asking the
// target.
kj::Promise<void> ObjectServer::queryInterface(QueryInterfaceContext context) {
    GUID iid = GuidFrom(context.getParams().getIid());
    identity_->AddRef();
    IUnknown* target = identity_;
    conn_->CallStarted();
    auto work = [target, iid] {
        HRESULT hr = E_NOINTERFACE;
        if (FindInterface(iid)) {
            IUnknown* itf = nullptr;
            hr = target->QueryInterface(iid, reinterpret_cast<void**>(&itf));
            if (itf) itf->Release();
        }
        target->Release();
        return hr;
    };
    return RunOffLoop<HRESULT>(conn_, std::move(work))
        .then([context](HRESULT hr) mutable {
            context.getResults(capnp::MessageSize{8, 0}).setHr(hr);
        })
        .attach(kj::defer([conn = conn_] { conn->CallEnded(); }));
}

HRESULT ObjectServer::Dispatch(IUnknown* target, const GUID& iid, std::size_t slot,
                               const ValList& in, ValList* out) {
    const InterfaceEntry* entry = FindInterface(iid);
    if (!entry) return E_NOINTERFACE;
    std::size_t first = entry->dual ? 7 : 3;
    // The lower bound is tested first because slot - first is unsigned and would wrap. A dual
    // interface with 3 methods accepts slots 7 to 9, and slot 8 picks methods[1]; the IUnknown and
    // IDispatch slots are refused.
    if (slot < first || slot - first >= entry->methods.size()) return RPC_E_SERVERFAULT;
    IUnknown* itf = nullptr;
    HRESULT hr = target->QueryInterface(iid, reinterpret_cast<void**>(&itf));
    // A success without a pointer counts as E_NOINTERFACE, so the stub is not handed null.
    if (FAILED(hr) || !itf) return FAILED(hr) ? hr : E_NOINTERFACE;
    hr = entry->methods[slot - first].stub(itf, in, out);
    itf->Release();
    return hr;
}

}  // namespace internal

std::size_t ExportedObjectCount() {
    return std::size_t(internal::g_exportCount.load());
}

}  // namespace platform::rpc
