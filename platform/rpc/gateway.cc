// The gateway: the first capability of a connection, which hands out the class
// objects and new instances of the classes this process publishes (or the one object
// an in-process pair serves).
#include "connection.h"

namespace platform::rpc::internal {
namespace {

// Kept per thread, so an activation on one worker does not make InGatewayActivation true on
// another.
thread_local bool t_inGateway = false;

class GatewayServer final : public Gateway::Server {
public:
    explicit GatewayServer(Connection* conn) : conn_(conn) {}

protected:
    kj::Promise<void> activate(ActivateContext context) override {
        // Refused before CallStarted, so there is no place in the window to give back.
        if (!conn_->Options().allowed) return KJ_EXCEPTION(FAILED, kRefusedReason);
        auto params = context.getParams();
        // The ids are copied out as plain values because the work below leaves the loop, and
        // message readers may be touched only with the loop held.
        GUID clsid = GuidFrom(params.getClsid());
        GUID iid = GuidFrom(params.getIid());
        bool instance = params.getInstance();
        // Balanced by the CallEnded attached to the promise, which runs on success, on an
        // exception and on cancellation alike; a missed one would shrink the window for good.
        conn_->CallStarted();
        ComPtr<IUnknown> fixed = conn_->Options().object;  // read here: the loop may drop it
        const CallerIdentity* peer = &conn_->Options().peer;
        auto work = [peer, fixed, clsid, iid, instance] {
            Reply reply;
            reply.out.resize(1);
            // The previous caller is put back afterwards, or the pooled thread would keep pointing
            // at this peer.
            const CallerIdentity* saved = t_caller;
            t_caller = peer;
            reply.hr = Serve(fixed.get(), clsid, iid, instance, &reply.out[0]);
            t_caller = saved;
            return reply;
        };
        return RunOffLoop<Reply>(conn_, std::move(work))
            .then([this, context](Reply&& reply) mutable {
                // Back on the loop, where results may be written. A failed activation is an
                // ordinary reply carrying its HRESULT, and out[0] exists even then.
                auto results = context.getResults();
                results.setHr(reply.hr);
                conn_->Encode(reply.out[0], results.initObj());
                DisposeOffLoop(*conn_, std::move(reply.out));
            })
            .attach(kj::defer([conn = conn_] { conn->CallEnded(); }));
    }

    kj::Promise<void> directLink(DirectLinkContext context) override {
        const std::string token = conn_->OfferDirectLinks();
        // The size hint is 8 words and no capabilities; a 16-byte token takes two of them.
        context.getResults(capnp::MessageSize{8, 0})
            .setToken(kj::arrayPtr(reinterpret_cast<const kj::byte*>(token.data()), token.size()));
        return kj::READY_NOW;
    }

private:
    static HRESULT Serve(IUnknown* fixed, const GUID& clsid, const GUID& iid, bool instance,
                         Val* out) {
        // The fixed object answers only the null class id and ignores `instance`; other ids go on
        // to the published classes.
        if (fixed && clsid == GUID{}) {
            IUnknown* obj = nullptr;
            HRESULT hr = fixed->QueryInterface(iid, reinterpret_cast<void**>(&obj));
            if (FAILED(hr)) return hr;
            hr = ObjectToVal(obj, out);
            obj->Release();
            return hr;
        }
        // Checked first, so a peer cannot make COM look up a class this process does not publish.
        if (!IsPublished(clsid)) return REGDB_E_CLASSNOTREG;
        t_inGateway = true;
        IUnknown* factory = nullptr;
        // For an instance the factory is requested as IClassFactory, which makes the cast below
        // valid, and `iid` goes to CreateInstance. Otherwise `iid` applies to the class object
        // itself.
        HRESULT hr = CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, nullptr,
                                      instance ? IID_IClassFactory : iid,
                                      reinterpret_cast<void**>(&factory));
        t_inGateway = false;
        if (FAILED(hr)) return hr;
        IUnknown* obj = factory;
        if (instance) {
            obj = nullptr;
            hr = static_cast<IClassFactory*>(factory)->CreateInstance(
                nullptr, iid, reinterpret_cast<void**>(&obj));
            // Released before the result is checked, so a failed CreateInstance does not leak the
            // factory.
            factory->Release();
            if (FAILED(hr)) return hr;
        }
        hr = ObjectToVal(obj, out);
        if (obj) obj->Release();
        return hr;
    }

    // Not owned: the connection must outlive this object and its pending activations.
    Connection* conn_;
};

}  // namespace

Gateway::Client MakeGateway(Connection* conn) {
    return kj::heap<GatewayServer>(conn);
}

bool InGatewayActivation() {
    return t_inGateway;
}

}  // namespace platform::rpc::internal
