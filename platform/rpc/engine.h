// The transport of cross-process calls: one Cap'n Proto RPC connection per peer,
// each with an event loop that the threads using it turn in turn, proxies and
// exported objects with COM identity, and the worker pool that runs incoming calls
// no watcher runs itself.
//
// Thread-safety: Connection's public members may be called from any thread that is
// not turning a connection's loop; everything capnp (capabilities, requests, the
// identity tables) is touched only with the loop held (see connection.h).
#pragma once

#include <kj/common.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rpc_internal.h"

namespace platform::rpc::internal {

// Bounds of what one peer may make this process hold. A message is at most the
// largest call the tables carry (a configuration document as text) with a wide
// margin; a served connection stops reading while this many of its calls run, or
// while a reply to it cannot be written (see GuardedStream).
inline constexpr std::size_t kMaxMessageBytes = 16u << 20;
inline constexpr int kMaxCallsInFlight = 256;
inline constexpr int kMessageNestingLimit = 128;

// Accepted connections a server keeps at once, in all and for one local user (the
// server's own user included: its clients are the product's own processes, a few
// connections each).
inline constexpr std::size_t kMaxServedConnections = 256;
inline constexpr std::size_t kMaxConnectionsPerUser = 64;
// Whether another served connection may start: for a local peer `uid`, or a remote
// one (null), which counts in the total only.
bool MayAcceptConnection(const std::uint32_t* uid);
// Tests lower the limits (0 restores the defaults).
void SetConnectionLimits(std::size_t total, std::size_t perUser);

// The typed refusals a client maps to its HRESULT.
inline constexpr char kRefusedReason[] = "tvg-rpc: access denied";
inline constexpr char kTooManyReason[] = "tvg-rpc: too many connections";
inline constexpr HRESULT kServerTooBusy = HRESULT(0x800706BBL);  // RPC_S_SERVER_TOO_BUSY
// The bytes that answer a refused peer's first message (its request for the gateway)
// with `reason`: null while `received` does not yet hold a whole message, empty when
// it is not a request for the gateway (close without an answer).
std::optional<std::string> AnswerRefusal(const std::string& received, const char* reason);

// Runs tasks on a pool that grows while work waits for a worker (a call that calls
// back holds its worker), so nested callbacks never starve.
void PostWork(std::function<void()> task);

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

enum class Side { Client, Server };

// TLS over a TCP connection: our own certificate and key (a server always has them,
// a client when it authenticates with a certificate), and the certificates we trust:
// the pinned server certificate for a client, the allowed client certificates for a
// server. Nothing else is trusted (no system store).
struct TlsSettings {
    std::string certificatePem, keyPem;
    std::string trustedPem;
    std::string hostname;  // client: the name the server's certificate must carry
};

struct ConnectionOptions {
    Side side = Side::Client;
    CallerIdentity peer;  // the server's view of the client
    bool allowed = true;  // false: every activation is refused with E_ACCESSDENIED
    std::string label;
    ComPtr<IUnknown> object;                 // served for the null class id (in-process pairs)
    std::shared_ptr<const TlsSettings> tls;  // null: plain (Unix socket)
    // A client of a local endpoint: where its threads' direct links connect (empty:
    // none, all calls go over the connection).
    std::string endpoint;
    // The process that accepted the connection there (0: unknown); its links go to
    // LinkEndpoint(endpoint, serverPid) first, where a server that withdrew the class
    // still takes them.
    std::uint32_t serverPid = 0;
};

// Where a server whose class was withdrawn while its connections last (a single-use
// class after its one client) keeps taking its clients' direct links: the endpoint's
// socket under a name of the process's own, so that the endpoint's name is free for
// the next server of the class.
std::string LinkEndpoint(const std::string& endpoint, std::uint32_t pid);

// A direct link begins with these bytes and the token its connection handed out; no
// Cap'n Proto message begins so (its first word would announce 2^32 segments). The
// server answers the greeting with the same eight bytes once it admits the link.
inline constexpr char kLinkMagic[8] = {'\xff', '\xff', '\xff', '\xff', 'T', 'V', 'G', 'D'};
inline constexpr std::size_t kLinkTokenBytes = 16;
inline constexpr std::size_t kLinkGreetingBytes = sizeof kLinkMagic + kLinkTokenBytes;
// The listener hands over a socket whose peer greeted as a direct link (checked like
// every local peer); it is admitted when the token names a connection of that very
// peer (user, group and process), else closed.
void AcceptDirectLink(int fd, std::uint32_t uid, std::uint32_t gid, std::uint32_t pid,
                      const char* token);
// A connected Unix socket to `path` (-1: none).
int ConnectUnix(const std::string& path);

// Takes ownership of the connected socket `fd`. For a client, waits until the
// server's gateway is resolved; a refused or broken connection gives its HRESULT.
HRESULT StartConnection(int fd, const ConnectionOptions& options, ConnectionPtr* out);

// Asks the server's gateway for the class object or a new instance.
HRESULT GatewayActivate(const ConnectionPtr& conn, REFCLSID clsid, REFIID iid, bool instance,
                        void** out);
bool ConnectionAlive(const ConnectionPtr& conn);
void CloseConnection(const ConnectionPtr& conn);  // waits for its I/O thread
// Server side: keeps accepted connections alive until they end.
void AdoptServerConnection(ConnectionPtr conn);
// Lets the served connections that ended go (run on a worker once one ends: the last
// peer of a quiet server must not leave its connection behind until the next).
void ReapServedConnections();
// Stops every connection, waits for their I/O threads, then for the worker pool to
// finish what it runs (bounded by `limit`) and joins it.
void CloseAllConnections(std::chrono::milliseconds limit = std::chrono::seconds(30));

// Serves one incoming message (its stream framing included) as a connection would,
// against `target`, without a transport: the size and nesting limits, the envelope,
// the arguments and the table's stub. References decode as none. S_FALSE: not a
// call of an object; otherwise the call's HRESULT (RPC_E_SERVERFAULT: refused).
// For the fuzz target and tests of hostile input.
HRESULT ServeRawMessage(kj::ArrayPtr<const kj::byte> bytes, IUnknown* target);
// The same for one message of a direct link (a call of `target`, whatever object it
// names).
HRESULT ServeRawLinkMessage(kj::ArrayPtr<const kj::byte> bytes, IUnknown* target);

// Whether this process serves the class (the gateway hands out nothing else).
bool IsPublished(REFCLSID clsid);
// True while the gateway activates a class (so activation never loops back to us).
bool InGatewayActivation();

}  // namespace platform::rpc::internal
