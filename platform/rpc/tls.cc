// TLS over a connection's stream: our certificate and the ones we trust (nothing
// else, no system store), the handshake bounded in time and by the stop, and the
// remote peer's identity from its certificate.
#include <kj/compat/tls.h>
#include <kj/timer.h>

#include "connection.h"

namespace platform::rpc::internal {

// Swaps `stream` for its encrypted form, blocking in `scope` until the handshake, the time limit
// or the stop settles it. E_ACCESSDENIED covers all three ways of not getting through.
HRESULT Connection::Secure(kj::WaitScope& scope, kj::Own<kj::AsyncIoStream>& stream,
                           kj::ForkedPromise<void>& stopped) {
    const bool server = options_.side == Side::Server;
    kj::Timer& timer = port_->Timer();
    const TlsSettings& t = *options_.tls;
    kj::Vector<kj::TlsCertificate> trusted;
    if (!t.trustedPem.empty()) trusted.add(kj::TlsCertificate(kj::StringPtr(t.trustedPem.c_str())));
    kj::Maybe<kj::TlsKeypair> keypair;
    if (!t.certificatePem.empty() && !t.keyPem.empty())
        keypair = kj::TlsKeypair{kj::TlsPrivateKey(kj::StringPtr(t.keyPem.c_str())),
                                 kj::TlsCertificate(kj::StringPtr(t.certificatePem.c_str()))};
    kj::TlsContext::Options o;
    o.useSystemTrustStore = false;
    o.verifyClients = server;
    // The options only refer to `trusted` and to the keypair, so both locals must live until the
    // TlsContext is built below.
    o.trustedCertificates = trusted;
    KJ_IF_MAYBE (k, keypair) {
        o.defaultKeypair = *k;
    }
    auto ctx = kj::heap<kj::TlsContext>(kj::mv(o));
    // From here the caller's stream is empty; only a successful handshake puts a usable one back.
    kj::AuthenticatedStream plain{kj::mv(stream), kj::UnknownPeerIdentity::newInstance()};
    auto handshake = server ? ctx->wrapServer(kj::mv(plain))
                            : ctx->wrapClient(kj::mv(plain), t.hostname.c_str());
    // The three outcomes share one Maybe type, and the first to finish cancels the others: a
    // handshake still pending after 30 seconds gives null, just as a failed one or a stop does.
    auto secured =
        handshake
            .then(
                [](kj::AuthenticatedStream&& s) -> kj::Maybe<kj::AuthenticatedStream> {
                    return kj::mv(s);
                },
                [](kj::Exception&&) -> kj::Maybe<kj::AuthenticatedStream> { return nullptr; })
            .exclusiveJoin(
                timer.afterDelay(30 * kj::SECONDS).then([]() -> kj::Maybe<kj::AuthenticatedStream> {
                    return nullptr;
                }))
            .exclusiveJoin(stopped.addBranch().then(
                []() -> kj::Maybe<kj::AuthenticatedStream> { return nullptr; }))
            .wait(scope);
    KJ_IF_MAYBE (s, secured) {
        if (server) {
            auto& id = kj::downcast<kj::TlsPeerIdentity>(*s->peerIdentity);
            options_.peer.valid = true;
            options_.peer.remote = true;
            options_.peer.name = id.hasCertificate() ? id.getCommonName().cStr() : "";
            // `allowed` can only be narrowed here: true stays true with a client certificate and
            // turns false without one, while false stays false either way.
            options_.allowed = options_.allowed && id.hasCertificate();
        }
        stream = kj::mv(s->stream);
    } else {
        // Refused or failed handshake: no object is ever handed out here.
        tls_ = kj::mv(ctx);
        return E_ACCESSDENIED;
    }
    tls_ = kj::mv(ctx);
    return S_OK;
}

}  // namespace platform::rpc::internal
